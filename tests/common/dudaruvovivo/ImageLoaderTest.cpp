#include "common/dudaruvovivo/ImageLoader.h"

#include "common/AuthorizationController.h"
#include "common/CurlConnections.h"
#include "common/DispatcherClientImpl.h"
#include "common/ScopeGuard.h"
#include "common/Settings.h"
#include "common/URLProcessorFactoryImpl.h"
#include "common/URLProcessorImpl.h"
#include "common/VadezuZozode.h"
#include "common/dudaruvovivo/DudaruvovivoUtils.h"
#include "common/linux/ImageLoaderNative.h"
#include "tests/support/ServiceFixture.h"
#include "tests/support/Slowdown.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <iostream>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <random>
#include <map>
#include <set>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::LogCapture;
using testsupport::ReadFile;
using testsupport::RecordingCounterSender;
using testsupport::TempHome;

namespace {

const char kEmail[] = "demo@talvex.test";
// 2016-08-05 09:03:07 in the local time of the test.
std::time_t FixedClock() { return testsupport::LocalTime(2016, 8, 5, 9, 3, 7); }
const char kFixedName[] = "img-2016-08-05-09-03-07";

QJsonObject Json(const std::string& text) { return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object(); }

// An opaque image of pseudo-random pixels: every seed gives other content, and PNG cannot
// shrink it much (a large one makes a long upload).
QImage NoiseImage(int width, int height, unsigned seed) {
    QImage image(width, height, QImage::Format_RGB32);
    std::mt19937 random(seed);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) line[x] = 0xFF000000u | (random() & 0xFFFFFFu);
    }
    return image;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const QString& name : QDir(Utf8ToQString(folder)).entryList(QDir::Files | QDir::System | QDir::Hidden))
        names.push_back(QStringToUtf8(name));
    return names;
}

class ImageLoaderTest : public testsupport::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        // Qt keeps the settings location of its first use, so each test takes a store of its own.
        settings_ = std::make_shared<utils::Settings>(
            QSettings::UserScope, "TalvexTest",
            QString("ImageLoaderTest-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        loader_ = std::make_unique<ImageLoader>();
        // Every wait is recorded; only tests that ask for real waits sleep through them.
        loader_->SetRetryWait([this](int seconds, const AtomicBool* running) {
            {
                std::lock_guard<std::mutex> guard(waits_lock_);
                waits_.push_back(seconds);
            }
            if (real_waits_ &&
                !SleepInterruptible(static_cast<int>(seconds * ImageLoaderProcessing::RetrySecond().count()), running))
                ++cut_waits_;
        });
        QObject::connect(loader_.get(), &ImageLoader::ScreenshotIsCopied, [this]() { events_.push_back("copied"); });
        QObject::connect(loader_.get(), &ImageLoader::AuthorizationError, [this]() { events_.push_back("auth_error"); });
        QObject::connect(loader_.get(), &ImageLoader::UploadFinished,
                         [this](const UploadResult&) { events_.push_back("finished"); });
    }

    void TearDown() override {
        loader_.reset();
        URLProcessorImpl::SetAnswerWaitBase(URLProcessorImpl::kDefaultAnswerWaitBase);
        URLProcessorImpl::SetStallLimit(std::chrono::seconds(30));
        URLProcessorImpl::SetLookupFirstByteLimit(URLProcessorImpl::kDefaultLookupFirstByteLimit);
        URLProcessorImpl::SetAnswerBoundRate(URLProcessorImpl::kDefaultAnswerBoundBytesPerSecond);
        ImageLoaderProcessing::SetCaptureBudget(ImageLoaderProcessing::kDefaultCaptureBudget);
        ImageLoaderProcessing::SetRetrySecond(std::chrono::seconds(1));
        auth_.reset();
        settings_->Clear();
        ServiceFixture::TearDown();
        VadezuZozode::Instance().Release();
        SetScreenshotClockForTest(nullptr);
        image_loader_native::SetWriteFunctionForTest(nullptr);
    }

    // A refresh token of the demo account, fetched independently of the code under test.
    std::string RefreshToken() const {
        std::string answer;
        const int status = testsupport::RawHttp(
            standin_.Port(), "POST", "/oauth/token",
            "client_id=ktgoe-nqo&grant_type=password&username=demo%40talvex.test&password=demo-password", &answer);
        EXPECT_EQ(status, 200);
        return Json(answer).value("refresh_token").toString().toStdString();
    }

    // Opens the engine against the stand-in (or against the discovery root given).
    bool Open(const std::string& refresh_token, const std::string& dispatcher_root = "",
              const std::string& kept_folder = "") {
        dispatcher_ = MakeDispatcher(dispatcher_root);
        auth_ = std::make_shared<AuthorizationController>();
        auth_->Init(dispatcher_, factory_);
        return loader_->Init(factory_, dispatcher_, settings_, auth_, refresh_token, kept_folder);
    }
    bool Open() { return Open(RefreshToken()); }

    // Hands one image to the engine and waits for its result.
    UploadResult Upload(const QImage& image, utils::DudaruvovivoTask task = utils::CopyLink) {
        QSignalSpy spy(loader_.get(), &ImageLoader::UploadFinished);
        loader_->UploadScreenshot(QPixmap::fromImage(image), task);
        if (spy.isEmpty()) {
            EXPECT_TRUE(spy.wait(testsupport::Scaled(30000)));
        }
        EXPECT_EQ(spy.count(), 1);
        return spy.isEmpty() ? UploadResult() : qvariant_cast<UploadResult>(spy.at(0).at(0));
    }

    // Hands two images to the engine at once and waits for their results, in the order given.
    std::vector<UploadResult> UploadTwo(const QImage& first, utils::DudaruvovivoTask first_task, const QImage& second,
                                        utils::DudaruvovivoTask second_task) {
        QSignalSpy spy(loader_.get(), &ImageLoader::UploadFinished);
        loader_->UploadScreenshot(QPixmap::fromImage(first), first_task);
        loader_->UploadScreenshot(QPixmap::fromImage(second), second_task);
        while (spy.count() < 2 && spy.wait(testsupport::Scaled(30000))) {
        }
        std::vector<UploadResult> results;
        for (const QList<QVariant>& arguments : spy) results.push_back(qvariant_cast<UploadResult>(arguments.at(0)));
        return results;
    }

    // Hands one image to the engine; it comes back without a link, kept on the disk unchanged.
    void UploadIsKeptLocally(const QImage& image) {
        const UploadResult result = Upload(image);
        EXPECT_EQ(result.public_link, "");
        ASSERT_NE(result.local_path, "");
        EXPECT_TRUE(SameImage(QImage(Utf8ToQString(result.local_path), "PNG"), image));
    }

    std::vector<int> Waits() {
        std::lock_guard<std::mutex> guard(waits_lock_);
        return waits_;
    }

    // The account's stored items: path to its listing entry.
    std::map<std::string, QJsonObject> Stored() const {
        std::string answer;
        testsupport::RawHttp(standin_.Port(), "GET", std::string("/_control/files?email=") + kEmail, "", &answer);
        std::map<std::string, QJsonObject> items;
        for (const auto& item : Json(answer).value("files").toArray())
            items[item.toObject().value("path").toString().toStdString()] = item.toObject();
        return items;
    }
    std::vector<std::string> StoredFiles() const {
        std::vector<std::string> paths;
        for (const auto& item : Stored())
            if (item.second.value("type").toString() == "file") paths.push_back(item.first);
        return paths;
    }

    // The image that a public link serves.
    QImage Fetch(const std::string& link) const {
        const std::string root = standin_.HttpRoot();
        EXPECT_EQ(link.compare(0, root.size(), root), 0) << link;
        std::string body;
        EXPECT_EQ(testsupport::RawHttp(standin_.Port(), "GET", link.substr(root.size()), "", &body), 200) << link;
        return QImage::fromData(QByteArray::fromStdString(body), "PNG");
    }

    static bool SameImage(const QImage& a, const QImage& b) {
        return a.convertToFormat(QImage::Format_RGB32) == b.convertToFormat(QImage::Format_RGB32);
    }

    std::vector<int> StatusBytesOf(int opcode) const {
        std::vector<int> bytes;
        for (const QJsonObject& r : standin_.RequestsTo("/storage/command"))
            if (r.value("opcode").toInt() == opcode) bytes.push_back(r.value("status_byte").toInt(-1));
        return bytes;
    }

    std::string KeptFolder() const { return home_.Home() + "/Pictures/Screenshots"; }

    // Makes a cloud folder, so that the first storage command of an upload into it is the register.
    bool MakeCloudFolder(const std::string& path) const {
        return standin_.Control(std::string("{\"mkdir\": {\"email\": \"") + kEmail + "\", \"path\": \"" + path +
                                "\"}}");
    }

    std::vector<std::string> StoredFilesIn(const std::string& folder) const {
        std::vector<std::string> paths;
        for (const std::string& path : StoredFiles())
            if (path.compare(0, folder.size() + 1, folder + "/") == 0) paths.push_back(path);
        return paths;
    }

    TempHome home_;
    std::shared_ptr<DispatcherClientImpl> dispatcher_;
    std::shared_ptr<AuthorizationController> auth_;
    std::shared_ptr<utils::Settings> settings_;
    std::unique_ptr<ImageLoader> loader_;
    std::vector<std::string> events_;
    std::mutex waits_lock_;
    std::vector<int> waits_;
    std::atomic<bool> real_waits_{false};
    // Real waits that ended early because the engine stopped running.
    std::atomic<int> cut_waits_{0};
};

TEST_F(ImageLoaderTest, ImageBecomesAPublicLinkInAFolderMadeOnDemand) {
    real_waits_ = true;
    ASSERT_TRUE(Open());
    const std::string temp = home_.TmpDir() + "/RurozUdirazoderuz";
    EXPECT_EQ(loader_->GetTempFolder(), temp);

    // The temporary file as the worker is handed it.
    std::string copied_content;
    mode_t copied_mode = 0;
    QObject::connect(loader_.get(), &ImageLoader::ScreenshotIsCopied, [&]() {
        struct stat st {};
        if (::lstat((temp + "/0.png").c_str(), &st) == 0) copied_mode = st.st_mode & 07777;
        copied_content = ReadFile(temp + "/0.png");
    });
    const QImage image = NoiseImage(320, 200, 1);
    const UploadResult result = Upload(image, utils::ShareTelegram);

    EXPECT_EQ(copied_mode, 0600u);
    EXPECT_TRUE(SameImage(QImage::fromData(QByteArray::fromStdString(copied_content), "PNG"), image));
    EXPECT_EQ(events_, (std::vector<std::string>{"copied", "finished"}));
    EXPECT_EQ(result.task, utils::ShareTelegram);
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(result.local_path, "");
    ASSERT_EQ(result.public_link.rfind(standin_.HttpRoot() + "/s/", 0), 0u) << result.public_link;
    EXPECT_TRUE(SameImage(Fetch(result.public_link), image));

    // "Screenshots" did not exist: the first registration found no parent, the folder was made and
    // the second one stored the file.
    EXPECT_EQ(StatusBytesOf(103), (std::vector<int>{1, 0}));
    EXPECT_EQ(StatusBytesOf(106), (std::vector<int>{0}));
    // Stored under the screenshot name and published once (a full and a short id).
    const std::vector<std::string> files = StoredFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].rfind("Screenshots/img-", 0), 0u) << files[0];
    EXPECT_EQ(files[0].size(), std::string("Screenshots/img-2016-08-05-09-03-07.png").size()) << files[0];
    EXPECT_EQ(Stored()[files[0]].value("link_ids").toArray().size(), 2);

    EXPECT_EQ(FilesIn(temp), std::vector<std::string>());
    EXPECT_TRUE(counters_->Has("dudaruvovivo_upload_ok"));
    EXPECT_FALSE(counters_->Has("fail_dudaruvovivo_upload"));
    EXPECT_EQ(Waits(), (std::vector<int>{0, 0}));
}

