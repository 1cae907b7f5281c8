/*
 * Drives Requestor, a queue of HTTP requests drained by one named worker thread, against a local
 * StandIn server that records each request it gets. Push queues a URL with a body. Start launches
 * the worker with a URL processor factory and a mode number. WaitEmpty blocks until the queue
 * drains, and Stop ends the worker but keeps whatever is still queued. The fixture initialises
 * HTTP once per suite and requires the server to be running before each test. AnsweredPaths reads
 * back the server's record.
 */
#include "common/Requestor.h"
#include "common/URLProcessorFactoryImpl.h"
#include "common/URLProcessorImpl.h"
#include "tests/support/StandIn.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>

#include <algorithm>
#include <string>
#include <vector>

using testsupport::StandIn;

namespace {

class RequestorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testsupport::EnsureHttpInit(); }
    void SetUp() override { ASSERT_TRUE(standin_.Running()); }

    // The paths of the requests under `prefix` that got an answer, in order.
    std::vector<std::string> AnsweredPaths(const std::string& prefix) const {
        std::vector<std::string> out;
        // A request cut off before the server answered has no status entry, so it is left out.
        for (const auto& r : standin_.RequestsTo(prefix))
            if (r.contains("status")) out.push_back(r.value("path").toString().toStdString());
        return out;
    }

    StandIn standin_;
    std::shared_ptr<URLProcessorFactory> factory_ =
        std::make_shared<URLProcessorFactoryImpl>(boost::function<bool()>(), boost::function<void()>());
};

TEST_F(RequestorTest, QueueKeepsAtMostOneThousandPlusTheNewest) {
    Requestor requestor;
    // Port 1 on the loopback is never contacted because this requestor is never started. The
    // pushes only fill the queue.
    for (int i = 0; i < 1000; ++i) requestor.Push("http://127.0.0.1:1/", std::to_string(i), true);
    EXPECT_EQ(requestor.QueueSize(), 1000u);
    // The limit counts a thousand older items plus one newest. The 1001st push grows the queue,
    // and the 1002nd leaves its size unchanged.
    requestor.Push("http://127.0.0.1:1/", "a", true);
    EXPECT_EQ(requestor.QueueSize(), 1001u);
    requestor.Push("http://127.0.0.1:1/", "b", true);
    EXPECT_EQ(requestor.QueueSize(), 1001u);
}

TEST_F(RequestorTest, ItemsPushedBeforeStartGoOutInOrderWithTheBodyAppended) {
    Requestor requestor;
    for (const char* name : {"r1", "r2", "r3"}) requestor.Push(standin_.HttpRoot() + "/web/" + name, "?k=v", true);
    // Mode 1 appends the body to the URL, here as its query string. A second Start on a running
    // requestor is refused.
    EXPECT_TRUE(requestor.Start(factory_, 1, 0));
    EXPECT_FALSE(requestor.Start(factory_, 1, 0));
    ASSERT_TRUE(standin_.WaitForRequests("/web/r", 3));
    EXPECT_EQ(AnsweredPaths("/web/r"), (std::vector<std::string>{"/web/r1", "/web/r2", "/web/r3"}));
    EXPECT_EQ(standin_.RequestsTo("/web/r1")[0].value("query_keys").toArray().at(0).toString(), "k");
    EXPECT_TRUE(requestor.WaitEmpty(15000));
    // A zero wait right after a successful wait reports false, and once stopped the requestor
    // reports false for any wait.
    EXPECT_FALSE(requestor.WaitEmpty(0));
    requestor.Stop();
    EXPECT_FALSE(requestor.WaitEmpty(15000));
}

