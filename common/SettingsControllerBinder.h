#pragma once

// Applies a widget's value through the settings controller the moment the user changes it; when
// the controller refuses, the user is warned and the widget shows the previous or stored value.

#include "common/CloudUtils.h"
#include "common/SettingsController.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include <functional>
#include <memory>
#include <string>

class QWidget;

class SettingsControllerBinderReporter : public SettingsController::ApplyReporter {
public:
    void ReportApplyFailed() override = 0;
    virtual void SetWidgetValid(QWidget* widget, bool invalid) = 0;
    // Runs `action` at every later page change of the dialog.
    virtual void CallOnTabChanged(std::function<void()> action) = 0;

protected:
    ~SettingsControllerBinderReporter() = default;
};

template <class Controller>
class SettingsControllerBinder {
public:
    SettingsControllerBinder(SettingsControllerBinderReporter* reporter, std::shared_ptr<Controller> controller)
        : reporter_(reporter), controller_(std::move(controller)) {}

    // A check box with a bool setter: a refusal puts the box back.
    void WidgetOnValueChanged(QCheckBox* box, bool (Controller::*setter)(bool)) {
        QObject::connect(box, &QCheckBox::clicked, box, [this, box, setter](bool checked) {
            if ((controller_.get()->*setter)(checked)) return;
            reporter_->ReportApplyFailed();
            box->setChecked(!checked);
        });
    }

    // A combo box with an int setter and an optional getter that gives the value to go back to.
    void WidgetOnValueChanged(QComboBox* box, bool (Controller::*setter)(int), int (Controller::*getter)() const = nullptr) {
        QObject::connect(box, QOverload<int>::of(&QComboBox::activated), box, [this, box, setter, getter](int) {
            if ((controller_.get()->*setter)(box->currentIndex())) return;
            reporter_->ReportApplyFailed();
            if (getter) box->setCurrentIndex((controller_.get()->*getter)());
        });
    }

    // A line edit whose text is checked before it is applied; a refused text turns the edit red
    // until the next page change, which also puts the stored value back.
    template <class CheckReporter>
    void CheckedWidgetOnValueChanged(QLineEdit* edit, bool (Controller::*setter)(const std::string&),
                                     std::string (Controller::*getter)() const,
                                     bool (Controller::*checker)(const std::string&, CheckReporter*) const,
                                     CheckReporter* check_reporter) {
        QObject::connect(edit, &QLineEdit::editingFinished, edit, [=] {
            if (!edit->isEnabled()) return;
            const std::string value = QStringToUtf8(edit->text());
            if (!(controller_.get()->*checker)(value, check_reporter)) {
                reporter_->SetWidgetValid(edit, true);
                reporter_->CallOnTabChanged([this, edit, getter] {
                    edit->setText(Utf8ToQString((controller_.get()->*getter)()));
                    reporter_->SetWidgetValid(edit, false);
                });
                return;
            }
            if ((controller_.get()->*setter)(value)) return;
            reporter_->ReportApplyFailed();
            edit->setText(Utf8ToQString((controller_.get()->*getter)()));
        });
    }

    // A push button that applies the value a function gives, after its check.
    template <class Value, class CheckReporter>
    void CheckedButtonOnClicked(QPushButton* button, std::function<Value()> value_function,
                                bool (Controller::*setter)(const Value&),
                                bool (Controller::*checker)(const Value&, CheckReporter*) const,
                                CheckReporter* check_reporter) {
        QObject::connect(button, &QPushButton::clicked, button, [=] {
            const Value value = value_function();
            if (!(controller_.get()->*checker)(value, check_reporter)) return;
            if (!(controller_.get()->*setter)(value)) reporter_->ReportApplyFailed();
        });
    }

private:
    SettingsControllerBinderReporter* reporter_;
    std::shared_ptr<Controller> controller_;
};
