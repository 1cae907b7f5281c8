// The application's settings-dialog and web-site hooks, in-process on a private X server against
// the stand-in.

#include "common/AuthorizationController.h"
#include "common/HotkeyEdit.h"
#include "common/LinkLabel.h"
#include "common/LoginDialog.h"
#include "common/SecondLoginDialog.h"
#include "common/ServiceEndpoints.h"
#include "common/SharingTargets.h"
#include "common/Settings.h"
#include "common/SettingsKeys.h"
#include "common/Token.h"
#include "common/dudaruvovivo/Dudaruvovivo.h"
#include "dudaruvovivo/ApplicationDudaruvovivo.h"
#include "dudaruvovivo/NotificationMenuDudaruvovivo.h"
#include "dudaruvovivo/SettingsDialogNative.h"
#include "tests/support/DialogLook.h"
#include "tests/support/ProgramArguments.h"
#include "tests/support/RecordingXdgOpen.h"
#include "tests/support/StandIn.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitFor.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Under the sanitizers: the X platform's GL integration keeps an allocation that is reported from
// a library already unloaded at exit; the full unwinder still sees the library that holds it, so
// the leak suppressions apply.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

class TestApplication : public ApplicationDudaruvovivo {
public:
    explicit TestApplication(const std::vector<std::string>& args)
        : ApplicationDudaruvovivo(testsupport::ProgramArguments::Count(), testsupport::ProgramArguments::Make(args)) {}
    using Application::ShowLoginDialog;

    void SignInForTest(const std::string& email, const std::string& password) {
        TokenResult result;
        ASSERT_EQ(authorization_controller_->GetTokensByPassword(email, password, &result), AuthStatus::SUCCEEDED);
        refresh_token_->Set(result.refresh_token);
        email_ = email;
    }
    // A sign-in as the sign-in dialog's request ends: the authorization controller's tokens.
    void ReceiveTokensForTest(const std::string& email, const std::string& password) {
        TokenResult result;
        ASSERT_EQ(authorization_controller_->GetTokensByPassword(email, password, &result), AuthStatus::SUCCEEDED);
        Q_EMIT authorization_controller_->TokensReceived(email, result.refresh_token, result.access_token);
    }
    void SignOutForTest() {
        refresh_token_->Clear();
        authorization_controller_->ResetAccessToken();
    }
    bool CapturingEnabled() const { return dudaruvovivo_->IsEnabled(); }
    NotificationMenuDudaruvovivo* Menu() { return dynamic_cast<NotificationMenuDudaruvovivo*>(notification_menu_.get()); }
    std::shared_ptr<utils::Settings> Config() { return config_; }
};

// A second X client, as another program on the desktop: takes a Ctrl+Shift combination.
class OtherProgram {
public:
    explicit OtherProgram(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
    ~OtherProgram() {
        if (display_) XCloseDisplay(display_);
    }
    bool Grab(char key) {
        if (!display_) return false;
        static bool refused;
        refused = false;
        XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) -> int {
            refused = true;
            return 0;
        });
        XGrabKey(display_, XKeysymToKeycode(display_, static_cast<KeySym>(key)), ControlMask | ShiftMask,
                 DefaultRootWindow(display_), True, GrabModeAsync, GrabModeAsync);
        XSync(display_, False);
        XSetErrorHandler(previous);
        return !refused;
    }
    OtherProgram(const OtherProgram&) = delete;
    OtherProgram& operator=(const OtherProgram&) = delete;

private:
    Display* display_;
};

class ApplicationSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.Running());
        xvfb_.Export();
        ASSERT_TRUE(standin_.Running());
        standin_.ExportServiceRoot(true);
        app_ = std::make_unique<TestApplication>(std::vector<std::string>{
            "-noballoon", "-multi", "-dispatcher", standin_.HttpsRoot() + "/dispatcher/"});
        ASSERT_TRUE(app_->Init());
    }
    void TearDown() override {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<QDialog*>(w)) delete w;
        if (app_) app_->Shutdown();
        app_.reset();
    }

    std::vector<SettingsDialogNative*> Dialogs() {
        std::vector<SettingsDialogNative*> out;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<SettingsDialogNative*>(w))
                if (d->isVisible()) out.push_back(d);
        return out;
    }

    // The dialog of a signed-in user on the given page, its window active.
    SettingsDialogNative* OpenSettings(int page) {
        app_->SignInForTest("demo@talvex.test", "demo-password");
        app_->OnMenuSettings();
        EXPECT_EQ(Dialogs().size(), 1u);
        if (Dialogs().empty()) return nullptr;
        SettingsDialogNative* dialog = Dialogs()[0];
        dialog->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(dialog, testsupport::Scaled(5000)));
        dialog->findChild<QTabWidget*>("tabWidget")->setCurrentIndex(page);
        QCoreApplication::processEvents();
        return dialog;
    }

    // Presses keys with xdotool and collects the capture kinds the application is told of.
    std::vector<int> Press(const std::string& keys, int expected) {
        QSignalSpy spy(app_.get(), &Application::GlobalHotkeyCaught);
        EXPECT_EQ(testsupport::RunCommand({"xdotool", "key", keys}), 0);
        (void)testsupport::WaitFor([&] { return expected > 0 && spy.count() >= expected; }, expected ? 5000 : 700);
        std::vector<int> kinds;
        for (int i = 0; i < spy.count(); ++i) kinds.push_back(spy.at(i).at(0).value<dudaruvovivo::ScreenType>());
        return kinds;
    }

    std::string MenuShortcut(int id) { return app_->Menu()->Action(id)->shortcut().toString().toStdString(); }

    testsupport::RecordingXdgOpen xdg_open_;
    testsupport::TempHome home_;
    testsupport::XvfbServer xvfb_{800, 600};
    testsupport::StandIn standin_;
    std::unique_ptr<TestApplication> app_;
};

TEST_F(ApplicationSettingsTest, SettingsOpensOneDialogAtATime) {
    app_->SignInForTest("demo@talvex.test", "demo-password");
    app_->OnMenuSettings();
    ASSERT_EQ(Dialogs().size(), 1u);
    QPointer<SettingsDialogNative> first = Dialogs()[0];
    app_->OnMenuSettings();
    EXPECT_EQ(Dialogs().size(), 1u) << "a second choice activates the open dialog";
    EXPECT_EQ(app_->GetSettingsDialog(), first.data());

    first->reject();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(app_->GetSettingsDialog(), nullptr);

    // The sign-in dialog's settings button opens a new one; quitting closes it.
    app_->ShowLoginDialog("", false);
    LoginDialog* login = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<LoginDialog*>(w)) login = d;
    ASSERT_NE(login, nullptr);
    QTest::mouseClick(login->findChild<QPushButton*>("button_settings"), Qt::LeftButton);
    ASSERT_EQ(Dialogs().size(), 1u);
    QPointer<SettingsDialogNative> second = Dialogs()[0];
    app_->CloseSettingsDialogIfOpened();
    EXPECT_TRUE(second.isNull()) << "at quit the dialog goes at once";
    EXPECT_TRUE(Dialogs().empty());
}

