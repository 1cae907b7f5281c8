#pragma once

#include <atomic>
#include <chrono>

// A time by which the requests of one thread give up, for work that must end within a bound as a
// whole (a capture's upload, whatever its service leaves unanswered). The owner sets and clears it
// from any thread; a thread that follows it (FollowOnThisThread) sends no request once it has
// passed, and a request of that thread waiting for its answer gives up when it passes. A body
// still going out is not cut by it: bytes that move are no silence, and the time they took is
// credited back (Credit), so the deadline counts the time the work spent waiting.
class RequestDeadline {
public:
    using Clock = std::chrono::steady_clock;

    // `at` is moved later by every credit given after the call.
    void Set(Clock::time_point at);
    void Clear();
    bool IsSet() const;
    // What is left at `now`, zero once passed; the longest duration when not set.
    Clock::duration Left(Clock::time_point now) const;
    bool Passed(Clock::time_point now) const;
    // Moves the deadline later by `moved`, now and for every later Set.
    void Credit(Clock::duration moved);
    // The credit given so far: a time meant to be `at` from now is Set as `at - TotalCredit()`.
    Clock::duration TotalCredit() const;

    // The requests made on the calling thread follow `deadline` from now on (nullptr: none). The
    // object must outlive the thread or be replaced first.
    static void FollowOnThisThread(RequestDeadline* deadline);
    // Whether the deadline the calling thread follows has passed at `now`.
    static bool PassedOnThisThread(Clock::time_point now);
    // Credits the deadline the calling thread follows, if any.
    static void CreditOnThisThread(Clock::duration moved);

private:
    static constexpr Clock::rep kNone = 0;
    std::atomic<Clock::rep> at_{kNone};
    std::atomic<Clock::rep> credit_{0};
};
