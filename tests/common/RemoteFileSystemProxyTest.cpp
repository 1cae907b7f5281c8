#include "common/NetworkSettings.h"
#include "common/RemoteFileSystem.h"
#include "tests/support/RemoteStorageFixture.h"
#include "tests/support/Slowdown.h"
#include "tests/support/StandIn.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>
#include <string>

using testsupport::LogCapture;
using testsupport::Pattern;

namespace {

// The cloud file system behind a manual HTTP proxy, as the program runs it when the Network page
// says so: the record is read from the line that page stores under "proxy", and pushed through
// the transfer factory to every transfer object. The stand-in is the proxy and the service: an
// https:// address is reached through a CONNECT tunnel to its own port, a plain http:// one (the
// discovery base here) in absolute form.
class RemoteFileSystemProxyTest : public testsupport::RemoteStorageFixture {
protected:
    void SetUp() override {
        RemoteStorageFixture::SetUp();
        setenv("TALVEX_CA_FILE", standin_.CaFile().c_str(), 1);
        // Every discovered service speaks https, so every storage request goes through a tunnel.
        ASSERT_TRUE(standin_.Control(R"({"set": {"discovery_scheme": "https"}})"));
        const std::string empty = NetworkSettings::kEmptyField;
        NetworkSettings settings;
        ASSERT_TRUE(settings.FromString("2 0 127.0.0.1 " + std::to_string(standin_.Port()) + " false " + empty +
                                        " " + empty));
        ASSERT_EQ(settings.mode, NetworkSettings::ManualProxy);
        ASSERT_EQ(settings.proxyType, NetworkSettings::Http);
        factory_->SetNetworkSettings(settings);
    }
    void TearDown() override {
        RemoteStorageFixture::TearDown();
        unsetenv("TALVEX_CA_FILE");
    }

    bool Stored(const std::string& path) const {
        std::string answer;
        testsupport::RawHttp(standin_.Port(), "GET", "/_control/files?email=demo%40talvex.test", "", &answer);
        for (const auto& item :
             QJsonDocument::fromJson(QByteArray::fromStdString(answer)).object().value("files").toArray())
            if (item.toObject().value("path").toString().toStdString() == path) return true;
        return false;
    }

    size_t Tunnels() const {
        size_t count = 0;
        for (const QJsonObject& request : standin_.Requests())
            if (request.value("method").toString() == "CONNECT" && request.value("status").toInt() == 200) ++count;
        return count;
    }
};

// The upload information is a lookup whose headers carry the service's size limit and whose answer
// (64 KiB at most) must be whole within 4 s of its first byte. Answered 5 s after the request, it
// is read whole through the proxy as it is directly: the limit comes from the service's own headers
// (a file over it is refused before any upload), and a file within it goes up.
TEST_F(RemoteFileSystemProxyTest, ALateUploadInformationIsReadWholeThroughTheProxy) {
    ASSERT_TRUE(standin_.Control(R"({"set": {"upload_limit": 5000}})"));
    ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/upload/info/", "delay_ms": )" +
                                  std::to_string(testsupport::Scaled(5000)) + "}"));
    LogCapture log;
    FileSystem::FileInfo info;
    EXPECT_EQ(UploadThroughCopier("big.png", Pattern(6000, 1), false, &info), FileSystem::TooLargeFile)
        << log.Text();
    EXPECT_TRUE(counters_->Has("block_limit_5000"));
    EXPECT_EQ(UploadThroughCopier("small.png", Pattern(3000, 2), false, &info), FileSystem::Succeeded)
        << log.Text();
    EXPECT_TRUE(Stored("small.png"));
    EXPECT_FALSE(Stored("big.png"));
    // The storage service was reached through tunnels only. (A lookup that meets 4 s of silence on
    // a kept connection goes again on a new one, through the proxy as directly.)
    EXPECT_GE(Tunnels(), 1u);
    size_t requests = 0;
    for (const char* prefix : {"/storage/", "/upload/"}) {
        for (const auto& request : standin_.RequestsTo(prefix)) {
            if (!request.contains("method")) continue;  // an answer the client no longer waited for
            ++requests;
            EXPECT_EQ(request.value("scheme").toString(), "https") << request.value("path").toString().toStdString();
        }
    }
    EXPECT_GE(requests, 4u);
}

}  // namespace