// A settings window open across a change of account follows it: opened signed out (the sign-in
// dialog's gear), a sign-in fills and enables its Account and Hotkeys pages and the folder row; a
// logout greys them; the next sign-in opens them again.
TEST_F(ApplicationSettingsTest, AnOpenSettingsDialogFollowsTheAccount) {
    app_->ShowLoginDialog("", false);
    app_->OnMenuSettings();
    ASSERT_EQ(Dialogs().size(), 1u);
    QPointer<SettingsDialogNative> dialog = Dialogs()[0];
    auto* tabs = dialog->findChild<QTabWidget*>("tabWidget");
    auto* folder = dialog->findChild<QLineEdit*>("edit_screesnshoter_folder");
    auto* full = dialog->findChild<HotkeyEdit*>("edit_full_screenshot");
    auto* user = dialog->findChild<QLabel*>("label_username");
    ASSERT_TRUE(tabs && folder && full && user);
    QCoreApplication::processEvents();
    ASSERT_FALSE(tabs->isTabEnabled(1));
    ASSERT_FALSE(tabs->isTabEnabled(2));
    ASSERT_FALSE(folder->isEnabled());
    testsupport::Shot(dialog, "follows-account-signed-out");

    auto signed_in_form = [&](const char* when) {
        SCOPED_TRACE(when);
        ASSERT_FALSE(dialog.isNull());
        EXPECT_TRUE(tabs->isTabEnabled(1));
        EXPECT_TRUE(tabs->isTabEnabled(2));
        EXPECT_TRUE(folder->isEnabled());
        EXPECT_EQ(folder->text(), "Screenshots");
        EXPECT_EQ(full->GetHotkey().ToStoredString(), "53 0 0 0 100663296");
        EXPECT_EQ(user->toolTip(), "demo@talvex.test");
        EXPECT_TRUE(full->isEnabled());
    };
    app_->ReceiveTokensForTest("demo@talvex.test", "demo-password");
    QCoreApplication::processEvents();
    signed_in_form("signed in from the sign-in dialog");
    tabs->setCurrentIndex(settings_dialog::kTabAccount);
    testsupport::Shot(dialog, "follows-account-signed-in-account");
    tabs->setCurrentIndex(settings_dialog::kTabHotkeys);
    testsupport::Shot(dialog, "follows-account-signed-in-hotkeys");
    tabs->setCurrentIndex(0);
    testsupport::Shot(dialog, "follows-account-signed-in-general");

    app_->OnLogout();
    QCoreApplication::processEvents();
    ASSERT_FALSE(dialog.isNull());
    EXPECT_FALSE(tabs->isTabEnabled(1));
    EXPECT_FALSE(tabs->isTabEnabled(2));
    EXPECT_FALSE(folder->isEnabled());

    app_->ReceiveTokensForTest("demo@talvex.test", "demo-password");
    QCoreApplication::processEvents();
    signed_in_form("signed in again");
    // A row typed into is applied when the focus leaves the rows.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<LoginDialog*>(w)) w->hide();
    dialog->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog, testsupport::Scaled(5000)));
    tabs->setCurrentIndex(settings_dialog::kTabHotkeys);
    full->setFocus();
    ASSERT_TRUE(testsupport::WaitFor([&] { return full->hasFocus(); }));
    QTest::keyClick(full, Qt::Key_8, Qt::ControlModifier | Qt::ShiftModifier);
    dialog->findChild<QLineEdit*>("edit_area_screenshot")->setFocus();
    folder->setFocus();
    QCoreApplication::processEvents();
    EXPECT_EQ(app_->Config()->Value("dudaruvovivoHotkeys1").toString(), "56 0 0 0 100663296");
}

// A warning the user has dismissed does not keep the next close from closing the dialog: Log out
// after one closes it, as it does without.
TEST_F(ApplicationSettingsTest, AnEarlierWarningDoesNotKeepTheDialogOpen) {
    SettingsDialogNative* opened = OpenSettings(settings_dialog::kTabAccount);
    ASSERT_NE(opened, nullptr);
    QPointer<SettingsDialogNative> dialog = opened;
    dialog->ShowWarning("Couldn't apply the setting");
    auto* box = dialog->findChild<QMessageBox*>();
    ASSERT_NE(box, nullptr);
    box->accept();
    QCoreApplication::processEvents();
    QTest::mouseClick(dialog->findChild<QPushButton*>("button_logout"), Qt::LeftButton);
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dialog.isNull() || !dialog->isVisible());
    bool sign_in_shown = false;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<LoginDialog*>(w) && w->isVisible()) sign_in_shown = true;
    EXPECT_TRUE(sign_in_shown);
}

