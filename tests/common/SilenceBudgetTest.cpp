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

// A failed try is silence as a whole: each capture is charged the try's time after its hand-over on
// top of what it was charged when the try began, what the try's requests spent counted once.
TEST(SilenceBudgetTest, AFailedTryIsChargedWholeAndOnce) {
    const Clock::time_point t0 = Clock::now();
    SilenceBudget budget;
    budget.Begin(seconds(100), t0);
    budget.Spend(t0, t0 + seconds(10));  // a wait before the try
    budget.TryBegins(t0 + seconds(10));
    budget.Begin(seconds(100), t0 + seconds(30));  // handed over during the try
    budget.Spend(t0 + seconds(40), t0 + seconds(50));  // a request of the try that failed
    budget.TryFailed(t0 + seconds(60));
    EXPECT_EQ(budget.Spent(), seconds(60));
    // A try that spent more than its length (a wait counted ahead) keeps what was spent.
    budget.TryBegins(t0 + seconds(60));
    budget.Spend(t0 + seconds(60), t0 + seconds(75));
    budget.TryFailed(t0 + seconds(70));
    EXPECT_EQ(budget.Spent(), seconds(75));
    budget.EndFirst();
    EXPECT_EQ(budget.Spent(), seconds(45));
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
