/*
 * Tests SettingsController over the pieces built by testsupport::SettingsTestParts: a temporary
 * home, a settings store, a recording hotkey registrar, the tray menu and a capture switch. Each
 * test gets a fresh controller over those parts. The checks cover the screenshot folder and proxy
 * validators, which report through small reporter objects. They also cover hotkey changes (what is
 * registered, stored and shown in the menu), switching hotkeys off and on, language and autostart.
 * The registrar logs each call as text and can be set to fail registering or releasing, or to lose
 * combinations, so tests compare whole call lists.
 */
#include "common/SettingsController.h"

#include "common/Language.h"
#include "common/NotifyQueueManager.h"
#include "common/Settings.h"
#include "common/SettingsKeys.h"
#include "common/SystemLocations.h"
#include "common/dudaruvovivo/Dudaruvovivo.h"
#include "dudaruvovivo/NotificationMenuDudaruvovivo.h"
#include "tests/support/SettingsTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using testsupport::RecordingHotkeys;

struct FolderReport : SettingsController::CheckScreenshotsFolderReporter {
    // The reporters record each call as text or as a code, so a test can compare the full list of
    // reports a check made, including an empty list.
    void InvalidFolderName(int kind) override { calls.push_back("name " + std::to_string(kind)); }
    void FolderPathTooLong(int code) override { calls.push_back("length " + std::to_string(code)); }
    std::vector<std::string> calls;
};

struct NetworkReport : SettingsController::CheckNetworkSettingsReporter {
    void InvalidNetworkSettings(int code) override { codes.push_back(code); }
    std::vector<int> codes;
};

// Most tests set this combination and expect it back in the menu as Ctrl+Shift+8.
const HotkeyInfo kCtrlShift8(Qt::Key_8, Qt::ControlModifier | Qt::ShiftModifier);

class SettingsControllerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testsupport::EnsureQtAppWithTranslator(); }

    void SetUp() override {
        // An empty AccountInfo and default NetworkServices are enough for these checks.
        controller_ = std::make_unique<SettingsController>(
            settings_, AccountInfo(), SettingsController::NetworkServices(),
            parts_.Components());
    }
    // The language test changes the language for the whole program. Restoring English keeps later
    // tests' menu texts as they expect.
    void TearDown() override { Language::SetLanguage(English); }

    std::string MenuShortcut(int id) { return menu_->Action(id)->shortcut().toString().toStdString(); }

    testsupport::SettingsTestParts parts_;
    // These references are declared after parts_, so they bind to members of an already
    // constructed parts_.
    testsupport::TempHome& home_ = parts_.home;
    std::shared_ptr<utils::Settings>& settings_ = parts_.settings;
    std::shared_ptr<RecordingHotkeys>& hotkeys_ = parts_.hotkeys;
    std::shared_ptr<NotificationMenuDudaruvovivo>& menu_ = parts_.menu;
    std::unique_ptr<SettingsController> controller_;
};

