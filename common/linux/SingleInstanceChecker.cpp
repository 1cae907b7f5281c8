#include "common/linux/SingleInstanceChecker.h"

#include "common/Logger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

SingleInstanceChecker::SingleInstanceChecker(const std::string& path) {
    // Never follow a link planted at the path, never hand the descriptor to a child process, and
    // keep the file private to its owner. O_NONBLOCK keeps a FIFO put there from hanging start-up.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd_ == -1) {
        open_error_ = std::strerror(errno);
    } else {
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            open_error_ = "not a regular file";
            ::close(fd_);
            fd_ = -1;
        }
    }
    if (fd_ == -1) LOG_ERROR << "Could not open lockfile \"" << path << "\": " << open_error_ << ".";
}

SingleInstanceChecker::~SingleInstanceChecker() {
    if (fd_ == -1) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

bool SingleInstanceChecker::IsLocked() {
    if (fd_ == -1) return true;
    return ::flock(fd_, LOCK_EX | LOCK_NB) != 0;
}
