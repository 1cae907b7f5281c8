#include "common/CaptureResults.h"
#include "common/CloudUtils.h"
#include "common/Language.h"
#include "common/NotificationIcon.h"
#include "common/NotifyQueueManager.h"
#include "common/SharingTargets.h"
#include "tests/support/RecordingXdgOpen.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitFor.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using testsupport::LogCapture;
using testsupport::RecordingXdgOpen;

// A tray icon that only records the balloons it is asked to show.
class RecordingIcon : public NotificationIconInterface {
public:
    RecordingIcon() : NotificationIconInterface(nullptr) {}
    void SetMenu(NotificationMenuInterface*) override {}
    bool Show(const std::string&) override { return true; }
    bool ShowMessage(const std::string&, const std::string& message, int) override {
        last = message;
        return true;
    }
    void SetIcon(NotificationIconInterface::Type) override {}
    void OnUpdateSyncIcon() override {}
    void ApplyCurrentIcon() override {}
    std::string last;
};

class CaptureResultsTest : public ::testing::Test {
protected:
    // On X the desktop's URL handler is xdg-open (the offscreen platform has no URL handler), and
    // the clipboard is the X server's.
    static void SetUpTestSuite() {
        xdg_ = new RecordingXdgOpen;
        xvfb_ = new testsupport::XvfbServer(640, 480);
        xvfb_->Export();
        testsupport::EnsureQtApp();
    }
    static void TearDownTestSuite() {
        delete xvfb_;
        delete xdg_;
    }

    void SetUp() override {
        counters_ = testsupport::RecordingCounterSender::Install();
        QGuiApplication::clipboard()->clear();
    }

    // Every balloon queued, as text and payload, in order; the queue is emptied.
    std::vector<std::pair<std::string, std::string>> Balloons() {
        std::vector<std::pair<std::string, std::string>> out;
        RecordingIcon icon;
        while (queue_->ShowNext(&icon)) out.push_back({icon.last, queue_->GetLastMessage()});
        return out;
    }

    UploadResult Result(const std::string& link, int task, int error = 0, const std::string& local = "",
                        bool in_temporary_folder = false) {
        UploadResult r;
        r.public_link = link;
        r.task = static_cast<utils::DudaruvovivoTask>(task);
        r.error = error;
        r.local_path = local;
        r.in_temporary_folder = in_temporary_folder;
        return r;
    }

    static RecordingXdgOpen* xdg_;
    static testsupport::XvfbServer* xvfb_;
    std::shared_ptr<NotifyQueueManager> queue_ = std::make_shared<NotifyQueueManager>();
    std::vector<QUrl> opened_;
    CaptureResults results_{[this] { return queue_.get(); }};
    CaptureResults recorded_{[this] { return queue_.get(); },
                             [this](const QUrl& url, QObject*, desktop_opener::Done) { opened_.push_back(url); }};
    std::shared_ptr<testsupport::RecordingCounterSender> counters_;
};

RecordingXdgOpen* CaptureResultsTest::xdg_ = nullptr;
testsupport::XvfbServer* CaptureResultsTest::xvfb_ = nullptr;

TEST(SharingTargets, EachTaskHasItsOwnTemplateSuffixAndCounterWord) {
    // The addresses are the sharing services' own; the test takes them apart rather than spelling
    // out outside addresses, and nothing here opens them.
    struct Case {
        int task;
        const char* scheme;
        const char* host;
        const char* path;
        const char* query;
        const char* word;
    };
    const Case cases[] = {
        {1, "mailto", "", "", "body=abc%2F1%3Fe", "email"},
        {2, "https", "t.me", "/share/url", "url=abc%2F1%3Ftg", "telegram"},
        {3, "https", "wa.me", "/", "text=abc%2F1%3Fwa", "whatsapp"},
        {4, "https", "www.linkedin.com", "/sharing/share-offsite/", "url=abc%2F1%3Fli", "linkedin"},
        {5, "https", "www.facebook.com", "/sharer/sharer.php", "u=abc%2F1%3Ffb", "facebook"},
        {6, "https", "www.reddit.com", "/submit", "url=abc%2F1%3Frd", "reddit"},
    };
    for (const Case& c : cases) {
        const SharingTarget* target = FindSharingTarget(c.task);
        ASSERT_NE(target, nullptr) << c.task;
        const std::string url = MakeSharingUrl(*target, "abc/1");
        const std::string expected = std::string(c.scheme) + ":" + (*c.host ? "//" : "") + c.host + c.path + "?" + c.query;
        EXPECT_EQ(url, expected) << c.task;
        EXPECT_STREQ(target->counter_word, c.word);
    }
    for (int task : {-1, 0, 7, 1000}) EXPECT_EQ(FindSharingTarget(task), nullptr) << task;
    // A link cannot break out of its place in the address.
    const std::string hostile = MakeSharingUrl(*FindSharingTarget(2), "x&url=javascript:%1 #");
    EXPECT_EQ(hostile.substr(hostile.find('?')), "?url=x%26url%3Djavascript%3A%251%20%23%3Ftg");
}

