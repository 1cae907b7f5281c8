/*
 * Tests for the settings dialog drive it through widgets found by object name, then check the
 * settings store, the calls the recording hotkey stub received, and the shown texts in both
 * languages. SetUp removes a set of keys, stores Ctrl+Shift+5, 6 and 7 for hotkey ids 1 to 3, and
 * points the dispatcher at an unused local port. Open builds a SettingsController over the shared
 * test parts and shows a new dialog held by a QPointer, so TearDown deletes only a dialog that
 * still exists. Several tests save PNGs of each page when TALVEX_RENDER_DIR is set, for a person
 * to look at.
 */
#include "dudaruvovivo/SettingsDialogNative.h"

#include "common/DispatcherClientImpl.h"
#include "common/Language.h"
#include "common/NotifyQueueManager.h"
#include "common/Settings.h"
#include "common/SettingsController.h"
#include "common/SettingsKeys.h"
#include "common/URLProcessorFactoryImpl.h"
#include "common/dudaruvovivo/Dudaruvovivo.h"
#include "dudaruvovivo/NotificationMenuDudaruvovivo.h"
#include "tests/support/StandIn.h"
#include "tests/support/SettingsTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitFor.h"

#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <QKeyEvent>

#include "common/HotkeyEdit.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using testsupport::RecordingHotkeys;

// Gives the dialog no downloader and a cache that tests fill in to stand for an avatar and usage
// figures fetched earlier.
class Provider : public WebContentProvider {
public:
    AsyncWebDownloader* GetAsyncWebDownloader() override { return nullptr; }
    AvatarCache* GetAvatarCache() override { return &cache; }
    AvatarCache cache;
};

// Stored for rows 1 to 3 in SetUp; pressing Ctrl+Shift+6 in row 1 collides with row 2 and is used
// as the duplicate case.
const HotkeyInfo kCtrlShift5(Qt::Key_5, Qt::ControlModifier | Qt::ShiftModifier);
const HotkeyInfo kCtrlShift6(Qt::Key_6, Qt::ControlModifier | Qt::ShiftModifier);
const HotkeyInfo kCtrlShift7(Qt::Key_7, Qt::ControlModifier | Qt::ShiftModifier);

class SettingsDialogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testsupport::EnsureQtAppWithTranslator(); }

    void SetUp() override {
        // A test may leave the language switched, so each one starts in English.
        Language::SetLanguage(English);
        // Qt keeps the settings file's place for the process: start each test from a clean store.
        for (const QString& key : {SettingsKeys::kProxy, SettingsKeys::kDudaruvovivoHotkeysEnable, SettingsKeys::kLanguage,
                                   SettingsKeys::kDudaruvovivoFolder, SettingsKeys::kFolder,
                                   SettingsKeys::kEnableNotifications})
            settings_->Remove(key);
        settings_->SetValue(SettingsKeys::HotkeyKey(1), QString::fromStdString(kCtrlShift5.ToStoredString()));
        settings_->SetValue(SettingsKeys::HotkeyKey(2), QString::fromStdString(kCtrlShift6.ToStoredString()));
        settings_->SetValue(SettingsKeys::HotkeyKey(3), QString::fromStdString(kCtrlShift7.ToStoredString()));
        // Each test gets a dispatcher initialised with the factory and an unused local port;
        // TearDown closes it.
        dispatcher_->Init(factory_, "http://127.0.0.1:" + std::to_string(testsupport::UnusedPort()) + "/dispatcher/");
    }

    void TearDown() override {
        // The QPointer is null if the dialog already deleted itself, as after the second close in
        // the warning test, so it is not deleted twice.
        if (dialog_) delete dialog_.data();
        dispatcher_->Close();
        Language::SetLanguage(English);
    }

    // Each call replaces controller_ and dialog_; loops that open several times delete the dialog
    // before the next Open.
    SettingsDialogNative* Open(bool signed_in = true, const std::string& email = "demo@talvex.test") {
        AccountInfo account;
        account.email = email;
        account.logged_in = signed_in;
        // A signed-out account gets an empty refresh token, the signed-in one a non-empty one.
        account.refresh_token = signed_in ? "refresh" : "";
        controller_ = std::make_shared<SettingsController>(
            settings_, account, SettingsController::NetworkServices{dispatcher_, factory_},
            parts_.Components());
        dialog_ = new SettingsDialogNative(nullptr, controller_, &provider_);
        dialog_->show();
        // Lets the show and layout events run, so widget sizes and texts are settled before the
        // test reads them.
        QCoreApplication::processEvents();
        return dialog_.data();
    }

    // The dialog of a signed-in user, its window active, on the Hotkeys page.
    void OpenHotkeysPage() {
        Open();
        dialog_->activateWindow();
        // The focus-driven hotkey tests need the dialog to be the active window; Scaled stretches
        // the 5-second wait.
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog_.data(), testsupport::Scaled(5000)));
        // Page 2 is the hotkeys page, in the order general, account, hotkeys, network.
        Tabs()->setCurrentIndex(2);
        QCoreApplication::processEvents();
    }

    template <class W = QWidget>
    W* Find(const char* name) {
        // A missing widget fails the test with its object name but still returns null, so the
        // caller must not rely on it.
        W* w = dialog_->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QTabWidget* Tabs() { return Find<QTabWidget>("tabWidget"); }
    // The static_cast relies on GetTabAccount returning the account page object.
    settings_dialog::TabAccount* Account() { return static_cast<settings_dialog::TabAccount*>(dialog_->GetTabAccount()); }
    std::string Stored(const QString& key) { return settings_->Value(key).toString().toStdString(); }
    // Closed message boxes stay as hidden children, so only a visible one counts as the warning on
    // screen.
    QMessageBox* Warning() {
        for (QMessageBox* box : dialog_->findChildren<QMessageBox*>())
            if (box->isVisible()) return box;
        return nullptr;
    }
    void Dismiss() {
        // Closes every box, and the event processing lets each close take effect before the next
        // step.
        for (QMessageBox* box : dialog_->findChildren<QMessageBox*>()) box->close();
        QCoreApplication::processEvents();
    }

    // The references below bind to members of parts_, which works because parts_ is declared, and
    // therefore constructed, first.
    testsupport::SettingsTestParts parts_;
    testsupport::TempHome& home_ = parts_.home;
    std::shared_ptr<utils::Settings>& settings_ = parts_.settings;
    std::shared_ptr<RecordingHotkeys>& hotkeys_ = parts_.hotkeys;
    std::shared_ptr<NotificationMenuDudaruvovivo>& menu_ = parts_.menu;
    // The factory is built with empty callbacks.
    std::shared_ptr<URLProcessorFactoryImpl> factory_ =
        std::make_shared<URLProcessorFactoryImpl>(boost::function<bool()>(), boost::function<void()>());
    std::shared_ptr<DispatcherClientImpl> dispatcher_ = std::make_shared<DispatcherClientImpl>();
    std::shared_ptr<SettingsController> controller_;
    Provider provider_;
    // A QPointer, so a dialog that deletes itself leaves it null instead of dangling.
    QPointer<SettingsDialogNative> dialog_;
};

