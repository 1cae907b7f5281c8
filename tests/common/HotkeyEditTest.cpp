/*
 * Tests HotkeyEdit, the read-only field that records a key combination from key presses, and
 * HotkeyEditLines, which ties edits to label rows. Each test sends key events straight to the edit
 * and watches three signals: HotkeyChanged with the old and new combination,
 * ForbiddenHotkeyEntered for a refused combination, and ReturnClicked. An edit keeps a changed
 * mark that only ResetChanged clears. Its text depends on state: the combination when set, Not set
 * when empty and unfocused, Create... when focused. Tests that need focus show and activate the
 * window first.
 */
#include "common/HotkeyEdit.h"

#include "common/Language.h"
#include "tests/support/SettingsTestSupport.h"
#include "tests/support/Slowdown.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

const Qt::KeyboardModifiers kCtrlShift = Qt::ControlModifier | Qt::ShiftModifier;

class HotkeyEditTest : public ::testing::Test {
protected:
    // One application object serves every test in the suite and exists before the first one runs.
    static void SetUpTestSuite() { testsupport::EnsureQtApp(); }
    void SetUp() override {
        // The edit is a child of window_, so the window deletes it; the spies attach before any
        // key is sent.
        edit_ = new HotkeyEdit(&window_);
        changes_ = std::make_unique<QSignalSpy>(edit_, &HotkeyEdit::HotkeyChanged);
        refusals_ = std::make_unique<QSignalSpy>(edit_, &HotkeyEdit::ForbiddenHotkeyEntered);
        returns_ = std::make_unique<QSignalSpy>(edit_, &HotkeyEdit::ReturnClicked);
    }
    void Press(int key, Qt::KeyboardModifiers modifiers) {
        // sendEvent delivers synchronously, so the edit has handled the key before Press returns,
        // with or without focus.
        QKeyEvent event(QEvent::KeyPress, key, modifiers);
        QApplication::sendEvent(edit_, &event);
    }

    // Declared first so it is destroyed last: the spies go before the window deletes the edit they
    // watch.
    QWidget window_;
    HotkeyEdit* edit_;
    std::unique_ptr<QSignalSpy> changes_, refusals_, returns_;
};

TEST_F(HotkeyEditTest, AcceptedAndRefusedCombinations) {
    struct Case {
        int key;
        Qt::KeyboardModifiers modifiers;
        const char* shown;  // nullptr: refused, the old combination stays
    };
    const std::vector<Case> cases = {
        {Qt::Key_5, kCtrlShift, "Ctrl+Shift+5"},
        {Qt::Key_Percent, kCtrlShift, "Ctrl+Shift+5"},  // the US layout's Shift+5
        {Qt::Key_A, Qt::AltModifier, "Alt+A"},
        {Qt::Key_F5, Qt::ControlModifier, "Ctrl+F5"},
        {Qt::Key_8, kCtrlShift | Qt::KeypadModifier, "Ctrl+Shift+8"},
        {Qt::Key_QuoteDbl, kCtrlShift, nullptr},  // the Russian layout's Shift+2
        {Qt::Key_5, Qt::NoModifier, nullptr},
        {Qt::Key_F5, Qt::NoModifier, nullptr},
        {Qt::Key_5, Qt::MetaModifier, nullptr},
        {Qt::Key_5, Qt::ControlModifier | Qt::MetaModifier, nullptr},
        {Qt::Key_Print, Qt::ControlModifier, nullptr},
        {Qt::Key_Space, Qt::ControlModifier, nullptr},
        {0x042F, Qt::ControlModifier, nullptr},
        {Qt::Key_AltGr, Qt::ControlModifier, nullptr},
        {Qt::Key_CapsLock, Qt::ControlModifier, nullptr},
    };
    const HotkeyInfo start(Qt::Key_1, Qt::ControlModifier);
    for (const Case& c : cases) {
        // Every case starts from Ctrl+1 with the changed mark and both spies reset, so each press
        // is judged alone.
        edit_->SetHotkey(start);
        edit_->ResetChanged();
        changes_->clear();
        refusals_->clear();
        Press(c.key, c.modifiers);
        if (c.shown) {
            EXPECT_EQ(edit_->text().toStdString(), c.shown) << c.key;
            EXPECT_TRUE(edit_->IsChanged());
            ASSERT_EQ(changes_->count(), 1) << c.key;
            // The first signal argument is the combination before the press; the new one is the
            // second.
            EXPECT_EQ(changes_->at(0).at(0).value<HotkeyInfo>(), start);
            EXPECT_EQ(refusals_->count(), 0);
        } else {
            EXPECT_EQ(edit_->GetHotkey(), start) << c.key;
            EXPECT_EQ(edit_->text().toStdString(), "Ctrl+1") << c.key;
            EXPECT_FALSE(edit_->IsChanged()) << c.key;
            EXPECT_EQ(changes_->count(), 0) << c.key;
            // A refusal leaves the text and the mark untouched and emits only
            // ForbiddenHotkeyEntered, once.
            EXPECT_EQ(refusals_->count(), 1) << c.key;
        }
    }
    // The keypad bit stays with the combination.
    Press(Qt::Key_8, kCtrlShift | Qt::KeypadModifier);
    // The keypad bit does not show in the text but is kept in the stored modifiers.
    EXPECT_TRUE(edit_->GetHotkey().modifiers & Qt::KeypadModifier);
}

