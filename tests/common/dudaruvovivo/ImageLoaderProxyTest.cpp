#include "common/dudaruvovivo/ImageLoader.h"

#include "common/AuthorizationController.h"
#include "common/DispatcherClientImpl.h"
#include "common/Settings.h"
#include "common/VadezuZozode.h"
#include "common/VadezuZozodeImpl.h"
#include "tests/support/ServiceFixture.h"
#include "tests/support/Slowdown.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>

#include <cstdlib>
#include <iostream>
#include <string>

using testsupport::LogCapture;

namespace {

// The capture engine and the real usage counters behind a manual HTTP proxy, as the program runs
// them when the Network page names one: every transfer object, the counters' own included, reaches
// the https service through a CONNECT tunnel of the stand-in's proxy front.
class ImageLoaderProxyTest : public testsupport::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        // Every address, the statistics one included, is https: each request needs a tunnel.
        standin_.ExportServiceRoot(true);
        factory_->SetNetworkSettings(standin_.ProxyFront("ann", "an old password"));
        settings_ = std::make_shared<utils::Settings>(
            QSettings::UserScope, "TalvexTest",
            QString("ImageLoaderProxyTest-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        loader_ = std::make_unique<ImageLoader>();
        // The waits between tries are not slept: the capture ends as soon as its tries are spent.
        loader_->SetRetryWait([](int, const AtomicBool*) {});
    }

    void TearDown() override {
        loader_.reset();
        auth_.reset();
        VadezuZozode::Instance().Release();
        settings_->Clear();
        ServiceFixture::TearDown();
    }

    bool Open(const std::string& refresh_token) {
        auto dispatcher = MakeDispatcher(standin_.HttpsRoot() + "/dispatcher/");
        auth_ = std::make_shared<AuthorizationController>();
        auth_->Init(dispatcher, factory_);
        return loader_->Init(factory_, dispatcher, settings_, auth_, refresh_token, "");
    }

    size_t Tunnels() const {
        size_t count = 0;
        for (const QJsonObject& request : standin_.Requests())
            count += request.value("method").toString() == "CONNECT";
        return count;
    }

    testsupport::TempHome home_;
    std::shared_ptr<utils::Settings> settings_;
    std::shared_ptr<AuthorizationController> auth_;
    std::unique_ptr<ImageLoader> loader_;
};

// A proxy that refuses every tunnel (here: the credentials the user once gave are no longer right)
// sees the capture's own tries and a few usage counters, not a request storm: a counter refused by
// the proxy logs its refusal, and that line sends no counter again. The refusal is told as a
// warning once, however many requests of the capture meet it.
TEST_F(ImageLoaderProxyTest, AProxyThatRefusesEveryTunnelSeesAFewDozenRequestsAtMost) {
    std::string answer;
    ASSERT_EQ(testsupport::RawHttp(standin_.Port(), "POST", "/oauth/token",
                                   "client_id=ktgoe-nqo&grant_type=password&username=demo%40talvex.test&password=demo-"
                                   "password",
                                   &answer),
              200);
    const std::string refresh_token =
        QJsonDocument::fromJson(QByteArray::fromStdString(answer)).object().value("refresh_token").toString().toStdString();
    ASSERT_TRUE(standin_.Control(R"({"set": {"proxy_auth": "ann:the new password"}})"));
    ASSERT_TRUE(VadezuZozode::Instance().Init(factory_, std::make_shared<VadezuZozodeImpl>(), "1.0"));
    ASSERT_TRUE(Open(refresh_token));

    LogCapture log;
    QSignalSpy finished(loader_.get(), &ImageLoader::UploadFinished);
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(0xff336699u);
    loader_->UploadScreenshot(QPixmap::fromImage(image), utils::CopyLink);
    ASSERT_TRUE(testsupport::WaitFor([&] { return !finished.isEmpty(); }, 60000));
    const UploadResult result = qvariant_cast<UploadResult>(finished.at(0).at(0));
    EXPECT_EQ(result.public_link, "");
    EXPECT_NE(result.local_path, "");

    // The capture has ended; what the proxy gets from here on is what the program sends by itself.
    const size_t limit = 36;
    EXPECT_FALSE(testsupport::WaitFor([&] { return Tunnels() > limit; }, 45000));
    const size_t tunnels = Tunnels();
    std::cout << "tunnels asked for within the window: " << tunnels << std::endl;
    EXPECT_LE(tunnels, limit);

    size_t warnings = 0;
    for (const std::string& line : log.Lines())
        warnings += line.rfind("[WARNING] ", 0) == 0 && line.find("The proxy refused the tunnel with status 407.") !=
                                                            std::string::npos;
    EXPECT_EQ(warnings, 1u);
}

}  // namespace