// The service closes connections that stay idle. A capture after such a pause opens one
// connection for all of its requests (discovery, token, upload, storage commands, publishing), not
// one per step: it is opened while the image is encoded (nothing is sent then), resuming the TLS
// session of the one before, and the capture's requests take it. A capture right after another
// opens none. Counted by the stand-in: the connection of every request, every connection it
// accepted and every TLS handshake.
TEST_F(ImageLoaderTest, ACaptureOpensOneConnectionAfterAnIdlePauseAndNoneRightAfterAnother) {
    standin_.ExportServiceRoot(true);
    ASSERT_TRUE(standin_.Control(R"({"link": {"idle_close_s": 1}})"));
    const std::string refresh_token = RefreshToken();
    ASSERT_TRUE(Open(refresh_token, standin_.HttpsRoot() + "/dispatcher/"));

    // The link counts; the request that reads them comes over a connection of its own.
    auto link = [this] {
        std::string answer;
        EXPECT_EQ(testsupport::RawHttp(standin_.Port(), "GET", "/_control", "", &answer), 200);
        return Json(answer).value("link").toObject();
    };
    struct Capture {
        std::vector<QJsonObject> lines;  // the capture's requests
        int accepted = 0;                // connections the stand-in accepted meanwhile
        int handshakes = 0;              // TLS handshakes meanwhile
        bool opened_ahead = false;       // one was opened while the image was encoded
    };
    unsigned seed = 0;
    auto capture = [&] {
        Capture c;
        LogCapture log;
        const QJsonObject counts_before = link();
        const size_t before = standin_.Requests().size();
        const UploadResult result = Upload(NoiseImage(160, 100, ++seed));
        EXPECT_FALSE(result.public_link.empty());
        const std::vector<QJsonObject> all = standin_.Requests();
        for (size_t i = before; i < all.size(); ++i)
            if (!all[i].value("path").toString().startsWith("/_control")) c.lines.push_back(all[i]);
        const QJsonObject counts = link();
        // Less the connection of the second look at the counts.
        c.accepted = counts.value("connections").toInt() - counts_before.value("connections").toInt() - 1;
        c.handshakes = counts.value("tls_handshakes").toInt() - counts_before.value("tls_handshakes").toInt();
        c.opened_ahead = log.Contains("opened ahead of the requests");
        return c;
    };
    auto opened = [](const Capture& c) {
        std::vector<std::string> handshakes;
        for (const QJsonObject& line : c.lines)
            if (line.value("conn_req").toInt() == 1) handshakes.push_back(line.value("tls").toString().toStdString());
        return handshakes;
    };
    auto carriers = [](const Capture& c) {
        std::set<int> numbers;
        for (const QJsonObject& line : c.lines) numbers.insert(line.value("conn").toInt());
        return numbers;
    };
    auto idle_closed = [&](int count) {
        return testsupport::WaitFor([&] { return link().value("idle_closed").toInt() >= count; }, 20000);
    };
    auto only_the_services = [](const Capture& c) {
        for (const QJsonObject& line : c.lines)
            if (line.value("method").toString() == "HEAD" || line.value("path").toString() == "/") return false;
        return true;
    };

    const Capture first = capture();
    EXPECT_GE(first.lines.size(), 8u);  // discovery, the token, the upload, commands, publishing
    EXPECT_EQ(opened(first), std::vector<std::string>{"full"});
    EXPECT_EQ(carriers(first).size(), 1u);
    EXPECT_EQ(first.accepted, 1);
    EXPECT_TRUE(only_the_services(first));

    ASSERT_TRUE(idle_closed(1));
    const Capture second = capture();
    EXPECT_GE(second.lines.size(), 4u);
    EXPECT_EQ(opened(second), std::vector<std::string>{"resumed"});
    EXPECT_EQ(carriers(second).size(), 1u);
    EXPECT_EQ(second.accepted, 1);
    EXPECT_EQ(second.handshakes, 1);
    EXPECT_TRUE(second.opened_ahead);
    EXPECT_TRUE(only_the_services(second));

    const Capture third = capture();
    EXPECT_GE(third.lines.size(), 4u);
    EXPECT_EQ(opened(third), std::vector<std::string>{});
    EXPECT_EQ(carriers(third), carriers(second));
    EXPECT_EQ(third.accepted, 0);
    EXPECT_EQ(third.handshakes, 0);
    EXPECT_FALSE(third.opened_ahead);

    // From the hotkey (the capture begins before its image exists): the connection and its TLS
    // handshake are done by the time the image comes, so the capture's requests open none and do
    // no handshake.
    ASSERT_TRUE(idle_closed(2));
    const int handshakes = link().value("tls_handshakes").toInt();
    loader_->BeginCapture();
    const std::string origin = CurlConnections::OriginOf(standin_.HttpsRoot());
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
            return link().value("tls_handshakes").toInt() == handshakes + 1 &&
                   !CurlConnections::Instance().WarmingUpForTest(origin);
        },
        20000));
    const Capture fourth = capture();
    EXPECT_GE(fourth.lines.size(), 4u);
    EXPECT_EQ(fourth.accepted, 0);
    EXPECT_EQ(fourth.handshakes, 0);
    EXPECT_EQ(carriers(fourth).size(), 1u);
    EXPECT_TRUE(only_the_services(fourth));
}

// Warmed up after the engine opens, the first capture asks for neither the token nor the servers:
// only its upload's own requests are left on its way.
TEST_F(ImageLoaderTest, AWarmUpLeavesTheFirstCaptureOnlyItsUploadRequests) {
    ASSERT_TRUE(Open());
    const size_t before = standin_.Requests().size();
    loader_->WarmUpSoon();
    // The warm-up starts from the event loop, which the waits keep running.
    ASSERT_TRUE(testsupport::WaitFor([&] { return standin_.RequestsTo("/dispatcher/").size() >= 4; }, 30000))
        << "the token's server and the upload's";
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
            for (const QJsonObject& line : standin_.RequestsTo("/oauth/token"))
                if (line.value("grant").toString() == "refresh") return true;
            return false;
        },
        30000));
    const size_t warmed = standin_.Requests().size();
    EXPECT_GT(warmed, before);

    const UploadResult result = Upload(NoiseImage(160, 100, 7));
    EXPECT_FALSE(result.public_link.empty());
    const std::vector<QJsonObject> all = standin_.Requests();
    std::vector<std::string> paths;
    for (size_t i = warmed; i < all.size(); ++i) {
        const std::string path = all[i].value("path").toString().toStdString();
        if (path.rfind("/_control", 0) != 0) paths.push_back(path);
    }
    for (const std::string& path : paths) {
        EXPECT_NE(path, "/oauth/token");
        EXPECT_TRUE(path.rfind("/dispatcher/", 0) != 0 || path == "/dispatcher/s") << path;
    }
    EXPECT_TRUE(std::find(paths.begin(), paths.end(), "/publish/create") != paths.end());
}

// A warm-up whose token request the service never answers does not hold the engine's closing.
TEST_F(ImageLoaderTest, CloseEndsAWarmUpThatHangs) {
    const std::string refresh_token = RefreshToken();
    ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/oauth/token", "hold": true})"));
    ASSERT_TRUE(Open(refresh_token));
    loader_->WarmUpSoon();
    ASSERT_TRUE(testsupport::WaitFor([&] { return standin_.HeldRequests("/oauth/token") > 0; }, 60000));
    {
        testsupport::Watchdog watchdog("ImageLoader::Close with a warm-up held by the service", 20000);
        loader_->Close();
    }
    EXPECT_FALSE(loader_->IsInitialized());
}

TEST_F(ImageLoaderTest, NestedCloudFolderIsCompletedPartByPart) {
    ASSERT_TRUE(standin_.Control(std::string("{\"mkdir\": {\"email\": \"") + kEmail + "\", \"path\": \"a\"}}"));
    utils::SetDudaruvovivoFolder(settings_, "a/b");
    SetScreenshotClockForTest(&FixedClock);
    ASSERT_TRUE(Open());
    const QImage image = NoiseImage(64, 48, 2);
    const UploadResult result = Upload(image);
    ASSERT_NE(result.public_link, "");
    // "a" exists (status 4, accepted), "a/b" is made.
    EXPECT_EQ(StatusBytesOf(106), (std::vector<int>{4, 0}));
    EXPECT_EQ(StoredFiles(), std::vector<std::string>{std::string("a/b/") + kFixedName + ".png"});
}

TEST_F(ImageLoaderTest, FreeIndexIsTakenAndEarlierFilesStay) {
    ASSERT_TRUE(Open());
    const std::string temp = loader_->GetTempFolder();
    testsupport::WriteFile(temp + "/0.png", "left over");
    testsupport::WriteFile(temp + "/1.png", "left over");
    std::vector<std::string> seen;
    QObject::connect(loader_.get(), &ImageLoader::ScreenshotIsCopied, [&]() { seen = FilesIn(temp); });
    const UploadResult result = Upload(NoiseImage(64, 48, 3));
    EXPECT_NE(result.public_link, "");
    EXPECT_EQ(seen, (std::vector<std::string>{"0.png", "1.png", "2.png"}));
    EXPECT_EQ(FilesIn(temp), (std::vector<std::string>{"0.png", "1.png"}));
    EXPECT_EQ(ReadFile(temp + "/0.png"), "left over");
}

TEST_F(ImageLoaderTest, TwoShotsOfOneSecondGetTwoNamesAndTwoLinks) {
    SetScreenshotClockForTest(&FixedClock);
    ASSERT_TRUE(Open());
    const QImage first = NoiseImage(64, 48, 4);
    const QImage second = NoiseImage(64, 48, 5);
    const std::vector<UploadResult> results = UploadTwo(first, utils::CopyLink, second, utils::ShareEmail);
    ASSERT_EQ(results.size(), 2u);
    const UploadResult& a = results[0];
    const UploadResult& b = results[1];
    // Finished in the order they were queued.
    EXPECT_EQ(a.task, utils::CopyLink);
    EXPECT_EQ(b.task, utils::ShareEmail);
    ASSERT_NE(a.public_link, "");
    ASSERT_NE(b.public_link, "");
    EXPECT_NE(a.public_link, b.public_link);
    EXPECT_TRUE(SameImage(Fetch(a.public_link), first));
    EXPECT_TRUE(SameImage(Fetch(b.public_link), second));
    EXPECT_EQ(StoredFiles(), (std::vector<std::string>{std::string("Screenshots/") + kFixedName + " (1).png",
                                                        std::string("Screenshots/") + kFixedName + ".png"}));
}