TEST_F(ApplicationSettingsTest, AFocusedHotkeyEditTakesCapturingAwayAndShowsTheCaughtHotkey) {
    app_->SignInForTest("demo@talvex.test", "demo-password");
    app_->OnMenuSettings();
    ASSERT_EQ(Dialogs().size(), 1u);
    SettingsDialogNative* dialog = Dialogs()[0];
    dialog->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog, testsupport::Scaled(5000)));
    dialog->findChild<QTabWidget*>("tabWidget")->setCurrentIndex(2);
    auto* full = dialog->findChild<HotkeyEdit*>("edit_full_screenshot");
    const HotkeyInfo before = full->GetHotkey();
    ASSERT_TRUE(app_->CapturingEnabled());
    full->setFocus();
    QCoreApplication::processEvents();
    EXPECT_FALSE(app_->CapturingEnabled());

    Q_EMIT app_->GlobalHotkeyCaught(dudaruvovivo::Area);
    EXPECT_EQ(full->GetHotkey(), before) << "the area hotkey is refused in the full-screen row";
    EXPECT_EQ(dialog->findChild<QLabel*>("label_hotkeys_warning")->text(), "The combination is already in use");

    full->clearFocus();
    QCoreApplication::processEvents();
    EXPECT_TRUE(app_->CapturingEnabled());
}

TEST_F(ApplicationSettingsTest, OpenWebsiteSignedInAndSignedOut) {
    app_->SignInForTest("demo@talvex.test", "demo-password");
    testsupport::LogCapture log;
    app_->OnOpenSite();
    auto opened = xdg_open_.Opened(1, 20000);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].rfind(standin_.HttpsRoot() + "/web/signin?ticket=", 0), 0u) << opened[0];

    app_->SignOutForTest();
    ASSERT_TRUE(testsupport::WaitFor([&] { app_->OnOpenSite(); return xdg_open_.Opened(2, 500).size() == 2; }, 20000));
    opened = xdg_open_.Opened(2);
    EXPECT_EQ(opened[1], standin_.HttpsRoot() + "/");
    EXPECT_FALSE(log.Contains("Application is not initialized"));
}

TEST_F(ApplicationSettingsTest, IncreaseCloudVolumeOpensTheTariffsPage) {
    app_->SignInForTest("demo@talvex.test", "demo-password");
    app_->OnMenuSettings();
    ASSERT_EQ(Dialogs().size(), 1u);
    QTest::mouseClick(Dialogs()[0]->findChild<QPushButton*>("button_increase_cloud"), Qt::LeftButton);
    const auto opened = xdg_open_.Opened(1, 20000);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], standin_.HttpsRoot() + "/web/tariffs");
}

// While a row has the focus the combinations are given back; another program may take one then.
// When the rows lose the focus that kind is reported and leaves the tray menu, and the user can
// still move it to a free combination.
TEST_F(ApplicationSettingsTest, AHotkeyLostWhileTheRowsHadTheFocusLeavesTheMenuAndCanBeMovedAway) {
    SettingsDialogNative* dialog = OpenSettings(2);
    ASSERT_NE(dialog, nullptr);
    auto* full = dialog->findChild<HotkeyEdit*>("edit_full_screenshot");
    auto* box = dialog->findChild<QCheckBox*>("checkbox_enable_hotkeys");
    ASSERT_EQ(MenuShortcut(kMenuScreenshotFull), "Ctrl+Shift+5");
    full->setFocus();
    QCoreApplication::processEvents();
    OtherProgram other(xvfb_.Display());
    ASSERT_TRUE(other.Grab('5')) << "given back while the row has the focus";

    testsupport::LogCapture log;
    box->setFocus();
    QCoreApplication::processEvents();
    EXPECT_TRUE(log.Contains("Failed registering hotkeys. Type: 1.")) << log.Text();
    EXPECT_EQ(MenuShortcut(kMenuScreenshotFull), "");
    EXPECT_EQ(MenuShortcut(kMenuScreenshotArea), "Ctrl+Shift+6");

    // Moved to Ctrl+Shift+8: the missing registration counts as released.
    full->setFocus();
    QTest::keyClick(full, Qt::Key_8, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_EQ(full->GetHotkey(), HotkeyInfo(Qt::Key_8, Qt::ControlModifier | Qt::ShiftModifier));
    box->setFocus();
    QCoreApplication::processEvents();
    for (QMessageBox* warning : dialog->findChildren<QMessageBox*>())
        EXPECT_FALSE(warning->isVisible()) << warning->text().toStdString();
    EXPECT_FALSE(full->IsChanged());
    EXPECT_EQ(app_->Config()->Value(SettingsKeys::HotkeyKey(1)).toString().toStdString(),
              HotkeyInfo(Qt::Key_8, Qt::ControlModifier | Qt::ShiftModifier).ToStoredString());
    EXPECT_EQ(MenuShortcut(kMenuScreenshotFull), "Ctrl+Shift+8");
    EXPECT_EQ(Press("ctrl+shift+8", 1), std::vector<int>{1});
    // An ordinary change, not a fault: nothing is logged at error level for the missing registration.
    EXPECT_FALSE(log.Contains("Failed Unregister hotkey")) << log.Text();
}

// "Enable hotkeys" switched on again finds a combination another program took meanwhile: that
// kind is reported and shows no shortcut; the others are held again.
TEST_F(ApplicationSettingsTest, SwitchingHotkeysOnReportsACombinationTakenMeanwhile) {
    SettingsDialogNative* dialog = OpenSettings(2);
    ASSERT_NE(dialog, nullptr);
    auto* box = dialog->findChild<QCheckBox*>("checkbox_enable_hotkeys");
    ASSERT_TRUE(box->isChecked());
    QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, QPoint(5, box->height() / 2));
    ASSERT_FALSE(box->isChecked());
    OtherProgram other(xvfb_.Display());
    ASSERT_TRUE(other.Grab('7'));

    testsupport::LogCapture log;
    QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, QPoint(5, box->height() / 2));
    ASSERT_TRUE(box->isChecked());
    EXPECT_TRUE(log.Contains("Failed registering hotkeys. Type: 3.")) << log.Text();
    EXPECT_EQ(MenuShortcut(kMenuScreenshotWindow), "");
    EXPECT_EQ(MenuShortcut(kMenuScreenshotFull), "Ctrl+Shift+5");
    EXPECT_EQ(Press("ctrl+shift+5", 1), std::vector<int>{1});
    EXPECT_FALSE(OtherProgram(xvfb_.Display()).Grab('6')) << "the area combination is held again";
}

