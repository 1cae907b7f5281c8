#pragma once

// The base of the settings dialog's page objects: each works on the form's widgets of one page
// and talks to the settings controller, warning through the dialog when a value is refused.

#include "common/SettingsControllerBinder.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <string>

namespace Ui {
class SettingsDialog;
}

namespace settings_dialog {

class BasicSettingsDialog;

class Tab : public QObject, public SettingsControllerBinderReporter {
    Q_OBJECT
public:
    Tab(QObject* dialog, std::shared_ptr<SettingsController> controller, Ui::SettingsDialog* form);
    ~Tab() override;

    void ReportApplyFailed() override;
    void SetWidgetValid(QWidget* widget, bool invalid) override;
    void CallOnTabChanged(std::function<void()> action) override;
    virtual bool Apply() { return true; }
    virtual void Connect() {}
    virtual bool Check() { return true; }

    static const char* const kInvalidFieldStyle;

protected:
    void ReportCheckFailed(const std::string& text, const QString& detail = QString());
    BasicSettingsDialog* Dialog() const;

    std::unique_ptr<SettingsControllerBinder<SettingsController>> binder_;
    std::shared_ptr<SettingsController> controller_;
    Ui::SettingsDialog* form_;
};

}  // namespace settings_dialog
