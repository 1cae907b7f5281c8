/*
 * Drives the screenshot controller on a private Xvfb display and checks what it emits and counts.
 * Each image arrives through ScreenshotReady in an UploadRecorder, and each usage counter arrives
 * in a RecordingCounterSender. SetUp follows a fixed order. It points QSettings at a temporary
 * config folder before making the settings store and hands that store to the controller. It then
 * connects the signal, paints the root window a known colour and gives the display PointerRoot
 * focus. The tests cover full-screen and window capture, the window fallback, hotkeys gated by the
 * enabled state, calls by slot name, area capture with and without a store, and delivery over a
 * queued connection.
 */
#include "common/dudaruvovivo/Dudaruvovivo.h"
#include "common/Settings.h"
#include "common/SettingsKeys.h"
#include "common/VadezuZozode.h"
#include "tests/support/TestSupport.h"
#include "tests/support/XTestDisplay.h"

#include <QSettings>
#include <QTest>
#include <QTimer>

#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using dudaruvovivo::Dudaruvovivo;
using dudaruvovivo::ScreenType;
using testsupport::RecordingCounterSender;

namespace {

// Takes the controller's images the way the upload engine does, through a slot of the same shape
// as ImageLoader::UploadScreenshot.
class UploadRecorder : public QObject {
    Q_OBJECT
public:
    // One emitted image with the task it was emitted for, kept in the order of emission.
    struct Shot {
        QPixmap pixmap;
        utils::DudaruvovivoTask task;
    };
    std::vector<Shot> shots;

public Q_SLOTS:
    // Both objects live in the test thread, so the default connection is direct and the shot is
    // stored before the MakeShot call returns; the tests count shots right after the call.
    void UploadScreenshot(QPixmap pm, utils::DudaruvovivoTask task) { shots.push_back({pm, task}); }
};

class CaptureController : public ::testing::Test {
protected:
    void SetUp() override {
        // Every capture reads the private display, so the test stops here before anything is
        // captured if it is not running.
        ASSERT_TRUE(testsupport::QtOnPrivateXvfb().Running());
        // QSettings reads this path only when a store is built, so it must be set before settings_
        // is made; the store then lives under the temporary home.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(home_.ConfigDir()));
        settings_ = std::make_shared<utils::Settings>(QSettings::UserScope, QStringLiteral("Talvex"),
                                                      QStringLiteral("Talvex_Dudaruvovivo"), nullptr);
        controller_.SetSettings(settings_);
        QObject::connect(&controller_, &Dudaruvovivo::ScreenshotReady, &recorder_, &UploadRecorder::UploadScreenshot);
        // 0x336699 painted here is what the full-screen checks compare against, with opaque alpha
        // as 0xff336699.
        SetRoot("#336699");
        testsupport::SetInputFocus(Display(), 1);  // PointerRoot, as on a desktop without a window manager
        // The tests expect this recorder to start empty, since they count every counter sent after
        // SetUp.
        counters_ = RecordingCounterSender::Install();
    }
    void TearDown() override { VadezuZozode::Instance().Release(); }

    const std::string& Display() const { return testsupport::QtOnPrivateXvfb().Display(); }
    void SetRoot(const char* colour) {
        // xsetroot is run through env with DISPLAY set, so it paints the private display's root
        // window; a non-zero exit fails the test.
        ASSERT_EQ(testsupport::RunCommand({"env", "DISPLAY=" + Display(), "xsetroot", "-solid", colour}), 0);
    }
    // The capture counters sent so far (the logger counts its warnings and errors beside them).
    std::vector<std::string> ShotCounters() const {
        std::vector<std::string> names;
        for (const auto& c : counters_->Counters())
            if (c.name.rfind("screenshot_", 0) == 0) names.push_back(c.name);
        return names;
    }

    testsupport::TempHome home_;
    std::shared_ptr<utils::Settings> settings_;
    Dudaruvovivo controller_;
    UploadRecorder recorder_;
    std::shared_ptr<RecordingCounterSender> counters_;
};

}  // namespace

