#include "common/Logger.h"
#include "common/VadezuZozode.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <thread>

using testsupport::LogCapture;
using testsupport::RecordingCounterSender;

namespace {

std::string HeadOf(const std::string& all) { return all.substr(0, all.find("\n---\n")); }
std::string TailOf(const std::string& all) { return all.substr(all.find("\n---\n") + 5); }
std::string AllLogs() {
    std::string out;
    GetLogs(out);
    return out;
}

// 09:05:07 on 3 February, local time.
std::time_t FixedClock() { return testsupport::LocalTime(2016, 2, 3, 9, 5, 7); }

}  // namespace

TEST(Logger, FreshLoggerHoldsOnlyTheSeparator) {
    // A fresh process, whatever other tests of this program logged before.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(AllLogs() == "\n---\n" ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(Logger, LineFormatCarriesLevelStampSiteAndThread) {
    Logger::Instance().SetClockForTest(&FixedClock);
    LogCapture capture;
    LOG_INFO << "hello " << 42;
    LOG_WARNING << "careful";
    LOG_ERROR << "broken";
    TALVEX_LOG(5) << "odd";
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 4u);
    const std::regex form(R"(\[(INFO|WARNING|ERROR|INVALID)\] \[09:05:07 03\.02\] LoggerTest\.cpp:\d+ TID: [0-9a-f]+ .*)");
    for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, form)) << line;
    EXPECT_NE(lines[0].find(" hello 42"), std::string::npos);
    EXPECT_EQ(lines[0].rfind("[INFO] ", 0), 0u);
    EXPECT_EQ(lines[1].rfind("[WARNING] ", 0), 0u);
    EXPECT_EQ(lines[2].rfind("[ERROR] ", 0), 0u);
    EXPECT_EQ(lines[3].rfind("[INVALID] ", 0), 0u);
    Logger::Instance().SetClockForTest(nullptr);
}

TEST(Logger, ThreadIdIsPthreadSelfInLowerHex) {
    LogCapture capture;
    std::ostringstream expected;
    expected << " TID: " << std::hex << static_cast<unsigned long>(pthread_self()) << " ";
    LOG_INFO << "x";
    EXPECT_TRUE(capture.Contains(expected.str()));
}

TEST(Logger, HeadTakesLinesUntilItHolds256KiBThenTailRolls) {
    Logger::Instance().SetClockForTest(&FixedClock);
    // Every line here is "[INFO] " (7) + stamp (17) + text + "\n".
    auto write_line_of = [](size_t total) {
        const size_t prefix = 7 + 17;
        Logger::Instance().Write(Info, std::string(total - prefix - 1, 'h') + "\n");
    };
    // Bring the head to exactly one byte below the limit: that line still goes to the head.
    const size_t head_now = HeadOf(AllLogs()).size();
    write_line_of(Logger::kHeadLimit - 1 - head_now);
    ASSERT_EQ(HeadOf(AllLogs()).size(), Logger::kHeadLimit - 1);
    write_line_of(100);  // crosses the limit: goes into the head whole
    EXPECT_EQ(HeadOf(AllLogs()).size(), Logger::kHeadLimit + 99);
    EXPECT_TRUE(TailOf(AllLogs()).empty());
    write_line_of(50);  // the head is full now
    EXPECT_EQ(HeadOf(AllLogs()).size(), Logger::kHeadLimit + 99);
    EXPECT_EQ(TailOf(AllLogs()).size(), 50u);

    // A tail of exactly the ceiling is not cut; one byte more loses its first 256 KiB.
    write_line_of(Logger::kTailCeiling - 50);
    ASSERT_EQ(TailOf(AllLogs()).size(), Logger::kTailCeiling);
    write_line_of(30);
    EXPECT_EQ(TailOf(AllLogs()).size(), Logger::kTailCeiling + 30);
    write_line_of(40);
    EXPECT_EQ(TailOf(AllLogs()).size(), Logger::kTailCeiling + 30 - Logger::kTailCut + 40);
    Logger::Instance().SetClockForTest(nullptr);
}

