#include "common/CurlConnections.h"
#include "common/Requestor.h"
#include "common/URLProcessorImpl.h"
#include "tests/support/ServiceFixture.h"
#include "tests/support/WaitFor.h"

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

// Closed by the server while idle, the connection is replaced on the next request, which resumes
// the TLS session; opened ahead of that request, the new connection is the one the request takes,
// and nothing opens ahead while an idle connection is still alive.
TEST_F(CurlConnectionsTest, AConnectionOpenedAheadIsTakenByTheNextRequestAndResumesTheSession) {
    ASSERT_TRUE(standin_.Control(R"({"link": {"idle_close_s": 0.5}})"));
    const std::string origin = CurlConnections::OriginOf(standin_.HttpsRoot() + "/web/help");
    EXPECT_EQ(origin, "https://127.0.0.1:" + std::to_string(standin_.Port()));
    EXPECT_EQ(Get("/web/help"), 200);
    EXPECT_FALSE(CurlConnections::Instance().Warm(origin, "127.0.0.1", standin_.Port()));
    ASSERT_TRUE(testsupport::WaitFor([&] { return Link().value("idle_closed").toInt() >= 1; }, 20000));

    const int accepted = Link().value("connections").toInt();
    ASSERT_TRUE(CurlConnections::Instance().Warm(origin, "127.0.0.1", standin_.Port()));
    EXPECT_EQ(CurlConnections::Instance().WarmCountForTest(), 1u);
    // A second look finds the first one on its way.
    EXPECT_FALSE(CurlConnections::Instance().Warm(origin, "127.0.0.1", standin_.Port()));
    EXPECT_EQ(Get("/web/help"), 200);
    EXPECT_EQ(CurlConnections::Instance().WarmCountForTest(), 0u);
    // The connection opened ahead, and the look at the counts after.
    EXPECT_EQ(Link().value("connections").toInt() - accepted, 2);

    const std::vector<QJsonObject> lines = Lines("/web/help");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].value("conn").toInt(), lines[0].value("conn").toInt());
    EXPECT_EQ(lines[0].value("tls").toString(), "full");
    EXPECT_EQ(lines[1].value("tls").toString(), "resumed");
}

// A connection opened ahead to a port where nothing listens is dropped, and the request it was
// meant for fails as it would have without it (and leaves nothing behind).
TEST_F(CurlConnectionsTest, AConnectionOpenedAheadThatFailedIsNotHandedToTheRequest) {
    const int port = testsupport::UnusedPort();
    const std::string origin = "https://127.0.0.1:" + std::to_string(port);
    CurlConnections::Instance().Warm(origin, "127.0.0.1", port);
    std::shared_ptr<URLProcessor> processor = factory_->Create(false);
    ASSERT_TRUE(processor->Open(nullptr));
    processor->Get(DispatcherUrl(origin + "/web/help"), false, false);
    char chunk[256];
    StreamBuffer buffer{chunk, sizeof(chunk)};
    uint64_t count = 0;
    EXPECT_EQ(processor->Read(buffer, &count), 3);
    EXPECT_EQ(processor->Finish(), URLProcessor::NetworkFailed);
    processor->Close();
    EXPECT_EQ(CurlConnections::Instance().WarmCountForTest(), 0u);
    // The stand-in's own origin works on as before.
    EXPECT_EQ(Get("/web/help"), 200);
}

// Through a proxy the connections go to the proxy, so nothing is opened to the server ahead.
TEST_F(CurlConnectionsTest, NothingIsOpenedAheadWhileRequestsGoThroughAProxy) {
    const std::string origin = CurlConnections::OriginOf(standin_.HttpsRoot());
    NetworkSettings proxy;
    proxy.mode = NetworkSettings::ManualProxy;
    proxy.host = "127.0.0.1";
    proxy.port = testsupport::UnusedPort();
    factory_->SetNetworkSettings(proxy);
    EXPECT_NE(Get("/web/help"), 200);
    EXPECT_FALSE(CurlConnections::Instance().Warm(origin, "127.0.0.1", standin_.Port()));
    EXPECT_EQ(CurlConnections::Instance().WarmCountForTest(), 0u);

    factory_->SetNetworkSettings(NetworkSettings());
    ASSERT_TRUE(standin_.Control(R"({"link": {"idle_close_s": 0.3}})"));
    EXPECT_EQ(Get("/web/help"), 200);
    // The idle connection is alive until the stand-in closes it; then one is opened ahead.
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return CurlConnections::Instance().Warm(origin, "127.0.0.1", standin_.Port()); }, 20000));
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