TEST_F(SettingsControllerTest, ScreenshotsFolderRules) {
    const std::string n254(254, 'a'), n255(255, 'a'), n23(23, 'b'), n24(24, 'b');
    std::string cyrillic200;
    // cyrillic200 holds 200 two-byte sequences, 400 bytes in all.
    for (int i = 0; i < 200; ++i) cyrillic200 += "\xd0\xaf";
    struct Case {
        std::string folder;
        int folder_setting_length;
        bool accepted;
        std::string report;
    };
    // name 1 is reported for a leading slash or backslash. name 0 is reported for dot steps, the
    // characters : * ? > < | " and tab, and non-ASCII bytes. length 1 means the text passes 254
    // bytes, and it is reported before any name rule, as the n255 plus a:b case shows. length 2
    // means the stored folder plus the new name is too long: 1000 plus 23 passes, 1000 plus 24
    // does not.
    const std::vector<Case> cases = {
        {"", 0, true, ""},
        {"Screenshots", 0, true, ""},
        {"Screenshots/2016", 0, true, ""},
        {"a//b", 0, true, ""},
        {"a/b/", 0, true, ""},
        {"a\\b", 0, true, ""},
        {"/Screenshots", 0, false, "name 1"},
        {"\\Screenshots", 0, false, "name 1"},
        {".", 0, false, "name 0"},
        {"..", 0, false, "name 0"},
        {"a/./b", 0, false, "name 0"},
        {"a/../b", 0, false, "name 0"},
        {"a:b", 0, false, "name 0"},
        {"a*b", 0, false, "name 0"},
        {"a?b", 0, false, "name 0"},
        {"a>b", 0, false, "name 0"},
        {"a<b", 0, false, "name 0"},
        {"a|b", 0, false, "name 0"},
        {"a\"b", 0, false, "name 0"},
        {"a\tb", 0, false, "name 0"},
        {"\xd0\xaf", 0, false, "name 0"},
        {"caf\xc3\xa9", 0, false, "name 0"},
        {n254, 0, true, ""},
        {n255, 0, false, "length 1"},
        {n23, 1000, true, ""},
        {n24, 1000, false, "length 2"},
        {n255 + "/a:b", 0, false, "length 1"},
        {cyrillic200, 0, false, "length 1"},
    };
    for (const Case& c : cases) {
        // Before each case the folder setting is filled with that many 'f' characters, because the
        // length 2 rule counts the setting together with the new name.
        settings_->SetValue(SettingsKeys::kFolder, QString(c.folder_setting_length, QChar('f')));
        FolderReport report;
        EXPECT_EQ(controller_->CheckScreenshotsFolder(c.folder, &report), c.accepted) << c.folder.substr(0, 40);
        EXPECT_EQ(report.calls, c.report.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.report})
            << c.folder.substr(0, 40);
    }
}

TEST_F(SettingsControllerTest, SetHotkeyReleasesRegistersShowsAndStoresOnlyAChange) {
    ASSERT_TRUE(controller_->SetHotkey(dudaruvovivo::Full, kCtrlShift8));
    // The kind's old registration is released before the new one is registered. The registrar's
    // text is stored as the setting, and the shortcut appears in the menu.
    EXPECT_EQ(hotkeys_->calls, (std::vector<std::string>{"unregister 1", "register 1 56 0 0 0 100663296"}));
    EXPECT_EQ(settings_->Value(SettingsKeys::HotkeyKey(1)).toString(), "56 0 0 0 100663296");
    EXPECT_EQ(MenuShortcut(kMenuScreenshotFull), "Ctrl+Shift+8");

    hotkeys_->calls.clear();
    EXPECT_TRUE(controller_->SetHotkey(dudaruvovivo::Full, kCtrlShift8));
    EXPECT_TRUE(hotkeys_->calls.empty()) << "the stored hotkey again touches nothing";

    // A kind with no key yet counts as a change even for the empty hotkey.
    EXPECT_TRUE(controller_->SetHotkey(dudaruvovivo::Window, HotkeyInfo()));
    EXPECT_EQ(hotkeys_->calls, (std::vector<std::string>{"unregister 3"}));
    EXPECT_EQ(MenuShortcut(kMenuScreenshotWindow), "");
    EXPECT_TRUE(settings_->Contains(SettingsKeys::HotkeyKey(3)));
}

TEST_F(SettingsControllerTest, SetHotkeyFailuresKeepTheStoredHotkey) {
    ASSERT_TRUE(controller_->SetHotkey(dudaruvovivo::Area, kCtrlShift8));
    const HotkeyInfo other(Qt::Key_9, Qt::AltModifier);
    // With registration failing, the old combination stays both stored and shown. The failure is
    // logged with the kind and the new combination's values.
    hotkeys_->register_result = false;
    testsupport::LogCapture log;
    EXPECT_FALSE(controller_->SetHotkey(dudaruvovivo::Area, other));
    EXPECT_EQ(controller_->GetHotkey(dudaruvovivo::Area), kCtrlShift8);
    EXPECT_EQ(MenuShortcut(kMenuScreenshotArea), "Ctrl+Shift+8");
    EXPECT_TRUE(log.Contains("Failed registering hotkey. Type: 2 Mod: << 134217728 Code: 57."));
}

