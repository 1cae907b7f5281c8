#pragma once

#include "common/SettingsTab.h"

namespace settings_dialog {

// The General page: language, start at login and balloon notifications, each applied at once; a
// language change retranslates the whole dialog.
class TabGeneral : public Tab {
    Q_OBJECT
public:
    using Tab::Tab;

    bool Apply() override;
    void Connect() override;
    bool Check() override { return true; }
    virtual void Init();
    virtual void Load();
};

}  // namespace settings_dialog