TEST_F(CaptureResultsTest, LinkForTheClipboardIsThereBeforeLinkCopiedIsQueued) {
    recorded_.OnScreenshotUploadFinished(Result("https://127.0.0.1:1/s/Ab3", utils::CopyLink));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("https://127.0.0.1:1/s/Ab3"));
    const auto balloons = Balloons();
    ASSERT_EQ(balloons.size(), 1u);
    EXPECT_EQ(balloons[0].first, "Link copied");
    EXPECT_EQ(balloons[0].second, "https://127.0.0.1:1/s/Ab3");
    EXPECT_TRUE(counters_->Has("dudaruvovivo_public", "clipboard"));
    EXPECT_TRUE(opened_.empty());
}

TEST_F(CaptureResultsTest, ClipboardTakenOverAtOnceTellsTheUserThatCopyingFailed) {
    // Another program takes the clipboard the moment the link arrives.
    auto* clipboard = QGuiApplication::clipboard();
    bool taken = false;
    auto connection = QObject::connect(clipboard, &QClipboard::dataChanged, [&] {
        if (taken) return;
        taken = true;
        clipboard->setText(QStringLiteral("hunter2-copied-password"));
    });
    LogCapture log;
    recorded_.OnScreenshotUploadFinished(Result("https://x.invalid/s/1", utils::CopyLink));
    QObject::disconnect(connection);
    EXPECT_TRUE(log.Contains("Invalid text in pasteboard. Expected: \"https://x.invalid/s/1\", actual: 23 bytes of other text."))
        << log.Text();
    // The other program's text may be a secret: it never reaches a log line.
    EXPECT_FALSE(log.Contains("hunter2"));
    const auto balloons = Balloons();
    ASSERT_EQ(balloons.size(), 1u);
    EXPECT_EQ(balloons[0].first, "Unable to copy the link");
    EXPECT_EQ(clipboard->text(), QStringLiteral("hunter2-copied-password"));
}

TEST_F(CaptureResultsTest, SharingTaskOpensItsAddressThroughTheDesktopAndLeavesTheClipboardAlone) {
    QGuiApplication::clipboard()->setText(QStringLiteral("untouched"));
    results_.OnScreenshotUploadFinished(Result("abc/1", utils::ShareEmail));
    results_.OnScreenshotUploadFinished(Result("abc/1", utils::ShareReddit));
    // Each address goes to an opener process of its own, and nothing orders the two: they may
    // record in either order.
    EXPECT_THAT(xdg_->Opened(2), ::testing::UnorderedElementsAre("mailto:?body=abc%2F1%3Fe",
                                                                 MakeSharingUrl(*FindSharingTarget(utils::ShareReddit),
                                                                                "abc/1")));
    EXPECT_TRUE(Balloons().empty());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("untouched"));
    EXPECT_TRUE(counters_->Has("dudaruvovivo_public", "email"));
    EXPECT_TRUE(counters_->Has("dudaruvovivo_public", "reddit"));
}

TEST_F(CaptureResultsTest, UnknownTaskIsLoggedAndNothingElseHappens) {
    for (int task : {7, -1}) {
        LogCapture log;
        recorded_.OnScreenshotUploadFinished(Result("abc/1", task));
        EXPECT_TRUE(log.Contains("Invalid dudaruvovivo task.")) << task;
    }
    EXPECT_TRUE(opened_.empty());
    EXPECT_TRUE(Balloons().empty());
    EXPECT_FALSE(counters_->Has("dudaruvovivo_public"));
}