TEST_F(CaptureController, FullCaptureEmitsTheScreenWithCopyLinkAndCountsTheHotkeyText) {
    // The counter's additional text is this hotkey with each "+" percent-encoded as "%2B", so
    // "Ctrl+Shift+1" becomes "Ctrl%2BShift%2B1".
    settings_->SetValue(SettingsKeys::HotkeyKey(ScreenType::Full), QStringLiteral("Ctrl+Shift+1"));

    controller_.MakeShotFull();

    ASSERT_EQ(recorder_.shots.size(), 1u);
    EXPECT_EQ(recorder_.shots[0].task, utils::CopyLink);
    // 1920x1080 is the size of the private display's only screen, which every full-screen check
    // assumes.
    EXPECT_EQ(recorder_.shots[0].pixmap.size(), QSize(1920, 1080));
    EXPECT_TRUE(testsupport::AllPixelsAre(recorder_.shots[0].pixmap, 0xff336699u));
    ASSERT_EQ(counters_->Counters().size(), 1u);
    EXPECT_EQ(counters_->Counters()[0].name, "screenshot_full");
    EXPECT_EQ(counters_->Counters()[0].value, 1);
    EXPECT_EQ(counters_->Counters()[0].additional, "Ctrl%2BShift%2B1");
}

TEST_F(CaptureController, FocusedWindowIsEmittedAsItsOwnOpaquePixels) {
    // The window sits well inside the screen, at 400,300 and 300x200, so its pixels alone make up
    // the expected image.
    testsupport::XColourWindow window(Display(), QRect(400, 300, 300, 200), QColor("#c83214"));
    ASSERT_TRUE(window.WaitShown(false));
    ASSERT_TRUE(window.Focus());

    controller_.MakeShotWindow();

    ASSERT_EQ(recorder_.shots.size(), 1u);
    EXPECT_EQ(recorder_.shots[0].task, utils::CopyLink);
    // The image is the window's own 300x200, not the screen.
    EXPECT_EQ(recorder_.shots[0].pixmap.size(), QSize(300, 200));
    EXPECT_TRUE(testsupport::AllPixelsAre(recorder_.shots[0].pixmap, 0xffc83214u));
    EXPECT_TRUE(counters_->Has("screenshot_window", ""));  // no hotkey stored for windows
}

TEST_F(CaptureController, WindowCaptureFallsBackToThePrimaryScreen) {
    testsupport::XColourWindow window(Display(), QRect(400, 300, 300, 200), QColor("#c83214"));
    ASSERT_TRUE(window.WaitShown(false));
    // Each case arranges one way for the focused window to be unusable and names the reason the
    // log must give.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* reason;
    };
    const Case cases[] = {
        {"PointerRoot focus", [&] { testsupport::SetInputFocus(Display(), 1); }, "Failed to get input focus."},
        {"a focused window at x = 5000",
         [&] {
             ASSERT_TRUE(window.Focus());
             // x = 5000 lies beyond the 1920-pixel-wide screen.
             window.Move(5000, 300);
         },
         "Active window is outside the screen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared per case so that the size check counts only this case's shot.
        recorder_.shots.clear();
        c.arrange();
        testsupport::LogCapture log;

        controller_.MakeShotWindow();

        ASSERT_EQ(recorder_.shots.size(), 1u);
        EXPECT_EQ(recorder_.shots[0].task, utils::CopyLink);
        EXPECT_EQ(recorder_.shots[0].pixmap.size(), QSize(1920, 1080));
        const QImage screen = recorder_.shots[0].pixmap.toImage();
        // Only corners are checked, because in the first case the coloured window is still on
        // screen inside the fallback image.
        EXPECT_EQ(screen.pixel(0, 0), 0xff336699u);
        EXPECT_EQ(screen.pixel(1919, 1079), 0xff336699u);
        EXPECT_TRUE(log.Contains(c.reason)) << log.Text();
        EXPECT_TRUE(log.Contains("[WARNING]")) << log.Text();
        EXPECT_TRUE(log.Contains("Failed get active window")) << log.Text();
    }
}

