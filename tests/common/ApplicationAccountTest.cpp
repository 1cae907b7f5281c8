#include "common/AuthorizationController.h"
#include "common/CloudUrlOpener.h"
#include "common/NotifyQueueManager.h"
#include "common/Hotkeys.h"
#include "common/LoginDialog.h"
#include "common/SecondLoginDialog.h"
#include "common/Settings.h"
#include "common/Token.h"
#include "common/dudaruvovivo/Dudaruvovivo.h"
#include "common/dudaruvovivo/ImageLoader.h"
#include "dudaruvovivo/ApplicationDudaruvovivo.h"
#include "dudaruvovivo/NotificationMenuDudaruvovivo.h"
#include "tests/support/RecordingXdgOpen.h"
#include "tests/support/ProgramArguments.h"
#include "tests/support/StandIn.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitFor.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kPassword[] = "demo-password";

// The application with its account state in reach of the test.
class TestApplication : public ApplicationDudaruvovivo {
public:
    // The argument vector is built by the test support from `args`, so each test picks the command
    // line it runs with.
    explicit TestApplication(const std::vector<std::string>& args)
        : ApplicationDudaruvovivo(testsupport::ProgramArguments::Count(), testsupport::ProgramArguments::Make(args)) {}

    using Application::OnAuthorize;
    using Application::ShowLoginDialog;
    using Application::StartDudaruvovivo;

    // Callers dereference the result directly; the cast yields null if the menu is of any other
    // type.
    NotificationMenuDudaruvovivo* Menu() { return dynamic_cast<NotificationMenuDudaruvovivo*>(notification_menu_.get()); }
    std::shared_ptr<AuthorizationController> Authorization() { return authorization_controller_; }
    const std::string& Email() const { return email_; }
    std::string RefreshToken() const { return refresh_token_->Get(); }
    std::string TsaToken() const { return tsa_token_->Get(); }
    void SetRefreshToken(const std::string& t) { refresh_token_->Set(t); }
    void SetEmailForTest(const std::string& e) { email_ = e; }
    ImageLoader* Loader() const { return image_loader_.get(); }
    // False both when no loader exists and when it exists but is not initialized; the tests use it
    // as the sign that a sign-in finished and the upload pipeline opened.
    bool LoaderOpen() const { return image_loader_ && image_loader_->IsInitialized(); }
    bool CapturingEnabled() const { return dudaruvovivo_->IsEnabled(); }
    bool CaptureItemsVisible() { return Menu()->Action(kMenuScreenshotFull)->isVisible(); }
    // The tests check this stays at one however many logouts or refusals arrive.
    size_t RevocationThreads() const { return refresh_token_threads_.size(); }
    // Null whenever no second-factor dialog is held, which the tests poll for after a sign-in of
    // the two-factor account.
    SecondLoginDialog* SecondDialog() const { return second_login_dialog_.data(); }
    std::shared_ptr<utils::Settings> Config() { return config_; }
    void GiveHotkeysBack() { hotkeys_->SetEnabled(false); }
    NotifyQueueManager* Queue() { return notify_queue_manager_.get(); }
    bool OpenerRunning() const { return cloud_url_opener_ && cloud_url_opener_->IsRunning(); }
    // The account comes as at the end of a sign-in: the authorization controller's tokens.
    void ReceiveTokens(const std::string& email) {
        TokenResult result;
        ASSERT_EQ(authorization_controller_->GetTokensByPassword(email, kPassword, &result), AuthStatus::SUCCEEDED);
        Q_EMIT authorization_controller_->TokensReceived(email, result.refresh_token, result.access_token);
    }

};

class ApplicationAccountTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set only when absent, so a platform chosen in the environment wins.
        if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // The Caps Lock query of the password field must not depend on a shared X server.
        setenv("DISPLAY", ":99999", 1);
        ASSERT_TRUE(standin_.Running());
        standin_.ExportServiceRoot(false);
        app_ = std::make_unique<TestApplication>(
            std::vector<std::string>{"-noballoon", "-multi", "-dispatcher", standin_.HttpRoot() + "/dispatcher/"});
        ASSERT_TRUE(app_->Init());
        // The spy is made after Init, so state changes during start-up are not counted; each test
        // counts from zero.
        state_changes_ = std::make_unique<QSignalSpy>(app_.get(), &Application::AuthorizationStateChanged);
    }
    void TearDown() override {
        // Sign-in dialogs still around are deleted before shutdown so none of them outlives the
        // application.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<LoginDialog*>(w) || qobject_cast<SecondLoginDialog*>(w)) delete w;
        // After a failed SetUp `app_` may be null, so shutdown is only attempted when an
        // application exists.
        if (app_) app_->Shutdown();
        app_.reset();
    }

    // Twenty seconds by default; a condition that is still false then makes the caller's ASSERT
    // fail.
    static bool WaitFor(const std::function<bool()>& condition, int ms = 20000) {
        return testsupport::WaitFor(condition, ms);
    }

    // Only visible top-level widgets of type T count, so a dialog that was closed but not yet
    // deleted is not returned.
    template <class T>
    static std::vector<T*> Open() {
        std::vector<T*> out;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<T*>(w)) {
                if (d->isVisible()) out.push_back(d);
            }
        return out;
    }

    // Fills the one open sign-in dialog and presses Sign in.
    void SignIn(const std::string& email, const std::string& password = kPassword) {
        // Exactly one dialog must be open, otherwise the fields filled would be ambiguous.
        auto dialogs = Open<LoginDialog>();
        ASSERT_EQ(dialogs.size(), 1u);
        LoginDialog* d = dialogs[0];
        d->findChild<QLineEdit*>("edit_login")->setText(QString::fromStdString(email));
        d->findChild<QLineEdit*>("edit_passwd")->setText(QString::fromStdString(password));
        d->findChild<QCheckBox*>("checkbox")->setChecked(true);
        // Returns at once after the click; callers wait for the outcome themselves.
        QTest::mouseClick(d->findChild<QPushButton*>("button_signin"), Qt::LeftButton);
    }

    // Syncing first makes values the application has just written visible to the read.
    QVariant Stored(const char* key) {
        app_->Config()->Sync();
        return app_->Config()->Value(key);
    }
    bool StoredHas(const char* key) { return app_->Config()->Contains(key); }

    testsupport::TempHome home_;
    testsupport::StandIn standin_;
    std::unique_ptr<TestApplication> app_;
    std::unique_ptr<QSignalSpy> state_changes_;
};

TEST_F(ApplicationAccountTest, SignInStoresTheTokensOpensTheUploadPipelineAndShowsTheCaptureItems) {
    // Before any sign-in the capture items are hidden.
    EXPECT_FALSE(app_->CaptureItemsVisible());
    app_->ShowLoginDialog("", false);
    // The key is written when the dialog shows, with false as its value.
    EXPECT_FALSE(Stored("workOnlyDudaruvovivo").toBool());
    EXPECT_TRUE(StoredHas("workOnlyDudaruvovivo"));
    SignIn("demo@talvex.test");
    // The signed-in state is announced as soon as the request starts.
    ASSERT_EQ(state_changes_->count(), 1);
    EXPECT_TRUE(state_changes_->at(0).at(0).toBool());
    EXPECT_EQ(app_->Email(), "demo@talvex.test");

    // The loader opening is the last step of a completed sign-in, so waiting for it waits for the
    // whole exchange.
    ASSERT_TRUE(WaitFor([&] { return app_->LoaderOpen(); }));
    EXPECT_TRUE(app_->CaptureItemsVisible());
    EXPECT_EQ(app_->Menu()->GetState(), NotificationMenuDudaruvovivo::kSignedIn);
    EXPECT_TRUE(StoredHas("refreshToken"));
    EXPECT_EQ(Stored("email").toString(), QStringLiteral("demo@talvex.test"));
    EXPECT_TRUE(app_->GetAccountInfo().logged_in);
    // The sign-in dialog goes by deferred deletion; flushing those events lets the following check
    // see it gone.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(Open<LoginDialog>().empty());
    // The stored form is not the token itself.
    EXPECT_NE(Stored("refreshToken").toString().toStdString(), app_->RefreshToken());
}

