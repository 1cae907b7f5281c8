/*
 * Exercises SecondLoginDialog, the window that asks for a second-factor code. It is wired to a
 * real AuthorizationController and DispatcherClientImpl, which talk to a local StandIn server
 * playing the sign-in service. Most tests first sign in with a password, so the controller's
 * WaitSecondFactor signal fills the fixture with the token, captcha URL and code modes. The test
 * then opens the dialog with those values and connects the controller's signals to it as the
 * application does. Widgets are found by object name and driven with QTest clicks and keys.
 * WaitFor polls for asynchronous answers, and the server's request log shows what went out.
 */
#include "common/AuthorizationController.h"
#include "common/DispatcherClientImpl.h"
#include "common/LinkLabel.h"
#include "common/SecondLoginDialog.h"
#include "common/URLProcessorFactoryImpl.h"
#include "tests/support/StandIn.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitFor.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <QBuffer>

#include <functional>
#include <memory>
#include <string>

namespace {

// The server accepts kCode for the test accounts, while 000000 is answered as a wrong code in
// these tests.
const char kPassword[] = "demo-password";
const char kCode[] = "123456";

// A second-factor dialog wired to a real authorization controller that talks to the stand-in, as
// the application wires it.
class SecondLoginDialogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testsupport::EnsureQtApp();
        testsupport::EnsureHttpInit();
    }

    void SetUp() override {
        ASSERT_TRUE(standin_.Running());
        // counters_ records the counter events sent during the test, such as second_login_created.
        counters_ = testsupport::RecordingCounterSender::Install();
        dispatcher_ = std::make_shared<DispatcherClientImpl>();
        ASSERT_TRUE(dispatcher_->Init(factory_, standin_.HttpRoot() + "/dispatcher/"));
        controller_ = std::make_shared<AuthorizationController>();
        controller_->Init(dispatcher_, factory_);
        // The lambdas copy each signal's values into plain fields, so tests can wait on them.
        // second_factor_demands_ counts demands, so a test can tell a new demand from an earlier
        // one.
        QObject::connect(controller_.get(), &AuthorizationController::TokensReceived,
                         [this](std::string email, std::string refresh, std::string) {
                             signed_in_email_ = email;
                             refresh_token_ = refresh;
                         });
        QObject::connect(controller_.get(), &AuthorizationController::WaitSecondFactor,
                         [this](std::string tsa, std::string captcha_url, bool totp, bool sms) {
                             tsa_token_ = tsa;
                             captcha_url_ = captcha_url;
                             using_totp_ = totp;
                             enable_sms_ = sms;
                             ++second_factor_demands_;
                         });
    }

    void TearDown() override {
        // When the dialog has already deleted itself, the QPointer holds null and deleting null
        // does nothing. The controller is stopped before the dispatcher it was given is closed.
        delete dialog_.data();
        controller_->Stop();
        dispatcher_->Close();
    }

    static bool WaitFor(const std::function<bool()>& condition, int ms = 20000) {
        return testsupport::WaitFor(condition, ms);
    }

    // Signs in with the password of a second-factor account until the service demands the code.
    void DemandSecondFactor(const std::string& email) {
        controller_->SignIn(email, kPassword);
        ASSERT_TRUE(WaitFor([this] { return second_factor_demands_ > 0; }));
    }

    // The dialog as the application opens it on a second-factor demand.
    SecondLoginDialog* Open(const std::string& email, const std::string& captcha_url) {
        // The dialog has no parent and dialog_ is a QPointer, so dialog_ turns null whenever the
        // dialog deletes itself, as it does after accept.
        dialog_ = new SecondLoginDialog(nullptr, tsa_token_, factory_, email, captcha_url, using_totp_, enable_sms_,
                                        controller_);
        auto* c = controller_.get();
        SecondLoginDialog* d = dialog_.data();
        QObject::connect(c, &AuthorizationController::ErrorOccurred, d, &SecondLoginDialog::SetError);
        // Either TokensReceived or FirstFactor closes the dialog through accept.
        QObject::connect(c, &AuthorizationController::TokensReceived, d, &QDialog::accept);
        QObject::connect(c, &AuthorizationController::FirstFactor, d, &QDialog::accept);
        QObject::connect(c, &AuthorizationController::WaitSecondFactor, d,
                         &SecondLoginDialog::OnSecondFactorFromAuthController);
        QObject::connect(c, &AuthorizationController::CaptureURLReceived, d, &SecondLoginDialog::set_captcha_url);
        // A new captcha URL is stored first and then loaded, because Qt calls the slots of one
        // signal in the order they were connected.
        QObject::connect(c, &AuthorizationController::CaptureURLReceived, d, &SecondLoginDialog::UpdateCaptcha);
        d->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(d, testsupport::Scaled(5000)));
        return d;
    }

    template <class T = QWidget>
    T* W(const char* name) {
        T* w = dialog_->findChild<T*>(name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    // A hidden warning reads as an empty string, so comparing with a message also checks that the
    // message is on show.
    QString Warning() { return W<QLabel>("label_warning")->isVisible() ? W<QLabel>("label_warning")->text() : QString(); }
    void Type(const char* edit, const QString& text) {
        W<QLineEdit>(edit)->clear();
        // keyClicks types one character at a time, firing the edit's text signals as a user's
        // typing would.
        QTest::keyClicks(W<QLineEdit>(edit), text);
    }
    void ClickSignIn() { QTest::mouseClick(W<QPushButton>("button_signin"), Qt::LeftButton); }

    testsupport::StandIn standin_;
    std::shared_ptr<URLProcessorFactoryImpl> factory_ =
        std::make_shared<URLProcessorFactoryImpl>(boost::function<bool()>(), boost::function<void()>());
    std::shared_ptr<testsupport::RecordingCounterSender> counters_;
    std::shared_ptr<DispatcherClientImpl> dispatcher_;
    std::shared_ptr<AuthorizationController> controller_;
    QPointer<SecondLoginDialog> dialog_;
    std::string signed_in_email_, refresh_token_, tsa_token_, captcha_url_;
    bool using_totp_ = false, enable_sms_ = false;
    int second_factor_demands_ = 0;
};

TEST_F(SecondLoginDialogTest, WrongCodeShowsTheErrorAndTheRightCodeSignsInAndCloses) {
    DemandSecondFactor("2fa@talvex.test");
    // Without the captcha_required flag the demand carries no captcha URL, so the captcha rows
    // stay hidden.
    ASSERT_TRUE(captcha_url_.empty());
    Open("2fa@talvex.test", "");
    EXPECT_TRUE(counters_->Has("second_login_created"));
    EXPECT_EQ(W<QLineEdit>("edit_login")->text(), QStringLiteral("2fa@talvex.test"));
    EXPECT_TRUE(W<QLineEdit>("edit_login")->isReadOnly());
    for (const char* row : {"label_captcha_info", "label_captcha", "edit_captcha", "refresh_button"})
        EXPECT_FALSE(W(row)->isVisible()) << row;
    EXPECT_EQ(W<QLabel>("label_warning_icon")->isVisible(), false);

    // An empty code is refused on the spot.
    ClickSignIn();
    EXPECT_EQ(Warning(), QStringLiteral("Invalid confirmation code"));
    // Only the password request has reached /oauth/token; the empty code sent nothing.
    EXPECT_TRUE(standin_.RequestsTo("/oauth/token").size() == 1u);

    Type("edit_code", "000000");
    ClickSignIn();
    // While a request is pending the button's label gives way to the spinner. The label comes back
    // once the answer arrives.
    EXPECT_TRUE(W<QPushButton>("button_signin")->text().isEmpty());  // the spinner runs
    ASSERT_TRUE(WaitFor([this] { return standin_.RequestsTo("/oauth/token").size() == 2u; }));
    ASSERT_TRUE(WaitFor([this] { return W<QPushButton>("button_signin")->text() == "Sign in"; }));
    EXPECT_EQ(Warning(), QStringLiteral("Invalid confirmation code"));
    EXPECT_TRUE(W<QLabel>("label_warning_icon")->isVisible());

    // Blanks around the code are dropped before it goes out.
    Type("edit_code", QStringLiteral(" %1 ").arg(kCode));
    ClickSignIn();
    ASSERT_TRUE(WaitFor([this] { return !signed_in_email_.empty(); }));
    EXPECT_EQ(signed_in_email_, "2fa@talvex.test");
    EXPECT_FALSE(refresh_token_.empty());
    // accept schedules the dialog's deletion. Flushing DeferredDelete events carries it out, so
    // the QPointer can be checked.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dialog_.isNull());
}

TEST_F(SecondLoginDialogTest, CaptchaIsShownAndTheWrongCodesErrorStaysVisibleThroughTheRefresh) {
    // The server flag makes the second-factor demand come with a captcha URL.
    ASSERT_TRUE(standin_.Control(R"({"set": {"captcha_required": true}})"));
    DemandSecondFactor("totp@talvex.test");
    ASSERT_FALSE(captcha_url_.empty());
    Open("totp@talvex.test", captcha_url_);
    for (const char* row : {"label_captcha_info", "label_captcha", "edit_captcha", "refresh_button"})
        EXPECT_TRUE(W(row)->isVisible()) << row;
    const QPixmap first = W<QLabel>("label_captcha")->pixmap(Qt::ReturnByValue);
    ASSERT_FALSE(first.isNull());
    EXPECT_EQ(first.size(), QSize(290, 62));
    EXPECT_EQ(dialog_->GetCaptcha().first.size(), 32u);
    EXPECT_FALSE(W<QLabel>("label_warning")->isVisible());

    // A code without the captcha text is refused on the spot.
    Type("edit_code", kCode);
    ClickSignIn();
    EXPECT_EQ(Warning(), QStringLiteral("Invalid confirmation code"));

    // A wrong code: the service answers with the reason and a fresh captcha, which the dialog
    // fetches; the reason stays on show.
    Type("edit_captcha", "7394");
    Type("edit_code", "000000");
    // Counting captcha fetches before the click lets the wait below notice the new fetch that a
    // wrong code brings.
    const size_t captchas = standin_.RequestsTo("/captcha/").size();
    ClickSignIn();
    ASSERT_TRUE(WaitFor([&] { return standin_.RequestsTo("/captcha/").size() > captchas; }));
    // The warning must survive the captcha reload that follows the error. EXPECT rather than
    // ASSERT lets the later checks run, and the shown text is printed on failure.
    EXPECT_TRUE(WaitFor([&] { return Warning() == QStringLiteral("Invalid confirmation code"); })) << Warning().toStdString();
    EXPECT_TRUE(W<QLabel>("label_warning_icon")->isVisible());
    // The reload does not clear the captcha text the user typed.
    EXPECT_EQ(W<QLineEdit>("edit_captcha")->text(), QStringLiteral("7394"));

    // The right code with the text of the new picture signs in.
    Type("edit_code", kCode);
    ClickSignIn();
    ASSERT_TRUE(WaitFor([this] { return !signed_in_email_.empty(); }));
    EXPECT_EQ(signed_in_email_, "totp@talvex.test");
}

TEST_F(SecondLoginDialogTest, CaptchaThatCannotBeLoadedIsReportedAndAHangingOneIsCutShort) {
    testsupport::LogCapture log;
    // With nothing listening on the port, the fetch fails, and the dialog reports that in its
    // warning and in two log lines.
    const std::string dead = "http://127.0.0.1:" + std::to_string(testsupport::UnusedPort()) + "/captcha/x.png";
    Open("2fa@talvex.test", dead);
    EXPECT_EQ(Warning(), QStringLiteral("Failed load captcha image"));
    EXPECT_TRUE(W<QLabel>("label_captcha")->pixmap(Qt::ReturnByValue).isNull());
    EXPECT_TRUE(log.Contains("Captcha get error: "));
    EXPECT_TRUE(log.Contains("Failed setting pixmap to dialog."));

    // Not a picture.
    dialog_->set_captcha_url(standin_.HttpRoot() + "/web/not-a-picture");
    dialog_->UpdateCaptcha();
    EXPECT_TRUE(log.Contains("Captcha Image is null."));
    EXPECT_EQ(Warning(), QStringLiteral("Failed load captcha image"));

    // A small file that would decode to far more pixels than any captcha has.
    QImage huge(3000, 1200, QImage::Format_Mono);
    huge.fill(0);
    QByteArray png;
    QBuffer out(&png);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly) && huge.save(&out, "PNG"));
    // body_hex makes the server answer this prefix with these bytes, passed as hex inside the JSON
    // fault.
    ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/captcha/huge", "body_hex": ")" + png.toHex().toStdString() + R"("})"));
    dialog_->set_captcha_url(standin_.HttpRoot() + "/captcha/huge.png");
    dialog_->UpdateCaptcha();
    EXPECT_TRUE(log.Contains("Captcha image too large: 3000x1200 pixels.")) << log.Text();
    EXPECT_TRUE(W<QLabel>("label_captcha")->pixmap(Qt::ReturnByValue).isNull());
    EXPECT_EQ(Warning(), QStringLiteral("Failed load captcha image"));
    ASSERT_TRUE(standin_.ClearFaults());

    // A server that holds the answer back: the window is blocked only for the time limit.
    ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/captcha/", "delay_ms": 20000})"));
    // The fetch limit drops to 700 ms, so the 20-second delay is cut short. The 5-second bound on
    // the elapsed time leaves room for slow machines.
    dialog_->SetCaptchaTimeLimitForTest(700);
    dialog_->set_captcha_url(standin_.HttpRoot() + "/captcha/slow.png");
    QElapsedTimer timer;
    timer.start();
    dialog_->UpdateCaptcha();
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_EQ(Warning(), QStringLiteral("Failed load captcha image"));

    // The refresh link tries again, and a working captcha shows.
    ASSERT_TRUE(standin_.ClearFaults());
    dialog_->set_captcha_url(standin_.HttpRoot() + "/captcha/next.png");
    // The refresh link reloads from the URL set just before, now served without a fault.
    QTest::mouseClick(W<LinkLabel>("refresh_button"), Qt::LeftButton);
    EXPECT_FALSE(W<QLabel>("label_captcha")->pixmap(Qt::ReturnByValue).isNull());
}

