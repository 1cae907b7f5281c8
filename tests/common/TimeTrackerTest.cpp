/*
 * Tests TimeTracker, which keeps named metrics each holding an amount, summed seconds and a
 * running flag. StartBlock returns a handle that starts the named metric with an optional starting
 * amount and stops it when the handle is destroyed; AddAmount adds to the last started metric.
 * Merge sums amounts and seconds from another tracker, and Report sends one counter per metric to
 * the sender installed by RecordingCounterSender. Calls that find no fitting metric log and change
 * nothing.
 */
#include "common/TimeTracker.h"
#include "common/VadezuZozode.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <thread>

using testsupport::LogCapture;
using testsupport::RecordingCounterSender;

// The starting amount 1 plus AddAmount 4096 gives 4097, and the 5 ms sleep makes the seconds
// exceed 0.004.
TEST(TimeTracker, BlockCountsAmountAndTime) {
    TimeTracker tracker;
    {
        auto block = tracker.StartBlock("bytes", 1);
        tracker.AddAmount(4096);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto& m = tracker.Metrics().at("bytes");
    EXPECT_EQ(m.amount, 4097);
    EXPECT_GT(m.seconds, 0.004);
    EXPECT_FALSE(m.running);
    EXPECT_GT(m.Speed(), 0);
}

// With no metric yet, each of these four calls only logs.
TEST(TimeTracker, MisuseIsLoggedAndChangesNothing) {
    TimeTracker tracker;
    {
        LogCapture log;
        tracker.AddAmount(3);
        EXPECT_TRUE(log.Contains("Failed to append capacity. Last metric is null."));
        tracker.StopLast(0);
        EXPECT_TRUE(log.Contains("Failed to stop metric. Not fount last running metric."));
        tracker.RemoveLast();
        EXPECT_TRUE(log.Contains("Failed to remove last metric. Last metric is null."));
        tracker.Remove("nothing");
        EXPECT_TRUE(log.Contains("Failed to remove unknown metric: nothing."));
    }
    EXPECT_TRUE(tracker.Metrics().empty());
    LogCapture log;
    // Stop on an unknown name creates the metric but, since it was not running, adds none of the
    // 5: the amount stays 0.
    tracker.Stop("fresh", 5);
    EXPECT_TRUE(log.Contains("Time metric is not running."));
    EXPECT_EQ(tracker.Metrics().at("fresh").amount, 0);
}

// Both blocks share one metric "a": the first handle to go stops it, and the second then finds it
// already stopped and logs.
TEST(TimeTracker, OverlappingBlocksOfOneNameStopOnce) {
    TimeTracker tracker;
    LogCapture log;
    auto first = tracker.StartBlock("a");
    auto second = tracker.StartBlock("a");
    first.reset();
    EXPECT_FALSE(log.Contains("Time metric is not running."));
    second.reset();
    EXPECT_TRUE(log.Contains("Time metric is not running."));
}

// After Remove the metric is gone, a second Remove only logs, and the handle's destruction no
// longer tries to stop anything.
TEST(TimeTracker, RemovedBlockDropsItsMetric) {
    TimeTracker tracker;
    LogCapture log;
    {
        auto block = tracker.StartBlock("gone", 1);
        block->Remove();
        EXPECT_EQ(tracker.Metrics().count("gone"), 0u);
        block->Remove();
        EXPECT_TRUE(log.Contains("Already removed."));
    }
    EXPECT_EQ(tracker.Metrics().count("gone"), 0u);
    EXPECT_FALSE(log.Contains("Time metric is not running."));
}

// The amount of "a" is 2 from into, 0 from the block with no starting amount and 1 from from,
// giving 3; its seconds come only from withTime's ended block.
TEST(TimeTracker, MergeAddsAmountsAndSeconds) {
    TimeTracker into, from;
    into.Add("a", 2);
    from.Add("a", 1);
    from.Add("b", 7);
    // Seconds come only from ended blocks.
    TimeTracker withTime;
    {
        auto block = withTime.StartBlock("a");
    }
    const double s = withTime.Metrics().at("a").seconds;
    into.Merge(withTime);
    into.Merge(from);
    EXPECT_EQ(into.Metrics().at("a").amount, 3);
    EXPECT_DOUBLE_EQ(into.Metrics().at("a").seconds, s);
    EXPECT_EQ(into.Metrics().at("b").amount, 7);
}

// A metric with an amount but no measured time reports -1 instead of a speed, under the prefix
// joined to the metric name, "x_files".
TEST(TimeTracker, ReportSendsSpeedsAndMinusOneWithoutTime) {
    auto sender = RecordingCounterSender::Install();
    TimeTracker tracker;
    tracker.Add("files", 3);
    tracker.Report("x_");
    VadezuZozode::Instance().Release();
    const auto counters = sender->Counters();
    ASSERT_EQ(counters.size(), 1u);
    EXPECT_EQ(counters[0].name, "x_files");
    EXPECT_EQ(counters[0].value, -1);
    EXPECT_EQ(counters[0].additional, "");
}