// A refused password must leave the dialog open with the reason, open no pipeline and store no
// token.
TEST_F(ApplicationAccountTest, WrongPasswordStaysInTheDialogWithTheReason) {
    app_->ShowLoginDialog("", false);
    SignIn("demo@talvex.test", "wrong");
    auto dialogs = Open<LoginDialog>();
    ASSERT_EQ(dialogs.size(), 1u);
    QLabel* warning = dialogs[0]->findChild<QLabel*>("label_warning");
    // The reason arrives asynchronously, so the label is polled rather than read once.
    ASSERT_TRUE(WaitFor([&] { return warning->text() == "Invalid username or password"; }));
    EXPECT_FALSE(app_->LoaderOpen());
    EXPECT_FALSE(StoredHas("refreshToken"));
}

// The two-factor account answers the password with a demand for a code, which replaces the sign-in
// dialog with the code dialog.
TEST_F(ApplicationAccountTest, SecondFactorOpensOneDialogAndFirstFactorBringsTheSignInBack) {
    app_->ShowLoginDialog("", false);
    SignIn("2fa@talvex.test");
    ASSERT_TRUE(WaitFor([&] { return app_->SecondDialog() != nullptr; }));
    // The sign-in dialog is deleted later, so pending deletions are flushed before checking it is
    // gone.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(Open<LoginDialog>().empty());
    // The token of the second factor is kept while the code dialog is open; it is compared after
    // the repeated demand below.
    const std::string tsa = app_->TsaToken();
    EXPECT_FALSE(tsa.empty());

    // A further demand while the dialog is open makes no second dialog and keeps the token.
    QPointer<SecondLoginDialog> first = app_->SecondDialog();
    Q_EMIT app_->Authorization()->WaitSecondFactor("another-tsa", "", false, true);
    EXPECT_EQ(app_->SecondDialog(), first.data());
    EXPECT_EQ(Open<SecondLoginDialog>().size(), 1u);
    EXPECT_EQ(app_->TsaToken(), tsa);

    // The service wants the password again: the code dialog goes and the sign-in dialog is back.
    Q_EMIT app_->Authorization()->FirstFactor();
    // The code dialog is deleted later as well; after the flush the guarded pointer must be null.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    auto again = Open<LoginDialog>();
    ASSERT_EQ(again.size(), 1u);
    // The new sign-in dialog keeps the account but not the password.
    EXPECT_EQ(again[0]->findChild<QLineEdit*>("edit_login")->text(), QStringLiteral("2fa@talvex.test"));
    EXPECT_TRUE(again[0]->findChild<QLineEdit*>("edit_passwd")->text().isEmpty());

    // And the whole way through with the code.
    SignIn("2fa@talvex.test");
    // The second pass through the password brings the code dialog back; the code then completes
    // the sign-in.
    ASSERT_TRUE(WaitFor([&] { return app_->SecondDialog() != nullptr; }));
    app_->SecondDialog()->findChild<QLineEdit*>("edit_code")->setText("123456");
    QTest::mouseClick(app_->SecondDialog()->findChild<QPushButton*>("button_signin"), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return app_->LoaderOpen(); }));
    EXPECT_TRUE(StoredHas("refreshToken"));
    EXPECT_EQ(Stored("email").toString(), QStringLiteral("2fa@talvex.test"));
}

