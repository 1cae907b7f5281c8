#include "common/ConnectionWarmer.h"
#include "common/CurlConnections.h"
#include "common/Requestor.h"
#include "common/URLProcessorImpl.h"
#include "tests/support/ServiceFixture.h"
#include "tests/support/Slowdown.h"
#include "tests/support/WaitFor.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

class CurlConnectionsTest : public testsupport::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        standin_.ExportServiceRoot(true);
    }

    void TearDown() override {
        CurlConnections::Instance().ReleaseCapture();
        URLProcessorImpl::SetWarmUpLimit(URLProcessorImpl::kDefaultWarmUpLimit);
        URLProcessorImpl::SetLookupFirstByteLimit(URLProcessorImpl::kDefaultLookupFirstByteLimit);
        CurlConnections::SetMaxIdleAge(CurlConnections::kDefaultMaxIdleAge);
        URLProcessorImpl::SetStallLimit(std::chrono::seconds(30));
        unsetenv("TALVEX_SERVICE_ROOT");
        unsetenv("TALVEX_CA_FILE");
        ServiceFixture::TearDown();
    }

    // A GET read to its end on a transfer object of its own; the HTTP status.
    int Get(const std::string& path, std::string* body = nullptr, const std::string& root = std::string(),
            bool lookup = false) {
        std::shared_ptr<URLProcessor> processor = factory_->Create(false);
        EXPECT_TRUE(processor->Open(nullptr));
        if (lookup) processor->MarkNextAsLookup();
        processor->Get(DispatcherUrl((root.empty() ? standin_.HttpsRoot() : root) + path), false, false);
        char chunk[4096];
        for (;;) {
            StreamBuffer buffer{chunk, sizeof(chunk)};
            uint64_t count = 0;
            if (processor->Read(buffer, &count) != 1) break;
            if (body) body->append(chunk, count);
        }
        processor->Finish();
        const int status = processor->GetResponseCode();
        processor->Close();
        return status;
    }

    // The stand-in's counts (read over a connection of its own, which they include).
    QJsonObject Link() const {
        std::string answer;
        EXPECT_EQ(testsupport::RawHttp(standin_.Port(), "GET", "/_control", "", &answer), 200);
        return QJsonDocument::fromJson(QByteArray::fromStdString(answer)).object().value("link").toObject();
    }

    std::vector<QJsonObject> Lines(const std::string& path) const { return standin_.RequestsTo(path); }

    size_t LinesWith(const char* key) const {
        size_t n = 0;
        for (const QJsonObject& line : standin_.Requests()) n += line.contains(key);
        return n;
    }
    size_t IdleAnswers() const { return LinesWith("idle_answer"); }
};

// Transfer objects made one after another for requests to one server (as the upload, the storage
// command and the publish step are) take turns on one connection and one TLS handshake.
TEST_F(CurlConnectionsTest, TransferObjectsToOneServerTakeTurnsOnOneConnection) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Get("/web/help"), 200);
    const std::vector<QJsonObject> lines = Lines("/web/help");
    ASSERT_EQ(lines.size(), 3u);
    std::set<int> connections;
    for (const QJsonObject& line : lines) connections.insert(line.value("conn").toInt());
    EXPECT_EQ(connections.size(), 1u);
    EXPECT_EQ(lines[2].value("conn_req").toInt(), 3);
    EXPECT_EQ(Link().value("tls_handshakes").toInt(), 1);
}

