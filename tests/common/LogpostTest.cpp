/*
 * Tests the log report sender: LogpostHandler turns a Report into a MIME message, wraps it in a
 * pipe-separated envelope and posts it to the service run by the fixture's standin_, retrying
 * failed attempts, while Logpost hands reports to such a handler on a worker thread and emits the
 * outcome back. The fixture feeds each handler fixed time, system and log sources, so whole
 * envelopes can be compared byte for byte; the service records every request as a JSON object that
 * Posts reads back. Send counts reports in sent_, which LastPost needs to wait for the matching
 * post. LogpostThreadTest opens a Logpost in SetUp and closes it in TearDown unless the test
 * already did.
 */
#include "common/Logger.h"
#include "common/Logpost.h"
#include "common/URLProcessor.h"
#include "tests/support/ServiceFixture.h"
#include "tests/support/Slowdown.h"
#include "tests/support/WaitFor.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <sys/stat.h>

using testsupport::LogCapture;

namespace {

// The time, system and log text the sources return; kNow shows up as both Date and Report Date,
// kSystem inside the square brackets of Subject.
const char kNow[] = "Sat Dec 12 19:00:00 2026";
const char kSystem[] = "os_version_linux_test";
const char kLogs[] = "[INFO] head line\n---\n[ERROR] tail line\n";
// Passed both to the handler and to Logpost::Open; it ends the parenthesised part of Subject.
const char kVersion[] = "1.2.3";

// A standard percent-encoding of our own, to check the sender's against.
std::string Encoded(const std::string& text) {
    return QUrl::toPercentEncoding(QString::fromStdString(text)).toStdString();
}

class LogpostTest : public testsupport::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        standin_.ExportServiceRoot(true);
    }

    // The processor is opened with EXPECT rather than ASSERT, so a failed Open is reported but a
    // handler is still returned; the three source lambdas are given in the order time, system,
    // logs.
    std::unique_ptr<LogpostHandler> MakeHandler() {
        auto processor = factory_->Create(true);
        EXPECT_TRUE(processor->Open(nullptr));
        auto handler = std::make_unique<LogpostHandler>(processor, kVersion);
        handler->SetSources({[] { return std::string(kNow); }, [] { return std::string(kSystem); },
                             [] { return std::string(kLogs); }});
        return handler;
    }

    // Sends one report through a handler on this thread; its (id, succeed).
    std::pair<int, bool> Send(const Report& report) {
        // Counted before anything can fail, so LastPost waits for one post per Send made so far in
        // this test; handlers driven directly through MakeHandler do not add to it.
        ++sent_;
        auto handler = MakeHandler();
        QSignalSpy finished(handler.get(), &LogpostHandler::SendingReportFinished);
        handler->SendReport(report);
        // No wait is done: a handler's SendReport runs on this thread and has emitted its one
        // finished signal by the time it returns; {-2, false} marks a missing or repeated signal.
        EXPECT_EQ(finished.size(), 1);
        if (finished.size() != 1) return {-2, false};
        return {finished[0][0].toInt(), finished[0][1].toBool()};
    }

    std::vector<QJsonObject> Posts() const { return standin_.RequestsTo("/logpost/v1/log/"); }
    // The post of the last report sent (the stand-in logs a request just after answering it).
    QJsonObject LastPost() const {
        // Waiting is needed because a request may be logged only after the handler already has its
        // answer.
        EXPECT_TRUE(standin_.WaitForRequests("/logpost/v1/log/", sent_));
        auto posts = Posts();
        return posts.empty() ? QJsonObject() : posts.back();
    }
    std::string Envelope(const QJsonObject& post) const {
        return testsupport::ReadFile(post.value("envelope_file").toString().toStdString());
    }
    size_t sent_ = 0;

    // Adds up the entries counters_ recorded under the given name, for example one
    // "report_not_sent" per failed attempt.
    int CountOf(const std::string& name) const {
        int n = 0;
        for (const auto& c : counters_->Counters()) n += c.name == name;
        return n;
    }
};