// Every page, in both languages, as PNGs in TALVEX_RENDER_DIR (when set) for a person to look at;
// and in any case no label's text may be wider than the label.
TEST_F(SettingsDialogTest, EveryPageRendersWithoutClippedLabelsInBothLanguages) {
    // One new dialog per language; each page's plain labels must fit their width, and each button
    // must fit within one pixel.
    const QString dir = qEnvironmentVariable("TALVEX_RENDER_DIR");
    for (int language : {English, Russian}) {
        Language::SetLanguage(language);
        Open();
        // 30 GiB used of 25 GiB total, so the account page shows its over-quota text while
        // rendering.
        Account()->SetCloudUsageInfo({30ull << 30, 25ull << 30});
        const char* names[] = {"general", "account", "hotkeys", "network"};
        for (int page = 0; page < 4; ++page) {
            Tabs()->setCurrentIndex(page);
            // The manual proxy choice enables the proxy fields, so they are measured in their
            // enabled state.
            if (page == 3) Find<QRadioButton>("manual_proxy_radio")->click();
            QCoreApplication::processEvents();
            for (QLabel* label : Tabs()->widget(page)->findChildren<QLabel*>()) {
                // Word-wrapped labels, rich-text labels and picture labels are skipped, because
                // one line of plain text width does not describe them.
                if (label->wordWrap() || label->text().contains('<') || !label->pixmap(Qt::ReturnByValue).isNull()) continue;
                EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->contentsRect().width())
                    << label->objectName().toStdString() << " in language " << language;
            }
            for (QAbstractButton* button : Tabs()->widget(page)->findChildren<QAbstractButton*>())
                EXPECT_LE(button->sizeHint().width(), button->width() + 1) << button->objectName().toStdString();
            if (!dir.isEmpty())
                dialog_->grab().save(dir + QStringLiteral("/settings-%1-%2.png").arg(names[page]).arg(language ? "ru" : "en"));
        }
        // Deleted by hand before the next Open.
        delete dialog_.data();
    }
}


void PressKey(QWidget* w, int key, Qt::KeyboardModifiers modifiers) {
    QKeyEvent event(QEvent::KeyPress, key, modifiers);
    // sendEvent delivers the key press at once to the given widget, whichever widget has the
    // focus.
    QApplication::sendEvent(w, &event);
}