// A kind whose registration is gone (its row cleared, or its combination held by another program
// at start-up) has nothing to release: a new combination, or none, is still set and stored.
TEST_F(SettingsControllerTest, AMissingRegistrationCountsAsReleased) {
    ASSERT_TRUE(controller_->SetHotkey(dudaruvovivo::Area, kCtrlShift8));
    // Releasing fails from here on, yet each SetHotkey must still succeed. It makes one unregister
    // call, then a register call unless the new hotkey is empty.
    hotkeys_->unregister_result = false;
    const HotkeyInfo other(Qt::Key_9, Qt::AltModifier);
    // The loop goes to a new combination, then to none, then back to the first, so every step is a
    // change.
    for (const HotkeyInfo& next : {other, HotkeyInfo(), kCtrlShift8}) {
        hotkeys_->calls.clear();
        EXPECT_TRUE(controller_->SetHotkey(dudaruvovivo::Area, next)) << next.ToStoredString();
        EXPECT_EQ(controller_->GetHotkey(dudaruvovivo::Area), next);
        EXPECT_EQ(MenuShortcut(kMenuScreenshotArea), HotkeyToString(next));
        EXPECT_EQ(hotkeys_->calls.front(), "unregister 2");
        EXPECT_EQ(hotkeys_->calls.size(), next.IsEmpty() ? 1u : 2u);
    }
}

TEST_F(SettingsControllerTest, HotkeysSwitchedOffAndOnAgain) {
    ASSERT_TRUE(controller_->SetHotkey(dudaruvovivo::Full, kCtrlShift8));
    hotkeys_->calls.clear();
    // Switching off stores the flag, clears the menu shortcut, turns capturing off and makes one
    // disable call, with no release for each kind.
    EXPECT_TRUE(controller_->SetHotkeysEnabled(false));
    EXPECT_FALSE(settings_->Value(SettingsKeys::kDudaruvovivoHotkeysEnable).toBool());
    EXPECT_EQ(MenuShortcut(kMenuScreenshotFull), "");
    EXPECT_FALSE(parts_.capture->IsEnabled());
    EXPECT_EQ(hotkeys_->calls, (std::vector<std::string>{"disable"}));

    EXPECT_TRUE(controller_->SetHotkeysEnabled(true));
    EXPECT_TRUE(settings_->Value(SettingsKeys::kDudaruvovivoHotkeysEnable).toBool());
    EXPECT_EQ(MenuShortcut(kMenuScreenshotFull), "Ctrl+Shift+8");
    EXPECT_TRUE(parts_.capture->IsEnabled());
    // Switching on restores the shortcut from the stored hotkey, and the registrar's last call
    // must be enable.
    EXPECT_EQ(hotkeys_->calls.back(), "enable");
}

// Switching the hotkeys on again may find a combination taken meanwhile: it is logged and its
// shortcut leaves the tray menu, the others stay.
TEST_F(SettingsControllerTest, ACombinationLostWhileSwitchedOffLeavesTheMenu) {
    ASSERT_TRUE(controller_->SetHotkey(dudaruvovivo::Full, kCtrlShift8));
    ASSERT_TRUE(controller_->SetHotkey(dudaruvovivo::Area, HotkeyInfo(Qt::Key_9, Qt::AltModifier)));
    ASSERT_TRUE(controller_->SetHotkeysEnabled(false));
    // lost_on_enable makes the registrar lose Area's combination when hotkeys are switched on.
    hotkeys_->lost_on_enable = {dudaruvovivo::Area};
    testsupport::LogCapture log;
    EXPECT_TRUE(controller_->SetHotkeysEnabled(true));
    EXPECT_TRUE(log.Contains("Failed registering hotkeys. Type: 2.")) << log.Text();
    EXPECT_EQ(MenuShortcut(kMenuScreenshotArea), "");
    EXPECT_EQ(MenuShortcut(kMenuScreenshotFull), "Ctrl+Shift+8");
}

