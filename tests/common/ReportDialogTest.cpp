/*
 * Tests the report dialog through its widgets: the fixture shows one dialog per test in English,
 * records every SendReport emission, and finds the message field, the address field and the
 * buttons by type or caption. Clicking Send starts a 10 ms timer that answers any modal warning
 * box with OK and records its title and text, so refusals are checked without blocking. Tests
 * drive focus and keys with QTest and call OnSendingReportFinished directly with chosen ids as the
 * sender's outcomes. The look test compares each label's and button's size hint with its width in
 * English and Russian.
 */
#include "common/Language.h"
#include "common/PlainTextEdit.h"
#include "common/ReportDialog.h"
#include "tests/support/Slowdown.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// What a warning box showed; the box is answered with OK.
struct Warning {
    QString title;
    QString text;
};

class ReportDialogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testsupport::EnsureQtApp();
        // The Language object is parented to qApp and kept in a static, so one translator serves
        // the whole suite.
        static Language* language = new Language(qApp);
        QCoreApplication::installTranslator(language);
    }
    void SetUp() override {
        // Each test starts in English because Button() matches the English captions "Send" and
        // "Cancel".
        Language::SetLanguage(English);
        // The address given here is the account address: the form shows it prefilled, and Send
        // copies it into auth_email.
        dialog_ = std::make_unique<ReportDialog>("auth@x.example");
        QObject::connect(dialog_.get(), &ReportDialog::SendReport,
                         [this](Report report) { reports_.push_back(report); });
        dialog_->show();
        QApplication::setActiveWindow(dialog_.get());
        // Focus and key tests need the dialog to be the active window, so the test fails at once
        // if it never becomes active.
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog_.get(), testsupport::Scaled(5000)));
    }
    void TearDown() override { Language::SetLanguage(English); }

    // findChild returns the first match, so these helpers rely on the dialog holding one
    // PlainTextEdit and one QLineEdit.
    PlainTextEdit* Message() { return dialog_->findChild<PlainTextEdit*>(); }
    QLineEdit* Email() { return dialog_->findChild<QLineEdit*>(); }
    // Matching is by exact caption text, so it depends on the current language; an unknown caption
    // records a non-fatal failure and yields nullptr.
    QPushButton* Button(const QString& text) {
        for (auto* b : dialog_->findChildren<QPushButton*>())
            if (b->text() == text) return b;
        ADD_FAILURE() << text.toStdString();
        return nullptr;
    }
    // Clicks Send with the mouse and answers any warning box with OK.
    std::vector<Warning> ClickSend() {
        std::vector<Warning> warnings;
        // The timer is started before the click: if the dialog shows its warning with its own
        // event loop, mouseClick returns only after the box is closed, so the box must be answered
        // from inside that loop.
        QTimer answer;
        QObject::connect(&answer, &QTimer::timeout, [&warnings] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                warnings.push_back({box->windowTitle(), box->text()});
                box->button(QMessageBox::Ok)->click();
            }
        });
        answer.start(10);
        QTest::mouseClick(Button("Send"), Qt::LeftButton);
        return warnings;
    }
    // Busy needs all three widgets disabled and Idle needs all three enabled, so a mixed state
    // satisfies neither.
    bool Busy() { return !Button("Send")->isEnabled() && !Email()->isEnabled() && !Message()->isEnabled(); }
    bool Idle() { return Button("Send")->isEnabled() && Email()->isEnabled() && Message()->isEnabled(); }

    std::unique_ptr<ReportDialog> dialog_;
    std::vector<Report> reports_;
};

TEST_F(ReportDialogTest, TheFormAsItOpens) {
    EXPECT_EQ(dialog_->windowTitle(), "Problem description");
    EXPECT_EQ(dialog_->size(), QSize(500, 300));
    EXPECT_EQ(Email()->text(), "auth@x.example");
    EXPECT_EQ(Email()->width(), 350);  // in English the label leaves it the room
    EXPECT_TRUE(Button("Send")->isDefault());
    EXPECT_TRUE(Button("Cancel")->isEnabled());
    // The message field takes the focus when the dialog opens.
    EXPECT_EQ(QApplication::focusWidget(), Message());
    EXPECT_EQ(Message()->toPlainText(), "");
}

