#pragma once

#include <atomic>
#include <chrono>

// How much silence the work of one thread (a capture's upload) may meet before it gives up: the
// bound on how long a service that does not answer can hold it, which never cuts a service that
// answers, however slowly. Only silence is spent: the waits between tries, and the time a request
// waits with no byte moving either way when nothing of the service's answer follows it (a request
// the service answered, however late, spends nothing; a body going out and an answer coming in
// are no silence). The meter runs for the thread as a whole; each piece of work is given a limit
// on its reading (its reading at the hand-over plus its allowance), so work queued behind other
// work spends only the silence seen meanwhile.
class SilenceBudget {
public:
    using Clock = std::chrono::steady_clock;
    using Duration = Clock::duration;

    // The silence spent on the meter so far.
    Duration Spent() const;
    void Spend(Duration silence);
    // Work gives up once the meter, with the silence of the request in flight, reaches `limit`.
    void SetLimit(Duration limit);
    void Clear();
    bool IsSet() const;
    // What is left with `ongoing` silence of the request in flight, zero once spent; the longest
    // duration when no limit is set.
    Duration Left(Duration ongoing = Duration::zero()) const;
    bool Exhausted(Duration ongoing) const;

    // The requests made on the calling thread follow `budget` from now on (nullptr: none). The
    // object must outlive the thread or be replaced first.
    static void FollowOnThisThread(SilenceBudget* budget);
    // Whether the budget the calling thread follows is spent with `ongoing` silence in flight.
    static bool ExhaustedOnThisThread(Duration ongoing);
    // Spends on the budget the calling thread follows, if any.
    static void SpendOnThisThread(Duration silence);

private:
    static constexpr Duration::rep kNone = -1;
    std::atomic<Duration::rep> spent_{0};
    std::atomic<Duration::rep> limit_{kNone};
};