// A failed disk-usage query does not end the refresh: the next tick asks again and the value shows.
TEST_F(ApplicationSettingsTest, DiskUsageIsAskedForAgainAfterAFailedQuery) {
    // The three attempts of the first query fail.
    ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/storage/command", "status": 500, "times": 3})"));
    testsupport::LogCapture log;
    SettingsDialogNative* dialog = OpenSettings(1);
    ASSERT_NE(dialog, nullptr);
    static_cast<settings_dialog::TabAccount*>(dialog->GetTabAccount())->SetRefreshIntervalForTest(200);
    auto* label = dialog->findChild<QLabel*>("label_disk_usage");
    EXPECT_TRUE(testsupport::WaitFor([&] { return label->text().contains("free"); }, 30000))
        << label->text().toStdString();
    EXPECT_TRUE(log.Contains("Failed to get disk usage from remote file system after 3 attempts.")) << log.Text();
}

// The links the program opens, each a click or a call as the user's: the sign-in form's three, the
// second-factor form's help, "Increase Cloud volume", a sharing target and "Open website"; with the
// address each is expected to hand to the desktop (empty: the web site's one-time sign-in link, on
// the stand-in's web host) and whether it may go onto the clipboard.
struct LinkCase {
    std::string what;
    std::function<void()> click;
    std::string address;
    bool public_page;
};

// Presses on the middle of the link label: its words are the link.
void ClickLink(QWidget* window, const char* label) {
    ASSERT_TRUE(window);
    auto* link = window->findChild<LinkLabel*>(label);
    ASSERT_TRUE(link) << label;
    QTest::mouseClick(link, Qt::LeftButton, Qt::NoModifier, link->rect().center());
}

template <class T>
T* OpenWindow() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* window = qobject_cast<T*>(w))
            if (window->isVisible()) return window;
    return nullptr;
}