TEST_F(ImageLoaderTest, UnreachableServiceIsTriedThreeTimesThenTheImageIsKept) {
    ASSERT_EQ(::mkdir((home_.Home() + "/Pictures").c_str(), 0755), 0);
    SetScreenshotClockForTest(&FixedClock);
    LogCapture log;
    ASSERT_TRUE(Open("refresh", UnreachableRoot()));
    const QImage image = NoiseImage(64, 48, 6);
    const UploadResult result = Upload(image, utils::ShareReddit);

    EXPECT_EQ(Waits(), (std::vector<int>{0, 5, 10}));
    EXPECT_TRUE(log.Contains("Failed UploadImage with result 2.")) << log.Text();
    EXPECT_EQ(result.public_link, "");
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(result.task, utils::ShareReddit);
    EXPECT_EQ(result.local_path, KeptFolder() + "/" + kFixedName + ".png");
    EXPECT_TRUE(SameImage(QImage(Utf8ToQString(result.local_path), "PNG"), image));
    EXPECT_EQ(FilesIn(loader_->GetTempFolder()), std::vector<std::string>());
    EXPECT_FALSE(log.Contains("Failed removing source image")) << log.Text();
    EXPECT_TRUE(counters_->Has("fail_dudaruvovivo_upload"));

    // A second failure in the same second does not replace the first kept file.
    const UploadResult again = Upload(NoiseImage(64, 48, 7));
    EXPECT_EQ(again.local_path, KeptFolder() + "/" + kFixedName + " (1).png");
    EXPECT_TRUE(SameImage(QImage(Utf8ToQString(result.local_path), "PNG"), image));
}

TEST_F(ImageLoaderTest, AnUploadWhoseAnswerNeverComesIsKeptLocallyAndTheNextCaptureGoesOn) {
    // The service takes the whole body of the first upload and then says nothing.
    URLProcessorImpl::SetAnswerWaitBase(std::chrono::milliseconds(1500));
    ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/upload/", "method": "PUT", "hold": true, "times": 1})"));
    LogCapture log;
    ASSERT_TRUE(Open());
    ASSERT_NO_FATAL_FAILURE(UploadIsKeptLocally(NoiseImage(64, 48, 60)));
    EXPECT_TRUE(log.Contains("No answer within 1500 ms after the body was sent.")) << log.Text();
    EXPECT_EQ(Waits(), std::vector<int>{0}) << "no second try";
    EXPECT_EQ(standin_.HeldRequests("/upload/"), 1u);
    EXPECT_EQ(events_, (std::vector<std::string>{"copied", "finished"}));

    // The next capture is not held up by the first one.
    const UploadResult next = Upload(NoiseImage(64, 48, 61));
    EXPECT_NE(next.public_link, "");
}

// A register reply that keeps coming at 1.2 KiB/s, just above the rate floor, is cut about 4 s
// after its first byte (the bound of what a register can carry), not after the 17 minutes a
// snapshot's cap would give it; the retry links the file the service made, and the capture
// queued behind it is not held.
TEST_F(ImageLoaderTest, ARegisterReplyThatDripsIsCutWithinSecondsAndHoldsNoCapture) {
    ASSERT_TRUE(MakeCloudFolder("Screenshots"));
    SetScreenshotClockForTest(&FixedClock);
    ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/storage/command", "endless": true, "rate_bps": 1229, "times": 1})"));
    LogCapture log;
    ASSERT_TRUE(Open());
    const QImage first = NoiseImage(64, 48, 70);
    const QImage second = NoiseImage(64, 48, 71);
    const std::vector<UploadResult> results = UploadTwo(first, utils::CopyLink, second, utils::CopyLink);
    ASSERT_EQ(results.size(), 2u) << "a capture is still held by the dripping reply\n" << log.Text();
    const UploadResult& a = results[0];
    const UploadResult& b = results[1];
    ASSERT_NE(a.public_link, "");
    ASSERT_NE(b.public_link, "");
    EXPECT_TRUE(SameImage(Fetch(a.public_link), first));
    EXPECT_TRUE(SameImage(Fetch(b.public_link), second));
    EXPECT_TRUE(log.Contains("The answer did not come whole in time after its first byte.")) << log.Text();
    // One cloud file per capture.
    EXPECT_EQ(StoredFilesIn("Screenshots"), (std::vector<std::string>{std::string("Screenshots/") + kFixedName + " (1).png",
                                                                      std::string("Screenshots/") + kFixedName + ".png"}));
}

// A register the service carried out but whose answer was lost (never sent, cut by the rate floor,
// or cut after its status byte: on the way, or inside a whole exchange) is not taken as not done:
// the status alone does not make it known. The next try looks at what the cloud holds, finds this
// capture's file at its name (or at the name the storage's renaming gave it) and links it, and the
// cloud holds one file for the capture.
TEST_F(ImageLoaderTest, ARegisterWhoseAnswerWasLostLeavesOneFileAndLinksIt) {
    const struct {
        const char* folder;
        const char* fault;
        const char* cut;
        bool name_taken;  // another file holds the name before the capture: the register renames
    } cases[] = {
        {"Held", R"("answer_held": true)", "read timed out.", false},
        {"Dripped", R"("endless": true, "rate_bps": 900)", "The answer came too slowly.", false},
        {"Renamed", R"("answer_held": true)", "read timed out.", true},
        {"CutShort", R"("cut_last": 3)", "Failed reading new file name after Q_AUTORENAME.", false},
        {"CutShortRenamed", R"("cut_last": 3)", "Failed reading new file name after Q_AUTORENAME.", true},
        {"StatusAlone", R"("cut_after": 1)", "Invalid revision received (missing type).", false},
        {"CutOnTheWay", R"("cut_after": 1, "cut_drops": true)", "curl_multi_info_read failed with result=18.",
         false},
        // A gateway's page in place of the reply, after the service carried the register out; one
        // that begins with a byte that is also a status of the storage is no reply either.
        {"Page", R"("acted": true, "body": "<html><body>Bad gateway</body></html>")",
         "Command send failed with result 60.", false},
        {"PageAfterALineFeed", R"("acted": true, "body": "\n<html><body>Bad gateway</body></html>")",
         "The answer to the register is no storage reply", false},
        {"PageAfterATab", R"("acted": true, "body": "\t<html><body>Bad gateway</body></html>")",
         "The answer to the register is no storage reply", false},
    };
    // The silence a request is given up after (and with it the rate floor's window) shortened;
    // the bound of the reply's cap put far away, so that the floor is what cuts the drip.
    URLProcessorImpl::SetStallLimit(std::chrono::milliseconds(testsupport::Scaled(1500)));
    URLProcessorImpl::SetAnswerBoundRate(1024);
    SetScreenshotClockForTest(&FixedClock);
    ASSERT_TRUE(Open());
    unsigned seed = 72;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string folder = c.folder;
        const std::string plain = folder + "/" + kFixedName + ".png";
        const std::string renamed = folder + "/" + kFixedName + " (1).png";
        utils::SetDudaruvovivoFolder(settings_, c.folder);
        ASSERT_TRUE(MakeCloudFolder(c.folder));
        if (c.name_taken) {
            ASSERT_NE(Upload(NoiseImage(64, 48, seed++)).public_link, "");
        }
        ASSERT_TRUE(standin_.AddFault(std::string(R"({"prefix": "/storage/command", "times": 1, )") + c.fault + "}"));
        LogCapture log;
        const QImage image = NoiseImage(64, 48, seed++);
        const UploadResult result = Upload(image);
        ASSERT_NE(result.public_link, "") << log.Text();
        EXPECT_TRUE(SameImage(Fetch(result.public_link), image));
        EXPECT_TRUE(log.Contains(c.cut)) << log.Text();
        EXPECT_TRUE(log.Contains("made \"" + (c.name_taken ? renamed : plain) + "\"; not registered again."))
            << log.Text();
        EXPECT_EQ(StoredFilesIn(c.folder),
                  c.name_taken ? (std::vector<std::string>{renamed, plain}) : std::vector<std::string>{plain});
        ASSERT_TRUE(standin_.ClearFaults());
    }

    // Every answer held: the capture is kept on the disk, and the cloud still holds one file.
    utils::SetDudaruvovivoFolder(settings_, "Silent");
    ASSERT_TRUE(MakeCloudFolder("Silent"));
    ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/storage/command", "answer_held": true})"));
    ASSERT_NO_FATAL_FAILURE(UploadIsKeptLocally(NoiseImage(64, 48, seed)));
    // The later tries look at the cloud, get no answer either, and send no register.
    size_t registers = 0, looks = 0;
    for (const QJsonObject& r : standin_.RequestsTo("/storage/command")) {
        if (r.value("opcode").toInt() == 103 && r.value("item").toString().startsWith("Silent/")) ++registers;
        if (r.value("opcode").toInt() == 117 && r.value("answer_held").toBool()) ++looks;
    }
    EXPECT_EQ(registers, 1u);
    EXPECT_GE(looks, 1u) << "the cloud is looked at again";
    EXPECT_EQ(StoredFilesIn("Silent"), std::vector<std::string>{std::string("Silent/") + kFixedName + ".png"});
    ASSERT_TRUE(standin_.ClearFaults());

    // Not carried out (held before the service saw it) while another file holds the name: that
    // file is not this capture's, and the capture is stored beside it.
    utils::SetDudaruvovivoFolder(settings_, "Taken");
    ASSERT_TRUE(MakeCloudFolder("Taken"));
    ASSERT_NE(Upload(NoiseImage(64, 48, seed + 1)).public_link, "");
    ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/storage/command", "hold": true, "times": 1})"));
    const QImage image = NoiseImage(64, 48, seed + 2);
    const UploadResult result = Upload(image);
    ASSERT_NE(result.public_link, "");
    EXPECT_TRUE(SameImage(Fetch(result.public_link), image));
    EXPECT_EQ(StoredFilesIn("Taken"), (std::vector<std::string>{std::string("Taken/") + kFixedName + " (1).png",
                                                                std::string("Taken/") + kFixedName + ".png"}));
}

