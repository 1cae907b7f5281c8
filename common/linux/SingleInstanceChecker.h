#pragma once

#include <string>

// Holds the per-user lock file that keeps a second instance of the program from running. The file
// is opened once; IsLocked tries to take an exclusive advisory lock on it, which then stays held
// until the object goes.
class SingleInstanceChecker {
public:
    explicit SingleInstanceChecker(const std::string& path);
    ~SingleInstanceChecker();

    // True when the lock could not be taken: another holder, or no open file.
    bool IsLocked();
    // False when the lock file itself could not be opened; IsLocked can then never succeed, and
    // the caller should say so rather than report another instance.
    bool IsOpened() const { return fd_ != -1; }
    const std::string& OpenError() const { return open_error_; }

    SingleInstanceChecker(const SingleInstanceChecker&) = delete;
    SingleInstanceChecker& operator=(const SingleInstanceChecker&) = delete;

private:
    int fd_ = -1;
    std::string open_error_;
};