TEST_F(SettingsDialogTest, ADuplicateCombinationIsRefusedAndChangesApplyWhenTheFocusLeavesTheRows) {
    OpenHotkeysPage();
    auto* full = Find<HotkeyEdit>("edit_full_screenshot");
    auto* area = Find<HotkeyEdit>("edit_area_screenshot");
    QLabel* warning = Find<QLabel>("label_hotkeys_warning");
    auto* tab = static_cast<settings_dialog::TabDudaruvovivo*>(dialog_->GetTabDudaruvovivo());
    // A 50 ms warning interval lets the red warning fade back within the wait below.
    tab->SetWarningIntervalForTest(50);

    full->setFocus();
    // Ctrl+Shift+6 is row 2's stored combination, so row 1 keeps Ctrl+Shift+5 and the red warning
    // appears.
    PressKey(full, Qt::Key_6, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(full->GetHotkey(), kCtrlShift5) << "the area row's combination is refused";
    EXPECT_EQ(warning->text(), "The combination is already in use");
    EXPECT_EQ(warning->styleSheet(), "color: #f44e4e;");
    // The warning goes back to fully transparent text within 5 seconds.
    EXPECT_TRUE(testsupport::WaitFor([&] { return warning->styleSheet() == "color: rgba(0, 0, 0, 0%)"; }, 5000));

    const HotkeyInfo ctrl_shift_8(Qt::Key_8, Qt::ControlModifier | Qt::ShiftModifier);
    const HotkeyInfo ctrl_shift_9(Qt::Key_9, Qt::ControlModifier | Qt::ShiftModifier);
    // Accepted in row 1; it is kept as a pending change only while the focus stays within the
    // rows.
    PressKey(full, Qt::Key_8, Qt::ControlModifier | Qt::ShiftModifier);
    area->setFocus();
    PressKey(area, Qt::Key_9, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(hotkeys_->calls.empty()) << "moving between the rows stores nothing";
    EXPECT_EQ(Stored(SettingsKeys::HotkeyKey(1)), kCtrlShift5.ToStoredString());
    // Moving the focus out of the rows applies both changes in row order: each row is
    // unregistered, registered with its new combination, and stored.
    Find<QCheckBox>("checkbox_enable_hotkeys")->setFocus();
    EXPECT_EQ(hotkeys_->calls, (std::vector<std::string>{"unregister 1", "register 1 " + ctrl_shift_8.ToStoredString(),
                                                         "unregister 2", "register 2 " + ctrl_shift_9.ToStoredString()}));
    EXPECT_EQ(Stored(SettingsKeys::HotkeyKey(1)), ctrl_shift_8.ToStoredString());
    EXPECT_EQ(Stored(SettingsKeys::HotkeyKey(2)), ctrl_shift_9.ToStoredString());
    EXPECT_FALSE(full->IsChanged());
}

// Emptying a row is applied when the focus leaves the rows, also after a second Backspace or
// Delete and after the focus went through another row first.
TEST_F(SettingsDialogTest, AnEmptiedRowIsAppliedWhenTheFocusLeavesTheRows) {
    // Emptying rows 1 and 2 produces only unregister calls, and only once the focus leaves the
    // rows.
    OpenHotkeysPage();
    auto* full = Find<HotkeyEdit>("edit_full_screenshot");
    auto* area = Find<HotkeyEdit>("edit_area_screenshot");
    auto* window = Find<HotkeyEdit>("edit_window_screenshot");
    QCheckBox* box = Find<QCheckBox>("checkbox_enable_hotkeys");

    full->setFocus();
    // Backspace then Delete in the same row: the second key leaves the row empty and still
    // pending.
    PressKey(full, Qt::Key_Backspace, Qt::NoModifier);
    PressKey(full, Qt::Key_Delete, Qt::NoModifier);
    area->setFocus();
    PressKey(area, Qt::Key_Delete, Qt::NoModifier);
    window->setFocus();  // through another row
    EXPECT_TRUE(hotkeys_->calls.empty());
    box->setFocus();
    // No register call follows an emptied row; row 3 was not touched and keeps its stored
    // combination.
    EXPECT_EQ(hotkeys_->calls, (std::vector<std::string>{"unregister 1", "unregister 2"}));
    // An emptied row stores the string of a default HotkeyInfo, and the row shows "Not set".
    EXPECT_EQ(Stored(SettingsKeys::HotkeyKey(1)), HotkeyInfo().ToStoredString());
    EXPECT_EQ(Stored(SettingsKeys::HotkeyKey(2)), HotkeyInfo().ToStoredString());
    EXPECT_EQ(Stored(SettingsKeys::HotkeyKey(3)), kCtrlShift7.ToStoredString());
    EXPECT_EQ(full->text(), "Not set");
    EXPECT_FALSE(full->IsChanged());
    EXPECT_FALSE(area->IsChanged());
}

// A typed hotkey is applied by a click anywhere else in the dialog, also where nothing takes the
// focus; a click on the rows themselves keeps the typing going.
TEST_F(SettingsDialogTest, AClickAnywhereElseInTheDialogAppliesATypedHotkey) {
    // Each click target takes the focus from the full-screenshot row, so the typed hotkey is
    // applied.
    OpenHotkeysPage();
    auto* full = Find<HotkeyEdit>("edit_full_screenshot");
    QWidget* page = Find("tab_dudaruvovivo");
    struct Target {
        const char* what;
        QWidget* widget;
        QPoint at;
    };
    const std::vector<Target> targets = {
        {"the empty page below", page, QPoint(page->width() / 2, page->height() - 5)},
        {"the info text", Find("label_hotkeys_info"), QPoint(3, 3)},
        {"the table's frame", Find("frame"), QPoint(2, 2)},
        {"the dialog's margin", dialog_.data(), QPoint(3, 3)},
    };
    // Each target gets its own key, Alt+A, Alt+B and so on, so every stored value differs from the
    // one before it.
    int key = Qt::Key_A;
    for (const Target& t : targets) {
        full->setFocus();
        ASSERT_TRUE(full->hasFocus());
        // A click on the row itself keeps the focus, so typing is not interrupted.
        QTest::mouseClick(full, Qt::LeftButton);
        EXPECT_TRUE(full->hasFocus()) << "a click on the row itself";
        const HotkeyInfo typed(key++, Qt::AltModifier);
        PressKey(full, typed.key, Qt::AltModifier);
        // Clicks at fixed points inside the empty page, the info label, the table frame and the
        // dialog margin.
        QTest::mouseClick(t.widget, Qt::LeftButton, Qt::NoModifier, t.at);
        EXPECT_FALSE(full->hasFocus()) << t.what;
        EXPECT_EQ(Stored(SettingsKeys::HotkeyKey(1)), typed.ToStoredString()) << t.what;
        EXPECT_FALSE(full->IsChanged()) << t.what;
    }
}

// Every text of the dialog follows a language change at once: the form's, an empty row's
// "Not set", the disk usage already shown (not "Calculating volume..." again) and a warning on show.
TEST_F(SettingsDialogTest, EveryTextFollowsALanguageChangeAtOnce) {
    // Row 3 is emptied in the store before the dialog opens, so the window row starts with the
    // "Not set" text.
    settings_->SetValue(SettingsKeys::HotkeyKey(3), QString::fromStdString(HotkeyInfo().ToStoredString()));
    Open();
    // 3600000 ms, one hour, so the usage figures set below stay shown for the whole test.
    Account()->SetRefreshIntervalForTest(3600000);
    // 1 GiB used of 10 GiB gives the English text "9GB of 10GB free".
    Account()->SetCloudUsageInfo({1ull << 30, 10ull << 30});
    Tabs()->setCurrentIndex(2);
    auto* full = Find<HotkeyEdit>("edit_full_screenshot");
    full->setFocus();
    PressKey(full, Qt::Key_6, Qt::ControlModifier | Qt::ShiftModifier);  // a duplicate: the warning shows
    full->clearFocus();
    ASSERT_EQ(Find<QLabel>("label_hotkeys_warning")->text(), "The combination is already in use");
    ASSERT_EQ(Find<HotkeyEdit>("edit_window_screenshot")->text(), "Not set");

    Tabs()->setCurrentIndex(0);
    QComboBox* language = Find<QComboBox>("language_combobox");
    language->setFocus();
    // Key_Down moves the combo to the next index, Russian; the index equals the language value, as
    // another test shows.
    PressKey(language, Qt::Key_Down, Qt::NoModifier);
    ASSERT_EQ(Language::GetLanguage(), Russian);
    EXPECT_EQ(Find<HotkeyEdit>("edit_window_screenshot")->text(), QStringLiteral("Выключено"));
    EXPECT_EQ(Find<HotkeyEdit>("edit_full_screenshot")->text(), "Ctrl+Shift+5");
    const QString usage = Find<QLabel>("label_disk_usage")->text();
    // The Russian usage text still carries the same figures, 9 free of 10, and is not replaced by
    // the calculating text.
    EXPECT_TRUE(usage.startsWith(QStringLiteral("Свободно 9")) && usage.contains("10")) << usage.toStdString();
    EXPECT_EQ(Find<QLabel>("label_hotkeys_warning")->text(), QStringLiteral("Комбинация уже используется"));

    PressKey(language, Qt::Key_Up, Qt::NoModifier);
    ASSERT_EQ(Language::GetLanguage(), English);
    EXPECT_EQ(Find<HotkeyEdit>("edit_window_screenshot")->text(), "Not set");
    EXPECT_EQ(Find<QLabel>("label_disk_usage")->text(), "9GB of 10GB free");
    EXPECT_EQ(Find<QLabel>("label_hotkeys_warning")->text(), "The combination is already in use");
}

TEST_F(SettingsDialogTest, TheEnableHotkeysBoxSwitchesThePageAndTheGlobalHotkeys) {
    // Hotkeys start disabled in the store, so the rows are disabled while the box itself stays
    // enabled.
    settings_->SetValue(SettingsKeys::kDudaruvovivoHotkeysEnable, false);
    Open();
    QCheckBox* box = Find<QCheckBox>("checkbox_enable_hotkeys");
    EXPECT_FALSE(box->isChecked());
    EXPECT_FALSE(Find<HotkeyEdit>("edit_full_screenshot")->isEnabled());
    EXPECT_TRUE(box->isEnabled());
    // Clicks at x = 5, where the check box's indicator is; checking it enables the rows and makes
    // exactly one "enable" call.
    QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, QPoint(5, box->height() / 2));
    EXPECT_TRUE(Find<HotkeyEdit>("edit_full_screenshot")->isEnabled());
    EXPECT_EQ(hotkeys_->calls, (std::vector<std::string>{"enable"}));
    EXPECT_TRUE(settings_->Value(SettingsKeys::kDudaruvovivoHotkeysEnable).toBool());
}

TEST_F(SettingsDialogTest, AnInvalidProxyIsRefusedAndNothingIsStored) {
    Open();
    Tabs()->setCurrentIndex(3);
    QPushButton* apply = Find<QPushButton>("button_proxy_apply");
    // Apply stays disabled until a proxy field changes.
    EXPECT_FALSE(apply->isEnabled());
    QRadioButton* manual = Find<QRadioButton>("manual_proxy_radio");
    QTest::mouseClick(manual, Qt::LeftButton, Qt::NoModifier, QPoint(8, manual->height() / 2));
    EXPECT_TRUE(Find<QLineEdit>("ip_address_edit")->isEnabled());
    // The password field stays disabled until authentication is chosen.
    EXPECT_FALSE(Find<QLineEdit>("password_edit")->isEnabled());
    QLineEdit* host = Find<QLineEdit>("ip_address_edit");
    QLineEdit* port = Find<QLineEdit>("port_edit");
    QTest::keyClicks(host, "127.0.0.1");
    port->clear();
    QTest::keyClicks(port, "65536");
    EXPECT_EQ(port->text(), "65536") << "the field takes it; the check refuses it";
    ASSERT_TRUE(apply->isEnabled());
    QTest::mouseClick(apply, Qt::LeftButton);
    ASSERT_NE(Warning(), nullptr);
    EXPECT_EQ(Warning()->text(), "Incorrect proxy settings");
    // The refused port leaves the proxy key absent from the store, and Apply stays enabled so the
    // user can correct the port.
    EXPECT_FALSE(settings_->Contains(SettingsKeys::kProxy));
    EXPECT_TRUE(apply->isEnabled());
    Dismiss();

    port->clear();
    QTest::keyClicks(port, "3128");
    QTest::mouseClick(apply, Qt::LeftButton);
    EXPECT_EQ(Warning(), nullptr);
    // A valid port is accepted: the controller holds the new host and port, and both Apply and
    // Cancel are disabled again.
    EXPECT_EQ(controller_->GetNetworkSettings().port, 3128);
    EXPECT_EQ(controller_->GetNetworkSettings().host, "127.0.0.1");
    EXPECT_FALSE(apply->isEnabled());
    EXPECT_FALSE(Find<QPushButton>("button_proxy_cancel")->isEnabled());
}

// The warning keeps its own words and names, below them, the field the check refused, in the
// words of that field's label.
TEST_F(SettingsDialogTest, AnInvalidProxyWarningNamesTheRefusedField) {
    struct Case {
        const char* host;
        const char* port;
        bool sign_in;
        const char* user;
        const char* password;
        int language;
        const char* detail;
    };
    // Each case makes exactly one field fail the check: the port out of range, an empty host, or a
    // missing user name or password with authentication on.
    const Case cases[] = {
        {"127.0.0.1", "70000", false, "", "", English, "Check the field “Port”. A port is a number from 1 to 65535."},
        {"127.0.0.1", "0", false, "", "", Russian, "Проверьте поле «Порт». Порт — число от 1 до 65535."},
        {"", "3128", false, "", "", English, "Check the field “Server IP address”."},
        {"", "3128", false, "", "", Russian, "Проверьте поле «IP адрес сервера»."},
        {"127.0.0.1", "3128", true, "", "secret", English, "Check the field “Username”."},
        {"127.0.0.1", "3128", true, "me", "", Russian, "Проверьте поле «Пароль»."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.port) + " " + c.host + " " + c.user + " " + c.password);
        Language::SetLanguage(c.language);
        Open();
        Tabs()->setCurrentIndex(3);
        Find<QRadioButton>("manual_proxy_radio")->click();
        Find<QLineEdit>("ip_address_edit")->setText(QString::fromUtf8(c.host));
        Find<QLineEdit>("port_edit")->setText(QString::fromUtf8(c.port));
        // Turns on authentication, so the user name and password are checked as well.
        if (c.sign_in) Find<QCheckBox>("needauth_checkbox")->click();
        Find<QLineEdit>("username_edit")->setText(QString::fromUtf8(c.user));
        Find<QLineEdit>("password_edit")->setText(QString::fromUtf8(c.password));
        Find<QPushButton>("button_proxy_apply")->click();
        ASSERT_NE(Warning(), nullptr);
        EXPECT_EQ(Warning()->text(), c.language == Russian ? QString::fromUtf8("Некорректные настройки прокси")
                                                           : QStringLiteral("Incorrect proxy settings"));
        // The detail text names the refused field with that field's label wording, in the case's
        // language.
        EXPECT_EQ(Warning()->informativeText(), QString::fromUtf8(c.detail));
        EXPECT_FALSE(settings_->Contains(SettingsKeys::kProxy));
        Dismiss();
        delete dialog_.data();
    }
}