TEST_F(SettingsControllerTest, SwitchingOnTriesAgainAKindWithoutRegistration) {
    const HotkeyInfo area(Qt::Key_9, Qt::AltModifier);
    ASSERT_TRUE(controller_->SetHotkey(dudaruvovivo::Full, kCtrlShift8));
    ASSERT_TRUE(controller_->SetHotkey(dudaruvovivo::Area, area));
    const std::string full_text = "Ctrl+Shift+8";
    ASSERT_TRUE(controller_->SetHotkeysEnabled(false));
    // Area is marked as never registered, and every register attempt fails for now.
    hotkeys_->unregistered = {dudaruvovivo::Area};  // its grab failed at start-up
    hotkeys_->register_result = false;              // and the combination is still taken
    {
        testsupport::LogCapture log;
        hotkeys_->calls.clear();
        EXPECT_TRUE(controller_->SetHotkeysEnabled(true));
        // Switching on tries exactly once to register Area with its stored text. The failure is
        // logged, yet SetHotkeysEnabled still returns true.
        EXPECT_EQ(std::count(hotkeys_->calls.begin(), hotkeys_->calls.end(),
                             "register 2 " + area.ToStoredString()),
                  1);
        EXPECT_TRUE(log.Contains("Failed registering hotkeys. Type: 2.")) << log.Text();
        EXPECT_EQ(MenuShortcut(kMenuScreenshotArea), "") << "no shortcut that does nothing";
        EXPECT_EQ(MenuShortcut(kMenuScreenshotFull), full_text);
    }
    ASSERT_TRUE(controller_->SetHotkeysEnabled(false));
    hotkeys_->register_result = true;  // the other program let it go
    // Once registering succeeds, the next switch-on registers Area and its shortcut comes back.
    EXPECT_TRUE(controller_->SetHotkeysEnabled(true));
    EXPECT_EQ(MenuShortcut(kMenuScreenshotArea), HotkeyToString(area));
}

// A save that leaves a combination as it was asks again for one that another program held, while
// the hotkeys are in force; a signed-out program (capturing off) takes nothing.
TEST_F(SettingsControllerTest, SavingAnUnchangedHotkeyTakesAgainACombinationNotHeld) {
    const HotkeyInfo area(Qt::Key_9, Qt::AltModifier);
    ASSERT_TRUE(controller_->SetHotkey(dudaruvovivo::Area, area));
    hotkeys_->unregistered = {dudaruvovivo::Area};  // held by another program when it was asked for
    hotkeys_->register_result = false;
    // The menu starts without Area's shortcut, matching a combination the program never held.
    menu_->SetHotkey(dudaruvovivo::Area, QString());
    const std::string again = "register 2 " + area.ToStoredString();
    struct Case {
        bool capturing;
        bool freed;
        int registrations;
        std::string shortcut;
    };
    // With capturing off, nothing is requested and nothing is shown, even when the combination is
    // free. With capturing on, one request is made, and the shortcut appears only when it
    // succeeds. No case logs an error.
    for (const Case& c : {Case{false, true, 0, ""}, Case{true, false, 1, ""}, Case{true, true, 1, "Alt+9"}}) {
        parts_.capture->SetEnabled(c.capturing);
        hotkeys_->register_result = c.freed;
        hotkeys_->calls.clear();
        testsupport::LogCapture log;
        EXPECT_TRUE(controller_->SetHotkey(dudaruvovivo::Area, area));
        EXPECT_EQ(std::count(hotkeys_->calls.begin(), hotkeys_->calls.end(), again), c.registrations)
            << c.capturing << c.freed;
        EXPECT_EQ(MenuShortcut(kMenuScreenshotArea), c.shortcut) << c.capturing << c.freed;
        EXPECT_FALSE(log.Contains("[ERROR] ")) << log.Text();
    }
}