TEST(Logger, BuffersAllocateNoMoreThanTheirBoundsWhateverTheNumberOfLines) {
    // A fresh process: the head and tail fill from empty with short lines, as over a long session.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto fill = [] {
        const std::string text(200, 'l');
        const size_t rounds = 3 * (Logger::kHeadLimit + Logger::kTailCeiling) / text.size();
        for (size_t i = 0; i < rounds; ++i) Logger::Instance().Write(Info, text);
        const size_t line = 7 + 17 + text.size();
        const size_t held = Logger::Instance().BufferBytesForTest();
        const size_t bound = Logger::kHeadLimit + Logger::kTailCeiling + 2 * line;
        std::fprintf(stderr, "held %zu bytes, bound %zu\n", held, bound);
        std::exit(held <= bound ? 0 : 1);
    };
    EXPECT_EXIT(fill(), ::testing::ExitedWithCode(0), "");
}

TEST(Logger, WarningsAndErrorsReachTheCountersWithTheFoldedText) {
    auto sender = RecordingCounterSender::Install();
    LOG_INFO << "Only Info.";
    Logger::Instance().Write(Warning, "Some File.cpp:1 Upload Failed...\n");
    Logger::Instance().Write(Error, "Disk \xD0\x96 Full.\r\n");
    Logger::Instance().Write(7, "never counted\n");
    const auto calls = sender->Counters();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, "fail_error");
    EXPECT_EQ(calls[0].additional, "some_file.cpp:1_upload_failed");
    EXPECT_EQ(calls[0].value, 1);
    EXPECT_EQ(calls[1].name, "fatal_error");
    EXPECT_EQ(calls[1].additional, "disk_\xD0\x96_full");
    VadezuZozode::Instance().Release();
}

namespace {

// A clock that a test sets: far from the real time and from FixedClock, so that what other tests
// of the process counted is no longer within a minute of it.
std::time_t g_now = 0;
std::time_t SetClock() { return g_now; }

size_t CountersNamed(const RecordingCounterSender& sender, const std::string& name) {
    size_t count = 0;
    for (const auto& call : sender.Counters()) count += call.name == name;
    return count;
}

}  // namespace

// Every counter is a request: a problem that repeats (a failure met by every request) must not
// send one each time it is logged.
TEST(Logger, AMessageSendsItsCounterAtMostOnceAMinuteAndAtMostThirtyMessagesAMinuteDo) {
    g_now = testsupport::LocalTime(2031, 5, 6, 7, 8, 9);
    Logger::Instance().SetClockForTest(&SetClock);
    auto sender = RecordingCounterSender::Install();
    // The same message from two sites is one message; as an error it is one of its own.
    LOG_WARNING << "The disk is full.";
    LOG_WARNING << "The disk is full.";
    LOG_ERROR << "The disk is full.";
    EXPECT_EQ(CountersNamed(*sender, "fail_error"), 1u);
    EXPECT_EQ(CountersNamed(*sender, "fatal_error"), 1u);
    // Counted again a minute later, not before; each line is in the log all the same.
    LogCapture capture;
    g_now += 59;
    LOG_WARNING << "The disk is full.";
    EXPECT_EQ(CountersNamed(*sender, "fail_error"), 1u);
    g_now += 1;
    LOG_WARNING << "The disk is full.";
    EXPECT_EQ(CountersNamed(*sender, "fail_error"), 2u);
    EXPECT_EQ(capture.Lines().size(), 2u);

    // Many messages within a minute: thirty are counted, the others only logged; a minute later
    // there is room again.
    g_now += 3600;
    for (int i = 0; i < 40; ++i) LOG_WARNING << "Problem number " << i << ".";
    EXPECT_EQ(CountersNamed(*sender, "fail_error"), 2u + Logger::kCountedPerMinute);
    g_now += 60;
    LOG_WARNING << "Problem number 39.";
    EXPECT_EQ(CountersNamed(*sender, "fail_error"), 3u + Logger::kCountedPerMinute);

    // A clock that went back is no reason to count nothing.
    g_now -= 7200;
    LOG_WARNING << "The disk is full.";
    EXPECT_EQ(CountersNamed(*sender, "fail_error"), 4u + Logger::kCountedPerMinute);
    VadezuZozode::Instance().Release();
    Logger::Instance().SetClockForTest(nullptr);
}