// Closed by the server while idle, the connection is replaced by a warm-up, which sends nothing
// and resumes the TLS session. A request made right away waits for it and takes its connection;
// one made after it finished opens none and does no handshake. While an idle connection is still
// alive nothing is opened ahead.
// The stand-in closes idle connections only while the test waits for such a close: a close that
// raced the first look for a live connection, the warm-up or the request (a new connection that
// has not sent its first byte counts as idle there too) would make the test depend on the
// machine's speed. Its limit is read anew by every waiting connection, so 600 s stands for never.
TEST_F(CurlConnectionsTest, AWarmUpOpensTheConnectionTheNextRequestTakesAndSendsNothing) {
    const std::string origin = CurlConnections::OriginOf(standin_.HttpsRoot() + "/web/help");
    EXPECT_EQ(origin, "https://127.0.0.1:" + std::to_string(standin_.Port()));
    const std::vector<DispatcherUrl> urls = {DispatcherUrl(standin_.HttpsRoot() + "/web/"),
                                             DispatcherUrl(standin_.HttpsRoot() + "/upload/")};
    ASSERT_TRUE(standin_.Control(R"({"link": {"idle_close_s": 600}})"));
    const auto close_idle_connections = [this](int closed) {
        ASSERT_TRUE(standin_.Control(R"({"link": {"idle_close_s": 0.2}})"));
        ASSERT_TRUE(testsupport::WaitFor([&] { return Link().value("idle_closed").toInt() >= closed; }, 20000));
        ASSERT_TRUE(standin_.Control(R"({"link": {"idle_close_s": 600}})"));
    };
    ConnectionWarmer warmer;
    warmer.Start(factory_);
    EXPECT_EQ(Get("/web/help"), 200);
    warmer.Warm(urls);
    EXPECT_FALSE(CurlConnections::Instance().WarmingUpForTest(origin));
    ASSERT_NO_FATAL_FAILURE(close_idle_connections(1));

    int accepted = Link().value("connections").toInt();
    warmer.Warm(urls);  // one warm-up per origin
    EXPECT_EQ(Get("/web/help"), 200);
    // The warm-up's connection, and the look at the counts after.
    EXPECT_EQ(Link().value("connections").toInt() - accepted, 2);
    std::vector<QJsonObject> lines = Lines("/web/help");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].value("tls").toString(), "full");
    EXPECT_NE(lines[1].value("conn").toInt(), lines[0].value("conn").toInt());
    EXPECT_EQ(lines[1].value("tls").toString(), "resumed");

    ASSERT_NO_FATAL_FAILURE(close_idle_connections(2));
    const int handshakes = Link().value("tls_handshakes").toInt();
    warmer.Warm(urls);
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
            return !CurlConnections::Instance().WarmingUpForTest(origin) &&
                   Link().value("tls_handshakes").toInt() == handshakes + 1;
        },
        20000));
    accepted = Link().value("connections").toInt();
    EXPECT_EQ(Get("/web/help"), 200);
    EXPECT_EQ(Link().value("connections").toInt() - accepted, 1);  // the look at the counts
    EXPECT_EQ(Link().value("tls_handshakes").toInt(), handshakes + 1);
    lines = Lines("/web/help");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2].value("conn_req").toInt(), 1);

    // Nothing but the requests themselves reached the service.
    for (const QJsonObject& line : standin_.Requests()) {
        const std::string path = line.value("path").toString().toStdString();
        EXPECT_TRUE(path == "/web/help" || path.rfind("/_control", 0) == 0) << path;
    }
}

// A connection idle longer than the safe age is not used again (a network that forgot it would
// swallow the request and the caller would wait the stall limit): the next request opens a new
// one, and a warm-up opens one ahead even while the old one looks alive.
TEST_F(CurlConnectionsTest, AConnectionIdleLongerThanTheSafeAgeIsNotUsedAgain) {
    const std::string origin = CurlConnections::OriginOf(standin_.HttpsRoot() + "/web/help");
    ASSERT_EQ(Get("/web/help"), 200);
    // Young and alive: no warm-up is needed.
    EXPECT_FALSE(CurlConnections::Instance().BeginWarmUp(origin, std::chrono::milliseconds(1)));
    // The front swallows whatever comes on a kept connection from now on.
    ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/web/help", "reused": true, "hold": true})"));
    CurlConnections::SetMaxIdleAge(std::chrono::milliseconds(0));
    ASSERT_TRUE(CurlConnections::Instance().BeginWarmUp(origin, std::chrono::milliseconds(1)));
    CurlConnections::Instance().EndWarmUp(origin);
    testsupport::LogCapture log;
    EXPECT_EQ(Get("/web/help"), 200);
    EXPECT_TRUE(log.Contains("idle longer than 0 ms are not used again")) << log.Text();
    const std::vector<QJsonObject> lines = Lines("/web/help");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].value("conn_req").toInt(), 1);
    EXPECT_EQ(standin_.HeldRequests("/web/help"), 0u);
}

