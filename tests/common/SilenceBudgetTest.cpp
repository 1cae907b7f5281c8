#include "common/SilenceBudget.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::seconds;
using Clock = SilenceBudget::Clock;

// Each capture is charged only the silence met after its hand-over, also where that silence began
// before it (a request already waiting) and where it is spent only once it ends; the oldest runs
// out first, and the next one's charge is its own once the oldest is finished.
TEST(SilenceBudgetTest, WorkIsChargedOnlyTheSilenceAfterItsHandOver) {
    const Clock::time_point t0 = Clock::now();
    SilenceBudget budget;
    EXPECT_EQ(budget.Left(), SilenceBudget::Duration::max());
    EXPECT_FALSE(budget.Exhausted(t0, t0 + seconds(1000)));

    budget.Begin(seconds(100), t0);
    // A request silent since t0 + 10 s; the second capture comes 80 s into that silence.
    budget.Begin(seconds(100), t0 + seconds(90));
    EXPECT_EQ(budget.Left(t0 + seconds(10), t0 + seconds(100)), seconds(10));
    EXPECT_FALSE(budget.Exhausted(t0 + seconds(10), t0 + seconds(105)));
    EXPECT_TRUE(budget.Exhausted(t0 + seconds(10), t0 + seconds(110)));
    // The request ends unanswered at t0 + 110 s: 100 s of silence, 20 s of it after the second.
    budget.Spend(t0 + seconds(10), t0 + seconds(110));
    EXPECT_EQ(budget.Spent(), seconds(100));
    EXPECT_EQ(budget.Left(), SilenceBudget::Duration::zero());
    budget.EndFirst();
    EXPECT_EQ(budget.Spent(), seconds(20));
    EXPECT_EQ(budget.Left(t0 + seconds(120), t0 + seconds(150)), seconds(50));

    // A wait of the past and the future alike: only the part after the hand-over counts.
    budget.Begin(seconds(100), t0 + seconds(200));
    budget.Spend(t0 + seconds(195), t0 + seconds(205));
    EXPECT_EQ(budget.Spent(), seconds(30));
    budget.WithdrawLast();
    budget.EndFirst();
    EXPECT_FALSE(budget.IsSet());
}

// A failed try charges the service's waits in it, each once and to each capture only after its
// hand-over: the waits for the answers it gave are kept with the try, and charged only when it
// fails. The time in between (a body going out) is charged never. Until a try has failed, the waits
// of the try in progress do not count against a capture; after that they count as they come, and a
// try that moves the work on gives them back.
TEST(SilenceBudgetTest, AFailedTryChargesTheServicesWaitsOnce) {
    const Clock::time_point t0 = Clock::now();
    SilenceBudget budget;
    budget.Begin(seconds(100), t0);
    budget.Spend(t0, t0 + seconds(5));  // a wait before the try
    budget.TryBegins();
    budget.Begin(seconds(100), t0 + seconds(20));  // handed over during the try
    // A request waited from 10 s to 30 s for its answer; its body then went out for 100 s.
    budget.SpendIfTryFails(t0 + seconds(10), t0 + seconds(30));
    EXPECT_EQ(budget.Left(t0 + seconds(130), t0 + seconds(130)), seconds(95));
    // The next request got no answer it could use: its whole wait is spent at once.
    budget.Spend(t0 + seconds(130), t0 + seconds(135));
    // One whose answer its caller found unusable: kept first, then spent, counted once.
    budget.SpendIfTryFails(t0 + seconds(140), t0 + seconds(150));
    budget.ForgetForTry(t0 + seconds(140), t0 + seconds(150));
    budget.Spend(t0 + seconds(140), t0 + seconds(150));
    EXPECT_EQ(budget.Spent(), seconds(20));
    budget.TryFailed();
    EXPECT_EQ(budget.Spent(), seconds(40));

    // After a failed try, the next one's waits count as they come, and are given back when it
    // moves the work on.
    budget.TryBegins();
    budget.SpendIfTryFails(t0 + seconds(200), t0 + seconds(230));
    EXPECT_EQ(budget.Left(t0 + seconds(240), t0 + seconds(250)), seconds(20));
    budget.TryEnded();
    EXPECT_EQ(budget.Left(), seconds(60));
    EXPECT_EQ(budget.Spent(), seconds(40));

    // Each try's outcome is its own: one that begins drops what the try before it kept, and
    // nothing is kept outside a try.
    budget.TryBegins();
    budget.SpendIfTryFails(t0 + seconds(250), t0 + seconds(260));
    budget.TryBegins();
    budget.SpendIfTryFails(t0 + seconds(270), t0 + seconds(275));
    budget.TryFailed();
    EXPECT_EQ(budget.Spent(), seconds(45));
    budget.SpendIfTryFails(t0 + seconds(280), t0 + seconds(290));
    budget.TryFailed();
    EXPECT_EQ(budget.Spent(), seconds(45));

    // The second capture was charged only what followed its hand-over.
    budget.EndFirst();
    EXPECT_EQ(budget.Spent(), seconds(30));
}

TEST(SilenceBudgetTest, WholeTimeHoldsOnItsThreadForItsScope) {
    EXPECT_FALSE(SilenceBudget::WholeTimeOnThisThread());
    {
        const SilenceBudget::WholeTime outer;
        {
            const SilenceBudget::WholeTime inner;
            EXPECT_TRUE(SilenceBudget::WholeTimeOnThisThread());
        }
        EXPECT_TRUE(SilenceBudget::WholeTimeOnThisThread());
    }
    EXPECT_FALSE(SilenceBudget::WholeTimeOnThisThread());
}

}  // namespace