TEST_F(ImageLoaderTest, ACaptureWhoseDiscoveryNeverAnswersIsKeptAndTheUserToldWithinTwoMinutes) {
    // Every lookup is taken and never answered; the silence a request is given up after, and the
    // wait before a lookup on a kept connection goes again, are shortened.
    URLProcessorImpl::SetStallLimit(std::chrono::milliseconds(400));
    URLProcessorImpl::SetLookupFirstByteLimit(std::chrono::milliseconds(200));
    ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/dispatcher/", "hold": true})"));
    LogCapture log;
    ASSERT_TRUE(Open());
    ASSERT_NO_FATAL_FAILURE(UploadIsKeptLocally(NoiseImage(64, 48, 62)));
    EXPECT_TRUE(log.Contains("read timed out.")) << log.Text();
    EXPECT_EQ(events_, (std::vector<std::string>{"copied", "finished"}));

    // What the capture spent, at the limits the program runs with: every copy of a lookup ran
    // at most to the stall limit (a copy on a kept connection went again sooner, at the lookup's
    // first-byte limit), plus the waits between tries.
    const size_t lookups = standin_.HeldRequests("/dispatcher/");
    EXPECT_GE(lookups, 1u);
    long long spent_ms = static_cast<long long>(lookups) * 30000;
    for (int seconds : Waits()) spent_ms += seconds * 1000LL;
    std::string asked;
    for (const auto& r : standin_.RequestsTo("/dispatcher/")) asked += r.value("path").toString().toStdString() + " ";
    EXPECT_LE(spent_ms, 120000) << lookups << " lookups: " << asked;
    std::cout << "A capture whose discovery never answers is kept after at most " << spent_ms << " ms ("
              << lookups << " lookups).\n";
}

// The program's limits (the silence a request is given, a lookup's first-byte wait, the answer wait
// after an upload's body, the bound of an answer from its first byte, the capture's silence and the
// waits between tries) at a fifth of their
// real length, times the slowdown: a scenario's delays are given in the program's milliseconds and
// run at the same fraction.
class ScaledLimitsTest : public ImageLoaderTest {
protected:
    void SetUp() override {
        ImageLoaderTest::SetUp();
        scale_ = testsupport::Slowdown() / divisor_;
        URLProcessorImpl::SetStallLimit(Program(30000));
        URLProcessorImpl::SetLookupFirstByteLimit(Program(URLProcessorImpl::kDefaultLookupFirstByteLimit.count()));
        URLProcessorImpl::SetAnswerWaitBase(Program(URLProcessorImpl::kDefaultAnswerWaitBase.count()));
        URLProcessorImpl::SetAnswerBoundRate(
            static_cast<uint64_t>(URLProcessorImpl::kDefaultAnswerBoundBytesPerSecond / scale_));
        ImageLoaderProcessing::SetCaptureBudget(Program(ImageLoaderProcessing::kDefaultCaptureBudget.count()));
        ImageLoaderProcessing::SetRetrySecond(Program(1000));
        real_waits_ = true;
    }

    // Test time for `ms` of the program's time.
    std::chrono::milliseconds Program(long long ms) const {
        return std::chrono::milliseconds(static_cast<long long>(ms * scale_));
    }
    std::string ProgramMs(long long ms) const { return std::to_string(Program(ms).count()); }
    // A fault rule whose delays are given in the program's milliseconds ("{29000}").
    std::string Rule(std::string rule) const {
        for (size_t open = rule.find('{', 1); open != std::string::npos; open = rule.find('{', open + 1)) {
            const size_t close = rule.find('}', open);
            const std::string inside = rule.substr(open + 1, close - open - 1);
            if (inside.empty() || inside.find_first_not_of("0123456789") != std::string::npos) continue;
            rule.replace(open, close - open + 1, ProgramMs(std::stoll(inside)));
        }
        return rule;
    }

    struct Timed {
        UploadResult result;
        long long program_ms;  // from its hand-over until its result
    };

    // Hands the images over `gap_ms` of the program's time apart, as a user pressing the hotkey,
    // and waits for every result (`guard_ms` of the program's time at the most).
    std::vector<Timed> Captures(const std::vector<QImage>& images, long long gap_ms, long long guard_ms) {
        std::vector<QElapsedTimer> since(images.size());
        std::vector<Timed> results;
        QObject context;
        QObject::connect(loader_.get(), &ImageLoader::UploadFinished, &context, [&](const UploadResult& result) {
            const size_t index = results.size();
            results.push_back({result, index < since.size() ? static_cast<long long>(since[index].elapsed() / scale_) : 0});
        });
        for (size_t i = 0; i < images.size(); ++i) {
            if (i > 0) QTest::qWait(static_cast<int>(Program(gap_ms).count()));  // the user's pace
            since[i].start();
            loader_->UploadScreenshot(QPixmap::fromImage(images[i]), utils::CopyLink);
        }
        EXPECT_TRUE(testsupport::WaitFor([&] { return results.size() >= images.size(); },
                                         static_cast<int>(Program(guard_ms).count() / testsupport::Slowdown())))
            << results.size() << " of " << images.size() << " results";
        return results;
    }

    // Each capture linked, its link serving its image.
    void EachIsLinked(const std::vector<Timed>& results, const std::vector<QImage>& images) {
        ASSERT_EQ(results.size(), images.size());
        ASSERT_TRUE(standin_.ClearFaults());
        for (size_t i = 0; i < images.size(); ++i) {
            SCOPED_TRACE(i);
            const Timed& got = results[i];
            std::cout << "capture " << i << (got.result.public_link.empty() ? " kept" : " linked") << " after "
                      << got.program_ms / 1000.0 << " s of the program's time\n";
            EXPECT_NE(got.result.public_link, "") << "kept in " << got.result.local_path;
            if (!got.result.public_link.empty()) {
                EXPECT_TRUE(SameImage(Fetch(got.result.public_link), images[i]));
            }
        }
    }

    // What the program's times are divided by (before the slowdown).
    double divisor_ = 5;
    double scale_ = 1;
};

// A capture whose service leaves one kind of request unanswered is kept and its result comes
// within two minutes of its hand-over: the capture may meet 100 s of silence (the waits between
// tries and the requests left unanswered), a try is begun while that still covers its wait, and
// what is still waiting when it is spent is given up. Every limit of the program runs here at the
// same fraction of its real length (ScaledLimitsTest), so that what the capture spends tells what
// it would spend for real: a fifth, so that what the machine adds (the stand-in's answers, keeping
// the file, the signal to the GUI thread) counts five times, not twenty-five, against the two
// minutes.
struct SilentCase {
    const char* name;
    const char* fault;
    const char* held;  // the requests the stand-in holds
    bool behind_warm_up;  // handed over while the engine's warm-up waits for that request
};

void PrintTo(const SilentCase& c, std::ostream* out) { *out << c.name; }

class SilentServiceTest : public ScaledLimitsTest, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SilentServiceTest, TheCaptureIsKeptAndTheUserToldWithinTwoMinutes) {
    const SilentCase& c = GetParam();
    ASSERT_TRUE(Open());
    ASSERT_TRUE(standin_.AddFault(c.fault));
    if (c.behind_warm_up) {
        loader_->WarmUpSoon();
        ASSERT_TRUE(testsupport::WaitFor([&] { return standin_.HeldRequests(c.held) > 0; }, 30000));
    }

    const QImage image = NoiseImage(64, 48, 63);
    QSignalSpy spy(loader_.get(), &ImageLoader::UploadFinished);
    QElapsedTimer spent;
    spent.start();
    loader_->UploadScreenshot(QPixmap::fromImage(image), utils::CopyLink);
    // Only a guard against a hang: ten times the bound.
    ASSERT_TRUE(testsupport::WaitFor([&] { return !spy.isEmpty(); }, static_cast<int>(Program(1200000).count())));
    const long long program_ms = static_cast<long long>(spent.elapsed() / scale_);
    const UploadResult result = qvariant_cast<UploadResult>(spy.at(0).at(0));
    EXPECT_EQ(result.public_link, "");
    ASSERT_NE(result.local_path, "");
    EXPECT_TRUE(SameImage(QImage(Utf8ToQString(result.local_path), "PNG"), image));
    EXPECT_EQ(events_, (std::vector<std::string>{"copied", "finished"}));

    // The tries of the copy and then of publishing: each begins with its wait, 0 s before a first
    // try, then 5 s and 10 s.
    const std::vector<int> waits = Waits();
    for (size_t i = 0; i < waits.size(); ++i) {
        const int after = i == 0 ? -1 : waits[i - 1];
        EXPECT_TRUE(waits[i] == 0 || (after == 0 && waits[i] == 5) || (after == 5 && waits[i] == 10)) << i;
    }
    EXPECT_LE(waits.size(), 6u);
    std::string told = std::to_string(standin_.HeldRequests(c.held)) + " held requests, waits";
    for (int w : waits) told += " " + std::to_string(w);
    std::cout << c.name << ": the result came after " << program_ms / 1000.0 << " s of the program's time (" << told
              << ").\n";
    EXPECT_LE(program_ms, 120000) << told;
}

const SilentCase kSilentCases[] = {
    {"Discovery", R"({"prefix": "/dispatcher/", "hold": true})", "/dispatcher/", false},
    {"Token", R"({"prefix": "/oauth/token", "hold": true})", "/oauth/token", false},
    {"TokenBehindAWarmUp", R"({"prefix": "/oauth/token", "hold": true})", "/oauth/token", true},
    {"DiscoveryBehindAWarmUp", R"({"prefix": "/dispatcher/", "hold": true})", "/dispatcher/", true},
    {"StorageCommand", R"({"prefix": "/storage/command", "hold": true})", "/storage/command", false},
    {"UploadInformation", R"({"prefix": "/upload/info/", "hold": true})", "/upload/info/", false},
    {"UploadAnswer", R"({"prefix": "/upload/", "method": "PUT", "hold": true})", "/upload/", false},
    {"Publish", R"({"prefix": "/publish/", "hold": true})", "/publish/", false},
};

INSTANTIATE_TEST_SUITE_P(EachRequest, SilentServiceTest, ::testing::ValuesIn(kSilentCases),
                         [](const ::testing::TestParamInfo<SilentCase>& info) { return info.param.name; });

// Where the service answers, what the machine adds does not count against the capture, and the
// scenarios run at a tenth of the program's time.
class AnsweringServiceTest : public ScaledLimitsTest {
protected:
    AnsweringServiceTest() { divisor_ = 10; }
};

// A service that answers every request late links the capture: a request answered, however late,
// spends none of the capture's silence.
class LateServiceTest : public AnsweringServiceTest, public ::testing::WithParamInterface<int> {};

TEST_P(LateServiceTest, EveryRequestAnsweredLateStillLinksTheCapture) {
    ASSERT_TRUE(Open());
    ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/", "delay_ms": )" + ProgramMs(GetParam()) + "}"));
    const std::vector<QImage> images{NoiseImage(64, 48, 80)};
    EachIsLinked(Captures(images, 0, 1200000), images);
}

// 20 s: a first capture into a folder still to be made waits for five answers in its first try
// (the upload's information, its body, the register that finds no folder, the folder, the register
// again), as long as the capture's whole time, and is linked all the same.
INSTANTIATE_TEST_SUITE_P(Delays, LateServiceTest, ::testing::Values(4500, 6000, 20000),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "AnsweredAfter" + std::to_string(info.param) + "ms";
                         });

// A 1 MB capture over a 64 kbit/s uplink: its body takes over two minutes to go out, most of it
// after the system's buffers took it, and that is no silence.
TEST_F(AnsweringServiceTest, ALargeCaptureOverASlowUplinkIsLinked) {
    ASSERT_TRUE(Open());
    const std::vector<QImage> images{NoiseImage(600, 600, 81)};
    ASSERT_TRUE(standin_.Control(R"({"link": {"bandwidth": )" +
                                 std::to_string(static_cast<long long>(8000 / scale_)) + "}}"));
    EachIsLinked(Captures(images, 0, 1200000), images);
}