// The thread that sends the usage counters logs the failures of their requests (a proxy that
// refuses them) without counting them: a counter that fails sends no counter, and an error there
// sends no log report. Other threads, and that thread outside the scope, count as before.
TEST(Logger, LinesOfTheThreadThatSendsTheCountersSendNoCounterAndRunNoErrorCallback) {
    g_now = testsupport::LocalTime(2032, 5, 6, 7, 8, 9);
    Logger::Instance().SetClockForTest(&SetClock);
    auto sender = RecordingCounterSender::Install();
    int callbacks = 0;
    SetLogErrorCallback([&] { ++callbacks; });
    LogCapture capture;
    std::thread([] {
        const UncountedProblems uncounted;
        LOG_WARNING << "The counter was refused.";
        LOG_ERROR << "The counter broke.";
    }).join();
    EXPECT_TRUE(sender->Counters().empty());
    EXPECT_EQ(callbacks, 0);
    EXPECT_EQ(capture.Lines().size(), 2u);
    EXPECT_EQ(Logger::Instance().LastProblem(), "The counter broke.\n");

    {
        const UncountedProblems uncounted;
        const UncountedProblems inner(false);
        LOG_WARNING << "The counter was refused.";
    }
    EXPECT_TRUE(sender->Counters().empty());
    // Out of the scope the same lines count: the uncounted ones took no place in the memory.
    LOG_WARNING << "The counter was refused.";
    LOG_ERROR << "The counter broke.";
    EXPECT_EQ(CountersNamed(*sender, "fail_error"), 1u);
    EXPECT_EQ(CountersNamed(*sender, "fatal_error"), 1u);
    EXPECT_EQ(callbacks, 1);
    SetLogErrorCallback({});
    VadezuZozode::Instance().Release();
    Logger::Instance().SetClockForTest(nullptr);
}

TEST(Logger, ErrorCallbackRunsBeforeTheLineIsStoredAndOutsideTheLock) {
    std::string seen_by_callback;
    int calls = 0;
    SetLogErrorCallback([&] {
        ++calls;
        GetLogs(seen_by_callback);  // would deadlock if the lock were held
        LOG_INFO << "written by the callback";
    });
    LogCapture capture;
    LOG_WARNING << "a warning runs no callback";
    EXPECT_EQ(calls, 0);
    LOG_ERROR << "the failing line";
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen_by_callback.find("the failing line"), std::string::npos);
    const std::string text = capture.Text();
    EXPECT_LT(text.find("written by the callback"), text.find("the failing line"));
    SetLogErrorCallback({});
    LOG_ERROR << "no callback now";
    EXPECT_EQ(calls, 1);
}

TEST(Logger, ManyThreadsLogWholeLines) {
    LogCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) LOG_INFO << "thread " << t << " line " << i;
        });
    for (auto& th : threads) th.join();
    const auto lines = capture.Lines();
    EXPECT_EQ(lines.size(), 1600u);
    for (const auto& line : lines) ASSERT_EQ(line.rfind("[INFO] ", 0), 0u) << line;
}