// The code dialog must take the sign-in dialog's place, get the keyboard focus and an icon, and
// recover its button after a certificate failure.
TEST_F(ApplicationAccountTest, SecondFactorOpensWhereTheSignInWasReadyForTheCodeAndReportsACertificateFailure) {
    app_->ShowLoginDialog("", false);
    // A position distinct from any default, so that the code dialog's matching position can only
    // come from the sign-in dialog.
    Open<LoginDialog>().at(0)->move(150, 90);
    SignIn("2fa@talvex.test");
    ASSERT_TRUE(WaitFor([&] { return app_->SecondDialog() != nullptr; }));
    SecondLoginDialog* dialog = app_->SecondDialog();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog, testsupport::Scaled(5000)));
    EXPECT_EQ(dialog->pos(), QPoint(150, 90));
    // A code typed at once goes into the code field.
    EXPECT_EQ(dialog->focusWidget(), dialog->findChild<QLineEdit*>("edit_code"));
    EXPECT_FALSE(dialog->windowIcon().isNull());

    // A certificate failure during the second factor: the message, the error line, the button back.
    dialog->findChild<QLineEdit*>("edit_code")->setText("000000");
    auto* button = dialog->findChild<QPushButton*>("button_signin");
    QTest::mouseClick(button, Qt::LeftButton);
    // While the code request runs the button shows no text.
    ASSERT_TRUE(button->text().isEmpty());
    QString box_text;
    // The message box is modal and opens inside the emit below, blocking it; the timer, set
    // beforehand, fires inside the box's own event loop, reads its text and accepts it so the emit
    // can return.
    QTimer::singleShot(100, [&box_text] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            box_text = box->text();
            box->accept();
        }
    });
    Q_EMIT app_->Authorization()->SLLErrorOccurred();
    EXPECT_EQ(box_text, QStringLiteral("Unable to verify the server certificate. Please contact customer support"));
    EXPECT_EQ(button->text(), QStringLiteral("Sign in"));
    EXPECT_EQ(dialog->findChild<QLabel*>("label_warning")->text(), QStringLiteral("SSL error"));
}

// A logout must revoke on a thread, drop both tokens and the in-memory email, keep the stored
// email, and open an empty sign-in dialog.
TEST_F(ApplicationAccountTest, LogoutRevokesClearsTheTokensKeepsTheEmailAndAsksAgain) {
    app_->ShowLoginDialog("", false);
    SignIn("demo@talvex.test");
    ASSERT_TRUE(WaitFor([&] { return app_->LoaderOpen(); }));
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    app_->OnLogout();
    EXPECT_FALSE(app_->LoaderOpen());
    EXPECT_FALSE(app_->CaptureItemsVisible());
    EXPECT_EQ(app_->Menu()->GetState(), NotificationMenuDudaruvovivo::kSignedOut);
    EXPECT_FALSE(StoredHas("refreshToken"));
    EXPECT_FALSE(StoredHas("tsaToken"));
    EXPECT_EQ(Stored("email").toString(), QStringLiteral("demo@talvex.test"));
    EXPECT_TRUE(app_->Email().empty());
    // Two changes in all: true at the sign-in, then false at the logout.
    ASSERT_EQ(state_changes_->count(), 2);
    EXPECT_FALSE(state_changes_->at(1).at(0).toBool());
    EXPECT_FALSE(app_->GetAccountInfo().logged_in);
    auto dialogs = Open<LoginDialog>();
    ASSERT_EQ(dialogs.size(), 1u);
    // The account field is empty and the checkbox unchecked even though the email stays stored.
    EXPECT_TRUE(dialogs[0]->findChild<QLineEdit*>("edit_login")->text().isEmpty());
    EXPECT_FALSE(dialogs[0]->findChild<QCheckBox*>("checkbox")->isChecked());

    EXPECT_EQ(app_->RevocationThreads(), 1u);
    ASSERT_TRUE(standin_.WaitForRequests("/oauth/revoke", 1));
    ASSERT_TRUE(WaitFor([&] {
        auto r = standin_.RequestsTo("/oauth/revoke");
        return !r.empty() && r.back().value("revoked").toBool();
    }));

    // A second logout while the sign-in dialog is open changes nothing.
    app_->OnLogout();
    // At most one: the repeated logout adds no revocation thread.
    EXPECT_LE(app_->RevocationThreads(), 1u);
    EXPECT_EQ(standin_.RequestsTo("/oauth/revoke").size(), 1u);
    EXPECT_EQ(Open<LoginDialog>().size(), 1u);
    EXPECT_EQ(state_changes_->count(), 2);
}

