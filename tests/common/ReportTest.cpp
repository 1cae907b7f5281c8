/*
 * Checks Report, whose constructors fill the author and feedback addresses, message, path, date
 * and kind and draw an id from one counter shared by the whole run. It also checks ReportKindName
 * and IsOneReportAddress. The id test relies on gtest running this file's tests in order, so the
 * counter is still at zero when it starts. Later tests only compare ids with each other.
 * LogCapture collects what ReportKindName logs for a kind it does not know.
 */
#include "common/Report.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

using testsupport::LogCapture;

// Runs first in this program (gtest keeps the file's order): the run's first report has id 0.
TEST(Report, IdsOfARunCountFromZeroInTheOrderOfConstructionWhateverTheKind) {
    const Report first("auth@x.example", "typed@x.example", "message", "", "Sat Dec 12 19:00:00 2026");
    const Report automatic("auth@x.example", "Fatal");
    const Report full("a", "b", "c", "d", "e", 7);
    EXPECT_EQ(first.id, 0);
    EXPECT_EQ(automatic.id, 1);
    EXPECT_EQ(full.id, 2);

    // Copies keep their id; an empty record of the meta-type system draws none.
    const Report copy = automatic;
    EXPECT_EQ(copy.id, 1);
    // The default constructor gives -1 and does not advance the counter, which is why the next
    // drawn id is 3 and not 4.
    EXPECT_EQ(Report().id, -1);
    EXPECT_EQ(Report("", "").id, 3);
}

TEST(Report, TheThreeFormsFillTheirFields) {
    const Report dialog("auth@x.example", "typed@x.example", "line 1\nline 2", "", "Sat Dec 12 19:00:00 2026");
    EXPECT_EQ(dialog.auth_email, "auth@x.example");
    EXPECT_EQ(dialog.feedback_email, "typed@x.example");
    EXPECT_EQ(dialog.message, "line 1\nline 2");
    EXPECT_EQ(dialog.path, "");
    EXPECT_EQ(dialog.date, "Sat Dec 12 19:00:00 2026");
    EXPECT_EQ(dialog.type, REPORT);

    const Report automatic("auth@x.example", "ReportNotSent");
    EXPECT_EQ(automatic.auth_email, "auth@x.example");
    // The two-argument form has no typed address, so the author's address is copied into
    // feedback_email. With an empty author both stay empty, as the next block checks.
    EXPECT_EQ(automatic.feedback_email, "auth@x.example");
    EXPECT_EQ(automatic.message, "ReportNotSent");
    EXPECT_EQ(automatic.path, "unknown");
    EXPECT_EQ(automatic.date, "unknown");
    EXPECT_EQ(automatic.type, LOGS);

    const Report nobody("", "Fatal");
    EXPECT_EQ(nobody.auth_email, "");
    EXPECT_EQ(nobody.feedback_email, "");

    const Report full("a", "b", "c", "d", "e", LOGS);
    EXPECT_EQ(full.type, LOGS);
    EXPECT_EQ(full.path, "d");
}

TEST(Report, ReportsMadeOnManyThreadsAtOnceNeverShareAnId) {
    const int kThreads = 8, kEach = 500;
    std::vector<std::vector<int>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&ids, t] {
            // Each thread builds its reports one after another, so its own ids must rise. Ids from
            // different threads interleave but must never repeat.
            for (int i = 0; i < kEach; ++i) ids[t].push_back(Report("e", "Fatal").id);
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<int> all;
    for (const auto& list : ids) {
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
        all.insert(list.begin(), list.end());
    }
    // 8 times 500 gives 4000 distinct ids spanning exactly 3999. So the ids form one block with no
    // gap: none was skipped or handed out twice.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(*all.rbegin() - *all.begin(), kThreads * kEach - 1);
}

TEST(Report, KindNames) {
    EXPECT_EQ(ReportKindName(REPORT), "REPORT");
    EXPECT_EQ(ReportKindName(LOGS), "LOGS");
    for (int odd : {2, -1}) {
        LogCapture log;
        // Neither 2 nor -1 names a kind. Each yields UNKNOWN and exactly one ERROR line that
        // carries the number.
        EXPECT_EQ(ReportKindName(odd), "UNKNOWN");
        const auto lines = log.Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("[ERROR] ", 0), 0u);
        EXPECT_NE(lines[0].find("Unknown report type: " + std::to_string(odd) + "."), std::string::npos);
    }
}

TEST(Report, OneAddressIsOneAddress) {
    struct Case {
        const char* text;
        bool one;
    };
    const Case cases[] = {
        {"user@x.example", true},
        {"first.last+tag@x.example", true},
        {"пользователь@x.example", true},
        {"", false},
        {"a b@x.example", false},
        {"a@x.example\r\nBcc: c@x.example", false},
        {"a@x.example\n", false},
        {"a\t@x.example", false},
        {"a|V1|b@x.example", false},
        {"../../other/path", false},
        {"a@x.example?x=1", false},
        {"a@x.example#frag", false},
        {"a\x7f@x.example", false},
    };
    // Only a single plain address passes. Empty text, blanks, tabs, line breaks, a control byte,
    // '|', path steps and URL query or fragment marks are refused. A non-ASCII local part is
    // accepted.
    for (const Case& c : cases) EXPECT_EQ(IsOneReportAddress(c.text), c.one) << c.text;
}
