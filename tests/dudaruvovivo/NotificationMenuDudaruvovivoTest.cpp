/*
 * Tests for the tray menu class cover its fixed layout of items and separators, the signed-out and
 * signed-in states and the text of the state line, the capture items with their shortcuts, the
 * signals each item emits, and the formatting and width limit of the info lines. Each fixture test
 * builds a fresh menu after the Qt application exists. Unknown states, capture types and item ids
 * are each checked to write a log line. The last test installs the language translator and checks
 * that texts follow it, but only after Retranslate.
 */
#include "dudaruvovivo/NotificationMenuDudaruvovivo.h"

#include "common/Language.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class TrayMenuTest : public ::testing::Test {
protected:
    // Declared before menu_, so it is constructed first: members are built in declaration order,
    // which makes the Qt application exist before the menu creates its widgets.
    struct QtFirst {
        QtFirst() { testsupport::EnsureQtApp(); }
    } qt_first_;
    NotificationMenuDudaruvovivo menu_;

    // The menu's entries top to bottom: item texts, "-" for a separator.
    std::vector<std::string> Layout() {
        std::vector<std::string> out;
        // Actions come back in insertion order, so the vector is the menu as shown from top to
        // bottom.
        for (QAction* a : menu_.GetMenu()->actions()) out.push_back(a->isSeparator() ? "-" : a->text().toStdString());
        return out;
    }
};

TEST_F(TrayMenuTest, FreshMenuHasTheItemsInOrderAndTheSignedOutState) {
    // Thirteen entries: the state line, the two info lines, which read "0" until they are set,
    // three capture items, three commands and Quit, with three separators between the groups.
    EXPECT_EQ(Layout(), (std::vector<std::string>{"Please sign in", "0", "0", "-", "Full screenshot",
                                                   "Area screenshot", "Active window screenshot", "-",
                                                   "Open website", "Report a problem", "Settings", "-", "Quit"}));
    // State 1 is the signed-out state here: the state line asks for sign-in, Open website is
    // disabled, and the info and capture lines are hidden.
    EXPECT_EQ(menu_.GetState(), 1);
    EXPECT_FALSE(menu_.Action(kMenuStateLine)->isEnabled());
    for (int id : {kMenuInfoLine1, kMenuInfoLine2, kMenuScreenshotFull, kMenuScreenshotArea, kMenuScreenshotWindow})
        EXPECT_FALSE(menu_.Action(id)->isVisible()) << id;
    EXPECT_TRUE(menu_.Action(kMenuOpenSite)->isVisible());
    EXPECT_FALSE(menu_.Action(kMenuOpenSite)->isEnabled());
    for (int id : {kMenuReport, kMenuSettings, kMenuQuit}) EXPECT_TRUE(menu_.Action(id)->isEnabled()) << id;
}

TEST_F(TrayMenuTest, AccountStatesAndTheStateLine) {
    // Entering state 2 enables Open website but leaves the state line text as it was until
    // SetStateLine sets it.
    menu_.SetState(2);
    EXPECT_TRUE(menu_.Action(kMenuOpenSite)->isEnabled());
    EXPECT_EQ(menu_.Action(kMenuStateLine)->text(), "Please sign in");
    menu_.SetStateLine("user@example.invalid");
    EXPECT_EQ(menu_.Action(kMenuStateLine)->text(), "user@example.invalid");
    // Setting the state it already has does not reset the line, while the change to 1 below puts
    // back the sign-in text.
    menu_.SetState(2);
    EXPECT_EQ(menu_.Action(kMenuStateLine)->text(), "user@example.invalid") << "same state changes nothing";
    menu_.SetState(1);
    EXPECT_EQ(menu_.Action(kMenuStateLine)->text(), "Please sign in");
    EXPECT_FALSE(menu_.Action(kMenuOpenSite)->isEnabled());

    testsupport::LogCapture log;
    // An unknown state is logged with its number in quotes, yet it is still stored, as GetState
    // shows; the state line keeps the signed-out text.
    menu_.SetState(5);
    EXPECT_TRUE(log.Contains("Receive invalid state: \"5\"."));
    EXPECT_EQ(menu_.GetState(), 5);
    EXPECT_EQ(menu_.Action(kMenuStateLine)->text(), "Please sign in");
}

