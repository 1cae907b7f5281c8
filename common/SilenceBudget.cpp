/*
 * Keeps a queue of work items, each with its hand-over time, allowance, charged silence and the
 * waits kept for the current try. Spend charges every item the part of an interval after its
 * hand-over, and SpendIfTryFails adds to kept while a try is open. TryFailed moves kept into
 * charged and marks the item, while TryBegins, TryEnded and EndFirst clear kept. Left measures
 * only the oldest item. One mutex guards the queue, a thread-local pointer lets code on a thread
 * charge the budget it follows, and WholeTime is a scoped per-thread flag.
 */
#include "common/SilenceBudget.h"

#include <algorithm>

namespace {

// One per thread, so these two need no lock.
thread_local SilenceBudget* t_followed = nullptr;
thread_local bool t_whole_time = false;

// The part of [from, to) after `since`.
SilenceBudget::Duration After(SilenceBudget::TimePoint since, SilenceBudget::TimePoint from,
                              SilenceBudget::TimePoint to) {
    // For example, since=10s, from=5s, to=20s gives start 10s and 10s of overlap; an interval
    // ending at or before since gives zero.
    const SilenceBudget::TimePoint start = std::max(since, from);
    return to > start ? to - start : SilenceBudget::Duration::zero();
}

}  // namespace

void SilenceBudget::Begin(Duration allowance, TimePoint since) {
    std::lock_guard<std::mutex> guard(lock_);
    // A negative allowance is clamped to zero, so that work has nothing left from the start.
    works_.push_back({since, std::max(allowance, Duration::zero()), Duration::zero(), Duration::zero(), false});
}

void SilenceBudget::WithdrawLast() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!works_.empty()) works_.pop_back();
}

void SilenceBudget::EndFirst() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!works_.empty()) works_.pop_front();
    // The remaining items lose what they kept for the try.
    DropTry();
}

bool SilenceBudget::IsSet() const {
    std::lock_guard<std::mutex> guard(lock_);
    return !works_.empty();
}

void SilenceBudget::Spend(TimePoint from, TimePoint to) {
    std::lock_guard<std::mutex> guard(lock_);
    for (Work& work : works_) work.charged += After(work.since, from, to);
}

void SilenceBudget::TryBegins() {
    std::lock_guard<std::mutex> guard(lock_);
    DropTry();
    // Dropped first so that waits kept by an earlier try that never ended are not carried into
    // this one.
    try_open_ = true;
}

void SilenceBudget::SpendIfTryFails(TimePoint from, TimePoint to) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!try_open_) return;
    for (Work& work : works_) work.kept += After(work.since, from, to);
}

void SilenceBudget::ForgetForTry(TimePoint from, TimePoint to) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!try_open_) return;
    // Clamped so kept never goes below zero: with 3s kept, forgetting 5s leaves 0.
    for (Work& work : works_) work.kept -= std::min(work.kept, After(work.since, from, to));
}

void SilenceBudget::TryFailed() {
    std::lock_guard<std::mutex> guard(lock_);
    for (Work& work : works_) {
        work.charged += work.kept;
        work.met_failure = true;
    }
    DropTry();
}

void SilenceBudget::TryEnded() {
    std::lock_guard<std::mutex> guard(lock_);
    DropTry();
}

void SilenceBudget::DropTry() {
    for (Work& work : works_) work.kept = Duration::zero();
    try_open_ = false;
}

SilenceBudget::Duration SilenceBudget::Spent() const {
    std::lock_guard<std::mutex> guard(lock_);
    return works_.empty() ? Duration::zero() : works_.front().charged;
}

SilenceBudget::Duration SilenceBudget::Left(TimePoint silent_since, TimePoint now) const {
    std::lock_guard<std::mutex> guard(lock_);
    // With no work, Exhausted is never true.
    if (works_.empty()) return Duration::max();
    // Work queued later was handed over later, so it has been charged no more than the oldest, and
    // has met a failed try only where the oldest has: the oldest runs out first.
    const Work& work = works_.front();
    // Silence still going on also counts, from the later of silent_since and since. For example,
    // with allowance 60s, charged 40s and 15s of ongoing silence, 5s is left.
    Duration used = work.charged + After(work.since, silent_since, now);
    // Once a try has failed, the current try's kept waits count right away.
    if (work.met_failure) used += work.kept;
    return work.allowance > used ? work.allowance - used : Duration::zero();
}

SilenceBudget::Duration SilenceBudget::Left() const {
    const TimePoint now = Clock::now();
    // Measures with no ongoing silence.
    return Left(now, now);
}

bool SilenceBudget::Exhausted(TimePoint silent_since, TimePoint now) const {
    return Left(silent_since, now) == Duration::zero();
}

void SilenceBudget::FollowOnThisThread(SilenceBudget* budget) { t_followed = budget; }

bool SilenceBudget::ExhaustedOnThisThread(TimePoint silent_since, TimePoint now) {
    // A thread that follows no budget is never exhausted.
    return t_followed && t_followed->Exhausted(silent_since, now);
}

void SilenceBudget::SpendOnThisThread(TimePoint from, TimePoint to) {
    if (t_followed) t_followed->Spend(from, to);
}

void SilenceBudget::SpendIfTryFailsOnThisThread(TimePoint from, TimePoint to) {
    if (t_followed) t_followed->SpendIfTryFails(from, to);
}

void SilenceBudget::ForgetForTryOnThisThread(TimePoint from, TimePoint to) {
    if (t_followed) t_followed->ForgetForTry(from, to);
}

// The previous flag is saved and restored by the destructor, so nested scopes leave the outer one
// in force.
SilenceBudget::WholeTime::WholeTime() : before_(t_whole_time) { t_whole_time = true; }

SilenceBudget::WholeTime::~WholeTime() { t_whole_time = before_; }

bool SilenceBudget::WholeTimeOnThisThread() { return t_whole_time; }
