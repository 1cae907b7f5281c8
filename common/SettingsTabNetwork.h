#pragma once

#include "common/SettingsTab.h"

#include <utility>
#include <vector>

class QRadioButton;

namespace settings_dialog {

// The Network page: the proxy mode and, for a manual proxy, its type, address, port and optional
// sign-in. Applied only by its own Apply button after a check; Cancel shows the stored settings.
class TabNetwork : public Tab, public SettingsController::CheckNetworkSettingsReporter {
    Q_OBJECT
public:
    using Tab::Tab;

    void Init();
    bool Apply() override;
    void Connect() override;
    bool Check() override;
    void InvalidNetworkSettings(int code) override;

    NetworkSettings GetNetworkSettings() const;
    void ShowNetworkSettings(const NetworkSettings& settings);
    void Load();
    void UpdateFieldsEnabled();
    void UpdateApplyButtons();

    // The texts below the warning that name the refused field.
    static const char* const kCheckTheField;
    static const char* const kPortRange;

private:
    // The English label of the field a failed check of that kind refers to, or null.
    const char* WrongField(int check) const;
    void CollectWidgets();
    void ConnectFieldEnabling();
    void WatchChanges();

    std::vector<QWidget*> watched_widgets_;
    std::vector<QWidget*> auth_widgets_;
    std::vector<QWidget*> manual_widgets_;
    std::vector<std::pair<QRadioButton*, int>> mode_radios_;
};

}  // namespace settings_dialog