// "Open website", then "Log out" while the one-time sign-in link is still on its way: the link
// signs the browser in to the account just signed out, so it must never reach the browser.
TEST_F(ApplicationAccountTest, LogoutWhileTheSignInLinkIsOnItsWayKeepsItFromTheBrowser) {
    // Records the URLs handed to xdg-open instead of opening them, so the test can see what would
    // have reached a browser.
    testsupport::RecordingXdgOpen xdg_open;
    app_->ShowLoginDialog("", false);
    SignIn("demo@talvex.test");
    ASSERT_TRUE(WaitFor([&] { return app_->LoaderOpen(); }));
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The service makes the link at once and it arrives long after.
    ASSERT_TRUE(standin_.AddFault("{\"prefix\": \"/cgi-bin/oauth2\", \"late_ms\": 600000, \"times\": 1}"));
    testsupport::LogCapture log;
    app_->OnOpenSite();
    ASSERT_TRUE(standin_.WaitForRequests("/cgi-bin/oauth2", 1, 20000));
    ASSERT_EQ(standin_.RequestsTo("/cgi-bin/oauth2")[0].value("status").toInt(), 302);

    app_->OnLogout();
    ASSERT_TRUE(standin_.WaitForRequests("/oauth/revoke", 1));
    // The log line shows the opener gave up on the link because of the logout.
    ASSERT_TRUE(WaitFor([&] { return log.Contains("The web site is not opened"); })) << log.Text();
    EXPECT_FALSE(app_->OpenerRunning());
    EXPECT_TRUE(xdg_open.Opened(0, 0).empty());

    // Signed out, the next click opens the plain home page.
    ASSERT_TRUE(WaitFor([&] { app_->OnOpenSite(); return xdg_open.Opened(1, 500).size() == 1; }));
    EXPECT_EQ(xdg_open.Opened(1)[0], standin_.HttpRoot() + "/");
}

// No xdg-open and no browser: the click on "Open website" ends in a balloon, not in silence.
TEST_F(ApplicationAccountTest, OpenWebsiteWithNothingToOpenItSaysSo) {
    // The capture starts outside the scope so that it keeps the lines logged while no URL handler
    // exists.
    testsupport::LogCapture log;
    {
        // The balloon must be queued while the handler is missing, so the wait stays inside this
        // scope.
        testsupport::NoUrlHandler no_handler;
        app_->OnOpenSite();
        ASSERT_TRUE(WaitFor([&] { return log.Contains("Balloon queued: "); })) << log.Text();
    }
    EXPECT_TRUE(log.Contains("Balloon queued: No program found to open the link")) << log.Text();
    // Exactly one balloon waits in the queue for this click.
    EXPECT_EQ(app_->Queue()->Size(), 1u);
}

// Two uploads refused at once each queue a logout before the first one reaches the GUI thread.
TEST_F(ApplicationAccountTest, TwoQueuedAuthorizationErrorsLogOutOnceWithOneSignInDialog) {
    app_->ShowLoginDialog("", false);
    SignIn("demo@talvex.test");
    ASSERT_TRUE(WaitFor([&] { return app_->LoaderOpen(); }));
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(Open<LoginDialog>().empty());

    ImageLoader* loader = app_->Loader();
    // Emitting from another thread makes both signals queued events for the GUI thread, so both
    // are posted before either is handled.
    std::thread uploads([loader] {
        Q_EMIT loader->AuthorizationError();
        Q_EMIT loader->AuthorizationError();
    });
    // Joining before processing events guarantees both refusals are queued when the first logout
    // runs.
    uploads.join();
    // One pass per queued refusal; the second must find the account already signed out.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();

    EXPECT_EQ(Open<LoginDialog>().size(), 1u);
    EXPECT_EQ(app_->RevocationThreads(), 1u);
    ASSERT_EQ(state_changes_->count(), 2);
    EXPECT_FALSE(state_changes_->at(1).at(0).toBool());
    ASSERT_TRUE(standin_.WaitForRequests("/oauth/revoke", 1));
    QTest::qWait(200);
    EXPECT_EQ(standin_.RequestsTo("/oauth/revoke").size(), 1u);
}

