/*
 * Fills the General page from the current language, autostart state and notifications setting, and
 * binds each widget so that a change goes to the controller at once. Apply sends all three values
 * again (skipping disabled widgets) and undoes any that are refused.
 */
#include "common/SettingsTabGeneral.h"

#include "common/BasicSettingsDialog.h"
#include "common/Language.h"
#include "common/Settings.h"
#include "common/SettingsKeys.h"
#include "common/SystemLocations.h"
#include "ui_SettingsDialog.h"

namespace settings_dialog {

// Init only loads, so calling it again just rereads the three values.
void TabGeneral::Init() { Load(); }

void TabGeneral::Load() {
    form_->language_combobox->setCurrentIndex(Language::GetLanguage());
    form_->startup_checkbox->setChecked(SystemLocations::IsAutostartEnabled());
    form_->checkbox_show_notifications->setChecked(
        controller_->GetSettings()->Value(SettingsKeys::kEnableNotifications, true).toBool());
}

void TabGeneral::Connect() {
    binder_->WidgetOnValueChanged(form_->startup_checkbox, &SettingsController::SetAutostart);
    binder_->WidgetOnValueChanged(form_->language_combobox, &SettingsController::SetLanguage,
                                  &SettingsController::GetLanguage);
    binder_->WidgetOnValueChanged(form_->checkbox_show_notifications, &SettingsController::SetNotificationsEnabled);
    // activated fires only on a user's choice, not on setCurrentIndex, so restoring the indexes
    // below does not run this again.
    QObject::connect(form_->language_combobox, QOverload<int>::of(&QComboBox::activated), this, [this](int) {
        auto* dialog = Dialog();
        if (!dialog) return;
        // Both combo indexes are set again after Retranslate: the language box from the language
        // in force, and the server type from the value read here.
        const int network_type = form_->server_type_combobox->currentIndex();
        dialog->Retranslate();
        form_->language_combobox->setCurrentIndex(Language::GetLanguage());
        // The Network page keeps the server type the user sees.
        form_->server_type_combobox->setCurrentIndex(network_type);
    });
}

bool TabGeneral::Apply() {
    bool ok = true;
    if (form_->language_combobox->isEnabled() &&
        !controller_->SetLanguage(form_->language_combobox->currentIndex())) {
        // A refused language puts the box back to the controller's language.
        form_->language_combobox->setCurrentIndex(controller_->GetLanguage());
        ok = false;
    }
    if (form_->startup_checkbox->isEnabled() && !controller_->SetAutostart(form_->startup_checkbox->isChecked())) {
        // A refused checkbox is flipped back to the opposite of what was sent; for example,
        // refusing "checked" leaves it unchecked.
        form_->startup_checkbox->setChecked(!form_->startup_checkbox->isChecked());
        ok = false;
    }
    if (form_->checkbox_show_notifications->isEnabled() &&
        !controller_->SetNotificationsEnabled(form_->checkbox_show_notifications->isChecked())) {
        form_->checkbox_show_notifications->setChecked(!form_->checkbox_show_notifications->isChecked());
        ok = false;
    }
    return ok;
}

}  // namespace settings_dialog