TEST_F(CaptureResultsTest, ScreenshotsKeptAtStartAreToldOnceAndNothingWhenThereWereNone) {
    recorded_.OnLeftoversKept(0);
    EXPECT_TRUE(Balloons().empty());
    recorded_.OnLeftoversKept(3);
    const auto balloons = Balloons();
    ASSERT_EQ(balloons.size(), 1u);
    EXPECT_EQ(balloons[0].first, "Screenshots that were not uploaded have been saved on your PC in the sync folder");
    EXPECT_TRUE(opened_.empty());

    recorded_.OnLeftoversNotKept(0);
    EXPECT_TRUE(Balloons().empty());
    recorded_.OnLeftoversNotKept(2);
    const auto told = Balloons();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, "Screenshots that were not uploaded remain in a temporary folder");
    EXPECT_TRUE(opened_.empty());
}

TEST_F(CaptureResultsTest, FailedUploadTellsWhyOrWhereTheCopyWasKept) {
    struct Case {
        int error;
        std::string local;
        std::string balloon;
        bool in_temporary_folder;
    };
    const Case cases[] = {
        {0, "", "Failed to save a screenshot", false},
        {1, "", "Your disk is full", false},
        {2, "", "Failed to create a link. Public link quota reached", false},
        {9, "", "Failed to save a screenshot", false},
        {2, "/home/u/Pictures/Screenshots/img.png", "Failed to create a link. File has been saved on your PC in the sync folder",
         false},
        // No kept folder took it: never called saved, but still shown where it is.
        {0, "/tmp/RurozUdirazoderuz/0.png", "Failed to create a link. The screenshot is only in a temporary folder", true},
    };
    for (const Case& c : cases) {
        opened_.clear();
        recorded_.OnScreenshotUploadFinished(Result("", utils::ShareEmail, c.error, c.local, c.in_temporary_folder));
        const auto balloons = Balloons();
        ASSERT_EQ(balloons.size(), 1u);
        EXPECT_EQ(balloons[0].first, c.balloon);
        EXPECT_EQ(balloons[0].second, "");
        if (c.local.empty()) {
            EXPECT_TRUE(opened_.empty());
        } else {
            ASSERT_EQ(opened_.size(), 1u);
            EXPECT_EQ(opened_[0], QUrl::fromLocalFile(QString::fromStdString(c.local)));
        }
    }
}

TEST_F(CaptureResultsTest, BalloonsGoOnlyThroughAQueueThatIsThereAndSwitchedOn) {
    queue_->SetEnabled(false);
    recorded_.OnScreenshotUploadFinished(Result("https://x.invalid/s/2", utils::CopyLink));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("https://x.invalid/s/2"));
    EXPECT_TRUE(Balloons().empty());

    CaptureResults without_queue([] { return nullptr; });
    LogCapture log;
    without_queue.OnScreenshotUploadFinished(Result("https://x.invalid/s/3", utils::CopyLink));
    without_queue.OnScreenshotIsCopied();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("https://x.invalid/s/3"));
    EXPECT_TRUE(log.Contains("Notification manager is not initialized."));
}

TEST_F(CaptureResultsTest, SavingNoticeAndCopiedImage) {
    results_.OnScreenshotIsCopied();
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QPainter(&image).fillRect(5, 5, 10, 10, Qt::yellow);
    results_.OnScreenshotCopyToClipboard(QPixmap::fromImage(image));
    const auto balloons = Balloons();
    ASSERT_EQ(balloons.size(), 2u);
    EXPECT_EQ(balloons[0].first, "Saving...");
    EXPECT_EQ(balloons[1].first, "Screenshot copied to the clipboard");
    EXPECT_EQ(QGuiApplication::clipboard()->image().convertToFormat(QImage::Format_RGB32), image);
}

// How the desktop opens a link: with nothing at all (no xdg-open, no browser), with an xdg-open that
// gives up at once (Debian's without a browser: "no method available", exit 3), or with one that
// keeps running as a browser started in the foreground does.
enum class Desktop { kNothing, kGivesUp, kStaysRunning };