// A try that fails charges the service's waits in it, never the time its body went out: a 1 MB
// capture over a 64 kbit/s uplink whose register, or whose upload, is answered with an error once
// is linked, and so is a capture taken 10 s after it. Where the service also answers every request
// late, the failed try's waits are charged: 6 s late leaves the capture time to be linked; 20 s late
// does not, and each capture then has its result within two minutes all the same.
struct ErringOnceCase {
    const char* name;
    std::vector<const char*> faults;  // delays in the program's milliseconds ("{6000}")
    bool slow_uplink;
    bool linked;  // or only: each result within two minutes
};

void PrintTo(const ErringOnceCase& c, std::ostream* out) { *out << c.name; }

class ErringOnceTest : public AnsweringServiceTest, public ::testing::WithParamInterface<ErringOnceCase> {};

TEST_P(ErringOnceTest, TheCaptureAndTheOneQueuedBehindItHaveTheirResults) {
    const ErringOnceCase& c = GetParam();
    ASSERT_TRUE(Open());
    // A session that has captured before: the service's addresses and a token are known, as they
    // are for a program that has run for a while (a first capture would wait for those lookups,
    // answered as late, ahead of its first try, and they move it on).
    ASSERT_NE(Upload(NoiseImage(64, 48, 139)).public_link, "");
    if (c.slow_uplink) {
        ASSERT_TRUE(standin_.Control(R"({"link": {"bandwidth": )" +
                                     std::to_string(static_cast<long long>(8000 / scale_)) + "}}"));
    }
    for (const char* fault : c.faults) ASSERT_TRUE(standin_.AddFault(Rule(fault))) << Rule(fault);
    const std::vector<QImage> images{c.slow_uplink ? NoiseImage(600, 600, 140) : NoiseImage(64, 48, 140),
                                     NoiseImage(64, 48, 141)};
    const std::vector<Timed> results = Captures(images, 10000, 1200000);
    if (c.linked) {
        EachIsLinked(results, images);
        return;
    }
    ASSERT_EQ(results.size(), images.size());
    for (size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(i);
        const UploadResult& got = results[i].result;
        std::cout << c.name << ": capture " << i << (got.public_link.empty() ? " told" : " linked") << " after "
                  << results[i].program_ms / 1000.0 << " s of the program's time\n";
        EXPECT_LE(results[i].program_ms, 120000);
        if (got.public_link.empty()) {
            ASSERT_NE(got.local_path, "");
            EXPECT_TRUE(SameImage(QImage(Utf8ToQString(got.local_path), "PNG"), images[i]));
        }
    }
}

const ErringOnceCase kErringOnceCases[] = {
    {"SlowUplinkAndTheRegisterErrsOnce", {R"({"prefix": "/storage/command", "status": 500, "times": 1})"}, true, true},
    // The service keeps the body, then answers the upload with an error.
    {"SlowUplinkAndTheUploadErrsOnce",
     {R"({"prefix": "/upload/", "method": "PUT", "acted": true, "status": 500, "times": 1})"}, true, true},
    {"LateBy6sAndTheRegisterErrsOnce",
     {R"({"prefix": "/storage/command", "status": 500, "delay_ms": {6000}, "times": 1})", R"({"prefix": "/", "delay_ms": {6000}})"},
     false, true},
    {"LateBy20sAndTheRegisterErrsOnce",
     {R"({"prefix": "/storage/command", "status": 500, "delay_ms": {20000}, "times": 1})",
      R"({"prefix": "/", "delay_ms": {20000}})"},
     false, false},
};

INSTANTIATE_TEST_SUITE_P(Ways, ErringOnceTest, ::testing::ValuesIn(kErringOnceCases),
                         [](const ::testing::TestParamInfo<ErringOnceCase>& info) { return info.param.name; });

// Captures queued behind each other spend only the silence met meanwhile: five captures, 0.3 s
// apart, against a service that answers every request 5 s late are all linked.
TEST_F(AnsweringServiceTest, FiveCapturesQueuedBehindALateServiceAreAllLinked) {
    ASSERT_TRUE(Open());
    ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/", "delay_ms": )" + ProgramMs(5000) + "}"));
    std::vector<QImage> images;
    for (unsigned i = 0; i < 5; ++i) images.push_back(NoiseImage(64, 48, 82 + i));
    EachIsLinked(Captures(images, 300, 3000000), images);
}

// A burst of captures, a second apart, meets a 45 s outage, after which the service answers again:
// every capture is linked, none given up in the queue. What was asked during the outage is either
// answered when it ends (a service that was cut off, or held up) or lost for good (a network that
// dropped it).
class OutageTest : public AnsweringServiceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(OutageTest, ABurstThroughAnOutageIsLinkedWhole) {
    const bool lost = GetParam();
    ASSERT_TRUE(Open());
    QTimer end;
    if (lost) {
        ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/", "hold": true})"));
        end.setSingleShot(true);
        QObject::connect(&end, &QTimer::timeout, [this] { EXPECT_TRUE(standin_.ClearFaults()); });
        end.start(static_cast<int>(Program(45000).count()));
    } else {
        ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/", "until_ms": )" + ProgramMs(45000) + "}"));
    }
    std::vector<QImage> images;
    for (unsigned i = 0; i < 12; ++i) images.push_back(NoiseImage(64, 48, 90 + i));
    EachIsLinked(Captures(images, 1000, 1200000), images);
}

INSTANTIATE_TEST_SUITE_P(Outages, OutageTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return info.param ? std::string("WhatWasAskedIsLost") : std::string("WhatWasAskedIsAnsweredAtItsEnd");
});

// A capture queued 20 s behind one whose service is silent is told within two minutes of its own
// hand-over too: it spends the silence the first one meets, not a time of its own in the queue.
TEST_F(ScaledLimitsTest, ACaptureQueuedBehindASilentOneIsToldWithinTwoMinutesOfItsHandOver) {
    ASSERT_TRUE(Open());
    ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/storage/command", "hold": true})"));
    const std::vector<QImage> images{NoiseImage(64, 48, 110), NoiseImage(64, 48, 111)};
    const std::vector<Timed> results = Captures(images, 20000, 1200000);
    ASSERT_EQ(results.size(), 2u);
    for (size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i].result.public_link, "");
        ASSERT_NE(results[i].result.local_path, "");
        EXPECT_TRUE(SameImage(QImage(Utf8ToQString(results[i].result.local_path), "PNG"), images[i]));
        std::cout << "capture " << i << " told after " << results[i].program_ms / 1000.0
                  << " s of the program's time\n";
        EXPECT_LE(results[i].program_ms, 120000);
    }
}

// A capture handed over while the worker waits in silence for an earlier one's request is charged
// only what follows its hand-over: the first capture is told, and the second is linked when the
// service answers it. The service holds the first capture's upload answer and the second is taken
// 80 s into that silence; or the service stops (its process paused: connections are taken, nothing
// is answered), the second capture is taken 20 s after the first, and the service comes back 105 s
// after it stopped.
struct HandOverCase {
    const char* name;
    const char* fault;   // or none: the service's process is paused
    long long gap_ms;
    long long back_ms;   // when the paused service comes back
};

void PrintTo(const HandOverCase& c, std::ostream* out) { *out << c.name; }

class HandOverInSilenceTest : public ScaledLimitsTest, public ::testing::WithParamInterface<HandOverCase> {};

TEST_P(HandOverInSilenceTest, TheCaptureHandedOverIsChargedOnlyWhatFollows) {
    const HandOverCase& c = GetParam();
    ASSERT_TRUE(Open());
    const int pid = standin_.Pid();
    ASSERT_GT(pid, 0);
    QTimer back;
    if (c.fault) {
        ASSERT_TRUE(standin_.AddFault(c.fault));
    } else {
        ASSERT_EQ(::kill(pid, SIGSTOP), 0);
        back.setSingleShot(true);
        QObject::connect(&back, &QTimer::timeout, [pid] { ::kill(pid, SIGCONT); });
        back.start(static_cast<int>(Program(c.back_ms).count()));
    }
    ScopeGuard resume([pid] { ::kill(pid, SIGCONT); });
    const std::vector<QImage> images{NoiseImage(64, 48, 112), NoiseImage(64, 48, 113)};
    const std::vector<Timed> results = Captures(images, c.gap_ms, 1200000);
    ::kill(pid, SIGCONT);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].result.public_link, "");
    EXPECT_LE(results[0].program_ms, 120000);
    ASSERT_NE(results[0].result.local_path, "");
    EXPECT_TRUE(SameImage(QImage(Utf8ToQString(results[0].result.local_path), "PNG"), images[0]));
    std::cout << "capture 0 told after " << results[0].program_ms / 1000.0 << " s of the program's time\n";
    EachIsLinked({results[1]}, {images[1]});
}

const HandOverCase kHandOverCases[] = {
    {"UploadAnswerHeld", R"({"prefix": "/upload/", "method": "PUT", "hold": true, "times": 1})", 80000, 0},
    {"ServicePausedAndBack", nullptr, 20000, 105000},
};

INSTANTIATE_TEST_SUITE_P(Ways, HandOverInSilenceTest, ::testing::ValuesIn(kHandOverCases),
                         [](const ::testing::TestParamInfo<HandOverCase>& info) { return info.param.name; });

// A service that does not do the work in any of the ways it can fail to (an answer that trickles
// or drips below the floor, an error after a long wait, every try) gives each capture its result
// within two minutes of its hand-over, a capture queued behind another one included: kept and its
// user told, or linked where the service kept what the capture sent before its answer failed (an
// upload's content, which the next try finds there). Delays in the rules are in the program's
// milliseconds ("{29000}").
struct FailingCase {
    const char* name;
    std::vector<const char*> faults;
    int captures;
    long long gap_ms;
    bool linked;
};

void PrintTo(const FailingCase& c, std::ostream* out) { *out << c.name; }

class FailingServiceTest : public ScaledLimitsTest, public ::testing::WithParamInterface<FailingCase> {};

TEST_P(FailingServiceTest, EveryCaptureHasItsResultWithinTwoMinutes) {
    const FailingCase& c = GetParam();
    ASSERT_TRUE(Open());
    for (const char* fault : c.faults) ASSERT_TRUE(standin_.AddFault(Rule(fault))) << Rule(fault);
    std::vector<QImage> images;
    for (int i = 0; i < c.captures; ++i) images.push_back(NoiseImage(64, 48, 120 + i));
    const std::vector<Timed> results = Captures(images, c.gap_ms, 1200000);
    ASSERT_EQ(results.size(), images.size());
    for (size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LE(results[i].program_ms, 120000);
        if (c.linked) continue;  // each link is checked below
        std::cout << c.name << ": capture " << i << " told after " << results[i].program_ms / 1000.0
                  << " s of the program's time\n";
        EXPECT_EQ(results[i].result.public_link, "");
        ASSERT_NE(results[i].result.local_path, "");
        EXPECT_TRUE(SameImage(QImage(Utf8ToQString(results[i].result.local_path), "PNG"), images[i]));
    }
    if (c.linked) EachIsLinked(results, images);
}