// A refusal queued before the user signed in again must not stop the new sign-in.
TEST_F(ApplicationAccountTest, LogoutWhileTheSignInDialogIsOpenLeavesTheSignInAlone) {
    app_->ShowLoginDialog("", false);
    // Starts a sign-in for the account without going through the dialog.
    app_->OnAuthorize("demo@talvex.test");
    app_->OnLogout();
    // The logout leaves the sign-in in progress alone, so its email is still held.
    EXPECT_EQ(app_->Email(), "demo@talvex.test");
    EXPECT_EQ(Open<LoginDialog>().size(), 1u);
    // The sign-in goes on: its account, when it comes, can capture.
    app_->ReceiveTokens("demo@talvex.test");
    EXPECT_TRUE(app_->CapturingEnabled());
    EXPECT_TRUE(app_->LoaderOpen());
}

TEST_F(ApplicationAccountTest, WithTheUploadSwitchedOffTokensAreSavedButThePipelineStaysClosed) {
    // Switched off before the sign-in, so the tokens come with the pipeline off from the start.
    app_->Config()->SetValue("dudaruvovivoEnable", false);
    app_->ShowLoginDialog("", false);
    SignIn("demo@talvex.test");
    // The refresh token is stored asynchronously, hence the wait.
    ASSERT_TRUE(WaitFor([&] { return StoredHas("refreshToken"); }));
    EXPECT_TRUE(WaitFor([&] { return app_->Menu()->GetState() == NotificationMenuDudaruvovivo::kSignedIn; }));
    EXPECT_FALSE(app_->LoaderOpen());
    EXPECT_FALSE(app_->CaptureItemsVisible());
}

// Capturing starts when the account has come, not when a sign-in is only asked for: a sign-in
// that fails leaves the program signed out with nothing taken from the other programs.
TEST_F(ApplicationAccountTest, SigningInEnablesCapturingAsTheSettingSaysAndLogoutDisablesIt) {
    // Starts from a signed-out state so capturing is known to be off.
    app_->OnLogout();
    EXPECT_FALSE(app_->CapturingEnabled());
    app_->OnAuthorize("demo@talvex.test");
    EXPECT_FALSE(app_->CapturingEnabled()) << "on as soon as a sign-in is asked for";
    app_->ReceiveTokens("demo@talvex.test");
    EXPECT_TRUE(app_->CapturingEnabled());
    app_->OnLogout();
    EXPECT_FALSE(app_->CapturingEnabled());
    // With this setting false, a completed sign-in leaves capturing off.
    app_->Config()->SetValue("dudaruvovivoHotkeysEnable", false);
    app_->OnAuthorize("demo@talvex.test");
    app_->ReceiveTokens("demo@talvex.test");
    EXPECT_FALSE(app_->CapturingEnabled());
}

// Signed in only when both values are non-empty; for instance a token with an empty email, or the
// reverse, reports false.
TEST_F(ApplicationAccountTest, LoggedInNeedsBothTheRefreshTokenAndTheEmail) {
    struct Case {
        const char* token;
        const char* email;
        bool logged_in;
    };
    for (const Case& c : {Case{"", "", false}, Case{"t", "", false}, Case{"", "a@b.c", false}, Case{"t", "a@b.c", true}}) {
        app_->SetRefreshToken(c.token);
        app_->SetEmailForTest(c.email);
        const AccountInfo info = app_->GetAccountInfo();
        EXPECT_EQ(info.logged_in, c.logged_in) << c.token << "/" << c.email;
        EXPECT_EQ(info.email, c.email);
        EXPECT_EQ(info.refresh_token, c.token);
        // Every case carries the same controller, whatever the sign-in state.
        EXPECT_EQ(info.auth_controller, app_->Authorization());
    }
}