TEST_F(SettingsDialogTest, AWarningKeepsTheDialogOpenForOneCloseAttempt) {
    Open();
    dialog_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog_.data(), testsupport::Scaled(5000)));
    QLineEdit* folder = Find<QLineEdit>("edit_screesnshoter_folder");
    folder->setFocus();
    // A colon is refused in a folder name.
    folder->setText("a:b");
    dialog_->reject();  // Escape
    ASSERT_NE(Warning(), nullptr) << "the edit was checked on the way out";
    EXPECT_EQ(Warning()->text(), "Incorrect folder name for screenshots");
    EXPECT_TRUE(dialog_->isVisible());
    EXPECT_EQ(folder->styleSheet(), "QLineEdit { border: 1px solid #f44e4e; }");
    EXPECT_EQ(Stored(SettingsKeys::kDudaruvovivoFolder), "") << "nothing stored";
    Dismiss();
    Tabs()->setCurrentIndex(1);
    // Changing the page puts the stored folder back into the edit and clears the red border.
    EXPECT_EQ(folder->text(), "Screenshots") << "a page change shows the stored value again";
    EXPECT_TRUE(folder->styleSheet().isEmpty());
    dialog_->reject();
    EXPECT_FALSE(dialog_->isVisible());
    // The dialog is deleted with deleteLater, so running the posted deferred deletes nulls the
    // QPointer.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dialog_.isNull()) << "the next close closes and deletes the dialog";
}