// Each address handled on such a desktop, waiting until the opener's outcome is known.
class CaptureResultsOnDesktopTest : public CaptureResultsTest {
protected:
    void Handle(Desktop desktop, const std::function<void(CaptureResults&)>& action) {
        const size_t before = told_;
        if (desktop == Desktop::kNothing) {
            testsupport::NoUrlHandler no_handler;
            action(watched_);
        } else {
            RecordingXdgOpen xdg_open(desktop == Desktop::kGivesUp ? RecordingXdgOpen::Ending::kFails
                                                                   : RecordingXdgOpen::Ending::kStaysRunning);
            action(watched_);
            // One that stays running is judged when the failure window has closed.
            ASSERT_TRUE(testsupport::WaitFor([&] { return told_ > before; }, 3 * desktop_opener::kFailureWindowMs));
        }
        ASSERT_EQ(told_, before + 1);
    }

    size_t told_ = 0;
    CaptureResults watched_{[this] { return queue_.get(); },
                            [this](const QUrl& url, QObject* context, desktop_opener::Done done) {
                                desktop_opener::Open(url, context, [this, done](desktop_opener::Outcome outcome) {
                                    ++told_;
                                    done(outcome);
                                });
                            }};
};

// The capture was uploaded and published, so where nothing opens the link the user chose to send
// it goes onto the clipboard instead, and the balloon says so; a kept screenshot that nothing can
// show has its path put there; so has a page of the service a window asked for.
TEST_F(CaptureResultsOnDesktopTest, WhatNothingCanOpenGoesOntoTheClipboard) {
    struct Case {
        std::function<void(CaptureResults&)> action;
        std::vector<std::string> balloons;
        std::string clipboard;
    };
    const std::string kept = "/tmp/no-such-dir/kept 1.png";
    const std::string tariffs = "https://127.0.0.1:1/web/tariffs";
    auto upload = [](const UploadResult& result) {
        return [result](CaptureResults& results) { results.OnScreenshotUploadFinished(result); };
    };
    const Case cases[] = {
        {upload(Result("https://127.0.0.1:1/p/abc", utils::ShareReddit)),
         {"No program found to open the link. The link has been copied to the clipboard"},
         "https://127.0.0.1:1/p/abc"},
        {upload(Result("https://127.0.0.1:1/p/def", utils::ShareEmail)),
         {"No program found to open the link. The link has been copied to the clipboard"},
         "https://127.0.0.1:1/p/def"},
        {upload(Result("", utils::ShareEmail, 0, kept)),
         {"Failed to create a link. File has been saved on your PC in the sync folder",
          "No program found to open the file. Its path has been copied to the clipboard"},
         kept},
        {[&](CaptureResults& results) { results.Open(QUrl(QString::fromStdString(tariffs)), tariffs); },
         {"No program found to open the link. The link has been copied to the clipboard"},
         tariffs},
        // The web site's one-time sign-in link: only the balloon.
        {[](CaptureResults& results) { results.Open(QUrl("https://127.0.0.1:1/web/signin?ticket=t1"), ""); },
         {"No program found to open the link"},
         "untouched"},
    };
    for (Desktop desktop : {Desktop::kNothing, Desktop::kGivesUp}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(static_cast<int>(desktop)) + " " + c.clipboard);
            QGuiApplication::clipboard()->setText(QStringLiteral("untouched"));
            Handle(desktop, c.action);
            std::vector<std::string> texts;
            for (const auto& balloon : Balloons()) texts.push_back(balloon.first);
            EXPECT_EQ(texts, c.balloons);
            EXPECT_EQ(QStringToUtf8(QGuiApplication::clipboard()->text()), c.clipboard);
        }
    }
}

// An opener still running when the window closes has opened the link: no word of a failure, and
// the clipboard keeps what it had.
TEST_F(CaptureResultsOnDesktopTest, AnOpenerThatKeepsRunningOpenedTheLink) {
    QGuiApplication::clipboard()->setText(QStringLiteral("untouched"));
    Handle(Desktop::kStaysRunning, [&](CaptureResults& results) {
        results.OnScreenshotUploadFinished(Result("https://127.0.0.1:1/p/abc", utils::ShareReddit));
    });
    EXPECT_TRUE(Balloons().empty());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("untouched"));
}

}  // namespace