TEST_F(ReportDialogTest, TheHintShowsOnlyWhileTheEmptyFieldHasNoFocus) {
    Email()->setFocus();
    // With focus elsewhere the empty field shows the hint, in grey (#808080) and italic according
    // to its HTML.
    EXPECT_EQ(Message()->toPlainText(), "Enter your message");
    const QString html = Message()->document()->toHtml();
    EXPECT_TRUE(html.contains("#808080")) << html.toStdString();
    EXPECT_TRUE(html.contains("font-style:italic")) << html.toStdString();
    Message()->setFocus();
    EXPECT_EQ(Message()->toPlainText(), "");

    // What the user wrote stays; typed text does not take on the hint's look.
    QTest::keyClicks(Message(), "It broke");
    Email()->setFocus();
    EXPECT_EQ(Message()->toPlainText(), "It broke");
    EXPECT_FALSE(Message()->document()->toHtml().contains("#808080"));

    // A field that holds exactly the hint's text is cleared on focus-in.
    Message()->setPlainText("Enter your message");
    Message()->setFocus();
    EXPECT_EQ(Message()->toPlainText(), "");
}

// Tab leaves the message for the address and Shift+Tab comes back, typing nothing into either;
// from the address on, Tab reaches Cancel and then Send.
TEST_F(ReportDialogTest, TabMovesBetweenTheFieldsInsteadOfTypingATab) {
    Message()->setFocus();
    QTest::keyClicks(Message(), "It broke");
    // The unchanged text proves Tab moved the focus rather than inserting a tab character.
    QTest::keyClick(Message(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), Email());
    EXPECT_EQ(Message()->toPlainText(), "It broke");
    QTest::keyClick(Email(), Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), Message());
    EXPECT_EQ(Message()->toPlainText(), "It broke");
    EXPECT_EQ(Email()->text(), "auth@x.example");

    // The full Tab order is message, address, Cancel, Send.
    QTest::keyClick(Message(), Qt::Key_Tab);
    QTest::keyClick(Email(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), Button("Cancel"));
    QTest::keyClick(Button("Cancel"), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), Button("Send"));
}

TEST_F(ReportDialogTest, AnEmptyMessageIsRefusedAndNothingIsSent) {
    // The refusal text for an empty message is the hint's text, and no report id is taken.
    const auto warnings = ClickSend();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].title, "Report not sent");
    EXPECT_EQ(warnings[0].text, "Enter your message");
    EXPECT_TRUE(reports_.empty());
    EXPECT_TRUE(Idle());
    EXPECT_EQ(dialog_->CurrentReportId(), ReportDialog::kNoReport);
}

TEST_F(ReportDialogTest, AnAddressThatIsNotOneAddressIsRefused) {
    Message()->setFocus();
    QTest::keyClicks(Message(), "It broke");
    // Each value has a blank, "|", "/", "?" or "#"; the message stays filled, so only the address
    // causes the warning and the red frame (#f44e4e).
    for (const char* bad : {"a@x.example b@x.example", "a|V1|b@x.example", "a@x.example/../x", "a@x?y", "a#b"}) {
        Email()->setText(bad);
        const auto warnings = ClickSend();
        ASSERT_EQ(warnings.size(), 1u) << bad;
        EXPECT_EQ(warnings[0].title, "Report not sent");
        EXPECT_EQ(warnings[0].text, "Invalid information entered");
        EXPECT_TRUE(Email()->styleSheet().contains("#f44e4e"));
        EXPECT_TRUE(reports_.empty()) << bad;
        EXPECT_TRUE(Idle());
    }
    // Correcting it takes the red frame away; blanks around an address are no part of it.
    Email()->setFocus();
    Email()->selectAll();
    QTest::keyClicks(Email(), " typed@x.example ");
    EXPECT_EQ(Email()->styleSheet(), "");
    EXPECT_TRUE(ClickSend().empty());
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].feedback_email, "typed@x.example");
}

TEST_F(ReportDialogTest, SendMakesTheReportAndWaitsForItsOwnOutcome) {
    Message()->setFocus();
    QTest::keyClicks(Message(), "It broke");
    // Return inserts a newline in the message, which is why the report's message is "It
    // broke\ntwice".
    QTest::keyClick(Message(), Qt::Key_Return);
    QTest::keyClicks(Message(), "twice");
    // An empty address is accepted: feedback_email stays "" while auth_email keeps the dialog's
    // address.
    Email()->setText("");
    EXPECT_TRUE(ClickSend().empty());
    ASSERT_EQ(reports_.size(), 1u);
    const Report first = reports_[0];
    EXPECT_EQ(first.type, REPORT);
    EXPECT_EQ(first.auth_email, "auth@x.example");
    EXPECT_EQ(first.feedback_email, "");
    EXPECT_EQ(first.message, "It broke\ntwice");
    EXPECT_EQ(first.path, "");
    EXPECT_EQ(QDateTime::fromString(QString::fromStdString(first.date), Qt::TextDate).isValid(), true);
    EXPECT_EQ(dialog_->CurrentReportId(), first.id);
    EXPECT_TRUE(Busy());
    EXPECT_TRUE(Button("Cancel")->isEnabled());

    // Another report's outcome (an automatic one) changes nothing.
    dialog_->OnSendingReportFinished(first.id + 1000, true);
    dialog_->OnSendingReportFinished(first.id + 1000, false);
    EXPECT_TRUE(Busy());
    EXPECT_TRUE(dialog_->isVisible());

    // Its own failure gives the inputs back with the texts kept.
    dialog_->OnSendingReportFinished(first.id, false);
    EXPECT_TRUE(Idle());
    EXPECT_EQ(Message()->toPlainText(), "It broke\ntwice");
    EXPECT_EQ(dialog_->CurrentReportId(), ReportDialog::kNoReport);

    // Send again: a new report with a new id, and only that id counts now.
    EXPECT_TRUE(ClickSend().empty());
    ASSERT_EQ(reports_.size(), 2u);
    const Report second = reports_[1];
    EXPECT_NE(second.id, first.id);
    // Once the second report is sent, only second.id counts: success for first.id leaves the
    // dialog busy, while success for second.id hides it.
    dialog_->OnSendingReportFinished(first.id, true);
    EXPECT_TRUE(dialog_->isVisible());
    EXPECT_TRUE(Busy());
    dialog_->OnSendingReportFinished(second.id, true);
    EXPECT_FALSE(dialog_->isVisible());
}

