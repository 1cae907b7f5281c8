#include "common/BasicSettingsDialog.h"

#include "common/FocusFrame.h"
#include "common/Language.h"
#include "common/Logger.h"
#include "common/ProductInfo.h"
#include "common/WidgetUtils.h"
#include "common/linux/FixedSizeWindowHints.h"
#include "ui_SettingsDialog.h"

#include <QApplication>
#include <QLayout>
#include <QMessageBox>
#include <QTabBar>
#include <QTimer>

#include <algorithm>

static void InitSettingsResources() { Q_INIT_RESOURCE(settings); }

namespace settings_dialog {

BasicSettingsDialog::BasicSettingsDialog(QWidget* parent) : CloDialog(parent), form_(new Ui::SettingsDialog) {
    InitSettingsResources();
}

BasicSettingsDialog::~BasicSettingsDialog() { delete form_; }

void BasicSettingsDialog::InitForm() {
    form_->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowFlags(windowFlags() & Qt::MSWindowsFixedSizeDialogHint);
    setWindowFlags((windowFlags() & ~Qt::WindowMaximizeButtonHint) | Qt::CustomizeWindowHint);
    FitWidth();
    new FocusFrame(this, palette().color(QPalette::Highlight));
    // The dialog opens with the keyboard on its page titles: with no control focused at all,
    // Tab would find nothing to move from.
    form_->tabWidget->tabBar()->setFocus(Qt::OtherFocusReason);
    FixedSizeWindowHints::Apply(this);
}

void BasicSettingsDialog::FitWidth() {
    widget_utils::FitButtonsToText(this);
    if (!layout()) return;
    layout()->activate();
    const int needed = layout()->totalMinimumSize().width();
    if (needed <= width() && needed <= maximumWidth()) return;
    setMaximumWidth(std::max(maximumWidth(), needed));
    setMinimumWidth(std::max(minimumWidth(), needed));
    resize(std::max(width(), needed), height());
}

void BasicSettingsDialog::Retranslate() {
    form_->retranslateUi(this);
    Q_EMIT Retranslated();
    FitWidth();
}

void BasicSettingsDialog::ShowWarning(const std::string& text, const QString& detail) {
    warning_shown_ = true;
    auto* box = new QMessageBox(this);
    box->setWindowModality(Qt::WindowModal);
    box->setWindowFlags(box->windowFlags() & Qt::Sheet);
    box->setWindowFlags(box->windowFlags() & ~Qt::WindowContextHelpButtonHint);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(tr(ProductInfo::GetDisplayName()));
    box->setText(tr(text.c_str()));
    box->setInformativeText(detail);
    widget_utils::FitMessageBox(box);
    // Dismissed boxes go at once rather than piling up under the dialog.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void BasicSettingsDialog::ApplyAuthState(bool authorized) {
    SetTabEnabled(kTabAccount, authorized);
    SetTabEnabled(kTabHotkeys, authorized);
}

void BasicSettingsDialog::ApplyAuthStateLater(bool authorized) {
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this, timer, authorized] {
        ApplyAuthState(authorized);
        timer->deleteLater();
    });
    timer->start(0);
}

void BasicSettingsDialog::reject() {
    // A value still being edited is validated and applied now; a warning it raises keeps the
    // dialog open. A warning the user saw before, and dismissed, does not.
    warning_shown_ = false;
    if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
    if (warning_shown_) {
        warning_shown_ = false;
        return;
    }
    QDialog::reject();
}

void BasicSettingsDialog::AuthStateChanged(bool authorized) {
    // A sign-in only asked for: the pages open when its account has come (the most-derived dialog
    // is told then).
    if (authorized) return;
    ApplyAuthState(false);
}

}  // namespace settings_dialog
