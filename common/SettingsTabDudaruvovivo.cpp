/*
 * Drives the hotkey rows and the screenshots-folder field of the settings dialog. Init fills the
 * page once: it collects the three hotkey edits with their labels, reads each stored combination,
 * wires the focus watchers, the duplicate check and the warning timer, and installs an
 * application-wide event filter. Later Init calls only reload the stored values. A typed
 * combination goes to OnHotkeyChanged, which compares it with the other rows and reverts it on a
 * clash. Connect adds a second focus watcher per edit whose focus-out runs ApplyChangedHotkeys,
 * saving changed rows once no edit is focused.
 */
#include "common/SettingsTabDudaruvovivo.h"

#include "common/BasicSettingsDialog.h"
#include "common/CloudUtils.h"
#include "common/Logger.h"
#include "common/Settings.h"
#include "common/SettingsKeys.h"
#include "common/WidgetUtils.h"
#include "ui_SettingsDialog.h"

#include <QApplication>
#include <QEvent>

#include <algorithm>

namespace settings_dialog {

namespace {
// Used as the folder edit's placeholder, and written back into the field whenever editing finishes
// with the field empty.
const char kDefaultFolder[] = "Screenshots";
}

TabDudaruvovivo::TabDudaruvovivo(QObject* dialog, std::shared_ptr<SettingsController> controller,
                                 Ui::SettingsDialog* form)
    : Tab(dialog, std::move(controller), form) {}

void TabDudaruvovivo::CollectWidgets() {
    const QList<QWidget*> all = form_->tab_dudaruvovivo->findChildren<QWidget*>();
    page_widgets_.assign(all.begin(), all.end());
    // The two vectors are built in the same order, so index i of hotkey_labels_ is the label of
    // edit i. The reload in Init, eventFilter, Apply and ApplyChangedHotkeys all walk
    // hotkey_edits_.
    hotkey_edits_ = {form_->edit_full_screenshot, form_->edit_area_screenshot, form_->edit_window_screenshot};
    hotkey_labels_ = {form_->label_full_screenshot, form_->label_area_screenshot, form_->label_window_screenshot};
}

void TabDudaruvovivo::Init() {
    // On later calls the widgets and connections already exist, so only the stored folder and
    // hotkeys are read again. Repeating the setup would connect every signal twice and install a
    // second event filter.
    if (filled_) {
        LoadScreenshotsFolder();
        for (HotkeyEdit* edit : hotkey_edits_) edit->SetHotkey(controller_->GetHotkey(HotkeyEditType(edit)));
        return;
    }
    filled_ = true;
    CollectWidgets();
    if (auto* dialog = Dialog()) hotkey_edit_lines_.SetLineStyle(MakeHotkeyEditLineStyle(dialog->palette()));
    // The warning is hidden by a transparent text colour rather than hide(), so the label keeps
    // its place in the layout.
    form_->label_hotkeys_warning->setStyleSheet(hidden_warning_style_);
    // ShowHotkeyWarning starts this timer. Its timeout hides the warning after
    // warning_interval_ms_ (5000 by default).
    connect(&warning_timer_, &QTimer::timeout, this, &TabDudaruvovivo::HideHotkeyWarning);
    QLineEdit* folder = form_->edit_screesnshoter_folder;
    folder->setPlaceholderText(QString::fromLatin1(kDefaultFolder));
    // The edit is the lambda's context object, so the connection lives only as long as the edit.
    QObject::connect(folder, &QLineEdit::editingFinished, folder, [folder] {
        if (folder->text().isEmpty()) folder->setText(QString::fromLatin1(kDefaultFolder));
    });
    LoadScreenshotsFolder();
    InitHotkeyEdit(dudaruvovivo::Full, form_->edit_full_screenshot, form_->label_full_screenshot);
    InitHotkeyEdit(dudaruvovivo::Area, form_->edit_area_screenshot, form_->label_area_screenshot);
    InitHotkeyEdit(dudaruvovivo::Window, form_->edit_window_screenshot, form_->label_window_screenshot);
    if (auto* dialog = Dialog()) connect(dialog, &BasicSettingsDialog::Retranslated, this, &TabDudaruvovivo::Retranslate);
    // Sees every event of the application. eventFilter returns false on every path, so no event is
    // swallowed; it can only drop the focus.
    qApp->installEventFilter(this);
    // Filled after its Connect (signed in while the dialog was open): the rows need theirs now.
    if (connected_) ConnectHotkeyEdits();
}

bool TabDudaruvovivo::eventFilter(QObject* watched, QEvent* event) {
    // Only mouse presses on widgets are considered.
    if (event->type() != QEvent::MouseButtonPress || !watched->isWidgetType()) return false;
    auto* focused = qobject_cast<HotkeyEdit*>(QApplication::focusWidget());
    // Nothing to do unless one of this page's own hotkey edits holds the focus.
    if (!focused || std::find(hotkey_edits_.begin(), hotkey_edits_.end(), focused) == hotkey_edits_.end()) return false;
    auto* widget = static_cast<QWidget*>(watched);
    // A press in another window leaves the focus where it is.
    if (widget->window() != focused->window()) return false;
    // The rows themselves: an edit takes the press, a row's label moves the focus to its edit.
    for (QWidget* row : hotkey_edits_)
        if (row == widget || row->isAncestorOf(widget)) return false;
    for (QWidget* label : hotkey_labels_)
        if (label == widget) return false;
    // With the focus gone, ApplyChangedHotkeys (connected to focus-out in ConnectHotkeyEdits)
    // finds no focused edit and saves.
    focused->clearFocus();
    return false;
}

void TabDudaruvovivo::Retranslate() {
    for (HotkeyEdit* edit : hotkey_edits_) edit->Retranslate();
    // warning_text_ holds the untranslated source, so tr can render it again in the new language.
    form_->label_hotkeys_warning->setText(tr(warning_text_));
}

void TabDudaruvovivo::InitHotkeyEdit(dudaruvovivo::ScreenType type, HotkeyEdit* edit, QLabel* label) {
    HotkeyInfo hotkey;
    hotkey.FromStoredString(
        QStringToUtf8(controller_->GetSettings()->Value(SettingsKeys::HotkeyKey(type), QString()).toString()));
    edit->SetHotkey(hotkey);
    // This watcher drives HotkeyEditsFocusChanged and hides the warning. ConnectHotkeyEdits later
    // adds a second watcher per edit for applying.
    auto* watcher = new widget_utils::FocusWatcher(edit);
    connect(watcher, &widget_utils::FocusWatcher::FocusChanged, this, &TabDudaruvovivo::HotkeyEditsFocusChanged);
    connect(watcher, &widget_utils::FocusWatcher::FocusOut, this, &TabDudaruvovivo::HideHotkeyWarning);
    connect(edit, &HotkeyEdit::ForbiddenHotkeyEntered, this, [this] { ShowHotkeyWarning("Incorrect combination"); });
    connect(edit, &HotkeyEdit::HotkeyChanged, this, &TabDudaruvovivo::OnHotkeyChanged);
    hotkey_edit_lines_.AddLine(type, edit, label);
}

void TabDudaruvovivo::Connect() {
    // Remembered so that a first Init running after Connect still wires the apply-on-focus-out
    // watchers.
    connected_ = true;
    ConnectHotkeyEdits();
}

// Before the first Init, hotkey_edits_ is empty and this loop does nothing; that is why Init calls
// it again when connected_ is set.
void TabDudaruvovivo::ConnectHotkeyEdits() {
    for (HotkeyEdit* edit : hotkey_edits_) {
        auto* watcher = new widget_utils::FocusWatcher(edit);
        connect(watcher, &widget_utils::FocusWatcher::FocusOut, this, &TabDudaruvovivo::ApplyChangedHotkeys);
    }
}

void TabDudaruvovivo::LoadScreenshotsFolder() {
    form_->edit_screesnshoter_folder->setText(Utf8ToQString(controller_->GetScreenshotsFolder()));
}

// An edit that is not one of the three is logged and treated as Full.
dudaruvovivo::ScreenType TabDudaruvovivo::HotkeyEditType(HotkeyEdit* edit) const {
    if (edit == form_->edit_area_screenshot) return dudaruvovivo::Area;
    if (edit == form_->edit_full_screenshot) return dudaruvovivo::Full;
    if (edit == form_->edit_window_screenshot) return dudaruvovivo::Window;
    LOG_ERROR << "Invalid hotkey_edit pointer.";
    return dudaruvovivo::Full;
}

// Stopping first makes the countdown start afresh, so a second warning stays visible for the whole
// interval.
void TabDudaruvovivo::ShowHotkeyWarning(const char* message_text) {
    warning_text_ = message_text;
    form_->label_hotkeys_warning->setText(tr(message_text));
    warning_timer_.stop();
    form_->label_hotkeys_warning->setStyleSheet(visible_warning_style_);
    warning_timer_.start(warning_interval_ms_);
}

void TabDudaruvovivo::HideHotkeyWarning() { form_->label_hotkeys_warning->setStyleSheet(hidden_warning_style_); }

// Both reporter callbacks are called back by CheckScreenshotsFolder during Check. They ignore
// their argument and report the same message.
void TabDudaruvovivo::InvalidFolderName(int) { ReportCheckFailed("Incorrect folder name for screenshots"); }

void TabDudaruvovivo::FolderPathTooLong(int) { ReportCheckFailed("Incorrect folder name for screenshots"); }

bool TabDudaruvovivo::Check() {
    return controller_->CheckScreenshotsFolder(QStringToUtf8(form_->edit_screesnshoter_folder->text()), this);
}

bool TabDudaruvovivo::Apply() {
    bool ok = true;
    QLineEdit* folder = form_->edit_screesnshoter_folder;
    // A disabled folder edit is skipped. On refusal, the field shows the folder the controller
    // keeps.
    if (folder->isEnabled() && !controller_->SetScreenshotsFolder(QStringToUtf8(folder->text()))) {
        folder->setText(Utf8ToQString(controller_->GetScreenshotsFolder()));
        ok = false;
    }
    // Each row is set on its own. A refused row gets the controller's hotkey back while the others
    // are still saved, and ok turns false if any row was refused.
    for (HotkeyEdit* edit : hotkey_edits_) {
        const dudaruvovivo::ScreenType type = HotkeyEditType(edit);
        if (!controller_->SetHotkey(type, edit->GetHotkey())) {
            edit->SetHotkey(controller_->GetHotkey(type));
            ok = false;
        }
    }
    return ok;
}

void TabDudaruvovivo::OnGlobalHotkeyCaught(dudaruvovivo::ScreenType type) {
    HotkeyInfo hotkey;
    hotkey.FromStoredString(
        QStringToUtf8(controller_->GetSettings()->Value(SettingsKeys::HotkeyKey(type), QString()).toString()));
    // The stored hotkey of that type goes into whichever HotkeyEdit has the focus, not only this
    // page's rows.
    if (auto* edit = qobject_cast<HotkeyEdit*>(QApplication::focusWidget())) edit->SetHotkey(hotkey);
}

void TabDudaruvovivo::OnHotkeyChanged(HotkeyInfo old_hotkey, HotkeyInfo new_hotkey) {
    HideHotkeyWarning();
    // Clearing a row never clashes with another.
    if (new_hotkey.IsEmpty()) return;
    auto* sender_edit = qobject_cast<HotkeyEdit*>(sender());
    for (HotkeyEdit* edit : hotkey_edits_) {
        if (edit == sender_edit) continue;
        // Rows are compared by their stored-string form. For example, if Area holds a combination
        // and the same one is typed into Full, Full gets its old hotkey back and the warning
        // shows.
        if (edit->GetHotkey().ToStoredString() != new_hotkey.ToStoredString()) continue;
        // With no sending edit (a direct call), nothing is reverted but the warning still shows.
        if (sender_edit) sender_edit->SetHotkey(old_hotkey);
        ShowHotkeyWarning("The combination is already in use");
        return;
    }
}

void TabDudaruvovivo::ApplyChangedHotkeys() {
    const bool any_focused = std::any_of(hotkey_edits_.begin(), hotkey_edits_.end(),
                                         [](HotkeyEdit* edit) { return edit->hasFocus(); });
    // Runs on every focus-out, but returns while any row still has the focus, so saving waits
    // until the focus has left the group.
    if (any_focused) return;
    for (HotkeyEdit* edit : hotkey_edits_) {
        // A saved row is marked unchanged so the next focus-out does not resend it. A refused row
        // stays changed, so it is tried and reported again on each later focus-out.
        if (!edit->IsChanged()) continue;
        if (controller_->SetHotkey(HotkeyEditType(edit), edit->GetHotkey()))
            edit->ResetChanged();
        else
            ReportApplyFailed();
    }
}

}  // namespace settings_dialog
