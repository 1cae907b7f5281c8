/*
 * Keeps a per-folder record of partial download files, each named after a digest and the file's
 * full size, mapped to the bytes already on disk. Init rebuilds the record from the folder and
 * must run first, since it sets the folder that every path is joined to. Acquire or AcquirePath
 * then register a file, AddSize counts bytes as they arrive, and Remove drops both the record and
 * the file. Only the in-memory map changes on Acquire and AddSize; no file is created there.
 */
#include "common/TempFileCache.h"

#include "common/CloudUtils.h"
#include "common/FileSystemUtils.h"
#include "common/Logger.h"

#include <boost/filesystem.hpp>

#include <cerrno>
#include <cstdlib>

namespace fs = boost::filesystem;
using boost::system::error_code;

namespace {

const char kPrefix[] = ".cloud_temp_";
const size_t kPrefixLength = 12;
const size_t kDigits = 40;
// Prefix, 40 digest characters, the underscore and at least one size digit: 12 + 40 + 2 = 54.
const size_t kMinNameLength = kPrefixLength + kDigits + 2;

void RemoveLogged(const std::string& path) {
    error_code ec;
    if (!fs::remove(path, ec) && ec)
        LOG_ERROR << "Failed to remove file: \"" << path << "\", error: " << ec.message() << ".";
}

}  // namespace

// For a size of 1048576 this gives ".cloud_temp_", the hex digest, "_1048576".
std::string TempFileCache::MakeName(const Hash& digest, uint64_t full_size) {
    return kPrefix + digest.ToHexString() + "_" + std::to_string(full_size);
}

// Reads fixed positions: the digest from characters 12 to 51 and the size from character 53 on, so
// a name of 54 characters or more is split the same way whatever stands between.
bool TempFileCache::ParseName(const std::string& name, Hash* digest, uint64_t* full_size) {
    if (name.size() < kMinNameLength) return false;
    if (digest) *digest = Hash::FromHexString(name.substr(kPrefixLength, kDigits));
    if (full_size) {
        const unsigned long long size = std::strtoull(name.c_str() + kPrefixLength + kDigits + 1, nullptr, 10);
        // strtoull yields 0 both for "0" and for no digits, so a zero is accepted only when the
        // whole name equals the one made for a default Hash and size 0.
        if (size == 0 && name != MakeName(Hash(), 0)) return false;
        *full_size = size;
    }
    return true;
}

bool TempFileCache::Init(const std::string& folder) {
    folder_ = folder;
    files_.clear();
    std::string old_format = folder;
    AppendPathComponent(old_format, ".cloud_temp");
    error_code ec;
    // The single file of the earlier layout is removed on every Init; its absence is not an error.
    if (!fs::remove(old_format, ec) && ec && ec.value() != ENOENT)
        LOG_ERROR << "Failed to remove old format temporary file: \"" << old_format << "\", error:" << ec.message()
                  << ".";
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        error_code status_error;
        // symlink_status does not follow links, so a link to a folder is kept as an entry rather
        // than skipped.
        if (fs::is_directory(it->symlink_status(status_error)) || name.compare(0, kPrefixLength, kPrefix) != 0)
            continue;
        const std::string path = JoinPath(folder, name);
        uint64_t full_size = 0;
        if (!ParseName(name, nullptr, &full_size)) {
            LOG_ERROR << "Failed to parse full size from cache file name: \"" << name << "\".";
            RemoveLogged(path);
            continue;
        }
        error_code size_error;
        const uint64_t size = fs::file_size(path, size_error);
        if (size_error) {
            LOG_ERROR << "Failed to get cache file size: \"" << path << "\", error: " << size_error.message() << ".";
            RemoveLogged(path);
            continue;
        }
        // A file longer than its full size cannot be a part of it, so it is deleted instead of
        // recorded.
        if (size > full_size) {
            LOG_ERROR << "Cache file \"" << path << "\" holds " << size << " bytes, more than its full size "
                      << full_size << ".";
            RemoveLogged(path);
            continue;
        }
        files_[name] = size;
    }
    // On an iteration error the entries recorded so far stay in the map.
    if (ec) {
        LOG_WARNING << "Failed to iterate directory \"" << folder << "\", error: " << ec.message() << ".";
        return false;
    }
    return true;
}

std::string TempFileCache::GetPath(const Hash& digest, uint64_t full_size) const {
    return JoinPath(folder_, MakeName(digest, full_size));
}

uint64_t TempFileCache::GetSize(const Hash& digest, uint64_t full_size) const {
    const auto it = files_.find(MakeName(digest, full_size));
    return it == files_.end() ? 0 : it->second;
}

// The entry starts at 0 bytes when new; `present` reports the bytes already counted for an
// existing one.
std::string TempFileCache::Acquire(const Hash& digest, uint64_t full_size, bool* existed, uint64_t* present) {
    const std::string name = MakeName(digest, full_size);
    const auto inserted = files_.emplace(name, 0);
    *existed = !inserted.second;
    *present = inserted.first->second;
    return name;
}

std::string TempFileCache::AcquirePath(const Hash& digest, uint64_t full_size, bool* existed, uint64_t* present) {
    return JoinPath(folder_, Acquire(digest, full_size, existed, present));
}

void TempFileCache::AddSize(const Hash& digest, uint64_t full_size, uint64_t bytes) {
    // operator[] creates a missing entry, so bytes may be added without an earlier Acquire.
    files_[MakeName(digest, full_size)] += bytes;
}

bool TempFileCache::Remove(const Hash& digest, uint64_t full_size) {
    const std::string name = MakeName(digest, full_size);
    // The entry leaves the map before the file is removed, so a failed removal still returns false
    // with the entry gone.
    if (files_.erase(name) == 0) {
        LOG_ERROR << "Cache file " << name << " is not existed.";
        return false;
    }
    const std::string path = JoinPath(folder_, name);
    error_code ec;
    if (!fs::remove(path, ec) && ec && ec.value() != ENOENT) {
        LOG_ERROR << "Failed to delete cache file: \"" << path << "\", error: " << ec.message() << ".";
        return false;
    }
    return true;
}

std::map<Hash, uint64_t> TempFileCache::GetFiles() const {
    std::map<Hash, uint64_t> out;
    for (const auto& file : files_) {
        Hash digest;
        uint64_t full_size = 0;
        if (!ParseName(file.first, &digest, &full_size)) {
            LOG_ERROR << "Failed parsing temp file name: " << file.first << ".";
            continue;
        }
        // Two names with the same digest keep only the first in name order.
        out.emplace(digest, full_size);
    }
    return out;
}
