/*
 * Keeps a deadline and a running credit as atomic tick counts of the steady clock, with zero
 * meaning unset. Left adds all credit to the stored time, and a thread-local pointer lets request
 * code check or credit the deadline its thread follows.
 */
#include "common/RequestDeadline.h"

namespace {

// Each thread has its own pointer; null means the thread follows no deadline.
thread_local RequestDeadline* t_followed = nullptr;

}  // namespace

void RequestDeadline::Set(Clock::time_point at) {
    const Clock::rep ticks = at.time_since_epoch().count();
    // A time whose count equals kNone would read as unset, so it is stored one tick later: 0
    // becomes 1.
    at_ = ticks == kNone ? ticks + 1 : ticks;
}

void RequestDeadline::Clear() { at_ = kNone; }

bool RequestDeadline::IsSet() const { return at_.load() != kNone; }

RequestDeadline::Clock::duration RequestDeadline::Left(Clock::time_point now) const {
    const Clock::rep at = at_.load();
    if (at == kNone) return Clock::duration::max();
    // Credit is added when read, so credits given before and after Set both push the deadline
    // later.
    const Clock::time_point when = Clock::time_point(Clock::duration(at)) + TotalCredit();
    return when > now ? when - now : Clock::duration::zero();
}

bool RequestDeadline::Passed(Clock::time_point now) const {
    return IsSet() && Left(now) == Clock::duration::zero();
}

void RequestDeadline::Credit(Clock::duration moved) {
    // Zero or negative moves are ignored, so the deadline never moves earlier.
    if (moved > Clock::duration::zero()) credit_ += moved.count();
}

RequestDeadline::Clock::duration RequestDeadline::TotalCredit() const { return Clock::duration(credit_.load()); }

void RequestDeadline::FollowOnThisThread(RequestDeadline* deadline) { t_followed = deadline; }

bool RequestDeadline::PassedOnThisThread(Clock::time_point now) { return t_followed && t_followed->Passed(now); }

void RequestDeadline::CreditOnThisThread(Clock::duration moved) {
    if (t_followed) t_followed->Credit(moved);
}