const FailingCase kFailingCases[] = {
    {"UploadAnswerTrickles", {R"({"prefix": "/upload/", "method": "PUT", "endless": true, "trickle_ms": {5000}})"}, 2,
     5000, true},
    {"UploadAnswerHeadersTrickle", {R"({"prefix": "/upload/", "method": "PUT", "head_trickle_ms": {20000}})"}, 2, 5000,
     true},
    {"UploadAnswerBodyDrips", {R"({"prefix": "/upload/", "method": "PUT", "endless": true, "trickle_ms": {20000}})"}, 2,
     5000, true},
    // Above the floor for ever: cut by the bound of what an upload's answer can carry.
    {"UploadAnswerEndlessAboveTheFloor", {R"({"prefix": "/upload/", "method": "PUT", "endless": true, "rate_bps": 1229})"},
     2, 5000, true},
    // The same, where the service keeps nothing of what it was sent: each try uploads again.
    {"UploadAnswerTricklesAndNothingIsKept",
     {R"({"prefix": "/upload/info/", "status": 404})",
      R"({"prefix": "/upload/", "method": "PUT", "status": 201, "endless": true, "trickle_ms": {5000}})"},
     2, 5000, false},
    {"RegisterAndPublishDrip",
     {R"({"prefix": "/storage/command", "endless": true, "trickle_ms": {29000}, "delay_ms": {29000}})",
      R"({"prefix": "/publish/", "endless": true, "trickle_ms": {29000}, "delay_ms": {29000}})"},
     2, 5000, false},
    {"PublishDrips", {R"({"prefix": "/publish/", "endless": true, "trickle_ms": {29000}, "delay_ms": {29000}})"}, 5,
     1000, false},
    {"EveryRequestAnErrorLate", {R"({"prefix": "/", "status": 500, "delay_ms": {29000}})"}, 2, 5000, false},
    {"RegisterAnErrorLate",
     {R"({"prefix": "/upload/", "delay_ms": {29000}})", R"({"prefix": "/storage/command", "status": 500, "delay_ms": {29000}})"},
     2, 5000, false},
    // A refused token ends a try like any other failure, and each try's outcome is its own: a
    // service that refuses every try, however late, holds no capture past its time, nor does one
    // whose token endpoint then answers with a page. A token refused once, promptly, costs next to
    // nothing.
    {"EveryRegisterRefusedLate", {R"({"prefix": "/storage/command", "status": 403, "delay_ms": {29000}})"}, 2, 5000,
     false},
    {"UploadLateAndEveryRegisterRefusedLate",
     {R"({"prefix": "/upload/", "delay_ms": {29000}})", R"({"prefix": "/storage/command", "status": 403, "delay_ms": {29000}})"},
     2, 5000, false},
    {"UploadInformationLateAndEveryUploadRefusedLate",
     {R"({"prefix": "/upload/info/", "delay_ms": {29000}})",
      R"({"prefix": "/upload/", "method": "PUT", "status": 403, "delay_ms": {29000}})"},
     2, 5000, false},
    {"TokenRefusedThenATokenPageLate",
     {R"({"prefix": "/storage/command", "status": 403})",
      R"({"prefix": "/oauth/token", "body": "<html>Sign in to the network</html>", "delay_ms": {29000}})"},
     2, 5000, false},
    {"TokenRefusedOnce", {R"({"prefix": "/storage/command", "status": 403, "times": 1})"}, 2, 5000, true},
};

INSTANTIATE_TEST_SUITE_P(Ways, FailingServiceTest, ::testing::ValuesIn(kFailingCases),
                         [](const ::testing::TestParamInfo<FailingCase>& info) { return info.param.name; });

// After a register whose answer was lost, the look at the cloud's snapshot serves the capture: one
// that comes just above the rate floor, and so could take the snapshot's bound (17 minutes), is
// given up as the capture's silence runs out. Both captures are kept and told, no register goes
// out twice, and the cloud holds one file per capture at most.
TEST_F(ScaledLimitsTest, ALookThatCannotEndInTheCapturesTimeIsGivenUpWithIt) {
    ASSERT_TRUE(MakeCloudFolder("Screenshots"));
    SetScreenshotClockForTest(&FixedClock);
    ASSERT_TRUE(Open());
    ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/storage/command", "answer_held": true, "times": 1})"));
    ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/storage/command", "endless": true, "rate_bps": 1229})"));
    const std::vector<QImage> images{NoiseImage(64, 48, 130), NoiseImage(64, 48, 131)};
    const std::vector<Timed> results = Captures(images, 5000, 1200000);
    ASSERT_EQ(results.size(), 2u);
    for (size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(i);
        std::cout << "capture " << i << " told after " << results[i].program_ms / 1000.0
                  << " s of the program's time\n";
        EXPECT_EQ(results[i].result.public_link, "");
        ASSERT_NE(results[i].result.local_path, "");
        EXPECT_TRUE(SameImage(QImage(Utf8ToQString(results[i].result.local_path), "PNG"), images[i]));
        EXPECT_LE(results[i].program_ms, 120000);
    }
    size_t registers = 0, looks = 0;
    for (const QJsonObject& r : standin_.RequestsTo("/storage/command")) {
        if (r.value("opcode").toInt() == 103) ++registers;
        if (r.value("opcode").toInt() == 117) ++looks;
    }
    EXPECT_EQ(registers, 2u);
    EXPECT_GE(looks, 1u);
    ASSERT_TRUE(standin_.ClearFaults());
    EXPECT_EQ(StoredFilesIn("Screenshots"),
              (std::vector<std::string>{std::string("Screenshots/") + kFixedName + " (1).png",
                                        std::string("Screenshots/") + kFixedName + ".png"}));
}

TEST_F(ImageLoaderTest, CloseEndsAWaitBetweenTries) {
    real_waits_ = true;
    SetScreenshotClockForTest(&FixedClock);
    LogCapture log;
    ASSERT_TRUE(Open("refresh", UnreachableRoot()));
    QSignalSpy spy(loader_.get(), &ImageLoader::UploadFinished);
    loader_->UploadScreenshot(QPixmap::fromImage(NoiseImage(64, 48, 13)), utils::CopyLink);
    // The first try failed; the worker now sleeps 5 seconds before the second.
    ASSERT_TRUE(testsupport::WaitFor([&] { return Waits().size() >= 2; }, 30000));
    ASSERT_EQ(Waits(), (std::vector<int>{0, 5}));
    {
        testsupport::Watchdog watchdog("ImageLoader::Close during a wait between tries", 30000);
        loader_->Close();
    }
    EXPECT_EQ(cut_waits_.load(), 1) << "the 5 s wait ended early";
    if (spy.isEmpty()) {
        ASSERT_TRUE(spy.wait(testsupport::Scaled(5000)));
    }
    EXPECT_TRUE(log.Contains("ImageLoader: need exit 2.")) << log.Text();
    EXPECT_EQ(qvariant_cast<UploadResult>(spy.at(0).at(0)).local_path,
              home_.Home() + "/Screenshots/" + kFixedName + ".png");
}

TEST_F(ImageLoaderTest, WithoutPicturesFolderTheImageIsKeptUnderHome) {
    SetScreenshotClockForTest(&FixedClock);
    ASSERT_TRUE(Open("refresh", UnreachableRoot()));
    const UploadResult result = Upload(NoiseImage(64, 48, 8));
    EXPECT_EQ(result.local_path, home_.Home() + "/Screenshots/" + kFixedName + ".png");
    EXPECT_TRUE(Exists(result.local_path));
}