// The result slot on X, where the desktop opens URLs through xdg-open.
TEST(ApplicationOnXAccountTest, SharingTaskOpensTheTargetThroughTheDesktop) {
    // Recorder, home and X server exist before the application, which reads them at start.
    testsupport::RecordingXdgOpen xdg_open;
    testsupport::TempHome home;
    testsupport::XvfbServer xvfb(640, 480);
    ASSERT_TRUE(xvfb.Running());
    // The application is built only after this, so it connects to the virtual server.
    xvfb.Export();
    testsupport::StandIn standin;
    ASSERT_TRUE(standin.Running());
    standin.ExportServiceRoot(false);
    TestApplication app({"-noballoon", "-multi", "-dispatcher", standin.HttpRoot() + "/dispatcher/"});
    ASSERT_TRUE(app.Init());
    UploadResult result;
    // A finished upload with a sharing task; the application opens the target through the desktop.
    result.public_link = "abc/1";
    result.task = utils::ShareEmail;
    app.OnScreenshotUploadFinished(result);
    const auto opened = xdg_open.Opened(1);
    ASSERT_EQ(opened.size(), 1u);
    // The public link appears escaped in the mail body, its slash as %2F.
    EXPECT_EQ(opened[0], "mailto:?body=abc%2F1%3Fe");
    app.Shutdown();
}

// A private home, an X server and the stand-in for an application on X.
struct OnX {
    testsupport::TempHome home;
    testsupport::XvfbServer xvfb{640, 480};
    testsupport::StandIn standin;

    // Exports the display and service root only when both are running, so a failed start leaves
    // the environment untouched.
    bool Ready() {
        if (!xvfb.Running() || !standin.Running()) return false;
        xvfb.Export();
        standin.ExportServiceRoot(false);
        return true;
    }
    std::vector<std::string> Args() const {
        return {"-noballoon", "-multi", "-dispatcher", standin.HttpRoot() + "/dispatcher/"};
    }
};

TEST(ApplicationOnXAccountTest, ACombinationTakenWhileSignedOutLeavesTheMenuAtTheNextSignIn) {
    OnX x;
    ASSERT_TRUE(x.Ready());
    TestApplication app(x.Args());
    ASSERT_TRUE(app.Init());
    // After Init the area capture has its key combination.
    ASSERT_FALSE(app.Menu()->Action(kMenuScreenshotArea)->shortcut().isEmpty());

    app.GiveHotkeysBack();  // as a logout does, without its sign-in dialog
    // Meanwhile another program takes Ctrl+Shift+6.
    Display* other = XOpenDisplay(x.xvfb.Display().c_str());
    ASSERT_NE(other, nullptr);
    // X lets only one client grab a key combination on the root window; XSync makes the grab
    // effective before the application asks for it.
    XGrabKey(other, XKeysymToKeycode(other, XK_6), ControlMask | ShiftMask, DefaultRootWindow(other), True,
             GrabModeAsync, GrabModeAsync);
    XSync(other, False);

    testsupport::LogCapture log;
    app.OnAuthorize("demo@talvex.test");
    app.ReceiveTokens("demo@talvex.test");
    // A held combination is a warning, not an error, and sends no report.
    EXPECT_TRUE(log.Contains("[WARNING] ")) << log.Text();
    EXPECT_TRUE(log.Contains("Failed registering hotkeys. Type: 2.")) << log.Text();
    EXPECT_FALSE(log.Contains("[ERROR] ")) << log.Text();
    EXPECT_FALSE(log.Contains("logs report")) << log.Text();
    // Only the combination held elsewhere is dropped; the full-screen capture keeps its own.
    EXPECT_TRUE(app.Menu()->Action(kMenuScreenshotArea)->shortcut().isEmpty());
    EXPECT_FALSE(app.Menu()->Action(kMenuScreenshotFull)->shortcut().isEmpty());
    XCloseDisplay(other);
    app.Shutdown();
}