TEST_F(HotkeyEditTest, TheSameCombinationAgainEmitsNothingButCountsAsChanged) {
    Press(Qt::Key_5, kCtrlShift);
    edit_->ResetChanged();
    changes_->clear();
    // Entering the current combination again emits no HotkeyChanged but still sets the changed
    // mark.
    Press(Qt::Key_5, kCtrlShift);
    EXPECT_EQ(changes_->count(), 0);
    EXPECT_TRUE(edit_->IsChanged());
}

TEST_F(HotkeyEditTest, ModifiersAloneReturnAndBackspace) {
    edit_->SetHotkey(HotkeyInfo(Qt::Key_5, kCtrlShift));
    changes_->clear();
    // Modifier keys pressed on their own neither change the text nor count as refused.
    for (int key : {Qt::Key_Shift, Qt::Key_Control, Qt::Key_Alt, Qt::Key_Meta}) Press(key, kCtrlShift);
    EXPECT_EQ(edit_->text(), "Ctrl+Shift+5");
    for (int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) Press(key, Qt::NoModifier);
    // Return, Enter and Escape each emit ReturnClicked once and nothing else.
    EXPECT_EQ(returns_->count(), 3);
    EXPECT_EQ(changes_->count(), 0);
    EXPECT_EQ(refusals_->count(), 0);

    Press(Qt::Key_Backspace, Qt::NoModifier);
    ASSERT_EQ(changes_->count(), 1);
    // Backspace empties the edit: the signal's new value is empty and the text becomes Not set.
    EXPECT_TRUE(changes_->at(0).at(1).value<HotkeyInfo>().IsEmpty());
    EXPECT_TRUE(edit_->IsChanged());
    EXPECT_EQ(edit_->text(), "Not set");
    Press(Qt::Key_Delete, Qt::NoModifier);
    EXPECT_EQ(changes_->count(), 1) << "an empty edit emptied again emits nothing";
}

// An emptied row stays a change until the page applies it: neither a second Backspace or Delete
// nor the focus leaving the row may drop the mark while the old hotkey still works.
TEST_F(HotkeyEditTest, AnEmptiedEditStaysChangedUntilReset) {
    window_.show();
    // The window must be exposed and active for setFocus and clearFocus to take effect.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_, testsupport::Scaled(5000)));
    window_.activateWindow();
    // The second key is either Backspace again or Delete; neither may clear the mark set by the
    // first.
    for (int second : {Qt::Key_Backspace, Qt::Key_Delete}) {
        edit_->SetHotkey(HotkeyInfo(Qt::Key_5, kCtrlShift));
        edit_->ResetChanged();
        edit_->setFocus();
        Press(Qt::Key_Backspace, Qt::NoModifier);
        Press(second, Qt::NoModifier);
        EXPECT_TRUE(edit_->IsChanged()) << second;
        edit_->clearFocus();
        EXPECT_TRUE(edit_->IsChanged()) << second;
        EXPECT_EQ(edit_->text(), "Not set");
    }
    // Once applied, emptying the empty edit again is no change.
    edit_->ResetChanged();
    Press(Qt::Key_Delete, Qt::NoModifier);
    // After ResetChanged, emptying an already empty edit is no change.
    EXPECT_FALSE(edit_->IsChanged());
}

