/*
 * Guards the queue, the flag and the last payload with one mutex, so any thread may push while the
 * notify timer calls ShowNext; ShowNext records, shows and pops the front balloon under that lock.
 */
#include "common/NotifyQueueManager.h"

#include "common/Language.h"
#include "common/NotificationIcon.h"
#include "common/ProductInfo.h"

namespace {
// Balloons stay on screen this long when the tray host honours the time.
const int kBalloonDisplayMs = 1000;
}  // namespace

// Turning notifications off stops new pushes only; balloons already queued still show.
void NotifyQueueManager::SetEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_ = enabled;
}

bool NotifyQueueManager::IsEnabled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return enabled_;
}

void NotifyQueueManager::Push(const std::string& message, const std::string& payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!enabled_) return;
    // A fifth push drops the oldest, keeping at most kMaxQueued.
    if (queue_.size() >= kMaxQueued) queue_.pop_front();
    queue_.emplace_back(message, payload);
}

bool NotifyQueueManager::ShowNext(NotificationIconInterface* icon) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) return false;
    last_payload_ = queue_.front().second;
    // With a null icon the balloon is still consumed and its payload recorded.
    if (icon) {
        icon->ShowMessage(Language::Translate(ProductInfo::GetDisplayName()), queue_.front().first, kBalloonDisplayMs);
    }
    queue_.pop_front();
    return true;
}

std::string NotifyQueueManager::GetLastMessage() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_payload_;
}

size_t NotifyQueueManager::Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}