TEST_F(ImageLoaderTest, KeptFolderLinkedToAnotherUsersFolderIsPassedOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make a folder of another user";
    const std::string foreign = home_.Root() + "/foreign";
    ASSERT_EQ(::mkdir(foreign.c_str(), 0777), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::mkdir((home_.Home() + "/Pictures").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(foreign.c_str(), KeptFolder().c_str()), 0);
    SetScreenshotClockForTest(&FixedClock);
    LogCapture log;
    ASSERT_TRUE(Open("refresh", UnreachableRoot()));
    const UploadResult result = Upload(NoiseImage(64, 48, 13));
    EXPECT_EQ(result.local_path, home_.Home() + "/Screenshots/" + kFixedName + ".png");
    EXPECT_TRUE(Exists(result.local_path));
    EXPECT_EQ(FilesIn(foreign), std::vector<std::string>());
    EXPECT_TRUE(log.Contains("is not used for kept screenshots: it belongs to another user.")) << log.Text();

    // Both usual places link there: the private folder under the data folder takes it.
    loader_->Close();
    testsupport::RunCommand({"rm", "-rf", home_.Home() + "/Screenshots"});
    ASSERT_EQ(::symlink(foreign.c_str(), (home_.Home() + "/Screenshots").c_str()), 0);
    ASSERT_TRUE(Open("refresh", UnreachableRoot()));
    const UploadResult both = Upload(NoiseImage(64, 48, 14));
    EXPECT_EQ(both.local_path, ImageLoader::PrivateKeptFolder() + "/" + kFixedName + ".png");
    EXPECT_FALSE(both.in_temporary_folder);
    EXPECT_TRUE(Exists(both.local_path));
    EXPECT_EQ(FilesIn(foreign), std::vector<std::string>());
}

TEST_F(ImageLoaderTest, KeptFolderOnAnotherFileSystemGetsACopy) {
    char pattern[] = "/dev/shm/talvex-kept-XXXXXX";
    struct stat shm {}, tmp {};
    if (::mkdtemp(pattern) == nullptr || ::stat(pattern, &shm) != 0 || ::stat(home_.TmpDir().c_str(), &tmp) != 0 ||
        shm.st_dev == tmp.st_dev) {
        GTEST_SKIP() << "no second file system for the kept folder";
    }
    const std::string kept = std::string(pattern) + "/kept";
    SetScreenshotClockForTest(&FixedClock);
    LogCapture log;
    ASSERT_TRUE(Open("refresh", UnreachableRoot(), kept));
    const QImage image = NoiseImage(64, 48, 14);
    const UploadResult result = Upload(image);
    EXPECT_EQ(result.local_path, kept + "/" + kFixedName + ".png");
    EXPECT_TRUE(SameImage(QImage(Utf8ToQString(result.local_path), "PNG"), image));
    EXPECT_EQ(FilesIn(loader_->GetTempFolder()), std::vector<std::string>());
    EXPECT_TRUE(log.Contains("on another file system")) << log.Text();
    EXPECT_FALSE(log.Contains("Failed renaming")) << log.Text();
    testsupport::RunCommand({"rm", "-rf", pattern});
}

TEST_F(ImageLoaderTest, AKeptFolderThatCannotTakeTheImageHandsItToTheNextPlace) {
    SetScreenshotClockForTest(&FixedClock);
    // Folders that would have to be made under a file cannot take anything.
    const std::string blocker = home_.Root() + "/blocker";
    testsupport::WriteFile(blocker, "x");
    const std::string private_folder = home_.Root() + "/data/Talvex_Dudaruvovivo/Screenshots";
    EXPECT_EQ(ImageLoader::PrivateKeptFolder(), private_folder);
    struct Case {
        const char* what;
        bool home_blocked;
        std::string expected_folder;
    };
    const Case cases[] = {
        {"the wanted folder", false, home_.Home() + "/Screenshots"},
        {"the wanted and the home folder", true, private_folder},
    };
    for (const Case& c : cases) {
        if (c.home_blocked) {
            testsupport::RunCommand({"rm", "-rf", home_.Home() + "/Screenshots"});
            testsupport::WriteFile(home_.Home() + "/Screenshots", "x");
        }
        ASSERT_TRUE(Open("refresh", UnreachableRoot(), blocker + "/kept")) << c.what;
        const QImage image = NoiseImage(64, 48, 17);
        const UploadResult result = Upload(image);
        EXPECT_EQ(result.local_path, c.expected_folder + "/" + kFixedName + ".png") << c.what;
        EXPECT_FALSE(result.in_temporary_folder) << c.what;
        EXPECT_TRUE(SameImage(QImage(Utf8ToQString(result.local_path), "PNG"), image)) << c.what;
        EXPECT_EQ(FilesIn(loader_->GetTempFolder()), std::vector<std::string>()) << c.what;
        loader_->Close();
    }
    struct stat st {};
    ASSERT_EQ(::stat(private_folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ImageLoaderTest, WhenNoCopyCanBeKeptTheTemporaryFileStays) {
    // Every place would have to be made under a file.
    const std::string blocker = home_.Root() + "/blocker";
    testsupport::WriteFile(blocker, "x");
    testsupport::WriteFile(home_.Home() + "/Screenshots", "x");
    testsupport::WriteFile(home_.Root() + "/data/Talvex_Dudaruvovivo", "x");
    ASSERT_TRUE(Open("refresh", UnreachableRoot(), blocker + "/kept"));
    const QImage image = NoiseImage(64, 48, 15);
    const UploadResult result = Upload(image);
    EXPECT_EQ(result.local_path, loader_->GetTempFolder() + "/0.png");
    // The result says so: the temporary folder is no place to keep it in.
    EXPECT_TRUE(result.in_temporary_folder);
    EXPECT_TRUE(SameImage(QImage(Utf8ToQString(result.local_path), "PNG"), image));
    // The next screenshot does not touch it.
    const UploadResult next = Upload(NoiseImage(64, 48, 16));
    EXPECT_EQ(next.local_path, loader_->GetTempFolder() + "/1.png");
    EXPECT_TRUE(SameImage(QImage(Utf8ToQString(result.local_path), "PNG"), image));

    // At the next opening, the two that stay are told of.
    loader_->Close();
    QSignalSpy kept(loader_.get(), &ImageLoader::LeftoversKept);
    QSignalSpy stuck(loader_.get(), &ImageLoader::LeftoversNotKept);
    ASSERT_TRUE(Open("refresh", UnreachableRoot(), blocker + "/kept"));
    EXPECT_EQ(kept.count(), 0);
    ASSERT_EQ(stuck.count(), 1);
    EXPECT_EQ(stuck.at(0).at(0).toInt(), 2);
}

TEST_F(ImageLoaderTest, AuthorizationFailureWhileCopyingEndsTheUploadAtOnce) {
    struct Case {
        const char* what;
        const char* fault;  // a fault rule for the token endpoint, or none
        bool unknown_refresh_token;
    };
    const Case cases[] = {
        {"TOKEN_NOT_FOUND", nullptr, true},
        {"INVALID_AUTH_INFO", R"({"prefix": "/oauth/token", "json": {"error": "bad", "error_code": 3}})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.fault) {
            ASSERT_TRUE(standin_.AddFault(c.fault));
        }
        LogCapture log;
        ASSERT_TRUE(Open(c.unknown_refresh_token ? "no-such-refresh-token" : RefreshToken()));
        const size_t token_requests = standin_.RequestsTo("/oauth/token").size();
        const UploadResult result = Upload(NoiseImage(64, 48, 9));
        // Asked once, while the image was encoded; the upload took that answer.
        EXPECT_EQ(standin_.RequestsTo("/oauth/token").size(), token_requests + 1);
        EXPECT_TRUE(log.Contains(std::string("AuthorizationController receive: ") + c.what)) << log.Text();
        EXPECT_TRUE(log.Contains("Failed UploadImage with result 3.")) << log.Text();
        EXPECT_EQ(events_, (std::vector<std::string>{"copied", "auth_error", "finished"}));
        EXPECT_EQ(Waits(), std::vector<int>{0});
        EXPECT_EQ(result.public_link, "");
        EXPECT_NE(result.local_path, "");
        EXPECT_TRUE(standin_.RequestsTo("/upload/").empty());

        loader_->Close();
        standin_.ClearFaults();
        events_.clear();
        waits_.clear();
    }
}

TEST_F(ImageLoaderTest, JunkInsteadOfATokenAnswerIsAFailedUploadAndNoSignOut) {
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    const std::string large(70000, 'p');
    const std::string faults[] = {
        R"({"prefix": "/oauth/token", "status": 404, "body": "<html><body>Not Found</body></html>"})",
        R"({"prefix": "/oauth/token", "body": "<html><body>Sign in to the Wi-Fi</body></html>"})",
        R"({"prefix": "/oauth/token", "json": {"error": "strange", "error_code": 99}})",
        R"({"prefix": "/oauth/token", "body": ")" + deep + R"("})",
        R"({"prefix": "/oauth/token", "body": ")" + large + R"("})",
        R"({"prefix": "/dispatcher/o", "body": "<html>gateway</html>"})",
    };
    for (const std::string& fault : faults) {
        SCOPED_TRACE(fault.substr(0, 120));
        const std::string token = RefreshToken();
        ASSERT_TRUE(standin_.AddFault(fault));
        LogCapture log;
        ASSERT_TRUE(Open(token));
        const UploadResult result = Upload(NoiseImage(64, 48, 8));
        EXPECT_TRUE(log.Contains("AuthorizationController receive: FATAL")) << log.Text();
        EXPECT_EQ(events_, (std::vector<std::string>{"copied", "finished"}));
        EXPECT_EQ(Waits(), (std::vector<int>{0, 5, 10}));
        EXPECT_EQ(result.public_link, "");
        EXPECT_NE(result.local_path, "");
        loader_->Close();
        ASSERT_TRUE(standin_.ClearFaults());
        events_.clear();
        waits_.clear();
    }
}

TEST_F(ImageLoaderTest, PublicLinkLimitIsErrorTwoAndTheFileStaysInTheCloud) {
    ASSERT_TRUE(standin_.Control(R"({"set": {"link_limit": 0}})"));
    SetScreenshotClockForTest(&FixedClock);
    ASSERT_TRUE(Open());
    const UploadResult result = Upload(NoiseImage(64, 48, 10));
    EXPECT_EQ(result.error, 2);
    EXPECT_EQ(result.public_link, "");
    EXPECT_EQ(result.local_path, "");
    EXPECT_TRUE(counters_->Has("screenshot_link_limit"));
    EXPECT_TRUE(counters_->Has("fail_dudaruvovivo_upload"));
    EXPECT_EQ(StoredFiles(), std::vector<std::string>{std::string("Screenshots/") + kFixedName + ".png"});
    EXPECT_EQ(Waits(), (std::vector<int>{0, 0}));
}

TEST_F(ImageLoaderTest, ImageWithoutALinkIsKeptLocallyAlthoughItReachedTheCloud) {
    ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/publish/", "status": 500})"));
    SetScreenshotClockForTest(&FixedClock);
    ASSERT_TRUE(Open());
    const QImage image = NoiseImage(64, 48, 11);
    const UploadResult result = Upload(image);
    EXPECT_EQ(result.public_link, "");
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(standin_.RequestsTo("/publish/").size(), 3u);
    EXPECT_EQ(StoredFiles(), std::vector<std::string>{std::string("Screenshots/") + kFixedName + ".png"});
    EXPECT_EQ(result.local_path, home_.Home() + "/Screenshots/" + kFixedName + ".png");
    EXPECT_TRUE(SameImage(QImage(Utf8ToQString(result.local_path), "PNG"), image));
    EXPECT_EQ(FilesIn(loader_->GetTempFolder()), std::vector<std::string>());
}

TEST_F(ImageLoaderTest, ImageThatCannotBeSavedEndsAtOnceWithOneResult) {
    struct Case {
        const char* what;
        bool open;
        bool null_pixmap;
        int write_errno;  // 0: the write works
        int error;
        int counter_value;
        const char* level;
        const char* log;
        bool kept;  // the picture is in the kept folder
    };
    const Case cases[] = {
        // Signed out: no upload, but the picture is kept; the user's own doing, so no error line
        // (which would send a problem report).
        {"closed engine", false, false, 0, 0, 0, "[WARNING] ", "ImageLoader is not initialized.", true},
        {"null pixmap", true, true, 0, 0, 0, "[ERROR] ", "Screenshot image is empty.", false},
        {"disk full", true, false, ENOSPC, 1, 1, "[ERROR] ", "Failed to write to screenshot file: 28.", false},
        {"other write error", true, false, EIO, 0, 0, "[ERROR] ", "Failed to write to screenshot file: 5.", false},
    };
    static int s_errno;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.open) {
            ASSERT_TRUE(Open());
        }
        s_errno = c.write_errno;
        if (c.write_errno != 0) {
            image_loader_native::SetWriteFunctionForTest([](int, const void*, size_t) -> ssize_t {
                errno = s_errno;
                return -1;
            });
        }
        counters_ = RecordingCounterSender::Install();
        LogCapture log;
        QSignalSpy spy(loader_.get(), &ImageLoader::UploadFinished);
        loader_->UploadScreenshot(c.null_pixmap ? QPixmap() : QPixmap::fromImage(NoiseImage(64, 48, 11)),
                                  utils::ShareFacebook);
        // Reported before the slot returns, and only once.
        ASSERT_EQ(spy.count(), 1);
        QCoreApplication::processEvents();
        EXPECT_EQ(spy.count(), 1);
        const UploadResult result = qvariant_cast<UploadResult>(spy.at(0).at(0));
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.task, utils::ShareFacebook);
        EXPECT_EQ(result.public_link, "");
        if (c.kept) {
            EXPECT_EQ(result.local_path.rfind(home_.Home() + "/Screenshots/", 0), 0u) << result.local_path;
            EXPECT_TRUE(SameImage(QImage(Utf8ToQString(result.local_path), "PNG"), NoiseImage(64, 48, 11)));
            EXPECT_FALSE(result.in_temporary_folder);
        } else {
            EXPECT_EQ(result.local_path, "");
        }
        EXPECT_EQ(events_, std::vector<std::string>{"finished"});
        EXPECT_TRUE(log.Contains(c.log)) << log.Text();
        for (const std::string& line : log.Lines()) {
            if (line.find(c.log) != std::string::npos) {
                EXPECT_EQ(line.rfind(c.level, 0), 0u) << line;
            }
        }
        const auto calls = counters_->Counters();
        int fails = 0;
        for (const auto& call : calls) {
            if (call.name != "fail_dudaruvovivo_upload") continue;
            ++fails;
            EXPECT_EQ(call.value, c.counter_value);
        }
        EXPECT_EQ(fails, 1);
        if (c.open) {
            EXPECT_EQ(FilesIn(loader_->GetTempFolder()), std::vector<std::string>());
        }

        image_loader_native::SetWriteFunctionForTest(nullptr);
        loader_->Close();
        events_.clear();
    }
}