TEST_F(SettingsControllerTest, ProxyChecksAndStoresOnlyAChange) {
    NetworkSettings manual;
    manual.mode = NetworkSettings::ManualProxy;
    manual.host = "127.0.0.1";
    manual.port = 3128;
    struct Case {
        std::function<void(NetworkSettings&)> change;
        int code;
    };
    // Code 1 is an empty host, 2 is a port outside 1 to 65535, and 3 is authentication with the
    // user or the password missing. With no proxy, neither host nor port is checked.
    const std::vector<Case> cases = {
        {[](NetworkSettings&) {}, 0},
        {[](NetworkSettings& s) { s.host.clear(); }, 1},
        {[](NetworkSettings& s) { s.port = 65536; }, 2},
        {[](NetworkSettings& s) { s.port = 0; }, 2},
        {[](NetworkSettings& s) { s.auth = true, s.user = "u"; }, 3},
        {[](NetworkSettings& s) { s.auth = true, s.password = "p"; }, 3},
        {[](NetworkSettings& s) { s.mode = NetworkSettings::NoProxy, s.host.clear(), s.port = 99999; }, 0},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        NetworkSettings s = manual;
        cases[i].change(s);
        NetworkReport report;
        EXPECT_EQ(controller_->CheckNetworkSettings(s, &report), cases[i].code == 0) << i;
        EXPECT_EQ(report.codes, cases[i].code ? std::vector<int>{cases[i].code} : std::vector<int>{}) << i;
    }
    manual.auth = true;
    manual.user = "proxy-user";
    manual.password = "proxy-secret";
    testsupport::LogCapture log;
    EXPECT_TRUE(controller_->SetNetworkSettings(manual));
    EXPECT_EQ(settings_->Value(SettingsKeys::kProxy).toString().toStdString(), manual.ToString());
    EXPECT_EQ(controller_->GetNetworkSettings(), manual);
    // Storing the settings must not write the proxy password to the log.
    EXPECT_FALSE(log.Contains("proxy-secret"));
}

TEST_F(SettingsControllerTest, LanguageTakesEffectAtOnceAndIsStored) {
    Language::SetLanguage(English);
    // The controller applies the language to the whole program, stores it and retranslates the
    // tray menu.
    EXPECT_TRUE(controller_->SetLanguage(Russian));
    EXPECT_EQ(Language::GetLanguage(), Russian);
    EXPECT_EQ(settings_->Value(SettingsKeys::kLanguage).toInt(), Russian);
    EXPECT_NE(menu_->Action(kMenuSettings)->text(), "Settings") << "the tray menu is retranslated";
    settings_->Remove(SettingsKeys::kLanguage);
    // With Russian already in force, SetLanguage still returns true but writes no key, even after
    // the key was removed.
    EXPECT_TRUE(controller_->SetLanguage(Russian));
    EXPECT_FALSE(settings_->Contains(SettingsKeys::kLanguage)) << "the language in force writes nothing";
}

TEST_F(SettingsControllerTest, AutostartWritesAndRemovesTheDesktopFile) {
    const std::string source = home_.Root() + "/talvex.desktop";
    testsupport::WriteFile(source, "[Desktop Entry]\nName=x\n");
    // The environment variable names the desktop file used as the autostart source, here one
    // written inside the temporary home.
    setenv("TALVEX_AUTOSTART_SOURCE", source.c_str(), 1);
    EXPECT_TRUE(controller_->SetAutostart(true));
    EXPECT_TRUE(SystemLocations::IsAutostartEnabled());
    EXPECT_TRUE(controller_->SetAutostart(false));
    // SystemLocations reads the autostart state back separately from the controller.
    EXPECT_FALSE(SystemLocations::IsAutostartEnabled());
    unsetenv("TALVEX_AUTOSTART_SOURCE");
}

}  // namespace