TEST_F(ReportDialogTest, CancelClosesAlsoWhileWaiting) {
    Message()->setFocus();
    QTest::keyClicks(Message(), "m");
    // The message "m" is not empty, so no warning comes and the report goes out at once, leaving
    // the dialog busy.
    ClickSend();
    ASSERT_TRUE(Busy());
    // Cancel stays enabled while waiting and hides the dialog before any outcome arrives.
    QTest::mouseClick(Button("Cancel"), Qt::LeftButton);
    EXPECT_FALSE(dialog_->isVisible());
}

// Every text fits its widget in both languages, also in the warning boxes; with TALVEX_SHOTS set
// to a folder the pictures are kept there for a look.
TEST(ReportDialogLook, NothingIsClippedInEnglishOrRussian) {
    testsupport::EnsureQtApp();
    static Language* language = new Language(qApp);
    QCoreApplication::installTranslator(language);
    // With TALVEX_SHOTS unset, getenv returns null and no pictures are saved.
    const char* shots = getenv("TALVEX_SHOTS");
    for (int lang : {English, Russian}) {
        Language::SetLanguage(lang);
        const QString name = lang == Russian ? "ru" : "en";
        // idle puts the focus in the address so the message shows its hint; waiting sends a filled
        // message; refused adds an address with a blank so a warning box appears.
        for (const char* state : {"idle", "waiting", "refused"}) {
            ReportDialog dialog("auth@x.example");
            dialog.show();
            QApplication::setActiveWindow(&dialog);
            ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog, testsupport::Scaled(5000)));
            QTimer answer;
            QObject::connect(&answer, &QTimer::timeout, [&] {
                auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                if (!box) return;
                for (auto* label : box->findChildren<QLabel*>())
                    EXPECT_LE(label->sizeHint().width(), label->width()) << label->text().toStdString();
                // The box picture is named by language only, as only the refused state raises a
                // box.
                if (shots) box->grab().save(QString("%1/report-%2-box.png").arg(shots, name));
                box->button(QMessageBox::Ok)->click();
            });
            answer.start(10);
            if (std::string(state) == "idle") {
                dialog.findChild<QLineEdit*>()->setFocus();
            } else {
                dialog.findChild<PlainTextEdit*>()->insertPlainText(lang == Russian ? "Не работает" : "It broke");
                if (std::string(state) == "refused") dialog.findChild<QLineEdit*>()->setText("a b@x.example");
                // The slot is called directly, with no mouse click, so the button's position plays
                // no part.
                dialog.OnButtonSendClicked();
            }
            for (auto* label : dialog.findChildren<QLabel*>())
                EXPECT_LE(label->sizeHint().width(), label->width()) << label->text().toStdString();
            for (auto* button : dialog.findChildren<QPushButton*>())
                EXPECT_LE(button->sizeHint().width(), button->width()) << button->text().toStdString();
            for (auto* widget : dialog.findChildren<QWidget*>()) {
                // Only visible direct children are checked, since geometry() is relative to the
                // parent and only then comparable with the dialog's rect.
                if (!widget->isVisible() || widget->parentWidget() != &dialog) continue;
                EXPECT_TRUE(dialog.rect().contains(widget->geometry())) << widget->metaObject()->className();
            }
            if (shots) dialog.grab().save(QString("%1/report-%2-%3.png").arg(shots, name, state));
        }
    }
    // English is restored so later tests that match English captions still find their buttons.
    Language::SetLanguage(English);
}

}  // namespace
