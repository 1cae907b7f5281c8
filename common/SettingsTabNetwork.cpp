/*
 * Builds the proxy form of the Network page. Init collects the widget groups, sets the port
 * validator, wires field enabling and loads the stored settings. GetNetworkSettings reads the form
 * into a NetworkSettings and ShowNetworkSettings writes one back. UpdateApplyButtons enables the
 * page's Apply and Cancel only while the form differs from the stored settings. The Apply button
 * goes through the binder's check and set, and a refused check calls InvalidNetworkSettings to
 * name the field.
 */
#include "common/SettingsTabNetwork.h"

#include "common/CloudUtils.h"
#include "common/Language.h"
#include "common/WidgetUtils.h"
#include "ui_SettingsDialog.h"

#include <QIntValidator>

namespace settings_dialog {

// The %1 receives the translated field name chosen by WrongField.
const char* const TabNetwork::kCheckTheField = "Check the field “%1”.";
const char* const TabNetwork::kPortRange = "A port is a number from 1 to 65535.";

void TabNetwork::CollectWidgets() {
    // The sign-in widgets also join the manual group below; they are enabled only for a manual
    // proxy with sign-in checked.
    auth_widgets_ = {form_->username_label, form_->username_edit, form_->password_label, form_->password_edit};
    manual_widgets_ = {form_->server_type_label, form_->server_type_combobox, form_->ip_address_label,
                       form_->ip_address_edit,   form_->port_label,           form_->port_edit,
                       form_->needauth_checkbox};
    manual_widgets_.insert(manual_widgets_.end(), auth_widgets_.begin(), auth_widgets_.end());
    // Pairs each radio with its mode. GetNetworkSettings takes the first checked radio, and
    // ShowNetworkSettings checks the matching one.
    mode_radios_ = {{form_->no_proxy_radio, NetworkSettings::NoProxy},
                    {form_->system_proxy_radio, NetworkSettings::SystemProxy},
                    {form_->manual_proxy_radio, NetworkSettings::ManualProxy}};
    // The manual widgets plus the radios; WatchChanges adds the Apply and Cancel buttons later.
    watched_widgets_ = manual_widgets_;
    for (const auto& radio : mode_radios_) watched_widgets_.push_back(radio.first);
}

void TabNetwork::Init() {
    CollectWidgets();
    // 65536 passes here; the check at Apply refuses it with the page's own warning.
    form_->port_edit->setValidator(new QIntValidator(0, 65536, form_->port_edit));
    // Wired before Load, so the toggles that Load causes already set which fields are enabled.
    ConnectFieldEnabling();
    Load();
}

void TabNetwork::ConnectFieldEnabling() {
    connect(form_->needauth_checkbox, &QCheckBox::stateChanged, this, [this] { UpdateFieldsEnabled(); });
    for (const auto& radio : mode_radios_)
        connect(radio.first, &QRadioButton::toggled, this, [this] { UpdateFieldsEnabled(); });
}

void TabNetwork::Connect() {
    binder_->CheckedButtonOnClicked<NetworkSettings, SettingsController::CheckNetworkSettingsReporter>(
        form_->button_proxy_apply, [this] { return GetNetworkSettings(); }, &SettingsController::SetNetworkSettings,
        &SettingsController::CheckNetworkSettings, this);
    // Cancel puts the stored settings back into the form.
    connect(form_->button_proxy_cancel, &QPushButton::clicked, this, [this] { Load(); });
    WatchChanges();
}

void TabNetwork::Load() { ShowNetworkSettings(controller_->GetNetworkSettings()); }

NetworkSettings TabNetwork::GetNetworkSettings() const {
    NetworkSettings settings;
    // With no radio checked, mode keeps the NetworkSettings default.
    for (const auto& radio : mode_radios_) {
        if (radio.first->isChecked()) {
            settings.mode = radio.second;
            break;
        }
    }
    settings.proxyType = form_->server_type_combobox->currentIndex();
    settings.host = QStringToUtf8(form_->ip_address_edit->text());
    bool ok = false;
    // Text that is not a number gives port 0. For example, "" fails toInt and yields 0, while
    // "8080" yields 8080.
    const int port = form_->port_edit->text().toInt(&ok);
    settings.port = ok ? port : 0;
    settings.auth = form_->needauth_checkbox->isChecked();
    settings.user = QStringToUtf8(form_->username_edit->text());
    settings.password = QStringToUtf8(form_->password_edit->text());
    return settings;
}

void TabNetwork::ShowNetworkSettings(const NetworkSettings& settings) {
    for (const auto& radio : mode_radios_)
        if (radio.second == settings.mode) radio.first->setChecked(true);
    form_->server_type_combobox->setCurrentIndex(settings.proxyType);
    form_->ip_address_edit->setText(Utf8ToQString(settings.host));
    form_->port_edit->setText(QString::number(settings.port));
    form_->needauth_checkbox->setChecked(settings.auth);
    form_->username_edit->setText(Utf8ToQString(settings.user));
    form_->password_edit->setText(Utf8ToQString(settings.password));
}

void TabNetwork::UpdateFieldsEnabled() {
    const bool manual = form_->manual_proxy_radio->isChecked();
    // The second call narrows the sign-in subset. For example, with a manual proxy and sign-in
    // unchecked, the address, port and checkbox are enabled while the username and password are
    // not.
    widget_utils::SetWidgetsEnabled(manual_widgets_, manual);
    widget_utils::SetWidgetsEnabled(auth_widgets_, manual && form_->needauth_checkbox->isChecked());
}

void TabNetwork::WatchChanges() {
    watched_widgets_.push_back(form_->button_proxy_apply);
    watched_widgets_.push_back(form_->button_proxy_cancel);
    for (QWidget* widget : watched_widgets_) {
        // Buttons update on click; line edits update on textEdited, which fires for typing but not
        // for setText.
        if (auto* button = qobject_cast<QAbstractButton*>(widget))
            connect(button, &QAbstractButton::clicked, this, &TabNetwork::UpdateApplyButtons);
        else if (auto* edit = qobject_cast<QLineEdit*>(widget))
            connect(edit, &QLineEdit::textEdited, this, &TabNetwork::UpdateApplyButtons);
    }
}

void TabNetwork::UpdateApplyButtons() {
    // The two settings are compared through their string forms, and both buttons follow the
    // result.
    const bool differs = controller_->GetNetworkSettings().ToString() != GetNetworkSettings().ToString();
    form_->button_proxy_apply->setEnabled(differs);
    form_->button_proxy_cancel->setEnabled(differs);
}

const char* TabNetwork::WrongField(int check) const {
    switch (check) {
        case NetworkSettings::EmptyHost:
            return "Server IP address";
        case NetworkSettings::BadPort:
            return "Port";
        case NetworkSettings::MissingCredentials:
            // Missing credentials name the username while it is empty, otherwise the password.
            return form_->username_edit->text().isEmpty() ? "Username" : "Password";
        default:
            // Other codes give null, so the report carries no detail.
            return nullptr;
    }
}

void TabNetwork::InvalidNetworkSettings(int check) {
    // The box names the field the check refused, in the words of the field's own label.
    const char* field = WrongField(check);
    QString detail;
    if (field) {
        detail = Utf8ToQString(Language::Translate(kCheckTheField)).arg(Utf8ToQString(Language::Translate(field)));
        // For a bad port the detail reads, in English, "Check the field “Port”. A port is a number
        // from 1 to 65535."
        if (check == NetworkSettings::BadPort) detail += QLatin1Char(' ') + Utf8ToQString(Language::Translate(kPortRange));
    }
    ReportCheckFailed("Incorrect proxy settings", detail);
}

bool TabNetwork::Check() { return controller_->CheckNetworkSettings(GetNetworkSettings(), this); }

// The dialog-wide apply, with no check of its own. On failure the form shows the stored settings
// again.
bool TabNetwork::Apply() {
    const bool ok = controller_->SetNetworkSettings(GetNetworkSettings());
    if (!ok) Load();
    return ok;
}

}  // namespace settings_dialog
