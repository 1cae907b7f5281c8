/*
 * Tests how Dudaruvovivo opens one area dialog per screen through an injected factory, ties the
 * dialogs of one capture together, passes their results on and restores its enabled flag when the
 * capture ends. The fixture points QSettings at a temporary home, gives the controller a Settings
 * object and a factory that builds FakeAreaDialog objects and records each in dialogs_ as a
 * QPointer, so a dialog deleted on close reads as null. AllGone tells when every recorded dialog
 * has been deleted; TearDown deletes any still left and releases the VadezuZozode instance.
 */
#include "common/Settings.h"
#include "common/SettingsKeys.h"
#include "common/VadezuZozode.h"
#include "common/dudaruvovivo/Dudaruvovivo.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitFor.h"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QSettings>
#include <QTest>

#include <gtest/gtest.h>

#include <vector>

using dudaruvovivo::AreaDialog;
using dudaruvovivo::Dudaruvovivo;
using dudaruvovivo::ScreenType;

namespace {

// Stands for the selection dialog of one screen: remembers what it was made with and how often the
// other screens' windows calmed it down.
class FakeAreaDialog : public AreaDialog {
public:
    // Deleted on close, so its QPointer in dialogs_ becomes null once a capture ends.
    explicit FakeAreaDialog(const QRect& screen) : screen(screen) { setAttribute(Qt::WA_DeleteOnClose); }
    // Each call made on this dialog by the other dialogs' signals is counted here.
    void HideLinesDirections() override { ++hide_lines; }
    void BlockMe() override { ++blocked; }

    QRect screen;
    QScreen* on = nullptr;
    int hide_lines = 0;
    int blocked = 0;
};

class AreaCapture : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::EnsureQtApp();
        // Settings are written under the temporary home, not the real user's configuration.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(home_.ConfigDir()));
        settings_ = std::make_shared<utils::Settings>(QSettings::UserScope, QStringLiteral("Talvex"),
                                                      QStringLiteral("Talvex_Dudaruvovivo"), nullptr);
        controller_.SetSettings(settings_);
        controller_.SetAreaDialogFactory([this](const std::shared_ptr<utils::SettingsBase>& settings,
                                                const QRect& screen, QScreen* on,
                                                const std::shared_ptr<dudaruvovivo::GraphicsViewController>& views) {
            // The factory checks that the controller passes its own settings and view controller
            // to each dialog it makes.
            EXPECT_EQ(settings, settings_);
            EXPECT_EQ(views, controller_.GetGraphicsViewController());
            auto* dialog = new FakeAreaDialog(screen);
            dialog->on = on;
            dialogs_.push_back(dialog);
            return dialog;
        });
        // Records the counters sent during the test, read back by Has.
        counters_ = testsupport::RecordingCounterSender::Install();
    }
    void TearDown() override {
        // Deleting a null pointer does nothing, so dialogs already closed are passed over.
        for (auto& dialog : dialogs_) delete dialog.data();
        VadezuZozode::Instance().Release();
    }

    // Three screens, one of them at negative x left of the first, as the order the dialogs must
    // follow.
    const std::vector<QRect> kThreeScreens = {QRect(0, 0, 1920, 1080), QRect(1920, 0, 1280, 1024),
                                              QRect(-1024, 0, 1024, 768)};

    bool AllGone() const {
        for (const auto& dialog : dialogs_)
            if (!dialog.isNull()) return false;
        return true;
    }

    testsupport::TempHome home_;
    std::shared_ptr<utils::Settings> settings_;
    Dudaruvovivo controller_;
    std::vector<QPointer<FakeAreaDialog>> dialogs_;
    std::shared_ptr<testsupport::RecordingCounterSender> counters_;
};

}  // namespace

