#pragma once

// The screenshot tool's settings window: the four pages put together in their fixed order, plus
// the screenshots-folder edit with its check and the "Enable hotkeys" switch.

#include "common/BasicSettingsDialog.h"
#include "common/SettingsTabAccount.h"
#include "common/SettingsTabDudaruvovivo.h"
#include "common/SettingsTabGeneral.h"
#include "common/SettingsTabNetwork.h"

#include <memory>

struct AccountInfo;
class SettingsController;
class WebContentProvider;

namespace dudaruvovivo_settings_dialog {

class TabGeneral : public settings_dialog::TabGeneral {
public:
    using settings_dialog::TabGeneral::TabGeneral;
    void Init() override;
    // The folder row is for a signed-in account only.
    void UpdateFolderWidgets(bool authorized);
};

class TabDudaruvovivo : public settings_dialog::TabDudaruvovivo {
    Q_OBJECT
public:
    using settings_dialog::TabDudaruvovivo::TabDudaruvovivo;
    void Init() override;
    void Connect() override;
    bool Apply() override;

private:
    void ConnectHotkeysCheckBox();
};

class SettingsDialog : public settings_dialog::BasicSettingsDialog {
    Q_OBJECT
public:
    SettingsDialog(QWidget* parent, std::shared_ptr<SettingsController> controller, WebContentProvider* provider);

    QObject* GetTabAccount() const { return tab_account_; }
    QObject* GetTabDudaruvovivo() const { return tab_dudaruvovivo_; }
    settings_dialog::TabNetwork* GetTabNetwork() const { return tab_network_; }

    // The account changed while the dialog is open: its pages follow (a sign-in fills and
    // enables the Account and Hotkeys pages for the new account).
    void AccountChanged(const AccountInfo& account);

public Q_SLOTS:
    void AuthStateChanged(bool authorized) override;

protected:
    void ConnectTabs();

    TabGeneral* tab_general_;
    settings_dialog::TabAccount* tab_account_;
    TabDudaruvovivo* tab_dudaruvovivo_;
    settings_dialog::TabNetwork* tab_network_;
    std::shared_ptr<SettingsController> controller_;
    WebContentProvider* provider_;
};

}  // namespace dudaruvovivo_settings_dialog

class SettingsDialogNative : public dudaruvovivo_settings_dialog::SettingsDialog {
    Q_OBJECT
public:
    SettingsDialogNative(QWidget* parent, std::shared_ptr<SettingsController> controller, WebContentProvider* provider);

protected:
    void SetTabEnabled(int index, bool enabled) override;
};