TEST(Logger, LogFileIsPrivateTruncatedAndFlushedPerLine) {
    testsupport::TempHome home;
    const std::string path = home.Root() + "/talvex.log";
    testsupport::WriteFile(path, "old content that must go\n");
    ::chmod(path.c_str(), 0644);
    SetLogFile(std::wstring(path.begin(), path.end()));
    LOG_INFO << "to the file";
    const std::string content = testsupport::ReadFile(path);
    EXPECT_EQ(content.find("old content"), std::string::npos);
    EXPECT_NE(content.find("to the file\n"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Logger, ConsoleLinesGoOutAtOnceAndAClosedOutputEndsOnlyConsoleLogging) {
    int out[2];
    int go[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::close(go[1]);
        SetLogToConsole(true);
        LOG_INFO << "first line";
        char c = 0;
        if (::read(go[0], &c, 1) != 1) ::_exit(3);
        // Nobody reads standard output any more.
        LOG_INFO << "after the reader went";
        LOG_INFO << "one more";
        std::string logs;
        GetLogs(logs);
        ::_exit(logs.find("one more") != std::string::npos && !Logger::Instance().IsLoggingToConsole() ? 0 : 4);
    }
    ::close(out[1]);
    ::close(go[0]);
    // The line is there while the child still runs: nothing waits in a buffer.
    pollfd ready{out[0], POLLIN, 0};
    std::string got;
    if (::poll(&ready, 1, 10000) == 1) {
        char buf[4096];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n > 0) got.assign(buf, static_cast<size_t>(n));
    }
    EXPECT_NE(got.find("first line\n"), std::string::npos) << got;
    ::close(out[0]);
    EXPECT_EQ(::write(go[1], "x", 1), 1);
    ::close(go[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WIFEXITED(status)) {
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

TEST(Logger, OnlyARegularFileOfOurOwnTakesTheLogElseStandardErrorSaysWhy) {
    testsupport::TempHome home;
    struct Case {
        const char* what;
        std::string path;
        const char* why;
    };
    const std::string fifo = home.Root() + "/fifo.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = home.Root() + "/folder.log";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    std::vector<Case> cases = {{"fifo", fifo, "not a regular file"}, {"folder", folder, "Is a directory"}};
    const std::string foreign = home.Root() + "/foreign.log";
    if (::geteuid() == 0) {
        // Only root can give a file away; elsewhere this case is left out.
        testsupport::WriteFile(foreign, "someone else's\n");
        ASSERT_EQ(::chmod(foreign.c_str(), 0666), 0);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        cases.push_back({"another user's file", foreign, "belongs to another user"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int err[2];
        ASSERT_EQ(::pipe(err), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::dup2(err[1], STDERR_FILENO);
            ::close(err[0]);
            ::close(err[1]);
            // A log file that blocks start-up ends the child instead of the test.
            ::alarm(20);
            SetLogFile(std::wstring(c.path.begin(), c.path.end()));
            LOG_INFO << "a line for the log";
            ::_exit(0);
        }
        ::close(err[1]);
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(err[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
        ::close(err[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_NE(got.find("Log file \"" + c.path + "\" is not used ("), std::string::npos) << got;
        EXPECT_NE(got.find(c.why), std::string::npos) << got;
        EXPECT_NE(got.find("a line for the log\n"), std::string::npos) << got;
    }
    if (::geteuid() == 0) {
        EXPECT_EQ(testsupport::ReadFile(foreign), "someone else's\n");
    }
}

TEST(Logger, TheLastProblemIsTheMessageWithoutLevelStampOrSite) {
    LOG_INFO << "fine";
    LOG_WARNING << "the switch is not accepted";
    EXPECT_EQ(Logger::Instance().LastProblem(), "the switch is not accepted\n");
    LOG_INFO << "fine again";
    LOG_ERROR << "broken: " << 7;
    EXPECT_EQ(Logger::Instance().LastProblem(), "broken: 7\n");
    // A line written without a site is kept whole.
    Logger::Instance().Write(Warning, "no site here\n");
    EXPECT_EQ(Logger::Instance().LastProblem(), "no site here\n");
}

namespace {

const char kLateLine[] = "a line after the exit handlers";
// Plain storage: it must outlive every exit handler.
char late_folder[64];
char late_log[128];

// Runs after the exit handlers that the logger's first use may register: a thread left running at
// quit logs then.
void LogFromAThreadAfterTheExitHandlers() {
    std::thread([] { LOG_INFO << kLateLine; }).join();
    const bool kept = testsupport::ReadFile(late_log).find(std::string(kLateLine) + "\n") != std::string::npos;
    ::unlink(late_log);
    ::rmdir(late_folder);
    std::_Exit(kept ? 0 : 3);
}

}  // namespace

TEST(Logger, AThreadThatLogsAfterTheExitHandlersStillReachesTheLogFile) {
    // A fresh process, in which the handler is registered before the logger is first used.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [] {
        std::snprintf(late_folder, sizeof late_folder, "/tmp/talvex-late-log-XXXXXX");
        if (!::mkdtemp(late_folder)) std::_Exit(4);
        std::snprintf(late_log, sizeof late_log, "%s/late.log", late_folder);
        std::atexit(&LogFromAThreadAfterTheExitHandlers);
        const std::string path = late_log;
        SetLogFile(std::wstring(path.begin(), path.end()));
        LOG_INFO << "started";
        std::exit(1);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}
