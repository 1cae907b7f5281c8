/*
 * Path text helpers and checked wrappers over boost::filesystem, plus a streaming search for a
 * byte pattern. Paths keep "/" separators, and ToNativePath turns backslashes into slashes before
 * a path is handed to the filesystem. Each wrapper logs its own failure, returns false, and passes
 * the error code out through an optional pointer. CreateDirectories rebuilds a path one component
 * at a time with PopFirstPathComponent and AppendPathComponent. FileContainsPattern feeds a file
 * through BytesContainPattern.
 */
#include "common/FileSystemUtils.h"

#include "common/Logger.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <fstream>
#include <vector>

namespace fs = boost::filesystem;

namespace {

// A null pointer means the caller only wants the bool.
void Report(boost::system::error_code* out, const boost::system::error_code& code) {
    if (out) *out = code;
}

}  // namespace

std::string NormalizeSlashes(const std::string& path) {
    std::string out = path;
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

std::string ToNativePath(const std::string& path) { return NormalizeSlashes(path); }

std::string FromNativePath(std::string path) { return path; }

bool HasRootDirectory(const std::string& path) { return fs::path(ToNativePath(path)).has_root_directory(); }

// Only a leading '/' counts here. HasRootDirectory normalises first, so a path starting with a
// backslash has a root directory but is not absolute.
bool IsAbsolutePath(const std::string& path) { return !path.empty() && path[0] == '/'; }

bool PathExists(const std::string& path, boost::system::error_code* error) {
    boost::system::error_code code;
    const fs::file_status status = fs::status(ToNativePath(path), code);
    Report(error, code);
    // A missing path gives false without a log line, though *error still receives its code.
    if (code && code != boost::system::errc::no_such_file_or_directory) {
        LOG_ERROR << "Failed check path exists, error: " << code.message() << ", path: \"" << path << "\".";
        return false;
    }
    return status.type() != fs::status_error && status.type() != fs::file_not_found;
}

bool CopyPath(const std::string& from, const std::string& to, boost::system::error_code* error) {
    boost::system::error_code code;
    fs::copy(ToNativePath(from), ToNativePath(to), code);
    Report(error, code);
    if (code) {
        LOG_ERROR << "Failed copy, error: " << code.message() << ", from: \"" << from << "\", to: \"" << to << "\".";
        return false;
    }
    return true;
}

bool RenamePath(const std::string& from, const std::string& to, boost::system::error_code* error) {
    boost::system::error_code code;
    fs::rename(ToNativePath(from), ToNativePath(to), code);
    Report(error, code);
    if (code) {
        LOG_ERROR << "Failed rename, error: " << code.message() << ", from: \"" << from << "\", to: \"" << to
                  << "\".";
        return false;
    }
    return true;
}

bool RemovePath(const std::string& path, boost::system::error_code* error) {
    boost::system::error_code code;
    const bool removed = fs::remove(ToNativePath(path), code);
    Report(error, code);
    // fs::remove returns false with no error for a path that does not exist, so that case fails
    // here too.
    if (!removed || code) {
        LOG_ERROR << "Failed remove, error: " << code.message() << ", file: \"" << path << "\".";
        return false;
    }
    return true;
}

bool CreateDirectories(const std::string& path, bool existingIsSuccess, boost::system::error_code* error) {
    std::string rest = path;
    std::string built;
    bool created = false;
    boost::system::error_code code;
    // For "/x/y" the components are "/", "x" and "y", so built grows through "/", "/x" and "/x/y",
    // and each missing level is created in order.
    while (!rest.empty()) {
        AppendPathComponent(built, PopFirstPathComponent(&rest));
        if (PathExists(built)) continue;
        const bool made = fs::create_directory(ToNativePath(built), code);
        // No error but nothing made: another thread or process made the folder since the check.
        if (!made && !code) continue;
        if (code) {
            Report(error, code);
            LOG_ERROR << "Failed to create directory, error: " << code.message() << ", path: \"" << built << "\".";
            return false;
        }
        created = true;
    }
    Report(error, code);
    // When every level already existed, nothing was created and the result is existingIsSuccess.
    return created || existingIsSuccess;
}

std::string PopFirstPathComponent(std::string* path) {
    const size_t slash = path->find('/');
    std::string first;
    if (slash == std::string::npos) {
        // With no slash left, the whole rest is the last component and *path becomes empty, which
        // ends the loop in CreateDirectories.
        first.swap(*path);
    } else if (slash == 0) {
        // A leading slash comes back as its own "/" component, so an absolute path keeps its root
        // when rebuilt.
        first = "/";
        path->erase(0, 1);
    } else {
        first = path->substr(0, slash);
        path->erase(0, slash + 1);
    }
    return first;
}

std::string& AppendPathComponent(std::string& path, const std::string& part) {
    // A slash is added only when neither side supplies one: "a"+"b" gives "a/b", "/"+"x" gives
    // "/x", and an empty part adds nothing.
    if (!path.empty() && path.back() != '/' && !part.empty() && part.front() != '/') path.push_back('/');
    path += part;
    return path;
}

std::string JoinPath(const std::string& base, const std::string& part) {
    std::string out = base;
    AppendPathComponent(out, part);
    return out;
}

bool FileContainsPattern(const std::string& path, const std::string& pattern) {
    std::ifstream file(ToNativePath(path), std::ios::binary);
    if (!file) return false;
    return BytesContainPattern(
        [&file](char* data, size_t room) {
            // A short read at the end of the file leaves the stream failed, so the next call
            // returns 0 and ends the scan.
            if (!file) return size_t{0};
            file.read(data, static_cast<std::streamsize>(room));
            return static_cast<size_t>(std::max<std::streamsize>(file.gcount(), 0));
        },
        pattern, UINT64_MAX);
}

bool BytesContainPattern(const std::function<size_t(char* data, size_t room)>& read, const std::string& pattern,
                         uint64_t limit) {
    // An empty pattern matches without reading anything.
    if (pattern.empty()) return true;
    // Read in blocks, keeping the last pattern-length-minus-one bytes so a match across two blocks is seen.
    const size_t block = std::max<size_t>(65536, pattern.size() * 2);
    std::string window;
    std::vector<char> buffer(block);
    uint64_t scanned = 0;
    while (scanned < limit) {
        // Never asks for more than limit minus scanned, so at most limit bytes are read in all.
        const size_t got = read(buffer.data(), static_cast<size_t>(std::min<uint64_t>(block, limit - scanned)));
        if (got == 0) break;
        scanned += got;
        window.append(buffer.data(), got);
        if (window.find(pattern) != std::string::npos) return true;
        // Example with pattern "abc": a block ending in "ab" leaves "ab" in the window, and a next
        // block starting with "c" completes the match.
        if (window.size() >= pattern.size()) window.erase(0, window.size() - (pattern.size() - 1));
    }
    return false;
}