// A warm-up to a port where nothing listens changes nothing: the request it was meant for fails as
// it would have without it, and the stand-in's own origin works on.
TEST_F(CurlConnectionsTest, AWarmUpThatFailedChangesNothing) {
    const int port = testsupport::UnusedPort();
    const std::string origin = "https://127.0.0.1:" + std::to_string(port);
    ConnectionWarmer warmer;
    warmer.Start(factory_);
    warmer.Warm({DispatcherUrl(origin + "/upload/")});
    std::shared_ptr<URLProcessor> processor = factory_->Create(false);
    ASSERT_TRUE(processor->Open(nullptr));
    processor->Get(DispatcherUrl(origin + "/web/help"), false, false);
    char chunk[256];
    StreamBuffer buffer{chunk, sizeof(chunk)};
    uint64_t count = 0;
    EXPECT_EQ(processor->Read(buffer, &count), 3);
    EXPECT_EQ(processor->Finish(), URLProcessor::NetworkFailed);
    processor->Close();
    warmer.Stop();
    EXPECT_FALSE(CurlConnections::Instance().WarmingUpForTest(origin));
    EXPECT_EQ(Get("/web/help"), 200);
}

// A warm-up that cannot finish within its limit changes nothing: the request it held opens a
// connection of its own. Stop ends a warm-up at once, also one far from its limit.
TEST_F(CurlConnectionsTest, AWarmUpPastItsLimitChangesNothingAndStopEndsOneAtOnce) {
    const std::string origin = CurlConnections::OriginOf(standin_.HttpsRoot());
    const std::vector<DispatcherUrl> urls = {DispatcherUrl(standin_.HttpsRoot() + "/upload/")};
    ASSERT_TRUE(standin_.Control(R"({"link": {"latency_ms": 400}})"));
    URLProcessorImpl::SetWarmUpLimit(std::chrono::milliseconds(200));
    {
        ConnectionWarmer warmer;
        warmer.Start(factory_);
        const int accepted = Link().value("connections").toInt();
        warmer.Warm(urls);
        EXPECT_EQ(Get("/web/help"), 200);
        EXPECT_EQ(Link().value("connections").toInt() - accepted, 3);  // the warm-up's, the request's, the look
    }
    EXPECT_FALSE(CurlConnections::Instance().WarmingUpForTest(origin));

    // A server that takes connections and never answers the TLS handshake.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string silent = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    URLProcessorImpl::SetWarmUpLimit(std::chrono::hours(1));
    ConnectionWarmer warmer;
    warmer.Start(factory_);
    warmer.Warm({DispatcherUrl(silent + "/upload/")});
    EXPECT_TRUE(CurlConnections::Instance().WarmingUpForTest(silent));
    pollfd waiting{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 20000), 1);  // the warm-up has connected and waits for the handshake
    const int taken = ::accept(listener, nullptr, nullptr);
    warmer.Stop();
    EXPECT_FALSE(CurlConnections::Instance().WarmingUpForTest(silent));
    // Nothing is opened ahead after Stop.
    warmer.Warm({DispatcherUrl(silent + "/upload/")});
    EXPECT_FALSE(CurlConnections::Instance().WarmingUpForTest(silent));
    ::close(taken);
    ::close(listener);
}

// Through a proxy the warm-up goes the requests' way: nothing reaches the server directly.
TEST_F(CurlConnectionsTest, AWarmUpGoesThroughTheProxyTheRequestsUse) {
    NetworkSettings proxy;
    proxy.mode = NetworkSettings::ManualProxy;
    proxy.host = "127.0.0.1";
    proxy.port = testsupport::UnusedPort();
    factory_->SetNetworkSettings(proxy);
    ConnectionWarmer warmer;
    warmer.Start(factory_);
    warmer.Warm({DispatcherUrl(standin_.HttpsRoot() + "/upload/")});
    warmer.Stop();
    EXPECT_NE(Get("/web/help"), 200);
    for (const QJsonObject& line : standin_.Requests())
        EXPECT_TRUE(line.value("path").toString().startsWith("/_control")) << line.value("path").toString().toStdString();

    factory_->SetNetworkSettings(NetworkSettings());
    EXPECT_EQ(Get("/web/help"), 200);
}

