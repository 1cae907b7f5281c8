#include "common/ConnectionWarmer.h"
#include "common/CurlConnections.h"
#include "common/Requestor.h"
#include "common/URLProcessorImpl.h"
#include "tests/support/ServiceFixture.h"
#include "tests/support/WaitFor.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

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
        unsetenv("TALVEX_SERVICE_ROOT");
        unsetenv("TALVEX_CA_FILE");
        ServiceFixture::TearDown();
    }

    // A GET read to its end on a transfer object of its own; the HTTP status.
    int Get(const std::string& path) {
        std::shared_ptr<URLProcessor> processor = factory_->Create(false);
        EXPECT_TRUE(processor->Open(nullptr));
        processor->Get(DispatcherUrl(standin_.HttpsRoot() + path), false, false);
        char chunk[4096];
        for (;;) {
            StreamBuffer buffer{chunk, sizeof(chunk)};
            uint64_t count = 0;
            if (processor->Read(buffer, &count) != 1) break;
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

    // Requests the stand-in holds without an answer (a fault), counted when they arrived.
    int Held() const {
        int count = 0;
        for (const QJsonObject& line : standin_.Requests()) count += line.value("held").toBool() ? 1 : 0;
        return count;
    }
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

// Closed by the server while idle, the connection is replaced by a warm-up (a HEAD of the origin's
// root), which resumes the TLS session; the next request, made right away, waits for it and takes
// its connection, so it opens none and does no handshake. While an idle connection is still alive
// nothing is sent ahead.
TEST_F(CurlConnectionsTest, AWarmUpOpensTheConnectionTheNextRequestTakes) {
    ASSERT_TRUE(standin_.Control(R"({"link": {"idle_close_s": 0.5}})"));
    const std::string origin = CurlConnections::OriginOf(standin_.HttpsRoot() + "/web/help");
    EXPECT_EQ(origin, "https://127.0.0.1:" + std::to_string(standin_.Port()));
    ConnectionWarmer warmer;
    warmer.Start(factory_);
    EXPECT_EQ(Get("/web/help"), 200);
    warmer.Warm({DispatcherUrl(standin_.HttpsRoot() + "/web/")});
    EXPECT_FALSE(CurlConnections::Instance().WarmingUpForTest(origin));
    ASSERT_TRUE(testsupport::WaitFor([&] { return Link().value("idle_closed").toInt() >= 1; }, 20000));

    const int accepted = Link().value("connections").toInt();
    warmer.Warm({DispatcherUrl(standin_.HttpsRoot() + "/web/"), DispatcherUrl(standin_.HttpsRoot() + "/upload/")});
    EXPECT_EQ(Get("/web/help"), 200);
    // The warm-up's connection, and the look at the counts after.
    EXPECT_EQ(Link().value("connections").toInt() - accepted, 2);

    const std::vector<QJsonObject> all = standin_.Requests();
    std::vector<QJsonObject> warm_ups;
    for (const QJsonObject& line : all)
        if (line.value("method").toString() == "HEAD") warm_ups.push_back(line);
    ASSERT_EQ(warm_ups.size(), 1u);  // one per origin
    EXPECT_EQ(warm_ups[0].value("path").toString(), "/");
    EXPECT_TRUE(warm_ups[0].value("query_keys").toArray().isEmpty());
    EXPECT_EQ(warm_ups[0].value("conn_req").toInt(), 1);
    EXPECT_EQ(warm_ups[0].value("tls").toString(), "resumed");
    const std::vector<QJsonObject> lines = Lines("/web/help");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].value("tls").toString(), "full");
    EXPECT_EQ(lines[1].value("conn").toInt(), warm_ups[0].value("conn").toInt());
    EXPECT_EQ(lines[1].value("conn_req").toInt(), 2);
    EXPECT_FALSE(lines[1].contains("tls"));
    EXPECT_LT(warm_ups[0].value("n").toInt(), lines[1].value("n").toInt());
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

// A warm-up that gets no answer holds a request for at most its limit; the request then opens a
// connection of its own. Stop ends a warm-up at once, also one without a limit in sight.
TEST_F(CurlConnectionsTest, AWarmUpWithoutAnAnswerHoldsRequestsOnlyForItsLimitAndStopsAtOnce) {
    const std::string origin = CurlConnections::OriginOf(standin_.HttpsRoot());
    ASSERT_TRUE(standin_.Control(R"({"link": {"idle_close_s": 0.3}})"));
    ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/", "method": "HEAD", "hold": true})"));
    URLProcessorImpl::SetWarmUpLimit(std::chrono::milliseconds(300));
    {
        ConnectionWarmer warmer;
        warmer.Start(factory_);
        warmer.Warm({DispatcherUrl(standin_.HttpsRoot() + "/upload/")});
        EXPECT_EQ(Get("/web/help"), 200);
        EXPECT_TRUE(testsupport::WaitFor([&] { return Held() == 1; }, 20000));
    }
    EXPECT_FALSE(CurlConnections::Instance().WarmingUpForTest(origin));

    URLProcessorImpl::SetWarmUpLimit(std::chrono::hours(1));
    ASSERT_TRUE(testsupport::WaitFor([&] { return Link().value("idle_closed").toInt() >= 1; }, 20000));
    ConnectionWarmer warmer;
    warmer.Start(factory_);
    warmer.Warm({DispatcherUrl(standin_.HttpsRoot() + "/upload/")});
    ASSERT_TRUE(testsupport::WaitFor([&] { return Held() == 2; }, 20000));
    EXPECT_TRUE(CurlConnections::Instance().WarmingUpForTest(origin));
    warmer.Stop();
    EXPECT_FALSE(CurlConnections::Instance().WarmingUpForTest(origin));
    // Nothing warms after Stop.
    warmer.Warm({DispatcherUrl(standin_.HttpsRoot() + "/upload/")});
    EXPECT_FALSE(CurlConnections::Instance().WarmingUpForTest(origin));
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
