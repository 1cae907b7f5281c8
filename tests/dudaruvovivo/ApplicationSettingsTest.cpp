// The application's settings-dialog and web-site hooks, in-process on a private X server against
// the stand-in.

#include "common/AuthorizationController.h"
#include "common/HotkeyEdit.h"
#include "common/LoginDialog.h"
#include "common/Token.h"
#include "common/dudaruvovivo/Dudaruvovivo.h"
#include "dudaruvovivo/ApplicationDudaruvovivo.h"
#include "dudaruvovivo/SettingsDialogNative.h"
#include "tests/support/ProgramArguments.h"
#include "tests/support/RecordingXdgOpen.h"
#include "tests/support/StandIn.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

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
    void SignOutForTest() {
        refresh_token_->Clear();
        authorization_controller_->ResetAccessToken();
    }
    bool CapturingEnabled() const { return dudaruvovivo_->IsEnabled(); }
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

TEST_F(ApplicationSettingsTest, AFocusedHotkeyEditTakesCapturingAwayAndShowsTheCaughtHotkey) {
    app_->SignInForTest("demo@talvex.test", "demo-password");
    app_->OnMenuSettings();
    ASSERT_EQ(Dialogs().size(), 1u);
    SettingsDialogNative* dialog = Dialogs()[0];
    dialog->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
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
    ASSERT_TRUE(QTest::qWaitFor([&] { app_->OnOpenSite(); return xdg_open_.Opened(2, 500).size() == 2; }, 20000));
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

}  // namespace