// The text follows the language at once: the placeholder, a hotkey (untranslated), the prompt.
TEST_F(HotkeyEditTest, RetranslateShowsTheTextInTheCurrentLanguage) {
    testsupport::EnsureQtAppWithTranslator();
    window_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_, testsupport::Scaled(5000)));
    window_.activateWindow();
    edit_->clearFocus();
    edit_->SetHotkey(HotkeyInfo());
    ASSERT_EQ(edit_->text(), "Not set");
    Language::SetLanguage(Russian);
    // Retranslate must follow each language switch; the text updates at once.
    edit_->Retranslate();
    EXPECT_EQ(edit_->text(), QStringLiteral("Выключено"));
    edit_->setFocus();
    // While focused, the edit shows the prompt in the current language.
    Language::SetLanguage(English);
    edit_->Retranslate();
    EXPECT_EQ(edit_->text(), "Create...");
    edit_->clearFocus();
    edit_->SetHotkey(HotkeyInfo(Qt::Key_5, kCtrlShift));
    Language::SetLanguage(Russian);
    edit_->Retranslate();
    // A set combination is shown the same in every language.
    EXPECT_EQ(edit_->text(), "Ctrl+Shift+5");
    // English is restored so later tests see English texts.
    Language::SetLanguage(English);
}

TEST_F(HotkeyEditTest, RowsFollowTheFocusAndTheLabelClicks) {
    QLabel label1("one", &window_), label2("two", &window_);
    // The second edit is also owned by the window.
    auto* edit2 = new HotkeyEdit(&window_);
    HotkeyEditLines lines;
    lines.SetLineStyle(MakeHotkeyEditLineStyle(window_.palette()));
    edit_->SetHotkey(HotkeyInfo(Qt::Key_5, kCtrlShift));
    edit2->SetHotkey(HotkeyInfo(Qt::Key_6, kCtrlShift));
    // Lines() lists rows in the order they are added, so index 1 is the second row.
    lines.AddLine(1, edit_, &label1);
    lines.AddLine(2, edit2, &label2);
    window_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_, testsupport::Scaled(5000)));
    window_.activateWindow();
    // Clicking a label selects its row, deselects the other, and moves focus to that row's edit,
    // which then shows the prompt in place of its combination.
    QTest::mouseClick(&label2, Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_TRUE(lines.Lines()[1].selected);
    EXPECT_FALSE(lines.Lines()[0].selected);
    EXPECT_EQ(QApplication::focusWidget(), edit2);
    EXPECT_EQ(edit2->text(), "Create...");
    EXPECT_FALSE(label2.styleSheet().isEmpty()) << "the selected row's label is highlighted";
    EXPECT_TRUE(label1.styleSheet().isEmpty());
    EXPECT_TRUE(edit_->isReadOnly() && edit2->isReadOnly()) << "the page's edits take keys, never typed text";
    edit2->clearFocus();
    // Losing focus brings the combination's text back.
    EXPECT_EQ(edit2->text(), "Ctrl+Shift+6");
    // The row stays selected without the keyboard (as at the dialog's opening): a click on its label
    // still gives its edit the keys, or the combination typed next goes nowhere.
    ASSERT_TRUE(lines.Lines()[1].selected);
    QTest::mouseClick(&label2, Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_EQ(QApplication::focusWidget(), edit2);
}

}  // namespace