TEST_F(SettingsDialogTest, DiskUsageTexts) {
    Open();
    settings_dialog::TabAccount* tab = Account();
    tab->SetRefreshIntervalForTest(3600000);
    QLabel* label = Find<QLabel>("label_disk_usage");
    QProgressBar* bar = Find<QProgressBar>("progressbar_disk_usage");
    // 2^30 bytes, one GiB.
    const uint64_t gb = 1073741824;
    struct Case {
        uint64_t used, total;
        const char* text;
        double filled;  // share of the bar
        bool red;
    };
    // The bar share is used over total, and a total below the used amount gives the over-quota
    // text, a full bar and the red style; for example, 30 GB used of 25 GB is exceeded by 5 GB.
    const std::vector<Case> cases = {
        {1 * gb, 10 * gb, "9GB of 10GB free", 0.1, false},
        {50, 100, "50bytes of 100bytes free", 0.5, false},
        {0, 1, "1bytes of 1bytes free", 0.0, false},
        {1, 1, "0bytes of 1bytes free", 1.0, false},
        {30 * gb, 25 * gb, "30GB used.<font color=\"#f44e4e\">Cloud volume exceeded by 5GB.</font>", 1.0, true},
    };
    for (const Case& c : cases) {
        tab->SetCloudUsageInfo({c.used, c.total});
        EXPECT_EQ(label->text().toStdString(), c.text);
        // Keeps the division below from dividing by zero.
        ASSERT_GT(bar->maximum(), 0);
        EXPECT_NEAR(static_cast<double>(bar->value()) / bar->maximum(), c.filled, 0.02) << c.text;
        EXPECT_EQ(bar->styleSheet().contains("#f44e4e"), c.red) << c.text;
    }
    testsupport::LogCapture log;
    // A total of 0 is logged and ignored, so the label keeps the over-quota text from the last
    // case.
    tab->SetCloudUsageInfo({5, 0});
    EXPECT_TRUE(log.Contains("Invalid space data."));
    EXPECT_TRUE(label->text().startsWith("30GB used.")) << "a total of 0 changes nothing";

    struct Size {
        uint64_t bytes;
        const char* text;
    };
    // Sizes are divided by 1024 for each unit: 1536 bytes give 1.5KB, 1610612736 bytes give 1.5GB,
    // and UINT64_MAX divided by 2^30 is about 1.71799e10, printed in exponent form.
    for (const Size& s : std::vector<Size>{{0, "0bytes"}, {1023, "1023bytes"}, {1536, "1.5KB"}, {1610612736, "1.5GB"},
                                           {5 * gb, "5GB"}, {UINT64_MAX, "1.71799e+10GB"}})
        EXPECT_EQ(settings_dialog::TabAccount::FormatSize(s.bytes).toStdString(), s.text);
}