// While a capture holds the connections, background requests (statistics) wait, so that none
// takes the connection the capture's next request needs; then they go out, on that connection.
TEST_F(CurlConnectionsTest, BackgroundRequestsWaitWhileACaptureHoldsTheConnections) {
    EXPECT_EQ(Get("/web/help"), 200);
    CurlConnections::Instance().HoldForCapture(std::chrono::seconds(60));
    Requestor requestor;
    ASSERT_TRUE(requestor.Start(factory_, 1, 0));
    requestor.Push(standin_.HttpsRoot() + "/update?p=cloud", "&t=held", true);
    // The capture's own requests go first.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Get("/web/help"), 200);
    EXPECT_TRUE(Lines("/update").empty());
    EXPECT_EQ(requestor.QueueSize(), 1u);

    CurlConnections::Instance().ReleaseCapture();
    ASSERT_TRUE(standin_.WaitForRequests("/update", 1));
    const QJsonObject sent = Lines("/update").front();
    EXPECT_EQ(sent.value("conn").toInt(), Lines("/web/help").back().value("conn").toInt());
    requestor.Stop();
}

// Stop ends a background request's wait for a capture at once; the request stays queued.
TEST_F(CurlConnectionsTest, StopEndsABackgroundRequestsWaitForTheCapture) {
    CurlConnections::Instance().HoldForCapture(std::chrono::seconds(60));
    Requestor requestor;
    ASSERT_TRUE(requestor.Start(factory_, 1, 0));
    requestor.Push(standin_.HttpsRoot() + "/update?p=cloud", "&t=held", true);
    requestor.Stop();
    EXPECT_EQ(requestor.QueueSize(), 1u);
    EXPECT_TRUE(Lines("/update").empty());
}

}  // namespace

namespace {

// What a server leaves on a kept connection while it is idle is never read as the next answer: a
// front that answers its idle close with a 408, or one that sent an answer twice. The next
// request goes on a new connection and gets its own answer, over HTTP and HTTPS alike.
TEST_F(CurlConnectionsTest, WhatAServerLeftOnAnIdleConnectionIsNeverTakenForTheNextAnswer) {
    for (const std::string& root : {standin_.HttpRoot(), standin_.HttpsRoot()}) {
        for (const bool idle_408 : {true, false}) {
            const std::string what = root + (idle_408 ? " idle 408" : " repeated answer");
            CurlConnections::Instance().Clear();
            ASSERT_TRUE(standin_.ClearFaults());
            const size_t idle_answers_before = IdleAnswers();
            const size_t copies_before = LinesWith("duplicate_sent");
            if (idle_408) {
                // Long enough for the first request to arrive on its new connection before the
                // server counts it idle, also on a loaded machine.
                const std::string idle = std::to_string(testsupport::Scaled(300) / 1000.0);
                ASSERT_TRUE(standin_.Control(R"({"link": {"idle_close_s": )" + idle + R"(, "idle_close_status": 408}})"));
            } else {
                ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/dispatcher/o", "duplicate": true, "times": 1})"));
            }
            std::string first;
            ASSERT_EQ(Get("/dispatcher/o", &first, root), 200) << what;
            if (idle_408) {
                ASSERT_TRUE(testsupport::WaitFor([&] { return IdleAnswers() > idle_answers_before; }, 10000)) << what;
            } else {
                ASSERT_TRUE(testsupport::WaitFor([&] { return LinesWith("duplicate_sent") > copies_before; }, 10000))
                    << what;
            }
            std::string second;
            EXPECT_EQ(Get("/dispatcher/m", &second, root), 200) << what;
            EXPECT_NE(second, first) << what;
            const std::vector<QJsonObject> lines = Lines("/dispatcher/m");
            ASSERT_FALSE(lines.empty()) << what;
            EXPECT_EQ(lines.back().value("conn_req").toInt(), 1) << what;
            ASSERT_TRUE(standin_.Control(R"({"link": {"idle_close_s": 0, "idle_close_status": 0}})"));
        }
    }
}