class ApplicationLinksTest : public ApplicationSettingsTest {
protected:
    std::vector<LinkCase> Links() {
        app_->SignInForTest("demo@talvex.test", "demo-password");
        UploadResult shared;
        shared.public_link = standin_.HttpsRoot() + "/public/Ab3";
        shared.task = utils::ShareReddit;
        return {
            {"I forgot my password", [this] { ShowSignIn("label_forgot"); }, ServiceEndpoints::PasswordReminder(), true},
            {"License Agreement", [this] { ShowSignIn("link_license"); }, ServiceEndpoints::TermsOfUse(), true},
            {"Sign up", [this] { ShowSignIn("link_signup"); }, ServiceEndpoints::SignUp(), true},
            {"How to get the code",
             [this] {
                 app_->OnShowSecondFactor("tsa", "", true, false);
                 ClickLink(OpenWindow<SecondLoginDialog>(), "button_resend");
             },
             ServiceEndpoints::TwoFactorHelp(), true},
            {"Increase Cloud volume",
             [this] {
                 app_->OnMenuSettings();
                 ASSERT_EQ(Dialogs().size(), 1u);
                 QTest::mouseClick(Dialogs()[0]->findChild<QPushButton*>("button_increase_cloud"), Qt::LeftButton);
             },
             standin_.HttpsRoot() + "/web/tariffs", true},
            {"sharing target", [this, shared] { app_->OnScreenshotUploadFinished(shared); },
             MakeSharingUrl(*FindSharingTarget(utils::ShareReddit), shared.public_link), true},
            {"Open website", [this] { app_->OnOpenSite(); }, "", false},
        };
    }
    void ShowSignIn(const char* link) {
        if (!OpenWindow<LoginDialog>()) app_->ShowLoginDialog("", false);
        ClickLink(OpenWindow<LoginDialog>(), link);
    }
};

// The clipboard as another program reads it, this process's event loop serving the request.
std::string ClipboardOfTheDesktop() {
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
    EXPECT_TRUE(testsupport::WaitFor([&] { return xclip.state() == QProcess::NotRunning; }, 20000));
    return xclip.readAllStandardOutput().toStdString();
}

// Each link goes through the program's opener, none through the toolkit's own.
TEST_F(ApplicationLinksTest, EachLinkReachesTheDesktopsOpener) {
    const std::vector<LinkCase> links = Links();
    for (size_t i = 0; i < links.size(); ++i) {
        SCOPED_TRACE(links[i].what);
        links[i].click();
        const auto opened = xdg_open_.Opened(i + 1, 20000);
        ASSERT_EQ(opened.size(), i + 1);
        if (!links[i].address.empty()) {
            EXPECT_EQ(opened[i], links[i].address);
        }
    }
    EXPECT_EQ(xdg_open_.Opened(links.size()).back().rfind(standin_.HttpsRoot() + "/web/signin?ticket=", 0), 0u);
}

// An xdg-open that is there but gives up at once (Debian's on a desktop without a browser: "no
// method available", exit 3) is answered as no opener at all: the balloon says so, and a public
// page's link is on the clipboard for the user to paste; the one-time sign-in link of "Open
// website" stays off it.
TEST_F(ApplicationLinksTest, ALinkTheOpenerGivesUpOnGoesOntoTheClipboardWithABalloon) {
    for (const LinkCase& link : Links()) {
        SCOPED_TRACE(link.what);
        testsupport::RecordingXdgOpen gives_up(testsupport::RecordingXdgOpen::Ending::kFails);
        QGuiApplication::clipboard()->setText(QStringLiteral("untouched"));
        testsupport::LogCapture log;
        link.click();
        const std::string balloon = std::string("Balloon queued: No program found to open the link") +
                                    (link.public_page ? ". The link has been copied to the clipboard" : "");
        ASSERT_TRUE(testsupport::WaitFor([&] { return log.Contains("Balloon queued: No program found"); }, 20000))
            << log.Text();
        const std::vector<std::string> lines = log.Lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.size() >= balloon.size() && line.compare(line.size() - balloon.size(), balloon.size(), balloon) == 0;
        })) << log.Text();
        const auto opened = gives_up.Opened(1);
        ASSERT_EQ(opened.size(), 1u);
        if (!link.address.empty()) {
            EXPECT_EQ(opened[0], link.address);
        }
        // A sharing target's own address is not what the user lost: the public link is.
        const std::string kept = link.what == "sharing target" ? standin_.HttpsRoot() + "/public/Ab3" : opened[0];
        EXPECT_EQ(ClipboardOfTheDesktop(), link.public_page ? kept : "untouched");
    }
}

}  // namespace