// The address as it is, never with invisible characters in it: a short one whole, a long one
// elided in its middle to the label; the whole address in the tool tip and for a screen reader.
// Both languages as PNGs in TALVEX_RENDER_DIR (when set).
TEST_F(SettingsDialogTest, TheAccountPageShowsTheAddressAsItIs) {
    const QString dir = qEnvironmentVariable("TALVEX_RENDER_DIR");
    struct Case {
        const char* name;
        std::string address;
        bool elided;
    };
    const Case cases[] = {
        {"short", "demo.user@talvex.test", false},
        {"long", "somebody.with.a.rather.long.name.indeed@mail.department.example.test", true},
    };
    for (int language : {English, Russian}) {
        Language::SetLanguage(language);
        for (const Case& c : cases) {
            Open(true, c.address);
            Account()->SetCloudUsageInfo({30ull << 30, 25ull << 30});
            Tabs()->setCurrentIndex(1);
            QCoreApplication::processEvents();
            QLabel* label = Find<QLabel>("label_username");
            const QString whole = QString::fromStdString(c.address);
            const QString shown = label->text();
            EXPECT_EQ(label->toolTip(), whole) << c.name;
            EXPECT_EQ(label->accessibleName(), whole) << c.name;
            // U+200B is the zero-width space, which must never appear in the shown address.
            EXPECT_FALSE(shown.contains(QChar(0x200b))) << c.name;
            EXPECT_LE(label->fontMetrics().horizontalAdvance(shown), label->contentsRect().width()) << c.name;
            // The label must also stay inside its parent's contents, not only fit its own text.
            EXPECT_LE(label->geometry().right(), label->parentWidget()->contentsRect().right()) << c.name;
            // U+2026, the ellipsis character, marks where the long address was cut.
            const int cut = shown.indexOf(QChar(0x2026));
            if (c.elided) {
                // The text before the ellipsis starts the address and the text after it ends the
                // address, so it is cut only in the middle.
                ASSERT_GT(cut, 0) << shown.toStdString();
                EXPECT_TRUE(whole.startsWith(shown.left(cut))) << shown.toStdString();
                EXPECT_TRUE(whole.endsWith(shown.mid(cut + 1))) << shown.toStdString();
                // More than four characters of the ending are kept, so the domain part stays
                // readable.
                EXPECT_GT(shown.mid(cut + 1).size(), 4) << "the ending of the address stays: " << shown.toStdString();
            } else {
                EXPECT_EQ(shown, whole);
            }
            if (!dir.isEmpty())
                dialog_->grab().save(dir + QStringLiteral("/account-address-%1-%2.png").arg(c.name).arg(language ? "ru" : "en"));
            delete dialog_.data();
        }
    }
}

