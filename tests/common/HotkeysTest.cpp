/*
 * Tests the stored text form of HotkeyInfo, the default hotkeys per screen type, and the display
 * text built from a combination. The stored form is five whitespace-separated integers: the first
 * is the key, the fifth the modifier mask, and the three in between are read but ignored.
 * HotkeyToString joins modifier names and a key name, and returns an empty string for keys without
 * a name. The NativeHotkeys helpers map keys to text and shifted digit symbols back to digits.
 */
#include "common/Hotkeys.h"
#include "common/linux/NativeHotkeys.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

const int kCtrlShift = Qt::ControlModifier | Qt::ShiftModifier;

TEST(HotkeyInfo, ReadsStoredTexts) {
    struct Case {
        const char* text;
        HotkeyInfo expected;
    };
    // Fewer than five numbers, a non-number, or a value outside 32 bits leave an empty hotkey.
    // Words after the fifth number, any mix of spaces, tabs and newlines, and a leading plus sign
    // are accepted. 100663296 is the same mask as kCtrlShift.
    const Case cases[] = {
        {"", {}},
        {"53 0 0 0", {}},
        {"abc", {}},
        {"53 0 0 x 100663296", {}},
        {"53 0 0 0 99999999999", {}},  // outside 32 bits
        {"53 0 0 0 100663296", {53, kCtrlShift}},
        {"53 0 0 0 100663296 and more words", {53, kCtrlShift}},
        {"53\t0  0\n0 \t 100663296", {53, kCtrlShift}},
        {"53 7 -8 9 100663296", {53, kCtrlShift}},
        {"+65 0 0 0 134217728", {65, Qt::AltModifier}},
        {"16777264 0 0 0 0", {Qt::Key_F1, 0}},
        {"33 0 0 0 0", {49, 0}},
        {"64 0 0 0 0", {50, 0}},
        {"34 0 0 0 0", {50, 0}},
        {"59 0 0 0 0", {52, 0}},
        {"58 0 0 0 0", {54, 0}},
        {"63 0 0 0 0", {55, 0}},
        {"41 0 0 0 0", {48, 0}},
        {"43 0 0 0 0", {43, 0}},
    };
    for (const Case& c : cases) {
        // Each case starts from a non-empty hotkey, so a rejected text is seen to reset it to
        // empty.
        HotkeyInfo hotkey(1, 1);
        hotkey.FromStoredString(c.text);
        EXPECT_EQ(hotkey, c.expected) << '"' << c.text << '"';
    }
}

TEST(HotkeyInfo, WritesFiveNumbersAndReadsThemBack) {
    EXPECT_EQ(HotkeyInfo().ToStoredString(), "0 0 0 0 0");
    HotkeyInfo empty(5, 5);
    empty.FromStoredString(HotkeyInfo().ToStoredString());
    EXPECT_TRUE(empty.IsEmpty());

    for (const HotkeyInfo& h : {HotkeyInfo(53, kCtrlShift), HotkeyInfo(Qt::Key_F12, Qt::AltModifier),
                                HotkeyInfo(Qt::Key_Z, Qt::MetaModifier | Qt::ShiftModifier), HotkeyInfo(-3, -7)}) {
        HotkeyInfo back;
        back.FromStoredString(h.ToStoredString());
        EXPECT_EQ(back, h) << h.ToStoredString();
    }
}

TEST(Hotkeys, DefaultsAndTheirDisplayTexts) {
    testsupport::EnsureQtApp();
    EXPECT_EQ(Hotkeys::DefaultHotkey(dudaruvovivo::Full).ToStoredString(), "53 0 0 0 100663296");
    EXPECT_EQ(Hotkeys::DefaultHotkey(dudaruvovivo::Area).ToStoredString(), "54 0 0 0 100663296");
    EXPECT_EQ(Hotkeys::DefaultHotkey(dudaruvovivo::Window).ToStoredString(), "55 0 0 0 100663296");
    EXPECT_EQ(HotkeyToString(Hotkeys::DefaultHotkey(dudaruvovivo::Full)), "Ctrl+Shift+5");
    EXPECT_EQ(HotkeyToString(Hotkeys::DefaultHotkey(dudaruvovivo::Area)), "Ctrl+Shift+6");
    EXPECT_EQ(HotkeyToString(Hotkeys::DefaultHotkey(dudaruvovivo::Window)), "Ctrl+Shift+7");

    testsupport::LogCapture log;
    // ScreenType 0 is not handled: the result is empty and exactly one error line names the value.
    EXPECT_TRUE(Hotkeys::DefaultHotkey(static_cast<dudaruvovivo::ScreenType>(0)).IsEmpty());
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[ERROR]"), std::string::npos);
    EXPECT_NE(lines[0].find("Missed ScreenType type: 0."), std::string::npos);
}

TEST(Hotkeys, DisplayTexts) {
    testsupport::EnsureQtApp();
    struct Case {
        HotkeyInfo hotkey;
        const char* text;
    };
    const Case cases[] = {
        {{Qt::Key_F1, Qt::AltModifier}, "Alt+F1"},
        {{53, 0}, "5"},
        {{Qt::Key_A, Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier}, "Ctrl+Alt+Shift+A"},
        {{Qt::Key_F12, Qt::ShiftModifier}, "Shift+F12"},
        {{Qt::Key_5, Qt::MetaModifier}, "5"},                           // Meta alone adds nothing
        {{Qt::Key_5, Qt::MetaModifier | Qt::ControlModifier}, "Ctrl++5"},  // ...but a second "+" after another
        {{Qt::Key_Print, kCtrlShift}, ""},
        {{'a', kCtrlShift}, ""},
        {{Qt::Key_F13, 0}, ""},
        {{0, kCtrlShift}, ""},
    };
    // Keys with no name give an empty text even with modifiers, among them Print, a lowercase
    // letter code, F13 and key 0.
    for (const Case& c : cases) EXPECT_EQ(HotkeyToString(c.hotkey), c.text) << c.hotkey.ToStoredString();

    EXPECT_EQ(Hotkeys::ModifiersToString(Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier), "Ctrl+Alt+Shift+");
    // The keypad bit adds no text.
    EXPECT_EQ(Hotkeys::ModifiersToString(Qt::KeypadModifier), "");

    std::string kept = "kept";
    // KeyText returns false when the key has no text and leaves the output string as it was.
    EXPECT_FALSE(NativeHotkeys::KeyText(HotkeyInfo(Qt::Key_Print, 0), kept));
    EXPECT_EQ(kept, "kept");
}

TEST(Hotkeys, ShiftedDigitsOfTheUsLayout) {
    // Index d holds the symbol typed with Shift and digit d on the US layout, so each maps back to
    // '0' + d; any other character, a digit included, gives -1.
    const char shifted[] = ")!@#$%^&*(";
    for (int digit = 0; digit < 10; ++digit)
        EXPECT_EQ(NativeHotkeys::ShiftedDigitToDigit(shifted[digit]), '0' + digit) << shifted[digit];
    EXPECT_EQ(NativeHotkeys::ShiftedDigitToDigit('"'), -1);
    EXPECT_EQ(NativeHotkeys::ShiftedDigitToDigit('5'), -1);
}

}  // namespace