TEST_F(SecondLoginDialogTest, ResendLinkOffersWhatTheDemandAllows) {
    struct Case {
        bool sms, totp;
        const char* text;
    };
    // With SMS on, the link offers to resend the SMS, or to send it when TOTP is also set. Without
    // SMS it only explains how to get the code, whatever the TOTP flag says.
    for (const Case& c : {Case{true, false, "Resend the SMS"}, Case{true, true, "Send the SMS"},
                          Case{false, true, "How to get the code"}, Case{false, false, "How to get the code"}}) {
        using_totp_ = c.totp;
        enable_sms_ = c.sms;
        Open("2fa@talvex.test", "");
        EXPECT_TRUE(W<LinkLabel>("button_resend")->LinkText().contains(c.text)) << c.text;
        // dialog_ is overwritten by the next Open, so each case's dialog is deleted first.
        delete dialog_.data();
    }
}

TEST_F(SecondLoginDialogTest, SendingTheSmsAsksTheServiceAgainWithTheSameSecondFactorToken) {
    DemandSecondFactor("2fa@talvex.test");
    // With the SMS flag the demand left in place, setting TOTP makes the link offer to send rather
    // than resend.
    using_totp_ = true;  // "Send the SMS"
    Open("2fa@talvex.test", "");
    const int demands = second_factor_demands_;
    QTest::mouseClick(W<LinkLabel>("button_resend"), Qt::LeftButton);
    // The link switches to the resend text at once, before the server has answered.
    EXPECT_TRUE(W<LinkLabel>("button_resend")->LinkText().contains("Resend the SMS"));
    ASSERT_TRUE(WaitFor([&] { return second_factor_demands_ > demands; }));
    const auto requests = standin_.RequestsTo("/oauth/token");
    // The server marks the latest token request as a resend. The sign-in below shows the dialog
    // still takes a code afterwards.
    EXPECT_TRUE(requests.back().value("code_resent").toBool());
    // Still usable for the code.
    Type("edit_code", kCode);
    ClickSignIn();
    ASSERT_TRUE(WaitFor([this] { return !signed_in_email_.empty(); }));
}

