#pragma once

#include <boost/function.hpp>

// Runs its action when the scope ends, unless the caller's flag it points to is true by then.
class ScopeGuard {
public:
    explicit ScopeGuard(const boost::function<void()>& action, const bool* dismiss = nullptr)
        : action_(action), dismiss_(dismiss) {}
    ~ScopeGuard() {
        if (dismiss_ && *dismiss_) return;
        if (!action_.empty()) action_();
    }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;

private:
    boost::function<void()> action_;
    const bool* dismiss_;
};