TEST_F(CaptureController, HotkeysCaptureOnlyWhileEnabled) {
    // While disabled, no hotkey type captures or counts anything.
    controller_.SetEnabled(false);
    for (ScreenType type : {ScreenType::Full, ScreenType::Area, ScreenType::Window})
        controller_.OnDudaruvovivoHotkey(type);
    EXPECT_TRUE(recorder_.shots.empty());
    EXPECT_TRUE(counters_->Counters().empty());

    controller_.SetEnabled(true);
    controller_.OnDudaruvovivoHotkey(ScreenType::Full);
    controller_.OnDudaruvovivoHotkey(ScreenType::Window);
    controller_.OnDudaruvovivoHotkey(ScreenType::Area);
    // Three hotkeys give three counters but only two shots: Full and Window emit during the call,
    // Area sends its counter and emits nothing here.
    EXPECT_EQ(recorder_.shots.size(), 2u);
    EXPECT_EQ(ShotCounters(), (std::vector<std::string>{"screenshot_full", "screenshot_window", "screenshot_area"}));
}

TEST_F(CaptureController, UnknownHotkeyIsLoggedAndCapturesNothing) {
    testsupport::LogCapture log;
    // 7 is outside the types used here, and the log must name that id.
    controller_.OnDudaruvovivoHotkey(static_cast<ScreenType>(7));
    EXPECT_TRUE(recorder_.shots.empty());
    EXPECT_TRUE(log.Contains("[ERROR]"));
    EXPECT_TRUE(log.Contains("Invalid ScreenType. Id: 7.")) << log.Text();
    EXPECT_TRUE(ShotCounters().empty());
}

TEST_F(CaptureController, TrayMenuCallsByNameCaptureWhileDisabled) {
    controller_.SetEnabled(false);
    // Called by slot name through a timer, as a menu action would call it; the disabled state does
    // not block these calls.
    QTimer::singleShot(200, &controller_, SLOT(MakeShotFull()));
    // WaitFor keeps the event loop running until the timer's call has emitted, giving up after
    // 5000 ms.
    ASSERT_TRUE(testsupport::WaitFor([&] { return recorder_.shots.size() == 1u; }, 5000));
    EXPECT_EQ(recorder_.shots[0].pixmap.size(), QSize(1920, 1080));

    QTimer::singleShot(200, &controller_, SLOT(MakeShotWindow()));
    ASSERT_TRUE(testsupport::WaitFor([&] { return recorder_.shots.size() == 2u; }, 5000));
    // Capturing by name leaves the controller disabled.
    EXPECT_FALSE(controller_.IsEnabled());
}

TEST_F(CaptureController, AreaCaptureCountsAndNeedsTheSettingsStore) {
    settings_->SetValue(SettingsKeys::HotkeyKey(ScreenType::Area), QStringLiteral("Ctrl+Alt+A"));
    controller_.MakeShotArea();
    EXPECT_TRUE(counters_->Has("screenshot_area", "Ctrl%2BAlt%2BA"));

    // A controller without a settings store still counts the area capture, with empty hotkey text,
    // logs the missing store, and stays enabled.
    Dudaruvovivo without_store;
    testsupport::LogCapture log;
    without_store.MakeShotArea();
    EXPECT_TRUE(counters_->Has("screenshot_area", ""));
    EXPECT_TRUE(log.Contains("Failed init settings for MakeRect.")) << log.Text();
    EXPECT_TRUE(without_store.IsEnabled());
}

TEST_F(CaptureController, ImagesCrossAQueuedConnectionOnceTheTaskTypeIsRegistered) {
    // A queued connection copies its arguments, so the task type must be registered under this
    // exact name before connecting.
    qRegisterMetaType<utils::DudaruvovivoTask>("utils::DudaruvovivoTask");
    UploadRecorder queued;
    QObject::connect(&controller_, SIGNAL(ScreenshotReady(QPixmap, utils::DudaruvovivoTask)), &queued,
                     SLOT(UploadScreenshot(QPixmap, utils::DudaruvovivoTask)), Qt::QueuedConnection);
    controller_.MakeShotFull();
    // Queued delivery waits for the event loop, so nothing has arrived when MakeShotFull returns.
    EXPECT_TRUE(queued.shots.empty());
    ASSERT_TRUE(testsupport::WaitFor([&] { return queued.shots.size() == 1u; }, 5000));
    EXPECT_EQ(queued.shots[0].task, utils::CopyLink);
}

#include "DudaruvovivoTest.moc"
