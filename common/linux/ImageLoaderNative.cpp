/*
 * Gives the screenshot code its POSIX file steps. These are a private folder checked with lstat
 * for type, owner and mode, and files created exclusively and either written in full or removed.
 * Numbered names are probed one after another through WriteNewFile, moves refuse a taken target,
 * and whole regular files are read. Every write goes through DoWrite, so a test can swap ::write
 * through SetWriteFunctionForTest and make writes fail.
 */
#include "common/linux/ImageLoaderNative.h"

#include "common/FileSystemUtils.h"
#include "common/Logger.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <vector>

namespace image_loader_native {

namespace {

// Loaded once per write, so a function stored by SetWriteFunctionForTest applies from the next
// write on; null means ::write.
std::atomic<WriteFunction> g_write{nullptr};

ssize_t DoWrite(int fd, const void* data, size_t size) {
    const WriteFunction replacement = g_write.load();
    return replacement ? replacement(fd, data, size) : ::write(fd, data, size);
}

std::string ErrnoText(int error) { return std::strerror(error); }

// Only the permission bits are printed, in octal with a leading zero: a directory mode of 040755
// prints as "0755".
std::string ModeText(mode_t mode) {
    std::ostringstream out;
    out << "0" << std::oct << (mode & 07777);
    return out.str();
}

// Why an existing path may not serve as the private folder; empty when it may.
std::string Unsuitable(const std::string& path) {
    struct stat st {};
    // lstat, not stat, so a link at the path is judged as the link itself and refused below, and
    // its target is never examined.
    if (::lstat(path.c_str(), &st) != 0) return "it cannot be examined (" + ErrnoText(errno) + ")";
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "it is not a folder";
    if (st.st_uid != ::geteuid()) return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    if ((st.st_mode & 07777) != 0700) return "its mode is " + ModeText(st.st_mode) + ", not 0700";
    return std::string();
}

}  // namespace

std::string PreparePrivateFolder(const std::string& base, const std::string& name, bool* fresh,
                                 std::string* reason) {
    *fresh = false;
    reason->clear();
    // TMPDIR itself may be missing; its own permissions are the user's business.
    if (!base.empty() && !PathExists(base)) CreateDirectories(base, true);

    const std::string path = JoinPath(base, name);
    // EEXIST is not an error here: an existing entry goes on to the same checks in Unsuitable as a
    // new one.
    if (::mkdir(path.c_str(), 0700) == 0) {
        // Exactly 0700, whatever the umask took away.
        if (::chmod(path.c_str(), 0700) != 0) *reason = "its mode cannot be set (" + ErrnoText(errno) + ")";
    } else if (errno != EEXIST) {
        *reason = "it cannot be created (" + ErrnoText(errno) + ")";
    }
    // When creation or chmod failed, reason is already set, so the checks are skipped and the code
    // goes straight to the mkdtemp fallback.
    if (reason->empty()) *reason = Unsuitable(path);
    if (reason->empty()) return path;

    std::string pattern = JoinPath(base, name + "-XXXXXX");
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated copy
    // of the pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        *reason += "; a private folder \"" + pattern + "\" cannot be made either (" + ErrnoText(errno) + ")";
        return std::string();
    }
    *fresh = true;
    return std::string(buffer.data());
}

WriteOutcome WriteNewFile(const std::string& path, const char* data, size_t size) {
    WriteOutcome outcome;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        outcome.error = errno;
        outcome.stage = outcome.error == EEXIST ? WriteOutcome::kExists : WriteOutcome::kCreateFailed;
        return outcome;
    }
    ::fchmod(fd, 0600);
    while (size > 0) {
        const ssize_t written = DoWrite(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        // A write that returns 0 would make the loop spin, so it ends the write and is reported as
        // EIO.
        if (written <= 0) {
            outcome.stage = WriteOutcome::kWriteFailed;
            outcome.error = written < 0 ? errno : EIO;
            break;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    // Some file systems report a full disk only when the file is closed.
    if (::close(fd) != 0 && outcome.stage == WriteOutcome::kWritten) {
        // A close error counts only when everything before it succeeded, so the errno of the first
        // failure is the one kept.
        outcome.stage = WriteOutcome::kWriteFailed;
        outcome.error = errno;
    }
    if (outcome.stage == WriteOutcome::kWriteFailed) ::unlink(path.c_str());
    return outcome;
}

std::string NumberedName(const std::string& base, unsigned index) {
    return base + (index == 0 ? std::string() : " (" + std::to_string(index) + ")") + ".png";
}

int WriteNewNumberedFile(const std::string& base, unsigned first, const char* data, size_t size, std::string* path) {
    // Only kExists moves on to the next index; any other failure ends the search with its errno.
    // When first is at or above kMaxNumberedNames the loop never runs, and *path is left as it
    // was.
    for (unsigned index = first; index < kMaxNumberedNames; ++index) {
        *path = NumberedName(base, index);
        const WriteOutcome outcome = WriteNewFile(*path, data, size);
        if (outcome.stage == WriteOutcome::kExists) continue;
        return outcome.stage == WriteOutcome::kWritten ? 0 : outcome.error;
    }
    return EEXIST;
}

int RenameNoReplace(const std::string& from, const std::string& to) {
    // RENAME_NOREPLACE makes the kernel answer EEXIST for a taken target instead of replacing it.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int error = errno;
    if (error != EINVAL && error != ENOSYS) return error;
    // A file system without the flag: a hard link fails on a taken name just the same.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

bool EnsureKeptFolder(const std::string& folder) {
    // An existing folder is used as it is; its mode is set only when this call created it.
    if (PathExists(folder)) return true;
    if (!CreateDirectories(folder, true)) {
        LOG_ERROR << "Failed creating directories for screenshot in \"" << folder << "\".";
        return false;
    }
    // A failed chmod is only logged, and the folder is still used.
    if (::chmod(folder.c_str(), 0700) != 0)
        LOG_WARNING << "Folder \"" << folder << "\" could not be made private: " << std::strerror(errno) << ".";
    return true;
}

int ReadWholeFile(const std::string& path, std::string* out) {
    out->clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    // Devices, pipes and folders are refused with EINVAL before any read.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return EINVAL;
    }
    // The size only sizes the reservation; reading goes on until read returns 0.
    out->reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            // After a read error *out holds nothing, never part of the file.
            out->clear();
            return error;
        }
        if (got == 0) break;
        out->append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return 0;
}

void SetWriteFunctionForTest(WriteFunction write_function) { g_write.store(write_function); }

}  // namespace image_loader_native