// The envelope is "TYPE|V1|address|" followed by the percent-encoded message and a closing "|";
// the message keeps the user's text, including its bare "\n" and "|", as typed.
TEST_F(LogpostTest, AUserReportGoesOutAsTheV1EnvelopeByteForByte) {
    const Report report("a+b@x.example", "typed@x.example", "first line\nsecond | line", "",
                        "Sat Dec 12 18:59:30 2026");
    EXPECT_EQ(Send(report), std::make_pair(report.id, true));

    const std::string message =
        "MIME-Version: 1.0\r\n"
        "To: logs@talvex.invalid\r\n"
        "Reply-To: a+b@x.example\r\n"
        "Date: Sat Dec 12 19:00:00 2026\r\n"
        "Subject: REPORT a+b@x.example (dudaruvovivo_1.2.3) [os_version_linux_test]\r\n"
        "Content-Type: multipart/mixed; boundary=\"cloudtalvex\"\r\n"
        "\r\n"
        "--cloudtalvex\r\n"
        "Content-type: text/plain; charset=UTF-8\r\n"
        "\r\n"
        "Feedback Email: typed@x.example\r\n"
        "Auth Email: a+b@x.example\r\n"
        "Path to file or folder: \"\"\r\n"
        "Date: Sat Dec 12 18:59:30 2026\r\n"
        "Report Date: Sat Dec 12 19:00:00 2026\r\n"
        "Message:\r\n"
        "first line\nsecond | line\r\n"
        "--cloudtalvex\r\n"
        "Content-Type: application/octet-stream\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename=\"a+b@x.example.log\"\r\n"
        "\r\n"
        "W0lORk9dIGhlYWQgbGluZQotLS0KW0VSUk9SXSB0YWlsIGxpbmUK\r\n"
        "\r\n"
        "--cloudtalvex--";
    const QJsonObject post = LastPost();
    EXPECT_EQ(Envelope(post), "REPORT|V1|a+b@x.example|" + Encoded(message) + "|");
    // The address is one percent-encoded path segment.
    EXPECT_EQ(post.value("path").toString(), "/logpost/v1/log/a%2Bb%40x.example");
    EXPECT_EQ(post.value("method").toString(), "POST");
    const QJsonObject fields = post.value("report").toObject();
    // The service also records the decoded fields, so the log text can be compared unencoded with
    // kLogs.
    EXPECT_EQ(fields.value("log").toString().toStdString(), kLogs);
    EXPECT_EQ(fields.value("message").toString(), "first line\nsecond | line");
    EXPECT_EQ(CountOf("report_sent"), 1);
}

TEST_F(LogpostTest, LogsAndUnknownKindsCarryTheirOwnBodies) {
    struct Case {
        Report report;
        std::string type;
        std::string body;
    };
    // A Report made from an address and a reason is of kind LOGS and carries the reason and the
    // log text in its body; kind 2 gets the UNKNOWN subject, an empty body and a log line naming
    // the bad kind.
    const Case cases[] = {
        {Report("a@x.example", "Fatal"), "LOGS",
         "Email: a@x.example\r\nReason:Fatal\r\n---------\r\n[INFO] head line\n---\n[ERROR] tail line\n\r\n"},
        {Report("a@x.example", "a@x.example", "m", "p", "d", 2), "UNKNOWN", ""},
    };
    for (const Case& c : cases) {
        // A fresh capture per case, so the log check at the end sees only that case's lines.
        LogCapture log;
        EXPECT_EQ(Send(c.report), std::make_pair(c.report.id, true)) << c.type;
        const std::string message = "MIME-Version: 1.0\r\nTo: logs@talvex.invalid\r\nReply-To: a@x.example\r\n"
                                    "Date: Sat Dec 12 19:00:00 2026\r\nSubject: " +
                                    c.type +
                                    " a@x.example (dudaruvovivo_1.2.3) [os_version_linux_test]\r\n"
                                    "Content-Type: multipart/mixed; boundary=\"cloudtalvex\"\r\n\r\n--cloudtalvex\r\n"
                                    "Content-type: text/plain; charset=UTF-8\r\n\r\n" +
                                    c.body + "\r\n--cloudtalvex--";
        EXPECT_EQ(Envelope(LastPost()), c.type + "|V1|a@x.example|" + Encoded(message) + "|");
        EXPECT_EQ(log.Contains("Invalid report type: 2."), c.type == "UNKNOWN");
    }
}