// A request that meets a reset on a kept connection before any byte of an answer was never read
// there: libcurl sends it again at once on a new connection. Silence on a kept connection sends
// only a lookup again (at its first-byte limit, far below the stall limit); any other request may
// be in the server's hands, waits for its answer up to the stall limit, and goes once.
TEST_F(CurlConnectionsTest, OnlyARequestTheServerCannotHaveTakenOrALookupGoesAgainOnANewConnection) {
    URLProcessorImpl::SetLookupFirstByteLimit(std::chrono::milliseconds(testsupport::Scaled(300)));
    // Well below the stand-in's own 30 s socket limit, which would end a held request otherwise.
    URLProcessorImpl::SetStallLimit(std::chrono::milliseconds(testsupport::Scaled(2000)));
    const struct {
        const char* action;
        bool lookup;
        int status;
        size_t copies;
        const char* log;
    } cases[] = {
        {R"("reset": true)", false, 200, 2, nullptr},
        {R"("hold": true)", true, 200, 2, "The kept connection stayed silent before an answer; the lookup goes again"},
        {R"("hold": true)", false, 1, 1, nullptr},
    };
    for (const auto& c : cases) {
        const std::string what = std::string(c.action) + (c.lookup ? ", a lookup" : ", a request");
        CurlConnections::Instance().Clear();
        ASSERT_TRUE(standin_.ClearFaults());
        ASSERT_TRUE(standin_.AddFault(std::string(R"({"prefix": "/dispatcher/m", "reused": true, "times": 1, )") +
                                      c.action + "}"));
        const size_t before = Lines("/dispatcher/m").size();
        ASSERT_EQ(Get("/dispatcher/o"), 200) << what;
        testsupport::LogCapture log;
        std::string body;
        EXPECT_EQ(Get("/dispatcher/m", &body, std::string(), c.lookup), c.status) << what;
        EXPECT_EQ(body.empty(), c.status != 200) << what;
        if (c.log) {
            EXPECT_TRUE(log.Contains(c.log)) << what << "\n" << log.Text();
        }
        EXPECT_EQ(log.Contains("the lookup goes again"), c.lookup) << what;
        EXPECT_FALSE(log.Contains("[ERROR]")) << what;
        // The failed request's line and, when it went again, its answered copy's on a connection of
        // its own (a held request's line comes only once the client went away, so in either order).
        ASSERT_TRUE(standin_.WaitForRequests("/dispatcher/m", before + c.copies + (c.lookup || c.status != 200)))
            << what;
        std::vector<QJsonObject> lines = Lines("/dispatcher/m");
        lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
        // A held request also has a line that says so at once.
        lines.erase(std::remove_if(lines.begin(), lines.end(),
                                   [](const QJsonObject& line) { return line.contains("held"); }),
                    lines.end());
        EXPECT_EQ(lines.size(), c.copies) << what;
        int failed = 0, answered_fresh = 0;
        for (const QJsonObject& line : lines) {
            failed += line.contains("fault") && !line.contains("status");
            answered_fresh += line.value("status").toInt() == 200 && line.value("conn_req").toInt() == 1;
        }
        EXPECT_EQ(failed, 1) << what;
        EXPECT_EQ(answered_fresh, c.copies == 2 ? 1 : 0) << what;
    }
}

// A body goes along with its request's headers: no request waits a round trip for a "100
// Continue" (libcurl asks for one before every PUT body and before a large POST's).
TEST_F(CurlConnectionsTest, NoRequestWithABodyAsksForAContinueFirst) {
    const std::string big(2 << 20, 'b');
    std::shared_ptr<URLProcessor> processor = factory_->Create(false);
    ASSERT_TRUE(processor->Open(nullptr));
    processor->Put(DispatcherUrl(standin_.HttpsRoot() + "/_control/sink"), big.size(), false);
    ASSERT_EQ(processor->Write(StreamBuffer{const_cast<char*>(big.data()), big.size()}), 1);
    processor->Finish();
    EXPECT_EQ(processor->GetResponseCode(), 200);
    processor->Post(DispatcherUrl(standin_.HttpsRoot() + "/_control/sink"),
                    StreamBuffer{const_cast<char*>(big.data()), big.size()}, false);
    char chunk[4096];
    for (;;) {
        StreamBuffer buffer{chunk, sizeof(chunk)};
        uint64_t count = 0;
        if (processor->Read(buffer, &count) != 1) break;
    }
    processor->Finish();
    EXPECT_EQ(processor->GetResponseCode(), 200);
    processor->Close();
    const std::vector<QJsonObject> lines = Lines("/_control/sink");
    ASSERT_EQ(lines.size(), 2u);
    for (const QJsonObject& line : lines) {
        EXPECT_EQ(line.value("req_body").toInt(), static_cast<int>(big.size()));
        EXPECT_FALSE(line.contains("expect")) << line.value("method").toString().toStdString() << ": "
                                              << line.value("expect").toString().toStdString();
    }
}

}  // namespace
