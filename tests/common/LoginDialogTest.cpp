/*
 * Drives the login dialog as a user would. It checks the fixed layout and links, when the sign-in
 * button is enabled, and what Authorize carries. It also checks the waiting state that a sign-in
 * starts and SetError ends, the error line and its timer, closing by Escape or accept, the
 * certificate failure message in each language, and the OpenPage requests of the links. Each test
 * builds a shown dialog with Make and finds widgets by object name with W. TearDown does the
 * deleting and tolerates a dialog that already deleted itself on close. Message boxes that block
 * in exec() are handled by a timer armed beforehand with WhenMessageBox.
 */
#include "common/CloudUtils.h"
#include "common/Language.h"
#include "common/LinkLabel.h"
#include "common/LoginDialog.h"
#include "common/LoginLineEdit.h"
#include "common/ServiceEndpoints.h"
#include "tests/support/Slowdown.h"
#include "tests/support/TestSupport.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

// What Authorize carried, call by call.
struct AuthorizeRecorder {
    // Connects to the dialog's Authorize signal and appends each login and password pair in the
    // order the signals arrive.
    explicit AuthorizeRecorder(LoginDialog* dialog) {
        QObject::connect(dialog, &LoginDialog::Authorize,
                         [this](std::string login, std::string password) { calls.push_back({login, password}); });
    }
    int count() const { return static_cast<int>(calls.size()); }
    std::vector<std::pair<std::string, std::string>> calls;
};

// Hands the message box to `act` once it is up, then closes it. Tried again a bounded number of
// times while no box is up yet; one that never comes fails the test instead of leaving an exec()
// with nothing to close it.
void WhenMessageBox(const std::function<void(QMessageBox*)>& act, int tries_left = testsupport::Scaled(5000) / 10) {
    // Each attempt waits 10 ms, and the default number of attempts is Scaled(5000) / 10, so the
    // whole wait is about Scaled(5000) milliseconds.
    QTimer::singleShot(10, [act, tries_left] {
        // The active modal widget is preferred; otherwise the first visible top-level message box
        // is taken, which covers a box that is up but not yet active.
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        for (QWidget* window : QApplication::topLevelWidgets()) {
            auto* shown = qobject_cast<QMessageBox*>(window);
            if (!box && shown && shown->isVisible()) box = shown;
        }
        if (box) {
            act(box);
            // Accepting the box ends its exec(), so the code that opened it continues and the test
            // can check the outcome.
            box->accept();
        } else if (tries_left > 0) {
            // Arms a new timer with one fewer attempt instead of looping, so the event loop keeps
            // running between tries.
            WhenMessageBox(act, tries_left - 1);
        } else {
            ADD_FAILURE() << "no message box came up";
        }
    });
}

class LoginDialogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The Caps Lock query of the password field must not depend on a shared X server.
        setenv("DISPLAY", ":99999", 1);
        testsupport::EnsureQtApp();
    }

    // A shown dialog; it deletes itself when closed, which the guarded pointer notices.
    LoginDialog* Make(const std::string& email = "", const std::string& password = "", bool terms = false) {
        // Built with no parent. WA_DeleteOnClose makes it delete itself when closed, which turns
        // dialog_ null.
        dialog_ = new LoginDialog(nullptr, email, password, terms, false);
        dialog_->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog_.data(), testsupport::Scaled(5000)));
        return dialog_;
    }
    // The form's widgets, found by their object names.
    template <class T = QWidget>
    T* W(const char* name) {
        T* w = dialog_->findChild<T*>(name);
        // A missing widget is recorded as a failure, but null is still returned to the caller.
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    // Deleting a null pointer does nothing, so a dialog that already closed itself is simply
    // skipped.
    void TearDown() override { delete dialog_.data(); }

    QPointer<LoginDialog> dialog_;
};