TEST_F(LogpostTest, WithoutAUsableAddressThePlaceholderStandsEverywhere) {
    const std::string placeholder = "anonymous@talvex.invalid";
    struct Case {
        const char* auth;
        const char* feedback;
        std::string expected;
    };
    const Case cases[] = {
        {"", "", placeholder},
        {"", "typed@x.example", "typed@x.example"},
        {"a@x.example\r\nBcc: b@x.example", "", placeholder},
        {"a|V1|b", "typed@x.example", "typed@x.example"},
        {"../../../_control/reset", "", placeholder},
        {"a@x.example?x", "b@x.example#y", placeholder},
    };
    for (const Case& c : cases) {
        const Report report(c.auth, c.feedback, "m", "", "d");
        EXPECT_TRUE(Send(report).second) << c.auth;
        const QJsonObject post = LastPost();
        // The chosen address must agree in the path, the email field, Reply-To, Subject and the
        // attachment's file name.
        EXPECT_EQ(post.value("path").toString().toStdString(), "/logpost/v1/log/" + Encoded(c.expected)) << c.auth;
        EXPECT_EQ(post.value("email").toString().toStdString(), c.expected) << c.auth;
        const QJsonObject fields = post.value("report").toObject();
        EXPECT_EQ(fields.value("reply_to").toString().toStdString(), c.expected) << c.auth;
        EXPECT_EQ(fields.value("subject").toString().toStdString(),
                  "REPORT " + c.expected + " (dudaruvovivo_1.2.3) [os_version_linux_test]")
            << c.auth;
        EXPECT_NE(Envelope(post).find(Encoded("filename=\"" + c.expected + ".log\"")), std::string::npos);
    }
}

TEST_F(LogpostTest, OnlyA200IsSuccessAndEveryOtherAnswerIsTriedThreeTimes) {
    struct Case {
        const char* fault;  // a fault rule for the endpoint, or none
        bool succeed;
        size_t posts;
    };
    // 201 and 204 count as failures too; "drop_after" breaks the answer off, and a 503 served
    // twice lets the third attempt succeed, giving three posts and a success.
    const Case cases[] = {
        {nullptr, true, 1},
        {"{\"prefix\": \"/logpost/\", \"status\": 201}", false, 3},
        {"{\"prefix\": \"/logpost/\", \"status\": 204}", false, 3},
        {"{\"prefix\": \"/logpost/\", \"status\": 500}", false, 3},
        {"{\"prefix\": \"/logpost/\", \"drop_after\": 10}", false, 3},
        {"{\"prefix\": \"/logpost/\", \"status\": 503, \"times\": 2}", true, 3},
    };
    for (const Case& c : cases) {
        const std::string what = c.fault ? c.fault : "none";
        const size_t before = Posts().size();
        // Rules are cleared before each case, so a fault from the previous case cannot affect this
        // one.
        ASSERT_TRUE(standin_.ClearFaults());
        if (c.fault) {
            ASSERT_TRUE(standin_.AddFault(c.fault));
        }
        // Installed afresh per case, so the counters below start from zero.
        counters_ = testsupport::RecordingCounterSender::Install();
        LogCapture log;
        const Report report("a@x.example", "Fatal");
        EXPECT_EQ(Send(report), std::make_pair(report.id, c.succeed)) << what;
        // Measured from the post count before this case, since earlier cases' posts stay in the
        // service's record.
        ASSERT_TRUE(standin_.WaitForRequests("/logpost/v1/log/", before + c.posts));
        const auto all = Posts();
        const std::vector<QJsonObject> posts(all.begin() + before, all.end());
        EXPECT_EQ(posts.size(), c.posts) << what;
        // One "report_not_sent" per failed attempt: the 503 case fails twice before its success,
        // and a report that never succeeds counts three.
        EXPECT_EQ(CountOf("report_not_sent"), c.succeed ? static_cast<int>(c.posts) - 1 : 3) << what;
        EXPECT_EQ(CountOf("report_sent"), c.succeed ? 1 : 0) << what;
        EXPECT_EQ(log.Contains("Failed sending report. Result: "), !c.succeed) << what;
        EXPECT_EQ(log.Contains("Report sent to logpost."), c.succeed) << what;
    }
}