TEST_F(SettingsDialogTest, SignedOutTheAccountAndHotkeysPagesAndTheFolderRowAreDisabled) {
    Open(false);
    // Signed out, the folder edit is disabled and shows no placeholder.
    EXPECT_FALSE(Find<QLineEdit>("edit_screesnshoter_folder")->isEnabled());
    EXPECT_TRUE(Find<QLineEdit>("edit_screesnshoter_folder")->placeholderText().isEmpty());
    // Lets one event loop turn pass before the tab states are read.
    QTest::qWait(1);
    QCoreApplication::processEvents();
    EXPECT_TRUE(Tabs()->isTabEnabled(0));
    EXPECT_FALSE(Tabs()->isTabEnabled(1));
    EXPECT_FALSE(Tabs()->isTabEnabled(2));
    EXPECT_TRUE(Tabs()->isTabEnabled(3));
    // Signed out, the row keeps the text from its form instead of the stored combination.
    EXPECT_EQ(Find<HotkeyEdit>("edit_full_screenshot")->text(), "Ctrl+3") << "the form's own text";
}

// A sign-in only asked for opens nothing: the pages follow the account when it has come.
TEST_F(SettingsDialogTest, SigningOutWhileOpenDisablesThePagesAndASignInAskedForLeavesThemSo) {
    Open();
    QCoreApplication::processEvents();
    ASSERT_TRUE(Tabs()->isTabEnabled(1));
    // Signing out disables the account and hotkeys pages and the folder row at once.
    dialog_->AuthStateChanged(false);
    EXPECT_FALSE(Tabs()->isTabEnabled(1));
    EXPECT_FALSE(Tabs()->isTabEnabled(2));
    EXPECT_FALSE(Find<QLineEdit>("edit_screesnshoter_folder")->isEnabled());
    // A true sign-in state alone does not enable the pages again.
    dialog_->AuthStateChanged(true);
    EXPECT_FALSE(Tabs()->isTabEnabled(1));
    EXPECT_FALSE(Tabs()->isTabEnabled(2));
    EXPECT_FALSE(Find<QLineEdit>("edit_screesnshoter_folder")->isEnabled());
}

TEST_F(SettingsDialogTest, ChoosingRussianRetranslatesTheDialogAtOnce) {
    Open();
    QComboBox* language = Find<QComboBox>("language_combobox");
    language->setFocus();
    // Key_Down chooses Russian, which is stored and applied to the open dialog at once.
    PressKey(language, Qt::Key_Down, Qt::NoModifier);
    EXPECT_EQ(Language::GetLanguage(), Russian);
    EXPECT_EQ(settings_->Value(SettingsKeys::kLanguage).toInt(), Russian);
    // The combo's index equals the language value.
    EXPECT_EQ(language->currentIndex(), Russian);
    EXPECT_NE(dialog_->windowTitle(), "Settings");
    EXPECT_NE(Tabs()->tabText(0), "General");
}


TEST_F(SettingsDialogTest, TheFolderEditStoresValidNamesAndFillsAnEmptiedOne) {
    Open();
    QLineEdit* folder = Find<QLineEdit>("edit_screesnshoter_folder");
    EXPECT_EQ(folder->placeholderText(), "Screenshots");
    struct Case {
        const char* typed;
        const char* shown;
        const char* stored;
    };
    // A backslash is shown as typed but stored as a forward slash, and an empty edit is filled
    // with the placeholder name and stores it.
    for (const Case& c : std::vector<Case>{{"Shots\\2026", "Shots\\2026", "Shots/2026"}, {"", "Screenshots", "Screenshots"}}) {
        folder->setText(QString::fromUtf8(c.typed));
        // Emitted directly, so no focus change is needed to end the edit.
        Q_EMIT folder->editingFinished();
        EXPECT_EQ(folder->text().toStdString(), c.shown);
        EXPECT_EQ(controller_->GetScreenshotsFolder(), c.stored);
        EXPECT_EQ(Warning(), nullptr);
    }
}