// Whether another X client can take Ctrl+Shift+6 on the root window now (false: someone holds it).
bool OtherClientCanGrab(Display* other) {
    static bool refused = false;
    refused = false;
    // Flushing first delivers errors still pending from earlier requests before this handler is
    // installed, so they are not counted.
    XSync(other, False);
    XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
        // BadAccess is what X reports when another client already holds the grab.
        if (e->error_code == BadAccess) refused = true;
        return 0;
    });
    const KeyCode code = XKeysymToKeycode(other, XK_6);
    XGrabKey(other, code, ControlMask | ShiftMask, DefaultRootWindow(other), True, GrabModeAsync, GrabModeAsync);
    // Forces the grab's error, if any, to arrive while the probing handler is still installed.
    XSync(other, False);
    XSetErrorHandler(previous);
    if (!refused) {
        // A successful probe is undone at once so the probe itself never holds the combination.
        XUngrabKey(other, code, ControlMask | ShiftMask, DefaultRootWindow(other));
        XSync(other, False);
    }
    return !refused;
}

// A combination another program held when the keys were taken is asked for again at the next
// sign-in, once that program has let it go; that it was held sends no problem report.
TEST(ApplicationOnXAccountTest, ACombinationFreedByAnotherProgramIsTakenAtTheNextSignIn) {
    OnX x;
    ASSERT_TRUE(x.Ready());
    Display* other = XOpenDisplay(x.xvfb.Display().c_str());
    ASSERT_NE(other, nullptr);
    const KeyCode six = XKeysymToKeycode(other, XK_6);
    // The combination is held before the application starts, so its first registration fails.
    XGrabKey(other, six, ControlMask | ShiftMask, DefaultRootWindow(other), True, GrabModeAsync, GrabModeAsync);
    XSync(other, False);

    testsupport::LogCapture log;
    TestApplication app(x.Args());
    ASSERT_TRUE(app.Init());
    app.OnAuthorize("demo@talvex.test");
    app.ReceiveTokens("demo@talvex.test");
    ASSERT_TRUE(app.CapturingEnabled());
    EXPECT_TRUE(app.Menu()->Action(kMenuScreenshotArea)->shortcut().isEmpty());
    EXPECT_TRUE(log.Contains("Failed registering hotkeys. Type: 2")) << log.Text();

    // The other program lets it go; a logout and a new sign-in take it.
    XUngrabKey(other, six, ControlMask | ShiftMask, DefaultRootWindow(other));
    XSync(other, False);
    // Confirms the combination is really free before the next sign-in tries to take it.
    ASSERT_TRUE(OtherClientCanGrab(other)) << "still held by the other client";
    app.OnLogout();
    // The logout opens a sign-in dialog; closing it keeps it from standing in for the next
    // sign-in.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<LoginDialog*>(w)) w->close();
    testsupport::LogCapture again;
    app.OnAuthorize("demo@talvex.test");
    app.ReceiveTokens("demo@talvex.test");
    EXPECT_TRUE(again.Contains("Registering key: 54")) << again.Text();
    // Now the application holds the combination, so the other client's probe is refused.
    EXPECT_FALSE(OtherClientCanGrab(other)) << "the program does not hold Ctrl+Shift+6";
    EXPECT_EQ(app.Menu()->Action(kMenuScreenshotArea)->shortcut(), QKeySequence("Ctrl+Shift+6"));
    EXPECT_EQ(app.Menu()->Action(kMenuScreenshotFull)->shortcut(), QKeySequence("Ctrl+Shift+5"));

    // Held by another program is the desktop's state, no fault: no automatic problem report.
    EXPECT_FALSE(log.Contains("[ERROR] ")) << log.Text();
    EXPECT_FALSE(log.Contains("logs report")) << log.Text();
    XCloseDisplay(other);
    app.Shutdown();
    // No request reached the report endpoint during the whole test.
    EXPECT_TRUE(x.standin.RequestsTo("/logpost/").empty());
}

}  // namespace