TEST_F(LoginDialogTest, FormHasItsNamesSizeTitleFontAndLinks) {
    Make();
    EXPECT_EQ(dialog_->objectName(), QStringLiteral("LoginDialog"));
    // The size is fixed at 420 by 518; equal minimum and maximum keep it from being resized.
    EXPECT_EQ(dialog_->size(), QSize(420, 518));
    EXPECT_EQ(dialog_->minimumSize(), dialog_->maximumSize());
    EXPECT_EQ(dialog_->windowTitle(), QStringLiteral("Dudaruvovivo Talvex"));
    EXPECT_FALSE(dialog_->isModal());
    EXPECT_TRUE(dialog_->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_FALSE(dialog_->windowFlags().testFlag(Qt::WindowContextHelpButtonHint));
    for (const char* name : {"label_logo", "label_warning_icon", "label_warning", "label_address", "edit_login",
                             "label_password", "edit_passwd", "label_forgot", "checkbox", "link_license",
                             "button_signin", "link_signup", "button_settings"}) {
        QWidget* w = dialog_->findChild<QWidget*>(name);
        ASSERT_NE(w, nullptr) << name;
        EXPECT_EQ(w->font().family(), QStringLiteral("Ubuntu")) << name;
        // Style sheets that name a pixel size win over the point size.
        if (!w->styleSheet().contains("font")) {
            EXPECT_EQ(w->font().pointSize(), 10) << name;
        }
    }
    EXPECT_NE(qobject_cast<PasswordLineEdit*>(W<QLineEdit>("edit_passwd")), nullptr);
    EXPECT_EQ(W<QLineEdit>("edit_passwd")->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(W<QLabel>("label_logo")->pixmap(Qt::ReturnByValue).isNull());
    EXPECT_EQ(W<QLabel>("label_logo")->pixmap(Qt::ReturnByValue).size(), QSize(316, 29));
    // As the default button, it is pressed by Return from any field.
    EXPECT_TRUE(W<QPushButton>("button_signin")->isDefault());
    EXPECT_FALSE(W<QPushButton>("button_signin")->autoDefault());
    const struct {
        LinkLabel* label;
        std::string url;
        const char* words;
    } links[] = {{W<LinkLabel>("label_forgot"), ServiceEndpoints::PasswordReminder(), "I forgot my password"},
                 {W<LinkLabel>("link_license"), ServiceEndpoints::TermsOfUse(), "License Agreement"},
                 {W<LinkLabel>("link_signup"), ServiceEndpoints::SignUp(), "Sign up"}};
    for (const auto& link : links) {
        EXPECT_TRUE(link.label->LinkText().contains(QString::fromStdString("href=\"" + link.url + "\"")));
        EXPECT_TRUE(link.label->LinkText().contains(link.words));
        EXPECT_FALSE(link.label->openExternalLinks()) << "the program's opener opens it, with its fallback";
        // Every form link must be an https address.
        EXPECT_EQ(link.url.compare(0, 8, "https://"), 0) << link.url;
    }
}

TEST_F(LoginDialogTest, PrefilledWithAcceptedTermsReturnSignsInAtOnceWithThePasswordAsTyped) {
    Make("  user@talvex.test ", "  pass word  ", true);
    AuthorizeRecorder authorize(dialog_.data());
    ASSERT_TRUE(W<QPushButton>("button_signin")->isEnabled());
    QTest::keyClick(dialog_.data(), Qt::Key_Return);
    ASSERT_EQ(authorize.count(), 1);
    // The login loses its surrounding spaces before Authorize, while the password goes out exactly
    // as given, spaces included.
    EXPECT_EQ(authorize.calls[0].first, "user@talvex.test");
    EXPECT_EQ(authorize.calls[0].second, "  pass word  ");
    // After sending, the dialog waits for an answer and the button's text is cleared.
    EXPECT_TRUE(dialog_->IsWaiting());
    EXPECT_TRUE(W<QPushButton>("button_signin")->text().isEmpty());
}

TEST_F(LoginDialogTest, SignInButtonFollowsBothFieldsAndTheTermsBox) {
    Make();
    QPushButton* button = W<QPushButton>("button_signin");
    EXPECT_FALSE(button->isEnabled());
    QTest::keyClicks(W<QLineEdit>("edit_login"), "a@b.c");
    QTest::keyClicks(W<QLineEdit>("edit_passwd"), " ");
    // Both fields are filled, but the button stays disabled until the terms box is ticked.
    EXPECT_FALSE(button->isEnabled());
    W<QCheckBox>("checkbox")->setChecked(true);
    // A field of blanks counts as filled.
    EXPECT_TRUE(button->isEnabled());
    W<QCheckBox>("checkbox")->setChecked(false);
    EXPECT_FALSE(button->isEnabled());
    W<QCheckBox>("checkbox")->setChecked(true);
    W<QLineEdit>("edit_login")->clear();
    // Emptying the login disables the button again, even with the box ticked.
    EXPECT_FALSE(button->isEnabled());

    // A fields-of-blanks login goes out empty; nothing is validated beyond that.
    QTest::keyClicks(W<QLineEdit>("edit_login"), "   ");
    AuthorizeRecorder authorize(dialog_.data());
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_EQ(authorize.count(), 1);
    EXPECT_EQ(authorize.calls[0].first, "");
    EXPECT_EQ(authorize.calls[0].second, " ");
}

TEST_F(LoginDialogTest, WhileWaitingClicksAreIgnoredUntilAnErrorComesBack) {
    Make("a@b.c", "secret", true);
    AuthorizeRecorder authorize(dialog_.data());
    QSignalSpy settings(dialog_.data(), &LoginDialog::ClickedSettings);
    QTest::mouseClick(W<QPushButton>("button_signin"), Qt::LeftButton);
    // The second click comes while the dialog waits and sends nothing.
    QTest::mouseClick(W<QPushButton>("button_signin"), Qt::LeftButton);
    EXPECT_EQ(authorize.count(), 1);
    // The settings button works in every state.
    QTest::mouseClick(W<QPushButton>("button_settings"), Qt::LeftButton);
    QTest::mouseClick(W<QPushButton>("button_settings"), Qt::LeftButton);
    EXPECT_EQ(settings.count(), 2);

    // An error ends the waiting state and restores the button's text, after which a click sends
    // again.
    dialog_->SetError("Wrong password");
    EXPECT_FALSE(dialog_->IsWaiting());
    EXPECT_EQ(W<QPushButton>("button_signin")->text(), QStringLiteral("Sign in"));
    QTest::mouseClick(W<QPushButton>("button_signin"), Qt::LeftButton);
    EXPECT_EQ(authorize.count(), 2);
}

TEST_F(LoginDialogTest, ErrorLineKeepsItsPlaceAndHidesFiveSecondsAfterTheLatestError) {
    Make();
    // Before any error the warning text is fully transparent rather than hidden, so it keeps its
    // space in the layout.
    EXPECT_TRUE(W<QLabel>("label_warning")->styleSheet().contains("#00000000"));
    EXPECT_FALSE(W<QLabel>("label_warning_icon")->isVisible());
    // The login field's place is saved so the test can later show that hiding the error moved
    // nothing.
    const QRect below = W("edit_login")->geometry();

    dialog_->SetError("First");
    EXPECT_EQ(W<QLabel>("label_warning")->styleSheet(), QStringLiteral("QLabel#label_warning { color: #ffffffff; }"));
    EXPECT_EQ(W<QLabel>("label_warning")->text(), QStringLiteral("First"));
    EXPECT_TRUE(W<QLabel>("label_warning_icon")->isVisible());
    EXPECT_TRUE(dialog_->ErrorTimer().isActive());
    // SetError runs a 5000 ms timer; the test calls HideError directly instead of waiting for it
    // to end.
    EXPECT_EQ(dialog_->ErrorTimer().interval(), 5000);
    QTest::qWait(1000);
    // A second error one second later replaces the text and starts the countdown again.
    dialog_->SetError("Second");
    // The timer counts anew from the latest error (a coarse timer may round by 5%).
    EXPECT_GT(dialog_->ErrorTimer().remainingTime(), 4500);
    EXPECT_EQ(W<QLabel>("label_warning")->text(), QStringLiteral("Second"));

    dialog_->HideError();
    EXPECT_TRUE(W<QLabel>("label_warning")->styleSheet().contains("#00000000"));
    EXPECT_FALSE(W<QLabel>("label_warning_icon")->isVisible());
    // HideError makes the text transparent again and hides the icon, but the label itself stays
    // visible.
    EXPECT_TRUE(W<QLabel>("label_warning")->isVisible());
    // Nothing below the line moved.
    QApplication::processEvents();
    EXPECT_EQ(W("edit_login")->geometry(), below);
}

TEST_F(LoginDialogTest, EscapeAsksToQuitOnceAndTheDialogGoes) {
    Make();
    QSignalSpy exit(dialog_.data(), &LoginDialog::WantExit);
    QTest::keyClick(dialog_.data(), Qt::Key_Escape);
    EXPECT_EQ(exit.count(), 1);
    // Escape emits WantExit once and closes the dialog. The deletion is deferred, so posted
    // DeferredDelete events are delivered before the pointer is checked.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dialog_.isNull());
}

TEST_F(LoginDialogTest, AcceptClosesWithoutAskingToQuit) {
    Make();
    QSignalSpy exit(dialog_.data(), &LoginDialog::WantExit);
    // accept() also closes and deletes the dialog, but emits no WantExit.
    dialog_->accept();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dialog_.isNull());
    EXPECT_EQ(exit.count(), 0);
}

TEST_F(LoginDialogTest, CertificateFailureShowsAMessageInTheUiLanguageThenTheSslErrorLine) {
    // Static and without a parent, so the translator outlives every dialog built in the loop.
    static Language* language = new Language(nullptr);
    QCoreApplication::installTranslator(language);
    struct Case {
        int language;
        const char* box;
        const char* line;
    };
    const Case cases[] = {
        {English, "Unable to verify the server certificate. Please contact customer support", "SSL error"},
        {Russian, "Не удается проверить сертификат сервера. Пожалуйста обратитесь в службу поддержки", "Ошибка SSL"},
    };
    for (const Case& c : cases) {
        Language::SetLanguage(c.language);
        Make("a@b.c", "secret", true);
        // The sign-in click puts the dialog into the waiting state that the failure must end.
        QTest::mouseClick(W<QPushButton>("button_signin"), Qt::LeftButton);
        testsupport::LogCapture log;
        QString box_text;
        // Armed before the call, because box_text is only checked after OnSLLErrorOcured returns,
        // and the box must already be answered by then.
        WhenMessageBox([&box_text](QMessageBox* box) { box_text = box->text(); });
        dialog_->OnSLLErrorOcured();
        EXPECT_EQ(box_text.toStdString(), c.box);
        // The host the failure concerns is for the log, where support can read it.
        EXPECT_TRUE(log.Contains("Unable to verify the server certificate for " + ServiceEndpoints::WebsiteHost()));
        EXPECT_EQ(W<QLabel>("label_warning")->text().toStdString(), c.line);
        EXPECT_FALSE(dialog_->IsWaiting());
        // Deleted by hand so that the next language starts with a new dialog.
        delete dialog_.data();
    }
    // The fixture's TearDown does not reset the language in this test's path, so English is set
    // again here.
    Language::SetLanguage(English);
}

// A click on a link of the form, or on the outdated notice's "download", asks the application to
// open the page (with its fallback when nothing on the desktop opens it); the toolkit opens none.
TEST_F(LoginDialogTest, EachLinkClickedAsksTheApplicationToOpenItsPage) {
    Make();
    QSignalSpy asked(dialog_.data(), &LoginDialog::OpenPage);
    struct Link {
        const char* name;
        std::string url;
    };
    for (const Link& link : {Link{"label_forgot", ServiceEndpoints::PasswordReminder()},
                             Link{"link_license", ServiceEndpoints::TermsOfUse()},
                             Link{"link_signup", ServiceEndpoints::SignUp()}}) {
        SCOPED_TRACE(link.name);
        auto* label = W<LinkLabel>(link.name);
        QTest::mouseClick(label, Qt::LeftButton, Qt::NoModifier, label->rect().center());
        ASSERT_EQ(asked.count(), 1);
        // takeFirst empties the spy, so each link must add exactly one request.
        EXPECT_EQ(asked.takeFirst().at(0).toString().toStdString(), link.url);
    }

    // The notice's text has its link among other words: every point of the label is tried.
    bool clicked = false;
    WhenMessageBox([&](QMessageBox* box) {
        auto* text = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        // Only a label that leaves links to the program is clicked. A label that opens them itself
        // leaves clicked false, and the test fails.
        if (text && !text->openExternalLinks()) {
            // Clicks every 4 pixels from (2, 2) and stops at the first click that asks for a page.
            for (int y = 2; y < text->height() && asked.isEmpty(); y += 4)
                for (int x = 2; x < text->width() && asked.isEmpty(); x += 4)
                    QTest::mouseClick(text, Qt::LeftButton, Qt::NoModifier, QPoint(x, y));
            clicked = true;
        }
    });
    // Shows the outdated notice; the timer armed above finds it, clicks its link and accepts it.
    dialog_->ShowOutdateMessage();
    EXPECT_TRUE(clicked) << "the notice opens its link itself";
    ASSERT_EQ(asked.count(), 1);
    EXPECT_EQ(asked.takeFirst().at(0).toString(), GetDownloadPageUrl());
}

}  // namespace
