#pragma once

#include <chrono>
#include <deque>
#include <mutex>

// How much silence the work of one thread (the captures its upload worker serves, in the order they
// were handed over) may meet before it gives up: the bound on how long a service that does not do
// the work can hold it, which never cuts a service that answers, however slowly. Only the service's
// waits are silence, never bytes moving: a request that ended without an answer its caller can use
// spends its whole wait after its last byte that went out; one the service answered spends what
// followed its answer's last byte, and keeps its wait for the answer (until the answer began, or
// until its end where it came below the rate floor) with the try it belongs to, charged only if
// that try fails; the waits between tries are spent. Each piece of work is charged only the
// silence met after its hand-over, so work queued behind other work pays for nothing that came
// before it, a request already waiting then included.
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
    // The oldest work is finished; a try in progress ends with it.
    void EndFirst();
    bool IsSet() const;
    // Silence met from `from` until `to`: every piece of work is charged the part of it after its
    // hand-over.
    void Spend(TimePoint from, TimePoint to);

    // A try of the work begins: the waits of its requests are kept with it from now on.
    void TryBegins();
    // A wait from `from` until `to` that is silence only if the try in progress fails (nothing
    // outside a try).
    void SpendIfTryFails(TimePoint from, TimePoint to);
    // A wait kept with the try by SpendIfTryFails is no longer kept (it was spent otherwise).
    void ForgetForTry(TimePoint from, TimePoint to);
    // The try ended without moving the work on: what it kept is charged. From then on, a piece of
    // work that was charged for a failed try counts the waits of later tries as they come, so that
    // a service that fails again cannot hold it past its allowance.
    void TryFailed();
    // The try moved the work on (or ended the step without a fault of the service): what it kept is
    // not charged.
    void TryEnded();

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
    // SpendIfTryFails and ForgetForTry on the budget the calling thread follows, if any.
    static void SpendIfTryFailsOnThisThread(TimePoint from, TimePoint to);
    static void ForgetForTryOnThisThread(TimePoint from, TimePoint to);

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
        // The waits of the try in progress, charged if it fails.
        Duration kept;
        // A try failed after its hand-over: the waits of a try in progress count at once.
        bool met_failure;
    };
    void DropTry();

    mutable std::mutex lock_;
    std::deque<Work> works_;
    bool try_open_ = false;
};
