#pragma once

#include <chrono>
#include <deque>
#include <mutex>

// How much silence the work of one thread (the captures its upload worker serves, in the order they
// were handed over) may meet before it gives up: the bound on how long a service that does not do
// the work can hold it, which never cuts a service that answers, however slowly. Only silence is
// spent: the waits between tries, and the time a request waited without anything that moved the
// work on (a request the service answered, however late, spends only what followed its answer's
// last byte; one that ended without an answer its caller can use spends its whole wait). Each
// piece of work is charged only the silence met after its hand-over, so work queued behind other
// work pays for nothing that came before it, a request already waiting then included.
class SilenceBudget {
public:
    using Clock = std::chrono::steady_clock;
    using Duration = Clock::duration;
    using TimePoint = Clock::time_point;

    // Work handed over at `since` may meet `allowance` of silence from then on; it queues behind
    // the work handed over before it.
    void Begin(Duration allowance, TimePoint since = Clock::now());
    // The work handed over last queues nothing after all.
    void WithdrawLast();
    // The oldest work is finished.
    void EndFirst();
    bool IsSet() const;
    // Silence met from `from` until `to`: every piece of work is charged the part of it after its
    // hand-over.
    void Spend(TimePoint from, TimePoint to);
    // A try of the work begins at `at`: what is spent from then on can be taken together.
    void TryBegins(TimePoint at = Clock::now());
    // The try ended at `to` without moving the work on: all of it is silence, what its requests
    // spent of it counted once. Each piece of work is charged at least what it was charged when
    // the try began plus the part of the try after its hand-over.
    void TryFailed(TimePoint to = Clock::now());
    // The silence the oldest work has been charged (zero when there is none).
    Duration Spent() const;
    // What the oldest work has left while silence that began at `silent_since` still goes on at
    // `now`, zero once spent; the longest duration when no work is set.
    Duration Left(TimePoint silent_since, TimePoint now) const;
    Duration Left() const;
    bool Exhausted(TimePoint silent_since, TimePoint now) const;

    // The requests made on the calling thread follow `budget` from now on (nullptr: none). The
    // object must outlive the thread or be replaced first.
    static void FollowOnThisThread(SilenceBudget* budget);
    // Whether the budget the calling thread follows is spent with silence from `silent_since` on.
    static bool ExhaustedOnThisThread(TimePoint silent_since, TimePoint now);
    // Spends on the budget the calling thread follows, if any.
    static void SpendOnThisThread(TimePoint from, TimePoint to);

    // While it lives, every request on the calling thread counts its whole time as silence, its
    // answer's bytes included: for work that does not move its piece of work on, only finds out
    // what an earlier answer would have told (a look after a lost answer).
    class WholeTime {
    public:
        WholeTime();
        ~WholeTime();
        WholeTime(const WholeTime&) = delete;
        WholeTime& operator=(const WholeTime&) = delete;

    private:
        bool before_;
    };
    static bool WholeTimeOnThisThread();

private:
    struct Work {
        TimePoint since;
        Duration allowance;
        Duration charged;
        Duration charged_before_try;
    };
    mutable std::mutex lock_;
    std::deque<Work> works_;
    TimePoint try_began_;
};
