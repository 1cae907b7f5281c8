/*
 * Admit prunes, under the lock, every entry outside the window, then refuses when full or when the
 * key is still remembered.
 */
#include "common/RecentKeys.h"

#include <algorithm>

bool RecentKeys::Admit(const std::string& key, std::time_t now) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto gone = [&](const std::pair<std::string, std::time_t>& item) {
        // Window 60, admitted at 100: pruned at 160, or at 90.
        return now < item.second || now - item.second >= window_;
    };
    admitted_.erase(std::remove_if(admitted_.begin(), admitted_.end(), gone), admitted_.end());
    if (admitted_.size() >= capacity_) return false;
    for (const auto& item : admitted_)
        if (item.first == key) return false;
    admitted_.emplace_back(key, now);
    return true;
}