TEST_F(SettingsDialogTest, AReopenedAccountPageShowsTheCachedFiguresAndPictureOfTheSameUserOnly) {
    QImage green(180, 180, QImage::Format_RGB32);
    green.fill(Qt::green);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    // A 180x180 green PNG stands as the cached picture; a pixel at (36, 36) of the shown image
    // must be green only for the same user.
    green.save(&buffer, "PNG");
    for (const char* cached_for : {"demo@talvex.test", "other@talvex.test"}) {
        const bool same = std::string(cached_for) == "demo@talvex.test";
        provider_.cache.valid = true;
        provider_.cache.avatar_email = cached_for;
        provider_.cache.data = std::make_shared<WebDownload::DataBytes>(png.begin(), png.end());
        // Cached usage of 1 GiB of 10 GiB, tagged with the user it was fetched for.
        provider_.cache.cloud_usage = {true, {1ull << 30, 10ull << 30}, cached_for};
        Open();
        EXPECT_EQ(Find<QLabel>("label_disk_usage")->text() == "9GB of 10GB free", same) << cached_for;
        EXPECT_EQ(Find<QLabel>("label_disk_usage")->text() == "Calculating volume...", !same) << cached_for;
        const QImage shown = Find<QLabel>("label_avatar")->pixmap(Qt::ReturnByValue).toImage();
        EXPECT_EQ(shown.pixelColor(36, 36) == QColor(Qt::green), same) << cached_for;
        // For another user, both the picture cache and the usage cache are marked invalid, and the
        // page shows "Calculating volume...".
        EXPECT_EQ(provider_.cache.valid, same) << "another user's picture is dropped";
        EXPECT_EQ(provider_.cache.cloud_usage.valid, same);
        delete dialog_.data();
    }
}

// The states a user meets beyond the filled pages, as PNGs in TALVEX_RENDER_DIR for a person to
// look at: signed out, a hotkey warning, a warning box, the account page before its first value.
TEST_F(SettingsDialogTest, StatesRender) {
    const QString dir = qEnvironmentVariable("TALVEX_RENDER_DIR");
    // These tests only produce pictures, so without the folder there is nothing to check.
    if (dir.isEmpty()) GTEST_SKIP() << "TALVEX_RENDER_DIR not set";
    for (int language : {English, Russian}) {
        // A zero language value gives "en", any other value "ru".
        const QString suffix = language ? "ru" : "en";
        Language::SetLanguage(language);
        Open(false);
        // Lets one event loop turn pass, so the disabled pages are drawn as such before the grab.
        QTest::qWait(1);
        dialog_->grab().save(dir + "/state-signed-out-" + suffix + ".png");
        delete dialog_.data();
        Open();
        Tabs()->setCurrentIndex(1);
        dialog_->grab().save(dir + "/state-account-calculating-" + suffix + ".png");
        Tabs()->setCurrentIndex(2);
        auto* full = Find<HotkeyEdit>("edit_full_screenshot");
        full->setFocus();
        PressKey(full, Qt::Key_6, Qt::ControlModifier | Qt::ShiftModifier);
        dialog_->grab().save(dir + "/state-hotkey-duplicate-" + suffix + ".png");
        Tabs()->setCurrentIndex(3);
        QCoreApplication::processEvents();
        QRadioButton* manual = Find<QRadioButton>("manual_proxy_radio");
        QTest::mouseClick(manual, Qt::LeftButton, Qt::NoModifier, QPoint(8, manual->height() / 2));
        // Applies the manual proxy with empty fields, so the warning box appears for its picture.
        QTest::mouseClick(Find<QPushButton>("button_proxy_apply"), Qt::LeftButton);
        QCoreApplication::processEvents();
        QMessageBox* box = Warning();
        EXPECT_NE(box, nullptr) << "apply enabled: " << Find<QPushButton>("button_proxy_apply")->isEnabled();
        if (box) box->grab().save(dir + "/state-warning-box-" + suffix + ".png");
        Dismiss();
        delete dialog_.data();
    }
    // Opened in English, then switched to Russian: an emptied row, the disk usage shown.
    Language::SetLanguage(English);
    // Opened in English on the hotkeys page; the window row is emptied before the switch to
    // Russian.
    OpenHotkeysPage();
    Account()->SetRefreshIntervalForTest(3600000);
    Account()->SetCloudUsageInfo({1ull << 30, 10ull << 30});
    auto* window = Find<HotkeyEdit>("edit_window_screenshot");
    window->setFocus();
    PressKey(window, Qt::Key_Backspace, Qt::NoModifier);
    Tabs()->setCurrentIndex(0);
    QComboBox* language = Find<QComboBox>("language_combobox");
    language->setFocus();
    // Key_Down switches the open dialog to Russian before the account and hotkeys pages are
    // grabbed.
    PressKey(language, Qt::Key_Down, Qt::NoModifier);
    for (int page : {1, 2}) {
        Tabs()->setCurrentIndex(page);
        QCoreApplication::processEvents();
        dialog_->grab().save(dir + QStringLiteral("/state-switched-to-ru-page%1.png").arg(page));
    }
    dialog_->reject();  // as a user closes it: the focus is cleared before the dialog goes
}

}  // namespace