TEST_F(AreaCapture, OneShownWindowPerScreenInTheScreensOrder) {
    // The hotkey text must come back in the counter below with its plus signs percent-encoded.
    settings_->SetValue(SettingsKeys::HotkeyKey(ScreenType::Area), QStringLiteral("Ctrl+Shift+6"));
    controller_.OnDudaruvovivoHotkey(ScreenType::Area);
    const auto screens = QGuiApplication::screens();
    ASSERT_EQ(dialogs_.size(), size_t(screens.size()));
    for (int i = 0; i < screens.size(); ++i) {
        EXPECT_EQ(dialogs_[i]->screen, screens[i]->geometry());
        // The screen itself: on several X screens the geometries alone do not tell them apart.
        EXPECT_EQ(dialogs_[i]->on, screens[i]);
        EXPECT_TRUE(dialogs_[i]->isVisible());
    }
    EXPECT_TRUE(counters_->Has("screenshot_area", "Ctrl%2BShift%2B6"));

    // Closing one dialog ends the capture, so every dialog is deleted.
    dialogs_.front()->close();
    ASSERT_TRUE(testsupport::WaitFor([&] { return AllGone(); }));
}

TEST_F(AreaCapture, ThreeScreensActAsOne) {
    controller_.OpenAreaDialogs(kThreeScreens);
    ASSERT_EQ(dialogs_.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(dialogs_[i]->screen, kThreeScreens[i]);

    // Each window reaches both others and never itself: six connections of each kind.
    for (auto& dialog : dialogs_) Q_EMIT dialog->BeginEditing();
    for (auto& dialog : dialogs_) Q_EMIT dialog->MouseMoved();
    for (auto& dialog : dialogs_) {
        EXPECT_EQ(dialog->blocked, 2);
        EXPECT_EQ(dialog->hide_lines, 2);
    }
    // One more emission from the middle dialog reaches only the other two: 2 becomes 3 for them,
    // and it stays at 2.
    Q_EMIT dialogs_[1]->BeginEditing();
    EXPECT_EQ(dialogs_[0]->blocked, 3);
    EXPECT_EQ(dialogs_[1]->blocked, 2);
    EXPECT_EQ(dialogs_[2]->blocked, 3);

    // The end of any one ends all, and hotkeys work again.
    EXPECT_FALSE(controller_.IsEnabled());
    dialogs_[2]->close();
    ASSERT_TRUE(testsupport::WaitFor([&] { return AllGone(); }));
    EXPECT_TRUE(controller_.IsEnabled());
}

TEST_F(AreaCapture, ResultsArePassedOnBeforeTheirWindowCloses) {
    struct Seen {
        bool visible = false;
        int result = -1;
    };
    const struct Case {
        const char* what;
        std::function<void(AreaDialog*)> emit_result;
        bool ends_capture;
    } cases[] = {
        {"ready", [](AreaDialog* d) { Q_EMIT d->ScreenshotReady(QPixmap(30, 20), utils::ShareTelegram); }, true},
        {"copy", [](AreaDialog* d) { Q_EMIT d->CopyToClipboard(QPixmap(30, 20)); }, true},
        // A failed save keeps the editor open, with its annotation, for another try.
        {"failed save", [](AreaDialog* d) { Q_EMIT d->FailedSaveToFile(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dialogs_.clear();
        controller_.OpenAreaDialogs({QRect(0, 0, 800, 600), QRect(800, 0, 800, 600)});
        ASSERT_EQ(dialogs_.size(), 2u);
        // The second dialog emits the result, so its siblings must not have taken over.
        QPointer<FakeAreaDialog> source = dialogs_[1];
        std::vector<Seen> seen;
        // Notes whether the source was still shown and its dialog result at the moment the
        // controller passed the result on.
        auto look = [&] { seen.push_back({source->isVisible(), source->result()}); };
        std::vector<QMetaObject::Connection> links = {
            QObject::connect(&controller_, &Dudaruvovivo::ScreenshotReady, [&](QPixmap pm, utils::DudaruvovivoTask task) {
                EXPECT_EQ(pm.size(), QSize(30, 20));
                EXPECT_EQ(task, utils::ShareTelegram);
                look();
            }),
            QObject::connect(&controller_, &Dudaruvovivo::CopyToClipboard, [&](QPixmap) { look(); }),
            QObject::connect(&controller_, &Dudaruvovivo::FailedSaveToFile, [&] { look(); }),
        };
        c.emit_result(source);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_TRUE(seen[0].visible);
        // Not Accepted: the result is passed on before the window is closed with its result.
        EXPECT_NE(seen[0].result, QDialog::Accepted);
        if (c.ends_capture) {
            ASSERT_TRUE(testsupport::WaitFor([&] { return AllGone(); }));
            EXPECT_TRUE(controller_.IsEnabled());
        } else {
            // Gives any deferred close time to run, then checks the source is still there and
            // hotkeys still off.
            QTest::qWait(20);
            EXPECT_FALSE(source.isNull());
            EXPECT_TRUE(source->isVisible());
            EXPECT_FALSE(controller_.IsEnabled());
            dialogs_[0]->close();
            ASSERT_TRUE(testsupport::WaitFor([&] { return AllGone(); }));
        }
        // Disconnected so the next case's emissions do not run this case's lambdas, whose captures
        // end with the loop body.
        for (const auto& link : links) QObject::disconnect(link);
    }
}

TEST_F(AreaCapture, HotkeysComeBackAsTheShellLastWantedThem) {
    struct Case {
        const char* what;
        bool before;
        std::function<void()> during;
        bool after;
    };
    // Whatever the flag was before the capture, or was set to during it, is what comes back after
    // it ends.
    const Case cases[] = {
        {"untouched", true, [] {}, true},
        {"disabled before (tray capture)", false, [] {}, false},
        {"logout during the capture", true, [this] { controller_.SetEnabled(false); }, false},
        {"switched on during the capture", false, [this] { controller_.SetEnabled(true); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dialogs_.clear();
        controller_.SetEnabled(c.before);
        controller_.OpenAreaDialogs(kThreeScreens);
        // Off while the capture is open, whatever it was before.
        EXPECT_FALSE(controller_.IsEnabled());
        c.during();
        // Refused while the capture is open, whatever the shell wants.
        controller_.OnDudaruvovivoHotkey(ScreenType::Area);
        // The hotkey opens no second capture: still three dialogs.
        EXPECT_EQ(dialogs_.size(), 3u);
        dialogs_[0]->close();
        ASSERT_TRUE(testsupport::WaitFor([&] { return AllGone(); }));
        EXPECT_EQ(controller_.IsEnabled(), c.after);
    }
}

TEST_F(AreaCapture, TwoCapturesFromTheTrayLeaveHotkeysWorkingWhicheverEndsFirst) {
    for (int first_to_end : {0, 1}) {
        SCOPED_TRACE(first_to_end);
        dialogs_.clear();
        controller_.SetEnabled(false);  // tray captures run while hotkeys are off...
        controller_.MakeShotArea();
        controller_.SetEnabled(true);  // ...and the shell switches them on meanwhile
        controller_.MakeShotArea();
        // Both captures open one dialog per screen, so the first half of dialogs_ belongs to the
        // first capture.
        const size_t per_capture = dialogs_.size() / 2;
        ASSERT_GE(per_capture, 1u);
        QPointer<FakeAreaDialog> first = dialogs_[first_to_end * per_capture];
        QPointer<FakeAreaDialog> second = dialogs_[(1 - first_to_end) * per_capture];
        first->close();
        ASSERT_TRUE(testsupport::WaitFor([&] { return first.isNull(); }));
        EXPECT_FALSE(second.isNull());
        // Hotkeys stay off while the other capture is still open, and come back only when the last
        // one ends.
        EXPECT_FALSE(controller_.IsEnabled());
        second->close();
        ASSERT_TRUE(testsupport::WaitFor([&] { return AllGone(); }));
        EXPECT_TRUE(controller_.IsEnabled());
    }
}

TEST_F(AreaCapture, NothingToOpenLeavesTheFlagAlone) {
    testsupport::LogCapture log;
    // An empty screen list logs a warning, opens nothing and leaves hotkeys enabled.
    controller_.OpenAreaDialogs({});
    EXPECT_TRUE(log.Contains("[WARNING]")) << log.Text();
    EXPECT_TRUE(log.Contains("Screens not found.")) << log.Text();
    EXPECT_TRUE(controller_.IsEnabled());

    // A controller with no factory opens nothing, and its flag stays enabled too.
    Dudaruvovivo without_factory;
    without_factory.SetSettings(settings_);
    without_factory.OpenAreaDialogs(kThreeScreens);
    EXPECT_TRUE(dialogs_.empty());
    EXPECT_TRUE(without_factory.IsEnabled());
}