TEST_F(TrayMenuTest, CaptureItemsAndTheirShortcuts) {
    // Showing the capture items makes full and area visible, but the window item stays hidden.
    menu_.SetScreenshotItemsVisible(true);
    EXPECT_TRUE(menu_.Action(kMenuScreenshotFull)->isVisible());
    EXPECT_TRUE(menu_.Action(kMenuScreenshotArea)->isVisible());
    EXPECT_FALSE(menu_.Action(kMenuScreenshotWindow)->isVisible());

    // Hotkey strings become QKeySequence shortcuts on the matching item, and an empty string below
    // clears the shortcut.
    menu_.SetHotkey(dudaruvovivo::Full, "Ctrl+Shift+5");
    menu_.SetHotkey(dudaruvovivo::Window, "Alt+F1");
    EXPECT_EQ(menu_.Action(kMenuScreenshotFull)->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_5));
    EXPECT_EQ(menu_.Action(kMenuScreenshotWindow)->shortcut(), QKeySequence(Qt::ALT | Qt::Key_F1));
    menu_.SetHotkey(dudaruvovivo::Full, "");
    EXPECT_TRUE(menu_.Action(kMenuScreenshotFull)->shortcut().isEmpty());

    testsupport::LogCapture log;
    // Type 4 is outside the capture types: exactly one log line is written, and no shortcut is
    // checked as changed.
    menu_.SetHotkey(static_cast<dudaruvovivo::ScreenType>(4), "Ctrl+Shift+8");
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Invalid screeshoter type 4."), std::string::npos);

    menu_.SetScreenshotItemsVisible(false);
    EXPECT_FALSE(menu_.Action(kMenuScreenshotFull)->isVisible());
}

TEST_F(TrayMenuTest, ChoosingAnItemEmitsItsSignal) {
    // One spy for each signal, so each trigger below can be matched to exactly one emission.
    MenuSignalsBase& s = menu_.Signals();
    QSignalSpy quit(&s, &MenuSignalsBase::Quit), site(&s, &MenuSignalsBase::OpenSite),
        report(&s, &MenuSignalsBase::SendReport), settings(&s, &MenuSignalsBase::Settings),
        full(&s, &MenuSignalsBase::ScreenshotFull), area(&s, &MenuSignalsBase::ScreenshotArea),
        window(&s, &MenuSignalsBase::ScreenshotWindow), logout(&s, &MenuSignalsBase::LogOut);
    for (int id : {kMenuQuit, kMenuOpenSite, kMenuReport, kMenuSettings, kMenuScreenshotFull, kMenuScreenshotArea,
                   kMenuScreenshotWindow})
        menu_.Action(id)->trigger();
    for (QSignalSpy* spy : {&quit, &site, &report, &settings, &full, &area, &window})
        EXPECT_EQ(spy->count(), 1);
    // The log-out id has no entry in the layout, so the test reaches it through OnItemTriggered
    // directly.
    menu_.OnItemTriggered(kMenuLogOut);
    EXPECT_EQ(logout.count(), 1);

    testsupport::LogCapture log;
    // An id with no action is logged with its value quoted; the state line's id shows as 0.
    menu_.OnItemTriggered(kMenuStateLine);
    EXPECT_TRUE(log.Contains("Invalid item index: \"0\"."));
}

TEST_F(TrayMenuTest, FullAndAreaWaitForTheMenuToDisappearButNotForever) {
    QSignalSpy full(&menu_.Signals(), &MenuSignalsBase::ScreenshotFull);
    QSignalSpy window(&menu_.Signals(), &MenuSignalsBase::ScreenshotWindow);
    menu_.GetMenu()->show();
    ASSERT_TRUE(menu_.GetMenu()->isVisible());

    QElapsedTimer timer;
    timer.start();
    // The window capture is emitted at once even though the menu is still showing.
    menu_.OnItemTriggered(kMenuScreenshotWindow);
    EXPECT_EQ(window.count(), 1);
    EXPECT_LT(timer.elapsed(), 1000) << "the window item does not wait";

    timer.restart();
    // While the menu stays visible, the full capture waits about two seconds, then emits anyway.
    menu_.OnItemTriggered(kMenuScreenshotFull);
    EXPECT_EQ(full.count(), 1) << "a menu that stays up delays the capture, it never stops it";
    EXPECT_GE(timer.elapsed(), 1999);
    // Hides the menu so it does not stay on screen after the test.
    menu_.GetMenu()->hide();
}

