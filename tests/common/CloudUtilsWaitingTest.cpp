/*
 * Tests JSON parsing into a property tree, interruptible sleeping, and several small wrappers:
 * AtomicBool, SignalBlocker, ObservableValue and errno access. Parse failures are checked through
 * the captured log and by showing that the target tree keeps its old content. The sleep tests
 * measure wall time on a steady clock and bound durations loosely so they stay reliable on loaded
 * machines.
 */
#include "common/CloudUtils.h"

#include "tests/support/TestSupport.h"

#include <QObject>

#include <boost/property_tree/ptree.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

using testsupport::LogCapture;

namespace {

// Uses the steady clock, which changes to the system clock cannot move.
long long MillisSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(JsonParse, ReadsAnObjectIntoTheTree) {
    boost::property_tree::ptree tree;
    ASSERT_TRUE(utils::json::Parse(R"({"a": 1, "b": {"c": "\u00e9x"}, "list": [1, 2]})", &tree));
    EXPECT_EQ(tree.get<std::string>("a"), "1");
    EXPECT_EQ(tree.get<std::string>("b.c"), "\xC3\xA9x");
    // Array elements become unnamed children, one per element.
    EXPECT_EQ(tree.get_child("list").size(), 2u);
}

TEST(JsonParse, MalformedTextIsLoggedWithTheInputAndLeavesTheTree) {
    boost::property_tree::ptree tree;
    tree.put("kept", "yes");
    // The last text holds a raw NUL inside a string, kept by the explicit length 9. Text trailing
    // after a complete object also fails.
    const std::vector<std::string> texts = {"{", "", "{\"a\":}", "[1,]", "{\"a\":1} x", std::string("{\"a\":\"\0\"}", 9)};
    for (const std::string& text : texts) {
        LogCapture capture;
        EXPECT_FALSE(utils::json::Parse(text, &tree)) << text;
        EXPECT_TRUE(capture.Contains("[ERROR] ")) << text;
        EXPECT_TRUE(capture.Contains("Failed parse json, e: \"")) << text;
        // The log quotes the whole input, so each failing case can be identified.
        EXPECT_TRUE(capture.Contains("\", input: \"" + text + "\".\n")) << text;
        EXPECT_EQ(tree.get<std::string>("kept"), "yes");
        // The tree changes only on success, so after every failure it still holds the single
        // "kept" entry.
        EXPECT_EQ(tree.size(), 1u);
    }
}

TEST(JsonParse, DeepNestingIsRefusedInsteadOfOverflowingTheStack) {
    boost::property_tree::ptree tree;
    const std::string deep(100000, '[');
    LogCapture capture;
    EXPECT_FALSE(utils::json::Parse(deep, &tree));
    // The nesting depth is checked, so 100000 brackets fail with that reason rather than
    // recursing, and the log shows the start of the input.
    EXPECT_TRUE(capture.Contains("Failed parse json, e: \"nesting deeper than 512 levels\", input: \"[[["));
    // Brackets inside strings do not count, and 512 levels still parse.
    EXPECT_TRUE(utils::json::Parse("{\"a\":\"" + deep + "\"}", &tree));
    EXPECT_TRUE(utils::json::Parse(std::string(512, '[') + std::string(512, ']'), &tree));
    // Exactly 512 levels pass and 513 fail, so the bound is inclusive.
    EXPECT_FALSE(utils::json::Parse(std::string(513, '[') + std::string(513, ']'), &tree));
}

TEST(JsonParse, ParallelCallersAllGetTheirOwnTree) {
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Each thread parses values of its own (thread 3 parses 3000 to 3199), so a tree shared
        // between threads would fail the equality check.
        threads.emplace_back([t, &good] {
            for (int i = 0; i < 200; ++i) {
                boost::property_tree::ptree tree;
                const std::string value = std::to_string(t * 1000 + i);
                if (utils::json::Parse("{\"v\":" + value + "}", &tree) && tree.get<std::string>("v") == value) ++good;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), 8 * 200);
}

TEST(SleepInterruptible, ZeroNegativeAndClearedFlagReturnAtOnce) {
    AtomicBool running(true);
    AtomicBool stopped(false);
    const auto start = std::chrono::steady_clock::now();
    // A zero or negative wait returns true at once, and a null flag is accepted.
    EXPECT_TRUE(SleepInterruptible(0, &running));
    EXPECT_TRUE(SleepInterruptible(-500, nullptr));
    EXPECT_TRUE(SleepSecondsInterruptible(0, nullptr));
    // A flag that is already false makes the call return false, which marks the wait as
    // interrupted.
    EXPECT_FALSE(SleepInterruptible(5000, &stopped));
    EXPECT_LT(MillisSince(start), 1000);
}

TEST(SleepInterruptible, WaitsWholeStepsWithoutAFlag) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(SleepInterruptible(120, nullptr));
    // Three steps of 50 ms: never shorter than that.
    EXPECT_GE(MillisSince(start), 150);
}

TEST(SleepInterruptible, AnotherThreadCutsTheWaitShort) {
    AtomicBool running(true);
    std::thread stopper([&running] {
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        running = false;
    });
    const auto start = std::chrono::steady_clock::now();
    // The other thread clears the flag about 120 ms in.
    EXPECT_FALSE(SleepInterruptible(5000, &running));
    // Far below the 5 s asked for; the exact step bound is not a test matter.
    EXPECT_LT(MillisSince(start), 2500);
    stopper.join();
}

TEST(AtomicBool, ValueSemantics) {
    AtomicBool flag(false);
    EXPECT_TRUE(flag == false);
    // Assignment returns the wrapper itself, so the result can be compared directly.
    EXPECT_TRUE((flag = true) == true);
    // A copy takes the current value, and later changes to the copy leave the original alone.
    AtomicBool copy(flag);
    EXPECT_TRUE(copy);
    copy = false;
    EXPECT_TRUE(flag != false);
    flag = copy;
    EXPECT_FALSE(flag);
    // The test pins the wrapper to 4 bytes.
    EXPECT_EQ(sizeof(AtomicBool), 4u);
}

TEST(SignalBlocker, RestoresOnlyWhatItBlocked) {
    QObject object;
    {
        SignalBlocker blocker(&object);
        EXPECT_TRUE(object.signalsBlocked());
    }
    EXPECT_FALSE(object.signalsBlocked());
    object.blockSignals(true);
    { SignalBlocker blocker(&object); }
    EXPECT_TRUE(object.signalsBlocked());
}

TEST(ObservableValue, ActionSeesEveryAssignmentBeforeTheStore) {
    ObservableValue value(5);
    using Seen = std::pair<int64_t, int64_t>;
    std::vector<Seen> seen;  // (argument, value at call time)
    // The action reads the stored value during the call, which shows that it runs before the new
    // value is stored.
    value.SetOnChange([&](int64_t v) { seen.push_back({v, value.Get()}); });
    // Assigning the same value still runs the action, giving (5, 5).
    value = 5;
    value = -7;
    // += passes the sum, -7 + 10 = 3, while the stored value is still -7.
    value += 10;
    ObservableValue other(100);
    value = other;
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], Seen(5, 5));
    EXPECT_EQ(seen[1], Seen(-7, 5));
    EXPECT_EQ(seen[2], Seen(3, -7));
    EXPECT_EQ(seen[3], Seen(100, 3));
    EXPECT_EQ(value.Get(), 100);
    ObservableValue silent(1);
    silent = 2;  // no action set
    // With no action set, assignment simply stores the value, and the conversion reads it back.
    EXPECT_EQ(static_cast<int64_t>(silent), 2);
}

TEST(SmallHelpers, AlwaysTrueAndErrno) {
    EXPECT_TRUE(AlwaysTrue());
    // errno is set just before the call, so GetErrno must return the current value.
    errno = EACCES;
    EXPECT_EQ(GetErrno(), EACCES);
}