// A long answer is not read past the limit but judged by its status, which came first; a dripping
// one is given up at the attempt's time limit.
TEST_F(LogpostTest, AnAnswerWithoutEndIsJudgedByItsStatusAndADrippingOneIsGivenUp) {
    struct Case {
        const char* what;
        std::string fault;
        const char* log_piece;
        bool sent;
        size_t posts;
    };
    // 250 bytes a second is above the speed floor that cuts a stalled transfer.
    const std::string dripping(16000, 'd');
    // An endless 500 is still read only up to the limit, then judged a failure and retried like
    // any other non-200 answer.
    const std::vector<Case> cases = {
        {"endless 200", "{\"prefix\": \"/logpost/\", \"body\": \"OK\", \"endless\": true}",
         "bytes; the rest is not read.", true, 1},
        {"endless 500", "{\"prefix\": \"/logpost/\", \"status\": 500, \"body\": \"no\", \"endless\": true}",
         "bytes; the rest is not read.", false, LogpostHandler::kAttempts},
        {"dripping", "{\"prefix\": \"/logpost/\", \"body\": \"" + dripping + "\", \"trickle_ms\": 4}",
         "ms; given up.", false, LogpostHandler::kAttempts},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(standin_.ClearFaults());
        ASSERT_TRUE(standin_.AddFault(c.fault));
        const size_t before = Posts().size();
        auto handler = MakeHandler();
        // The endless answer must reach the byte limit within the attempt's time, also on a loaded
        // machine (with 800 ms, a machine with 30 runnable processes on 8 cores sometimes took a
        // second attempt); the dripping one (64 s in all) never can.
        handler->SetLimits(LogpostHandler::kMaxAnswerBytes, std::chrono::milliseconds(testsupport::Scaled(3000)));
        QSignalSpy finished(handler.get(), &LogpostHandler::SendingReportFinished);
        LogCapture log;
        const Report report("a@x.example", "Fatal");
        {
            // SendReport blocks here through every attempt, so the watchdog puts a bound on the
            // whole call.
            testsupport::Watchdog watchdog(std::string("a report with an answer ") + c.what, 60000);
            handler->SendReport(report);
        }
        ASSERT_EQ(finished.size(), 1) << c.what;
        EXPECT_EQ(finished[0][1].toBool(), c.sent) << c.what;
        EXPECT_TRUE(log.Contains(c.log_piece)) << c.what << "\n" << log.Text();
        EXPECT_TRUE(standin_.WaitForRequests("/logpost/v1/log/", before + c.posts)) << c.what;
        // Counted by their own lines (a write that met the client gone has one too).
        const auto all = Posts();
        // Only lines with a "method" field are posts; any other line for that endpoint is not
        // counted.
        const auto posted = std::count_if(all.begin() + static_cast<long>(before), all.end(),
                                          [](const QJsonObject& line) { return line.contains("method"); });
        EXPECT_EQ(static_cast<size_t>(posted), c.posts) << c.what;
    }
}

// SetUp gives the worker handler the same fixed sources as MakeHandler; TearDown closes only if
// still open, since a second Close logs a warning.
class LogpostThreadTest : public LogpostTest {
protected:
    void SetUp() override {
        LogpostTest::SetUp();
        ASSERT_TRUE(logpost_.Open(factory_, kVersion));
        logpost_.Worker()->SetSources({[] { return std::string(kNow); }, [] { return std::string(kSystem); },
                                       [] { return std::string(kLogs); }});
    }
    void TearDown() override {
        if (logpost_.IsOpened()) logpost_.Close();
        LogpostTest::TearDown();
    }
    Logpost logpost_;
};

