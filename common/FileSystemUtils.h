#pragma once

// The program's paths are UTF-8 std::strings with "/" separators. Every file-system call goes
// through these functions, which never throw: a failure is logged as an error line and answered
// with false, and the library's error code is handed out through `error` when it is given (the
// cleared code included).

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <string>

std::string NormalizeSlashes(const std::string& path);
std::string ToNativePath(const std::string& path);
std::string FromNativePath(std::string path);
bool HasRootDirectory(const std::string& path);
// True when the path begins with "/".
bool IsAbsolutePath(const std::string& path);

// A missing path answers false without a log line; a dangling link counts as missing.
bool PathExists(const std::string& path, boost::system::error_code* error = nullptr);
bool CopyPath(const std::string& from, const std::string& to, boost::system::error_code* error = nullptr);
bool RenamePath(const std::string& from, const std::string& to, boost::system::error_code* error = nullptr);
// True only when something was removed; a missing path is a logged failure.
bool RemovePath(const std::string& path, boost::system::error_code* error = nullptr);
// Creates the missing folders of the path one component at a time. True when it created at least
// one; when everything already existed, the answer is `existingIsSuccess`.
bool CreateDirectories(const std::string& path, bool existingIsSuccess, boost::system::error_code* error = nullptr);

// Takes the first component off *path: the text before the first "/", or "/" for a leading slash,
// or the whole rest.
std::string PopFirstPathComponent(std::string* path);
// Appends `part`, with one "/" between them only when neither side brings its own.
std::string& AppendPathComponent(std::string& path, const std::string& part);
std::string JoinPath(const std::string& base, const std::string& part);

// Whether the file's raw bytes contain `pattern`; false when it cannot be opened.
bool FileContainsPattern(const std::string& path, const std::string& pattern);
// Whether the bytes `read` hands out, at most `limit` of them, contain `pattern`. `read` fills up to
// `room` bytes at `data` and answers how many; 0 ends the bytes.
bool BytesContainPattern(const std::function<size_t(char* data, size_t room)>& read, const std::string& pattern,
                         uint64_t limit);