TEST_F(RequestorTest, PostModeSendsTheBodyAndFailedAnswersAreNotRetried) {
    Requestor requestor;
    // Mode 0 sends each body in a POST. The sink path answers with the status named in its query.
    ASSERT_TRUE(requestor.Start(factory_, 0, 0));
    requestor.Push(standin_.HttpRoot() + "/_control/sink?status=500", "twelve bytes", true);
    requestor.Push(standin_.HttpRoot() + "/_control/sink?status=200", "", true);
    ASSERT_TRUE(standin_.WaitForRequests("/_control/sink", 2));
    const auto sinks = standin_.RequestsTo("/_control/sink");
    EXPECT_EQ(sinks[0].value("method").toString(), "POST");
    EXPECT_EQ(sinks[0].value("req_body").toInt(), 12);
    EXPECT_TRUE(requestor.WaitEmpty(5000));
    EXPECT_EQ(standin_.RequestsTo("/_control/sink").size(), 2u);
    // Both left the queue; only the one answered with 200 was delivered.
    EXPECT_EQ(requestor.Delivered(), 1u);
}

TEST_F(RequestorTest, StopCutsAStalledRequestShortAndKeepsItQueuedWithTheRest) {
    // The first request to /web/slow gets no answer until its client goes.
    ASSERT_TRUE(standin_.AddFault("{\"prefix\": \"/web/slow\", \"hold\": true, \"times\": 1}"));
    Requestor requestor;
    ASSERT_TRUE(requestor.Start(factory_, 1, 0));
    requestor.Push(standin_.HttpRoot() + "/web/slow", "", true);
    requestor.Push(standin_.HttpRoot() + "/web/later", "", true);
    ASSERT_TRUE(standin_.WaitForRequests("/web/slow", 1, 30000)) << "the held request reached the stand-in";
    {
        // Stop has to return while the request is still held. The watchdog's scope covers only
        // that call.
        testsupport::Watchdog watchdog("Requestor::Stop with a request held", 20000);
        requestor.Stop();
    }
    EXPECT_EQ(requestor.QueueSize(), 2u);  // the cut request too
    EXPECT_TRUE(standin_.RequestsTo("/web/later").empty());
    // A new start sends what is still queued, the cut request first.
    ASSERT_TRUE(requestor.Start(factory_, 1, 0));
    EXPECT_TRUE(standin_.WaitForRequests("/web/later", 1, 30000));
    // The server saw /web/slow twice, but only the replay was answered, so the answered list reads
    // slow, then later.
    EXPECT_EQ(AnsweredPaths("/web/"), (std::vector<std::string>{"/web/slow", "/web/later"}));
    requestor.Stop();
}

// The names of this process's threads.
std::vector<std::string> ThreadNames() {
    std::vector<std::string> names;
    QDir tasks(QStringLiteral("/proc/self/task"));
    // Each entry under /proc/self/task is one thread of this process, and its comm file holds that
    // thread's name. This works only on Linux.
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly)) names.push_back(comm.readAll().trimmed().toStdString());
    }
    return names;
}

TEST_F(RequestorTest, TheWorkerThreadIsNamedWhileItRuns) {
    auto count = [] {
        const auto names = ThreadNames();
        return std::count(names.begin(), names.end(), std::string(Requestor::kThreadName));
    };
    const auto before = count();
    Requestor requestor;
    ASSERT_TRUE(requestor.Start(factory_, 1, 0));
    // The count is taken right after Start with no wait, so the worker must already exist and
    // carry its name when Start returns.
    EXPECT_EQ(count(), before + 1);
    requestor.Stop();
    EXPECT_EQ(count(), before);
}

TEST_F(RequestorTest, UnsupportedModeSendsNothing) {
    Requestor requestor;
    ASSERT_TRUE(requestor.Start(factory_, 5, 0));
    requestor.Push(standin_.HttpRoot() + "/web/never", "", true);
    // Mode 5 is not a mode the worker sends with. The item stays queued, nothing reaches the
    // server, and WaitEmpty gives up after 300 ms.
    EXPECT_FALSE(requestor.WaitEmpty(300));
    EXPECT_EQ(requestor.QueueSize(), 1u);
    requestor.Stop();
    EXPECT_TRUE(standin_.RequestsTo("/web/never").empty());
}

}  // namespace