TEST_F(LogpostThreadTest, ReportsHandedInTogetherArePostedInOrderEachWithItsOwnOutcomeOnTheSendersThread) {
    QSignalSpy finished(&logpost_, &Logpost::SendingReportFinished);
    std::vector<Qt::HANDLE> threads;
    QObject::connect(&logpost_, &Logpost::SendingReportFinished, &logpost_,
                     [&threads] { threads.push_back(QThread::currentThreadId()); }, Qt::DirectConnection);
    const Report first("a@x.example", "first");
    const Report second("a@x.example", "x@x.example", "second", "", "d");
    // One from another thread, one from this one.
    std::thread([&] { logpost_.SendReport(first); }).join();
    logpost_.SendReport(second);
    // The extra check accepts signals that were already recorded when wait began.
    ASSERT_TRUE(finished.wait(testsupport::Scaled(10000)) || finished.size() > 0);
    // Waits again until both signals are in or one wait times out; the size check below reports a
    // shortfall.
    while (finished.size() < 2 && finished.wait(testsupport::Scaled(10000))) {
    }
    ASSERT_EQ(finished.size(), 2);
    EXPECT_EQ(finished[0][0].toInt(), first.id);
    EXPECT_EQ(finished[1][0].toInt(), second.id);
    EXPECT_TRUE(finished[0][1].toBool() && finished[1][1].toBool());
    // Each outcome is emitted on this thread, including the one for the report handed in from
    // another thread.
    for (Qt::HANDLE thread : threads) EXPECT_EQ(thread, QThread::currentThreadId());
    ASSERT_TRUE(standin_.WaitForRequests("/logpost/v1/log/", 2));
    const auto posts = Posts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].value("report").toObject().value("message").toString(), "first");
    EXPECT_EQ(posts[1].value("report").toObject().value("message").toString(), "second");
}

// An error line the worker logs while it builds a report sets off an automatic report on the worker
// itself: that one waits until the first is posted.
TEST_F(LogpostThreadTest, AReportHandedInByTheWorkerItselfWaitsForTheOneInHand) {
    // Atomics because the log source and the error callback run on the worker thread.
    std::atomic<bool> logged{false}, handed{false};
    logpost_.Worker()->SetSources({[] { return std::string(kNow); }, [] { return std::string(kSystem); },
                                   [&logged] {
                                       // exchange makes the error line come only from the first
                                       // report built, so the nested report does not set off
                                       // another one.
                                       if (!logged.exchange(true)) LOG_ERROR << "Something failed while posting.";
                                       return std::string(kLogs);
                                   }});
    SetLogErrorCallback([this, &handed] {
        // Sent from the worker thread while it is still building the outer report; handed limits
        // this to a single nested report.
        if (!handed.exchange(true)) logpost_.SendReport(Report("a@x.example", "nested"));
    });
    QSignalSpy finished(&logpost_, &Logpost::SendingReportFinished);
    const Report outer("a@x.example", "outer");
    logpost_.SendReport(outer);
    EXPECT_TRUE(testsupport::WaitFor([&] { return finished.size() == 2; }, 20000));
    // Cleared before the assertions, since the callback holds this and a local that end with the
    // test.
    SetLogErrorCallback(boost::function<void()>());
    ASSERT_EQ(finished.size(), 2);
    EXPECT_EQ(finished[0][0].toInt(), outer.id);
    ASSERT_TRUE(standin_.WaitForRequests("/logpost/v1/log/", 2));
    const auto posts = Posts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].value("report").toObject().value("message").toString(), "outer");
    EXPECT_EQ(posts[1].value("report").toObject().value("message").toString(), "nested");
}

