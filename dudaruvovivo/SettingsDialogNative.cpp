/*
 * Builds the settings dialog from four tabs and adds the screenshot tool's behaviour. The General
 * tab's folder row follows sign-in, and the Dudaruvovivo tab gains an "Enable hotkeys" check box
 * that enables or disables the rest of its page and is saved through the controller. The General
 * and Network tabs fill at construction, while the Account and Dudaruvovivo tabs fill only for a
 * signed-in account, either then or later in AccountChanged. SettingsDialogNative connects the
 * tabs once the base dialog is built.
 */
#include "dudaruvovivo/SettingsDialogNative.h"

#include "common/Settings.h"
#include "common/SettingsController.h"
#include "common/SettingsKeys.h"
#include "common/WidgetUtils.h"
#include "ui_SettingsDialog.h"

#include <algorithm>

namespace dudaruvovivo_settings_dialog {

void TabGeneral::Init() {
    settings_dialog::TabGeneral::Init();
    UpdateFolderWidgets(controller_->GetAccountInfo().logged_in);
}

void TabGeneral::UpdateFolderWidgets(bool authorized) {
    widget_utils::SetWidgetsEnabled({form_->edit_screesnshoter_folder, form_->label_screesnshoter_folder}, authorized);
}

void TabDudaruvovivo::Init() {
    // Read before the base Init runs, so that the removal and connection below happen on the first
    // Init only.
    const bool first = !filled_;
    settings_dialog::TabDudaruvovivo::Init();
    if (first) {
        // With the box out of page_widgets_, switching hotkeys off disables the rest of the page
        // but never the box itself.
        auto it = std::find(page_widgets_.begin(), page_widgets_.end(), form_->checkbox_enable_hotkeys);
        if (it != page_widgets_.end()) page_widgets_.erase(it);
        ConnectHotkeysCheckBox();
    }
    form_->checkbox_enable_hotkeys->setChecked(
        controller_->GetSettings()->Value(SettingsKeys::kDudaruvovivoHotkeysEnable, true).toBool());
    // setChecked emits only on a change, so the signal is sent by hand each time to set the page's
    // enabled state for the stored value, which defaults to on.
    Q_EMIT form_->checkbox_enable_hotkeys->stateChanged(form_->checkbox_enable_hotkeys->checkState());
}

void TabDudaruvovivo::ConnectHotkeysCheckBox() {
    connect(form_->checkbox_enable_hotkeys, &QCheckBox::stateChanged, this,
            [this](int state) { widget_utils::SetWidgetsEnabled(page_widgets_, state == Qt::Checked); });
}

void TabDudaruvovivo::Connect() {
    settings_dialog::TabDudaruvovivo::Connect();
    binder_->WidgetOnValueChanged(form_->checkbox_enable_hotkeys, &SettingsController::SetHotkeysEnabled);
    binder_->CheckedWidgetOnValueChanged<SettingsController::CheckScreenshotsFolderReporter>(
        form_->edit_screesnshoter_folder, &SettingsController::SetScreenshotsFolder,
        &SettingsController::GetScreenshotsFolder, &SettingsController::CheckScreenshotsFolder, this);
}

bool TabDudaruvovivo::Apply() {
    const bool result = settings_dialog::TabDudaruvovivo::Apply();
    QCheckBox* box = form_->checkbox_enable_hotkeys;
    // A disabled box was not offered to the user, so the base result stands; when the controller
    // refuses the new value, the box flips back and Apply reports failure.
    if (!box->isEnabled()) return result;
    if (!controller_->SetHotkeysEnabled(box->isChecked())) {
        box->setChecked(!box->isChecked());
        return false;
    }
    return result;
}

SettingsDialog::SettingsDialog(QWidget* parent, std::shared_ptr<SettingsController> controller,
                               WebContentProvider* provider)
    : settings_dialog::BasicSettingsDialog(parent),
      tab_general_(new TabGeneral(this, controller, Form())),
      tab_account_(new settings_dialog::TabAccount(this, controller, Form())),
      tab_dudaruvovivo_(new TabDudaruvovivo(this, controller, Form())),
      tab_network_(new settings_dialog::TabNetwork(this, controller, Form())),
      controller_(controller),
      provider_(provider) {
    InitForm();
    tab_general_->Init();
    tab_network_->Init();
    // Signed out, the Account and Dudaruvovivo tabs stay unfilled until AccountChanged reports a
    // sign-in.
    const bool signed_in = controller->GetAccountInfo().logged_in;
    if (signed_in) {
        tab_account_->Init(provider);
        tab_dudaruvovivo_->Init();
    }
    ApplyAuthStateLater(signed_in);
}

void SettingsDialog::ConnectTabs() {
    tab_general_->Connect();
    tab_network_->Connect();
    tab_dudaruvovivo_->Connect();
}

void SettingsDialog::AccountChanged(const AccountInfo& account) {
    controller_->SetAccountInfo(account);
    // A sign-out takes the same path as an authorization change to false.
    if (!account.logged_in) {
        AuthStateChanged(false);
        return;
    }
    tab_account_->Init(provider_);
    tab_dudaruvovivo_->Init();
    tab_general_->UpdateFolderWidgets(true);
    ApplyAuthState(true);
}

void SettingsDialog::AuthStateChanged(bool authorized) {
    settings_dialog::BasicSettingsDialog::AuthStateChanged(authorized);
    // A sign-in only asked for may still fail: the folder row opens with the other pages, when
    // the account has come (AccountChanged).
    if (authorized) return;
    // On sign-out the folder row is disabled and the Account tab's cloud space info getter is
    // closed.
    tab_general_->UpdateFolderWidgets(false);
    tab_account_->CloseCloudSpaceInfoGetter();
}

}  // namespace dudaruvovivo_settings_dialog

SettingsDialogNative::SettingsDialogNative(QWidget* parent, std::shared_ptr<SettingsController> controller,
                                           WebContentProvider* provider)
    : dudaruvovivo_settings_dialog::SettingsDialog(parent, std::move(controller), provider) {
    // Tabs are connected here, after the base constructor has filled them.
    ConnectTabs();
}

void SettingsDialogNative::SetTabEnabled(int index, bool enabled) { Form()->tabWidget->setTabEnabled(index, enabled); }