// Writes into the temporary folder fail as on a full disk; writes anywhere else work.
std::string g_full_folder;
ssize_t FullTemporaryFolder(int fd, const void* data, size_t size) {
    char target[4096];
    const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (length > 0 && std::string(target, static_cast<size_t>(length)).rfind(g_full_folder + "/", 0) == 0) {
        errno = ENOSPC;
        return -1;
    }
    return ::write(fd, data, size);
}

TEST_F(ImageLoaderTest, ImageThatCannotWaitInTheTemporaryFolderIsKeptLocally) {
    ASSERT_EQ(::mkdir((home_.Home() + "/Pictures").c_str(), 0755), 0);
    SetScreenshotClockForTest(&FixedClock);
    ASSERT_TRUE(Open("refresh"));
    g_full_folder = loader_->GetTempFolder();
    image_loader_native::SetWriteFunctionForTest(&FullTemporaryFolder);
    LogCapture log;
    QSignalSpy spy(loader_.get(), &ImageLoader::UploadFinished);
    const QImage image = NoiseImage(64, 48, 21);
    loader_->UploadScreenshot(QPixmap::fromImage(image), utils::CopyLink);
    ASSERT_EQ(spy.count(), 1);
    const UploadResult result = qvariant_cast<UploadResult>(spy.at(0).at(0));
    EXPECT_EQ(result.error, UploadResult::kNoSpace);
    EXPECT_EQ(result.public_link, "");
    EXPECT_EQ(result.local_path, KeptFolder() + "/" + kFixedName + ".png");
    EXPECT_TRUE(SameImage(QImage(Utf8ToQString(result.local_path), "PNG"), image));
    EXPECT_EQ(FilesIn(loader_->GetTempFolder()), std::vector<std::string>());
    EXPECT_TRUE(log.Contains("Failed to write to screenshot file: 28.")) << log.Text();
    EXPECT_EQ(events_, std::vector<std::string>{"finished"});
}

TEST_F(ImageLoaderTest, CloseEndsAStalledUploadPromptlyAndKeepsTheImage) {
    ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/upload/", "method": "PUT", "stall_ms": 60000})"));
    SetScreenshotClockForTest(&FixedClock);
    ASSERT_TRUE(Open());
    // Far more than the socket buffers take, so that the PUT really hangs.
    const QImage image = NoiseImage(2400, 1600, 12);
    QSignalSpy spy(loader_.get(), &ImageLoader::UploadFinished);
    loader_->UploadScreenshot(QPixmap::fromImage(image), utils::CopyLink);
    // The stand-in says so once it stops reading the body.
    ASSERT_TRUE(standin_.WaitForRequests("/upload/", 2, 30000)) << "the info request and the stalled PUT";
    ASSERT_TRUE(standin_.RequestsTo("/upload/").back()["stalled"].toBool());
    {
        // Without an interruption the stalled PUT holds for the whole stall limit.
        testsupport::Watchdog watchdog("ImageLoader::Close with a stalled upload", 20000);
        loader_->Close();
    }
    EXPECT_FALSE(loader_->IsInitialized());

    if (spy.isEmpty()) {

        ASSERT_TRUE(spy.wait(testsupport::Scaled(5000)));

    }
    const UploadResult result = qvariant_cast<UploadResult>(spy.at(0).at(0));
    EXPECT_EQ(result.public_link, "");
    EXPECT_EQ(result.local_path, home_.Home() + "/Screenshots/" + kFixedName + ".png");
    EXPECT_TRUE(SameImage(QImage(Utf8ToQString(result.local_path), "PNG"), image));
}

TEST_F(ImageLoaderTest, CloseEndsATransferThatTricklesAtAnyStepAndKeepsTheImage) {
    // One byte every three seconds: busy enough for any check of silence, far too slow to end.
    const struct {
        const char* prefix;
    } cases[] = {{"/dispatcher/u"}, {"/oauth/token"}, {"/storage/command"}, {"/dispatcher/w"}, {"/publish/"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        const std::string token = RefreshToken();
        const size_t before = standin_.RequestsTo(c.prefix).size();
        ASSERT_TRUE(standin_.AddFault(std::string(R"({"prefix": ")") + c.prefix + R"(", "trickle_ms": 3000})"));
        ASSERT_TRUE(Open(token));
        const QImage image = NoiseImage(64, 48, 40);
        QSignalSpy spy(loader_.get(), &ImageLoader::UploadFinished);
        loader_->UploadScreenshot(QPixmap::fromImage(image), utils::CopyLink);
        ASSERT_TRUE(standin_.WaitForRequests(c.prefix, before + 1, 20000));
        const std::string temp = loader_->GetTempFolder();

        QElapsedTimer timer;
        timer.start();
        loader_->Close();
        // Without an interruption the trickle holds for minutes.
        EXPECT_LT(timer.elapsed(), testsupport::Scaled(10000));
        if (spy.isEmpty()) {
            ASSERT_TRUE(spy.wait(testsupport::Scaled(5000)));
        }
        const UploadResult result = qvariant_cast<UploadResult>(spy.at(0).at(0));
        EXPECT_EQ(result.public_link, "");
        ASSERT_NE(result.local_path, "");
        EXPECT_TRUE(SameImage(QImage(Utf8ToQString(result.local_path), "PNG"), image));
        EXPECT_EQ(FilesIn(temp), std::vector<std::string>());
        ASSERT_TRUE(standin_.ClearFaults());
    }
}

TEST_F(ImageLoaderTest, CloseWaitsForQueuedUploadsAndLosesNone) {
    ASSERT_TRUE(Open());
    QSignalSpy spy(loader_.get(), &ImageLoader::UploadFinished);
    const std::string temp = loader_->GetTempFolder();
    for (unsigned i = 0; i < 3; ++i) loader_->UploadScreenshot(QPixmap::fromImage(NoiseImage(64, 48, 20 + i)), utils::CopyLink);
    loader_->Close();
    // Every screenshot was finished before Close returned; the results reach the GUI thread's
    // event loop afterwards.
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(FilesIn(temp), std::vector<std::string>());
    while (spy.count() < 3 && spy.wait(testsupport::Scaled(5000))) {
    }
    ASSERT_EQ(spy.count(), 3);
    std::set<std::string> kept;
    for (int i = 0; i < 3; ++i) {
        const UploadResult result = qvariant_cast<UploadResult>(spy.at(i).at(0));
        // Uploaded, or kept on the disk: never neither.
        EXPECT_NE(result.public_link.empty(), result.local_path.empty()) << i;
        if (!result.local_path.empty()) {
            EXPECT_TRUE(Exists(result.local_path));
            kept.insert(result.local_path);
        }
    }
    EXPECT_GE(kept.size(), 2u);

    // Closing twice changes nothing; the engine opens again and uploads.
    loader_->Close();
    ASSERT_TRUE(Open());
    EXPECT_NE(Upload(NoiseImage(64, 48, 30)).public_link, "");
}

TEST_F(ImageLoaderTest, ScreenshotsLeftByARunThatDiedAreKeptWhenTheEngineOpens) {
    ASSERT_EQ(::mkdir((home_.Home() + "/Pictures").c_str(), 0755), 0);
    const std::string temp = home_.TmpDir() + "/RurozUdirazoderuz";
    ASSERT_EQ(::mkdir(temp.c_str(), 0700), 0);
    const QImage first = NoiseImage(32, 24, 50);
    const QImage second = NoiseImage(32, 24, 51);
    ASSERT_TRUE(first.save(Utf8ToQString(temp + "/0.png"), "PNG"));
    ASSERT_TRUE(second.save(Utf8ToQString(temp + "/3.png"), "PNG"));
    ASSERT_EQ(::symlink("/etc/hostname", (temp + "/4.png").c_str()), 0);

    QSignalSpy kept(loader_.get(), &ImageLoader::LeftoversKept);
    ASSERT_TRUE(Open());
    ASSERT_EQ(kept.count(), 1);
    EXPECT_EQ(kept.at(0).at(0).toInt(), 2);
    EXPECT_EQ(FilesIn(temp), std::vector<std::string>{"4.png"});
    const std::vector<std::string> names = FilesIn(KeptFolder());
    ASSERT_EQ(names.size(), 2u);
    std::vector<QImage> images;
    for (const std::string& name : names) images.push_back(QImage(Utf8ToQString(KeptFolder() + "/" + name), "PNG"));
    EXPECT_TRUE((SameImage(images[0], first) && SameImage(images[1], second)) ||
                (SameImage(images[0], second) && SameImage(images[1], first)));

    // Nothing left to tell at the next opening; the new screenshot takes the first index again.
    ASSERT_TRUE(::unlink((temp + "/4.png").c_str()) == 0);
    loader_->Close();
    ASSERT_TRUE(Open());
    EXPECT_EQ(kept.count(), 1);
    std::string written;
    QObject::connect(loader_.get(), &ImageLoader::ScreenshotIsCopied, [&]() { written = FilesIn(temp).at(0); });
    EXPECT_NE(Upload(NoiseImage(32, 24, 52)).public_link, "");
    EXPECT_EQ(written, "0.png");
}

TEST_F(ImageLoaderTest, SecondOpeningIsRefusedAndTheFirstStays) {
    ASSERT_TRUE(Open());
    LogCapture log;
    EXPECT_FALSE(loader_->Init(factory_, dispatcher_, settings_, auth_, RefreshToken(), ""));
    EXPECT_TRUE(log.Contains("ImageLoader already initialized.")) << log.Text();
    EXPECT_TRUE(log.Contains("Failed to open loader in ImageLoader.")) << log.Text();
    EXPECT_TRUE(loader_->IsInitialized());
    EXPECT_NE(Upload(NoiseImage(64, 48, 31)).public_link, "");
}

TEST_F(ImageLoaderTest, UnsafeTemporaryFolderIsReplacedByAPrivateOne) {
    const std::string usual = home_.TmpDir() + "/RurozUdirazoderuz";
    const std::string elsewhere = home_.Root() + "/elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0777), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), usual.c_str()), 0);
    LogCapture log;
    ASSERT_TRUE(Open());
    const std::string temp = loader_->GetTempFolder();
    EXPECT_EQ(temp.rfind(usual + "-", 0), 0u) << temp;
    EXPECT_TRUE(log.Contains("is not used because it is a symbolic link")) << log.Text();

    std::vector<std::string> seen;
    QObject::connect(loader_.get(), &ImageLoader::ScreenshotIsCopied, [&]() { seen = FilesIn(temp); });
    EXPECT_NE(Upload(NoiseImage(64, 48, 32)).public_link, "");
    EXPECT_EQ(seen, std::vector<std::string>{"0.png"});
    EXPECT_EQ(FilesIn(elsewhere), std::vector<std::string>());
    loader_->Close();
    EXPECT_FALSE(Exists(temp));
}

}  // namespace
