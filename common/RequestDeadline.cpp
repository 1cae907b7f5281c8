#include "common/RequestDeadline.h"

namespace {

thread_local const RequestDeadline* t_followed = nullptr;

}  // namespace

void RequestDeadline::Set(Clock::time_point at) {
    const Clock::rep ticks = at.time_since_epoch().count();
    at_ = ticks == kNone ? ticks + 1 : ticks;
}

void RequestDeadline::Clear() { at_ = kNone; }

bool RequestDeadline::IsSet() const { return at_.load() != kNone; }

RequestDeadline::Clock::duration RequestDeadline::Left(Clock::time_point now) const {
    const Clock::rep at = at_.load();
    if (at == kNone) return Clock::duration::max();
    const Clock::time_point when{Clock::duration(at)};
    return when > now ? when - now : Clock::duration::zero();
}

bool RequestDeadline::Passed(Clock::time_point now) const {
    return IsSet() && Left(now) == Clock::duration::zero();
}

void RequestDeadline::FollowOnThisThread(const RequestDeadline* deadline) { t_followed = deadline; }

bool RequestDeadline::PassedOnThisThread(Clock::time_point now) { return t_followed && t_followed->Passed(now); }
