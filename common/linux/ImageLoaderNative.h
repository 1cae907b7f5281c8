#pragma once

// The POSIX side of the screenshot upload engine: its private temporary folder, new private files
// written in one go, and moves that never replace a file of the user's.

#include <cstddef>
#include <string>
#include <sys/types.h>

namespace image_loader_native {

// The folder for images being uploaded: `base` joined with `name`, created 0700 when missing. It
// is used only when it is a real folder (not a symbolic link) that belongs to the user and has
// mode 0700; otherwise a fresh private folder `name` + "-XXXXXX" is made in `base` the way
// mkdtemp does, *reason says why the usual one was not taken, and *fresh is true so that the
// caller can remove it again. Empty when no folder could be had (*reason says why).
std::string PreparePrivateFolder(const std::string& base, const std::string& name, bool* fresh,
                                 std::string* reason);

// Outcome of WriteNewFile: which stage failed, and the errno of that failure.
struct WriteOutcome {
    enum Stage { kWritten, kExists, kCreateFailed, kWriteFailed };
    Stage stage = kWritten;
    int error = 0;
};

// Creates `path` as a new file (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600 whatever the umask) and
// writes all of `data` into it. A name that is taken (also by a link, dangling or not) gives
// kExists and touches nothing. A failed write removes the partly written file.
WriteOutcome WriteNewFile(const std::string& path, const char* data, size_t size);

// The names of kept screenshots: `base` + ".png" for index 0, `base` + " (N).png" for index N.
std::string NumberedName(const std::string& base, unsigned index);
const unsigned kMaxNumberedNames = 1048576;

// WriteNewFile under the first free numbered name of `base` from index `first` on (below
// kMaxNumberedNames); *path receives the name tried last. 0 when written, EEXIST when every name
// was taken, else the errno of the failed creation or write.
int WriteNewNumberedFile(const std::string& base, unsigned first, const char* data, size_t size, std::string* path);

// Moves `from` to `to` on the same file system without ever replacing an existing `to`: 0 when
// moved, EEXIST when `to` is taken, another errno on failure (EXDEV: another file system).
int RenameNoReplace(const std::string& from, const std::string& to);

// A folder for kept screenshots: made when missing (with its missing parents), and a folder made
// here is private (0700), as the pictures in it are. False (logged) when it cannot be had.
bool EnsureKeptFolder(const std::string& folder);

// Reads a whole regular file (not through a link) into *out; 0 or the errno of the failure.
int ReadWholeFile(const std::string& path, std::string* out);

// Tests replace ::write to make writes fail (a full disk); null restores ::write.
using WriteFunction = ssize_t (*)(int fd, const void* data, size_t size);
void SetWriteFunctionForTest(WriteFunction write_function);

}  // namespace image_loader_native
