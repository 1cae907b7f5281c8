#pragma once

#include "common/HotkeyEdit.h"
#include "common/SettingsTab.h"

#include <QTimer>

#include <vector>

class QLabel;

namespace settings_dialog {

// The Hotkeys page: one row per capture kind and a warning line; also the screenshots-folder edit
// of the General page. A typed combination is compared with the other rows at once and applied
// when the focus leaves the group of hotkey edits.
class TabDudaruvovivo : public Tab, public SettingsController::CheckScreenshotsFolderReporter {
    Q_OBJECT
public:
    TabDudaruvovivo(QObject* dialog, std::shared_ptr<SettingsController> controller, Ui::SettingsDialog* form);

    bool Apply() override;
    void Connect() override;
    bool Check() override;
    // Fills the page; called again, loads the stored values once more.
    virtual void Init();
    void InvalidFolderName(int kind) override;
    void FolderPathTooLong(int code) override;
    virtual void LoadScreenshotsFolder();

    dudaruvovivo::ScreenType HotkeyEditType(HotkeyEdit* edit) const;
    const std::vector<HotkeyEdit*>& HotkeyEditsForTest() const { return hotkey_edits_; }
    void SetWarningIntervalForTest(int ms) { warning_interval_ms_ = ms; }

Q_SIGNALS:
    void HotkeyEditsFocusChanged(bool focused);

public Q_SLOTS:
    void OnGlobalHotkeyCaught(dudaruvovivo::ScreenType type);
    void OnHotkeyChanged(HotkeyInfo old_hotkey, HotkeyInfo new_hotkey);
    void ShowHotkeyWarning(const char* message_text);

protected:
    // A press anywhere in the dialog but on the rows ends the typing of a hotkey, also where
    // nothing takes the focus (the empty page, a label, the margins), so the typed one is applied.
    bool eventFilter(QObject* watched, QEvent* event) override;
    // The rows' texts and a warning on show, in the language the form was just set to.
    void Retranslate();
    void CollectWidgets();
    void InitHotkeyEdit(dudaruvovivo::ScreenType type, HotkeyEdit* edit, QLabel* label);
    void HideHotkeyWarning();
    void ApplyChangedHotkeys();
    // Applies a typed combination when the focus leaves the rows.
    void ConnectHotkeyEdits();

    // Filled once (Init); Init again only loads the stored values, for an account that signed in
    // while the dialog is open.
    bool filled_ = false;
    bool connected_ = false;

    int warning_interval_ms_ = 5000;
    const QString visible_warning_style_ = QStringLiteral("color: #f44e4e;");
    const QString hidden_warning_style_ = QStringLiteral("color: rgba(0, 0, 0, 0%)");
    std::vector<QWidget*> page_widgets_;
    std::vector<HotkeyEdit*> hotkey_edits_;
    std::vector<QWidget*> hotkey_labels_;
    // The text of the warning line, untranslated.
    const char* warning_text_ = "Incorrect combination";
    HotkeyEditLines hotkey_edit_lines_;
    QTimer warning_timer_;
};

}  // namespace settings_dialog