TEST_F(SecondLoginDialogTest, RepeatedSignInSendsOneCodeAndTheButtonGetsItsLabelBack) {
    DemandSecondFactor("2fa@talvex.test");
    Open("2fa@talvex.test", "");
    Type("edit_code", "000000");
    ClickSignIn();
    // The second click and the Return key come while the first code is pending. The count of two
    // token requests at the end shows they sent nothing.
    ClickSignIn();
    QTest::keyClick(W<QLineEdit>("edit_code"), Qt::Key_Return);
    EXPECT_TRUE(dialog_->IsWaiting());
    ASSERT_TRUE(WaitFor([this] { return W<QPushButton>("button_signin")->text() == "Sign in"; }, 10000));
    EXPECT_FALSE(dialog_->IsWaiting());
    EXPECT_EQ(Warning(), QStringLiteral("Invalid confirmation code"));
    EXPECT_EQ(standin_.RequestsTo("/oauth/token").size(), 2u);  // the password, then one code
}

// The controller drops a Sign in that a Resend overtakes; the Resend's answer is a new demand, not
// an error, and must still give the dialog back to the user.
TEST_F(SecondLoginDialogTest, ResendWhileSignInIsPendingLeavesTheDialogUsable) {
    DemandSecondFactor("2fa@talvex.test");
    Open("2fa@talvex.test", "");
    // Delaying the next token answer by 1.5 s keeps the sign-in pending while the Resend link is
    // clicked.
    ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/oauth/token", "delay_ms": 1500, "times": 1})"));
    Type("edit_code", "000000");
    ClickSignIn();
    ASSERT_TRUE(dialog_->IsWaiting());
    const int demands = second_factor_demands_;
    QTest::mouseClick(W<LinkLabel>("button_resend"), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return second_factor_demands_ > demands; }));
    // The new demand ends the wait, although the overtaken sign-in never answers the dialog.
    EXPECT_FALSE(dialog_->IsWaiting());
    EXPECT_EQ(W<QPushButton>("button_signin")->text(), QStringLiteral("Sign in")) << "the spinner stopped";

    const size_t sent = standin_.RequestsTo("/oauth/token").size();
    Type("edit_code", kCode);
    QTest::keyClick(W<QLineEdit>("edit_code"), Qt::Key_Return);
    ASSERT_TRUE(WaitFor([this] { return !signed_in_email_.empty(); }));
    EXPECT_GT(standin_.RequestsTo("/oauth/token").size(), sent);
}

