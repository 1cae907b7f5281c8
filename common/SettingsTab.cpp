/*
 * Implements the page base. A refused or failed value is logged and then shown as a warning in the
 * parent dialog. A refused line edit gets a red border, and actions can wait for the next tab
 * change. The binder the page owns reports back to the page itself.
 */
#include "common/SettingsTab.h"

#include "common/BasicSettingsDialog.h"
#include "common/Logger.h"
#include "ui_SettingsDialog.h"

namespace settings_dialog {

const char* const Tab::kInvalidFieldStyle = "QLineEdit { border: 1px solid #f44e4e; }";

Tab::Tab(QObject* dialog, std::shared_ptr<SettingsController> controller, Ui::SettingsDialog* form)
    : QObject(dialog),
      binder_(std::make_unique<SettingsControllerBinder<SettingsController>>(this, controller)),
      controller_(std::move(controller)),
      form_(form) {}

Tab::~Tab() = default;

// Null when the parent is not a BasicSettingsDialog; each caller below checks before warning.
BasicSettingsDialog* Tab::Dialog() const { return qobject_cast<BasicSettingsDialog*>(parent()); }

void Tab::ReportApplyFailed() {
    // Taking the reason clears it, so a later failure that gives none is logged as unknown instead
    // of repeating this text.
    const QString why = controller_->TakeApplyFailure();
    if (why.isEmpty()) {
        LOG_ERROR << "Setting Apply() failed. Unknown Error.";
    } else {
        LOG_WARNING << "Setting Apply() failed: " << QStringToUtf8(why);
    }
    if (auto* dialog = Dialog()) dialog->ShowWarning("Couldn't apply the setting", why);
}

void Tab::SetWidgetValid(QWidget* widget, bool invalid) {
    // An empty style sheet removes the red border set for a refused value.
    widget->setStyleSheet(invalid ? QString::fromLatin1(kInvalidFieldStyle) : QString());
}

void Tab::CallOnTabChanged(std::function<void()> action) {
    // Tied to the tab, so that nothing runs into a page object that is already gone while the
    // dialog takes its widgets down.
    QObject::connect(form_->tabWidget, &QTabWidget::currentChanged, this, [action](int) { action(); });
}

void Tab::ReportCheckFailed(const std::string& text, const QString& detail) {
    LOG_INFO << "Setting checking failed: " << text;
    if (auto* dialog = Dialog()) dialog->ShowWarning(text, detail);
}

}  // namespace settings_dialog