TEST_F(LogpostThreadTest, OpenTwiceIsRefusedAndAClosedSenderDropsReportsSilently) {
    LogCapture log;
    // A second Open fails and leaves the sender open.
    EXPECT_FALSE(logpost_.Open(factory_, kVersion));
    EXPECT_TRUE(log.Contains("Already opened."));
    EXPECT_TRUE(logpost_.IsOpened());
    logpost_.Close();
    EXPECT_FALSE(logpost_.IsOpened());

    QSignalSpy finished(&logpost_, &Logpost::SendingReportFinished);
    logpost_.SendReport(Report("a@x.example", "dropped"));
    // Lets any queued signal be delivered, so an absent signal really means the report was
    // dropped.
    QCoreApplication::processEvents();
    EXPECT_EQ(finished.size(), 0);
    EXPECT_TRUE(Posts().empty());

    // Closing an already closed sender only logs a warning.
    logpost_.Close();
    EXPECT_TRUE(log.Contains("[WARNING]"));
    EXPECT_TRUE(log.Contains("Logpost is not opened."));
}

TEST_F(LogpostThreadTest, CloseCutsAReportOnItsWayShortAsAFailure) {
    // Holds every answer for 30 seconds, so the attempt is surely still waiting when Close runs.
    ASSERT_TRUE(standin_.AddFault("{\"prefix\": \"/logpost/\", \"delay_ms\": 30000}"));
    QSignalSpy finished(&logpost_, &Logpost::SendingReportFinished);
    const Report report("a@x.example", "slow");
    LogCapture log;
    logpost_.SendReport(report);
    // Closed while the first attempt waits for its answer.
    ASSERT_TRUE(testsupport::WaitFor([&] { return log.Contains("performing post on"); }, 10000));
    logpost_.Close();
    // Lets the queued failure signal reach the spy.
    QCoreApplication::processEvents();
    ASSERT_EQ(finished.size(), 1);
    EXPECT_EQ(finished[0][0].toInt(), report.id);
    EXPECT_FALSE(finished[0][1].toBool());
}

// The system description comes from an outside command, which may hang or start slowly on a loaded
// machine; a sender closed at quit gives that wait up instead of sitting it out.
TEST_F(LogpostTest, CloseEndsTheWaitForTheSystemDescription) {
    // No sources are set here, so the worker runs its real system lookup; an lsb_release put first
    // on PATH marks that it started and then sleeps for ten minutes.
    testsupport::TempHome home;
    const std::string bin = home.Root() + "/bin";
    const std::string started = home.Root() + "/lookup-started";
    testsupport::RunCommand({"mkdir", "-p", bin});
    testsupport::WriteFile(bin + "/lsb_release", "#!/bin/sh\necho started > '" + started + "'\nexec sleep 600\n");
    ::chmod((bin + "/lsb_release").c_str(), 0700);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin + ":" + old_path).c_str(), 1);

    Logpost logpost;
    ASSERT_TRUE(logpost.Open(factory_, kVersion));
    // Only Close can end the lookup within the test's time: its own limit is far away.
    logpost.Worker()->SetSystemLookupLimit(std::chrono::minutes(10));
    QSignalSpy finished(&logpost, &Logpost::SendingReportFinished);
    const Report report("a@x.example", "while quitting");
    logpost.SendReport(report);
    const bool looking_up = testsupport::WaitFor([&] { return !testsupport::ReadFile(started).empty(); }, 30000);
    // PATH is restored before the assertion, so a failed wait cannot leave the changed PATH to
    // later tests.
    setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(looking_up);
    {
        // Close must return within the watchdog's minute although the script sleeps for ten.
        testsupport::Watchdog watchdog("Logpost::Close while the system description is looked up", 60000);
        logpost.Close();
    }
    QCoreApplication::processEvents();
    ASSERT_EQ(finished.size(), 1);
    EXPECT_EQ(finished[0][0].toInt(), report.id);
    EXPECT_FALSE(finished[0][1].toBool());
    // The report ends as a failure without ever reaching the service.
    EXPECT_TRUE(Posts().empty());
}

TEST(LogpostOpen, AFactoryWithoutTransferObjectsLeavesTheSenderClosed) {
    testsupport::EnsureQtApp();
    LogCapture log;
    Logpost logpost;
    // A null factory makes Open fail, log the processor error and leave the sender closed.
    EXPECT_FALSE(logpost.Open(nullptr, kVersion));
    EXPECT_TRUE(log.Contains("Failed creating URLProcessor."));
    EXPECT_FALSE(logpost.IsOpened());
}

}  // namespace