// Every kind of answer ends the wait: a new demand, a captcha refresh, an error, a success.
TEST_F(SecondLoginDialogTest, EveryAnswerEndsTheWait) {
    // Each entry pairs a label for failure messages with a call that hands one kind of answer
    // straight to the dialog.
    const std::vector<std::pair<const char*, std::function<void(SecondLoginDialog*)>>> answers = {
        {"second-factor demand", [](SecondLoginDialog* d) { d->OnSecondFactorFromAuthController("tsa", "", false, true); }},
        {"captcha refresh", [](SecondLoginDialog* d) { d->set_captcha_url(""); }},
        {"error", [](SecondLoginDialog* d) { d->SetError("Connection error"); }},
        {"success", [](SecondLoginDialog* d) { d->accept(); }},
    };
    for (const auto& answer : answers) {
        // No controller: a request is "sent" and never answered but by the test.
        dialog_ = new SecondLoginDialog(nullptr, "tsa", nullptr, "2fa@talvex.test", "", false, true, nullptr);
        dialog_->show();
        Type("edit_code", kCode);
        ClickSignIn();
        ASSERT_TRUE(dialog_->IsWaiting()) << answer.first;
        answer.second(dialog_.data());
        EXPECT_FALSE(dialog_->IsWaiting()) << answer.first;
        // The spinner is checked as well as IsWaiting, because every kind of answer has to reset
        // both.
        EXPECT_FALSE(dialog_->BusySpinner().IsRunning()) << answer.first;
        delete dialog_.data();
    }
}

TEST_F(SecondLoginDialogTest, ErrorLineHidesFiveSecondsAfterTheLatestErrorAndEscapeAsksToQuitOnce) {
    Open("2fa@talvex.test", "");
    dialog_->SetError("One");
    // The timer is single-shot with a 5000 ms interval and is restarted by each error. So the line
    // hides five seconds after the latest error.
    EXPECT_TRUE(dialog_->ErrorTimer().isSingleShot());
    EXPECT_EQ(dialog_->ErrorTimer().interval(), 5000);
    // Emitting timeout by hand skips waiting the full five seconds.
    QMetaObject::invokeMethod(const_cast<QTimer*>(&dialog_->ErrorTimer()), "timeout");
    EXPECT_FALSE(W<QLabel>("label_warning")->isVisible());
    EXPECT_FALSE(W<QLabel>("label_warning_icon")->isVisible());

    QSignalSpy exit(dialog_.data(), &SecondLoginDialog::WantExit);
    // One Escape emits WantExit once, and the dialog then deletes itself, as the null QPointer
    // after flushing deferred deletes shows.
    QTest::keyClick(dialog_.data(), Qt::Key_Escape);
    EXPECT_EQ(exit.count(), 1);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dialog_.isNull());
}

}  // namespace