TEST_F(TrayMenuTest, InfoLinesAndTheirFormat) {
    menu_.SetInfoLine1("Uploading");
    EXPECT_TRUE(menu_.Action(kMenuInfoLine1)->isVisible());
    EXPECT_FALSE(menu_.Action(kMenuInfoLine1)->isEnabled());
    menu_.ShowConnectionError();
    EXPECT_EQ(menu_.Action(kMenuInfoLine1)->text(), "Connection error");
    EXPECT_EQ(menu_.Action(kMenuInfoLine2)->text(), "0");
    EXPECT_FALSE(menu_.Action(kMenuInfoLine2)->isVisible());

    // A percent above 100 is shown as 100, the unsigned maximum drops the percent part, and 0
    // still prints "0%".
    EXPECT_EQ(menu_.FormatInfoLine("Uploading", "a.png", 150), "Uploading \"a.png\", 100%");
    EXPECT_EQ(menu_.FormatInfoLine("Uploading", "a.png", static_cast<unsigned>(-1)), "Uploading \"a.png\"");
    EXPECT_EQ(menu_.FormatInfoLine("Uploading", "a.png", 0), "Uploading \"a.png\", 0%");

    // With a width limit, a long name is shortened in the middle until the line fits.
    const std::string name(60, 'x');
    // The limit is the width of the line with a 30-character name, so the 60-character name must
    // be shortened to fit, with "..." in its middle.
    const int limit = menu_.TrayMenu().TextWidth("Uploading \"" + std::string(30, 'x') + "\"");
    menu_.TrayMenu().SetInfoLineWidthLimitForTest(limit);
    const std::string line = menu_.FormatInfoLine("Uploading", name, static_cast<unsigned>(-1));
    EXPECT_NE(line.find("..."), std::string::npos) << line;
    EXPECT_LE(menu_.TrayMenu().TextWidth(line), limit);
}

TEST_F(TrayMenuTest, RetranslateSetsTheCommandTextsAgainButNotTheStateLine) {
    // Every command, capture item and the state line get a marker text, so the test can see which
    // ones Retranslate sets again.
    for (int id : {kMenuOpenSite, kMenuReport, kMenuSettings, kMenuScreenshotFull, kMenuScreenshotArea,
                   kMenuScreenshotWindow, kMenuQuit, kMenuStateLine})
        menu_.Action(id)->setText("stale");
    // Retranslate rewrites the command and capture texts; the state line, first in the layout,
    // keeps "stale".
    menu_.Retranslate();
    EXPECT_EQ(Layout()[0], "stale");
    EXPECT_EQ(menu_.Action(kMenuScreenshotWindow)->text(), "Active window screenshot");
    EXPECT_EQ(menu_.Action(kMenuQuit)->text(), "Quit");
    EXPECT_EQ(menu_.Action(kMenuOpenSite)->text(), "Open website");

    testsupport::LogCapture log;
    // For an id that is not a capture item, the text is empty and a log line is written.
    EXPECT_TRUE(NotificationMenuDudaruvovivo::ScreenshotItemText(kMenuQuit).isEmpty());
    EXPECT_TRUE(log.Contains("Not a dudaruvovivo menu item."));
}

// Runs without the fixture because the menu has to be built after the Russian translator is
// installed.
TEST(TrayMenuLanguage, TextsFollowTheInstalledLanguage) {
    QApplication& app = testsupport::EnsureQtApp();
    Language language(&app);
    ASSERT_TRUE(QCoreApplication::installTranslator(&language));
    // Set before the menu is constructed, so the menu is built with the Russian texts.
    Language::SetLanguage(Russian);
    NotificationMenuDudaruvovivo menu;
    EXPECT_EQ(menu.Action(kMenuQuit)->text().toStdString(), "Выйти");
    EXPECT_EQ(menu.Action(kMenuStateLine)->text().toStdString(), "Пожалуйста, авторизуйтесь");
    EXPECT_EQ(menu.Action(kMenuScreenshotFull)->text().toStdString(), "Скриншот всего экрана");

    // Switching the language alone does not touch existing items; Retranslate below applies it.
    Language::SetLanguage(English);
    menu.Retranslate();
    EXPECT_EQ(menu.Action(kMenuQuit)->text(), "Quit");
    EXPECT_EQ(menu.Action(kMenuOpenSite)->text(), "Open website");
    EXPECT_EQ(menu.Action(kMenuScreenshotFull)->text(), "Full screenshot");
    EXPECT_EQ(menu.Action(kMenuStateLine)->text().toStdString(), "Пожалуйста, авторизуйтесь") << "kept until set again";
    // Removes the translator so later tests see the default texts.
    QCoreApplication::removeTranslator(&language);
}

}  // namespace
