#pragma once

#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// A bounded memory of what happened lately, for things that may repeat many times a second (a
// problem line, a refusal met by every request) but should be told or sent only now and then. A
// key is admitted when it was not admitted within the last `window` seconds and fewer than
// `capacity` keys were admitted within that window; only admitted keys are remembered, so it never
// holds more than `capacity` of them. A clock that went back counts as a window that has passed.
// Safe to call from any thread.
class RecentKeys {
public:
    RecentKeys(size_t capacity, std::time_t window) : capacity_(capacity), window_(window) {}

    bool Admit(const std::string& key, std::time_t now);

    RecentKeys(const RecentKeys&) = delete;
    RecentKeys& operator=(const RecentKeys&) = delete;

private:
    const size_t capacity_;
    const std::time_t window_;
    std::mutex lock_;
    // When each key was admitted.
    std::vector<std::pair<std::string, std::time_t>> admitted_;
};
