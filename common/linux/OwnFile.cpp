#include "common/linux/OwnFile.h"

#include "common/FileSystemUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace own_file {

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads up to `room` bytes; what was read, or -1 with errno.
ssize_t ReadSome(int fd, char* data, size_t room) {
    for (;;) {
        const ssize_t got = ::read(fd, data, room);
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
}

}  // namespace

const char* Refusal(Outcome outcome) {
    switch (outcome) {
    case Outcome::kSymlink: return "a symbolic link";
    case Outcome::kNotRegular: return "no regular file";
    case Outcome::kOtherUser: return "a file of another user";
    case Outcome::kManyNames: return "a file with more than one name (a hard link)";
    default: return nullptr;
    }
}

int Open(const std::string& path, Outcome* outcome, uint64_t* size, int* error) {
    if (error) *error = 0;
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer that never comes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int saved = errno;
        if (error) *error = saved;
        // ELOOP: the name is a symbolic link, which is never followed.
        *outcome = saved == ENOENT ? Outcome::kMissing : saved == ELOOP ? Outcome::kSymlink : Outcome::kFailed;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        if (error) *error = errno;
        ::close(fd);
        *outcome = Outcome::kFailed;
        return -1;
    }
    // A second name is a hard link: in a folder others write to, a link to one of our own files
    // (the settings with their tokens) can stand at the name we look for, and where the system
    // does not protect hard links nothing else tells it from our dump.
    const Outcome refusal = !S_ISREG(st.st_mode)         ? Outcome::kNotRegular
                            : st.st_uid != ::geteuid() ? Outcome::kOtherUser
                            : st.st_nlink != 1         ? Outcome::kManyNames
                                                       : Outcome::kOpened;
    if (refusal != Outcome::kOpened) {
        ::close(fd);
        *outcome = refusal;
        return -1;
    }
    // A regular file never blocks; reads then behave as usual.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (size) *size = static_cast<uint64_t>(st.st_size);
    *outcome = Outcome::kOpened;
    return fd;
}

Outcome Read(const std::string& path, uint64_t limit, std::string* content, uint64_t* size, int* error) {
    content->clear();
    Outcome outcome = Outcome::kFailed;
    uint64_t file_size = 0;
    Descriptor fd(Open(path, &outcome, &file_size, error));
    if (size) *size = file_size;
    if (fd.get() < 0) return outcome;
    if (file_size > limit) return Outcome::kTooBig;
    content->resize(static_cast<size_t>(file_size));
    size_t have = 0;
    // The size fstat gave is what is read; a file that grows meanwhile gets no further.
    while (have < content->size()) {
        const ssize_t got = ReadSome(fd.get(), &(*content)[have], content->size() - have);
        if (got < 0) {
            if (error) *error = errno;
            content->clear();
            return Outcome::kFailed;
        }
        if (got == 0) break;
        have += static_cast<size_t>(got);
    }
    content->resize(have);
    return Outcome::kOpened;
}

bool Contains(const std::string& path, const std::string& pattern, uint64_t limit) {
    Outcome outcome = Outcome::kFailed;
    uint64_t file_size = 0;
    Descriptor fd(Open(path, &outcome, &file_size));
    if (fd.get() < 0 || file_size > limit) return false;
    return BytesContainPattern(
        [&fd](char* data, size_t room) {
            const ssize_t got = ReadSome(fd.get(), data, room);
            return got > 0 ? static_cast<size_t>(got) : size_t{0};
        },
        pattern, limit);
}

}  // namespace own_file
