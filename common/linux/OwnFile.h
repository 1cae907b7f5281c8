#pragma once

// Reading files that lie in folders other users can write to (the shared crash folder) or that
// another user may have put in place of ours: a file is read only when it is a regular file of
// this user with exactly one name, judged on the opened descriptor, never through a symbolic link at
// its last component, and without blocking in open() on a FIFO or a device.

#include <cstdint>
#include <string>

namespace own_file {

enum class Outcome {
    kOpened,       // a regular file of this user with one name
    kMissing,      // nothing of that name
    kSymlink,      // a symbolic link
    kNotRegular,   // a FIFO, a device, a socket or a folder
    kOtherUser,    // a regular file of another user
    kManyNames,    // a regular file of this user with more than one name (hard links)
    kTooBig,       // larger than the limit asked for
    kFailed,       // open or read failed otherwise (errno in *error)
};

// For an outcome that refuses the file as not ours: what it is, as a log line says it ("a symbolic
// link"); nullptr for any other outcome.
const char* Refusal(Outcome outcome);

// Opens `path` read-only (O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC) and checks it with fstat: the
// descriptor, or -1 with the outcome. *size receives the file's size when given.
int Open(const std::string& path, Outcome* outcome, uint64_t* size = nullptr, int* error = nullptr);

// The whole content of such a file of at most `limit` bytes. *size receives the size fstat saw.
Outcome Read(const std::string& path, uint64_t limit, std::string* content, uint64_t* size = nullptr,
             int* error = nullptr);

// Whether such a file of at most `limit` bytes holds `pattern`; no more than `limit` bytes are read.
bool Contains(const std::string& path, const std::string& pattern, uint64_t limit);

}  // namespace own_file
