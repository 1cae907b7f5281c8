#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <utility>

class NotificationIconInterface;

// The balloon queue: balloons are queued here and the application's notify timer shows the oldest
// one per tick through the tray icon. While notifications are off, new balloons are dropped.
// Captures can come faster than the balloons are shown: the queue keeps only the newest few.
class NotifyQueueManager {
public:
    // More queued balloons would lag seconds behind; the oldest of them makes room for a new one.
    static constexpr size_t kMaxQueued = 4;

    void SetEnabled(bool enabled);
    bool IsEnabled() const;
    // The text is already translated; the payload travels with it (the public link of "Link copied").
    void Push(const std::string& message, const std::string& payload);
    // Shows the oldest balloon; false when there was none.
    bool ShowNext(NotificationIconInterface* icon);
    std::string GetLastMessage() const;
    size_t Size() const;

private:
    bool enabled_ = true;
    std::deque<std::pair<std::string, std::string>> queue_;
    mutable std::mutex mutex_;
    std::string last_payload_;
};
