#pragma once

// The frame of the settings window: the form with its four pages, the close rules, warning boxes,
// and the pages that follow the signed-in state. There is no OK button: every page applies its
// values the moment they change.

#include "common/CloDialog.h"

#include <QString>

#include <string>

namespace Ui {
class SettingsDialog;
}

namespace settings_dialog {

enum TabIndex { kTabGeneral = 0, kTabAccount = 1, kTabHotkeys = 2, kTabNetwork = 3 };

class BasicSettingsDialog : public CloDialog {
    Q_OBJECT
public:
    explicit BasicSettingsDialog(QWidget* parent);
    ~BasicSettingsDialog() override;

    Ui::SettingsDialog* Form() const { return form_; }

    // A window-modal warning box over the dialog; a close attempt that raises one leaves the dialog
    // open.
    // `detail`, already in the interface's language, stands below the text when given.
    void ShowWarning(const std::string& text, const QString& detail = QString());
    void ApplyAuthState(bool authorized);
    // ApplyAuthState from the first turn of the event loop, once the most-derived dialog stands.
    void ApplyAuthStateLater(bool authorized);
    bool WarningShown() const { return warning_shown_; }
    // Widens the dialog beyond its usual width when the texts of the current language need it.
    void FitWidth();

    // Sets every text of the form in the current language and lets the pages put back what only
    // they know (values shown, empty hotkey rows, a warning on show).
    void Retranslate();

Q_SIGNALS:
    void Retranslated();

public Q_SLOTS:
    void reject() override;
    virtual void AuthStateChanged(bool authorized);

protected:
    virtual void SetTabEnabled(int index, bool enabled) = 0;
    void InitForm();

private:
    Ui::SettingsDialog* form_;
    bool warning_shown_ = false;
};

}  // namespace settings_dialog
