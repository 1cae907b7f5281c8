#include "common/LoginLineEdit.h"
#include "tests/support/Slowdown.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QKeyEvent>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Types text that has no key of its own on a test keyboard (QTest only knows ASCII keys).
void TypeText(QWidget* widget, const QString& text) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, text);
    QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, text);
    QApplication::sendEvent(widget, &release);
}

// Points DISPLAY somewhere for the life of the object, so that the Caps Lock query sees a known X
// server (or none), whatever other tests do to the keyboard of a shared one.
class DisplayOverride {
public:
    explicit DisplayOverride(const std::string& display) {
        const char* old = getenv("DISPLAY");
        had_ = old != nullptr;
        if (old) saved_ = old;
        setenv("DISPLAY", display.c_str(), 1);
    }
    ~DisplayOverride() {
        if (had_) setenv("DISPLAY", saved_.c_str(), 1); else unsetenv("DISPLAY");
    }

private:
    bool had_ = false;
    std::string saved_;
};

class PasswordLineEditTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testsupport::EnsureQtApp(); }
    void SetUp() override {
        other_ = new QLineEdit(&window_);
        edit_ = new PasswordLineEdit(&window_);
        edit_->setFixedSize(292, 38);
        edit_->move(0, 40);
        window_.resize(300, 100);
        window_.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_, testsupport::Scaled(5000)));
        window_.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window_, testsupport::Scaled(5000)));
        other_->setFocus();
    }

    int RightMargin() const { return edit_->textMargins().right(); }
    // Whether the mark is painted: the area where it goes differs from a field without it.
    QImage MarkArea() { return edit_->grab(QRect(268, 12, 15, 13)).toImage(); }

    DisplayOverride no_x_{":99999"};
    QWidget window_;
    QLineEdit* other_ = nullptr;
    PasswordLineEdit* edit_ = nullptr;
};

TEST(LoginLineEdit, HasItsFixedSizeNameAndMargins) {
    testsupport::EnsureQtApp();
    LoginLineEdit login;
    EXPECT_EQ(login.size(), QSize(214, 33));
    EXPECT_EQ(login.objectName(), QStringLiteral("edit_login"));
    EXPECT_EQ(login.textMargins(), QMargins(5, 0, 5, 0));
    PasswordLineEdit password;
    EXPECT_EQ(password.objectName(), QStringLiteral("edit_passwd"));
    EXPECT_EQ(password.WarningImage().size(), QSize(15, 13));
}

TEST_F(PasswordLineEditTest, OnlyUserEditsOutsidePrintableAsciiRaiseTheFlag) {
    struct Case {
        QString text;
        bool forbidden;
    };
    const Case cases[] = {
        {QStringLiteral("plain ~text"), false},
        {QString(QChar(127)), false},
        {QStringLiteral("a\tb"), true},
        {QString::fromUtf8("пароль"), true},
        {QString(), false},
    };
    for (const Case& c : cases) {
        edit_->CheckIfHasForbiddenChars(c.text);
        EXPECT_EQ(edit_->ForbiddenCharsFlag(), c.forbidden) << c.text.toStdString();
    }
    // Text set by the program is not examined.
    edit_->setText(QString::fromUtf8("ж"));
    EXPECT_FALSE(edit_->ForbiddenCharsFlag());
    edit_->setFocus();
    TypeText(edit_, QString::fromUtf8("ж"));
    EXPECT_TRUE(edit_->ForbiddenCharsFlag());
}

TEST_F(PasswordLineEditTest, MarkShowsOnlyWhileFocusedAndMarginWidensWithTheNextKey) {
    const QImage without = MarkArea();
    edit_->setFocus();
    TypeText(edit_, QString::fromUtf8("ж"));
    EXPECT_TRUE(edit_->IsWarningVisible());
    EXPECT_NE(MarkArea(), without);
    // The margin of a key press reflects the flag as it stood before that key's text.
    EXPECT_EQ(RightMargin(), 5);
    QTest::keyClick(edit_, Qt::Key_A);
    EXPECT_EQ(RightMargin(), 28);

    other_->setFocus();
    EXPECT_FALSE(edit_->IsWarningVisible());
    EXPECT_EQ(MarkArea(), without);
    // The margin keeps its last value until the next key press or focus-in.
    EXPECT_EQ(RightMargin(), 28);
}

TEST_F(PasswordLineEditTest, CapsLockKeyTogglesTheFlagWithoutAskingTheServer) {
    edit_->setFocus();
    const bool at_focus = edit_->CapsLockFlag();
    QTest::keyClick(edit_, Qt::Key_CapsLock);
    EXPECT_NE(edit_->CapsLockFlag(), at_focus);
    EXPECT_TRUE(edit_->IsWarningVisible() || at_focus);
    QTest::keyClick(edit_, Qt::Key_CapsLock);
    EXPECT_EQ(edit_->CapsLockFlag(), at_focus);
}

TEST(PasswordLineEditNoDisplay, FocusInWithoutAnXServerCountsCapsLockAsOffAndLogsIt) {
    testsupport::EnsureQtApp();
    DisplayOverride no_x(":99999");
    testsupport::LogCapture log;
    QWidget window;
    auto* edit = new PasswordLineEdit(&window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, testsupport::Scaled(5000)));
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, testsupport::Scaled(5000)));
    edit->setFocus();
    EXPECT_FALSE(edit->CapsLockFlag());
    EXPECT_TRUE(log.Contains("Failed to get caps state."));
}

// Caps Lock read from a real X server: with the lock on, the mark shows at the first focus-in.
TEST(PasswordLineEditX, CapsLockOnAtFocusShowsTheMarkAtOnce) {
    testsupport::XvfbServer xvfb;
    ASSERT_TRUE(xvfb.Running());
    DisplayOverride display(xvfb.Display());
    ASSERT_EQ(testsupport::RunCommand({"xdotool", "key", "Caps_Lock"}), 0);
    testsupport::EnsureQtApp();
    QWidget window;
    auto* edit = new PasswordLineEdit(&window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, testsupport::Scaled(5000)));
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, testsupport::Scaled(5000)));
    edit->setFocus();
    EXPECT_TRUE(edit->CapsLockFlag());
    EXPECT_TRUE(edit->IsWarningVisible());
    EXPECT_EQ(edit->textMargins().right(), 28);
}

}  // namespace
