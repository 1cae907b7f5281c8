#include "common/ReportDialog.h"

#include "common/CloudUtils.h"
#include "common/FocusFrame.h"
#include "common/PlainTextEdit.h"
#include "common/WidgetUtils.h"
#include "common/linux/FixedSizeWindowHints.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace {

const char kErrorFieldStyle[] = "QLineEdit { border: 1px solid #f44e4e; }";

}  // namespace

ReportDialog::ReportDialog(std::string email, QWidget* parent)
    : CloDialog(parent, Qt::WindowFlags()),
      email_(std::move(email)),
      cancel_button_(new QPushButton(tr("Cancel"), this)),
      send_button_(new QPushButton(tr("Send"), this)),
      email_edit_(new QLineEdit(this)),
      message_edit_(new PlainTextEdit(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(6);
    layout->setContentsMargins(9, 9, 9, 9);

    message_edit_->SetPlaceholder(tr("Enter your message"));
    message_edit_->setFocus(Qt::OtherFocusReason);
    // A report has no use for tab characters: Tab leaves the message for the address, as in every
    // other field, and the keyboard walks the form top to bottom.
    message_edit_->setTabChangesFocus(true);

    layout->addWidget(message_edit_);
    auto* email_row = new QHBoxLayout();
    email_row->addWidget(new QLabel(tr("Email address:"), this));
    email_row->addWidget(email_edit_);
    layout->addLayout(email_row);
    auto* button_row = new QHBoxLayout();
    button_row->addItem(new QSpacerItem(1, 1, QSizePolicy::MinimumExpanding, QSizePolicy::Fixed));
    button_row->addWidget(cancel_button_);
    button_row->addWidget(send_button_);
    layout->addLayout(button_row);

    email_edit_->setText(Utf8ToQString(email_));
    // 350 pixels wide, unless the label's translation needs some of that room: then narrower
    // rather than out of the fixed-size dialog.
    email_edit_->setMaximumWidth(350);
    email_edit_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The red frame of a refused address goes as soon as the user corrects it.
    connect(email_edit_, &QLineEdit::textEdited, email_edit_, [this] { email_edit_->setStyleSheet(QString()); });

    setTabOrder(message_edit_, email_edit_);
    setTabOrder(email_edit_, cancel_button_);
    setTabOrder(cancel_button_, send_button_);

    setWindowTitle(tr("Problem description"));
    connect(send_button_, &QPushButton::clicked, this, &ReportDialog::OnButtonSendClicked);
    connect(cancel_button_, &QPushButton::clicked, this, &QWidget::close);
    setFixedSize(500, 300);
    send_button_->setDefault(true);
    widget_utils::FitButtonsToText(this);
    new FocusFrame(this, palette().color(QPalette::Highlight));
    FixedSizeWindowHints::Apply(this);
}

ReportDialog::~ReportDialog() = default;

void ReportDialog::SetBusy(bool busy) {
    send_button_->setEnabled(!busy);
    email_edit_->setEnabled(!busy);
    message_edit_->setEnabled(!busy);
}

void ReportDialog::Warn(const QString& text) {
    widget_utils::ShowWarningBox(this, tr("Report not sent"), text);
}

void ReportDialog::OnButtonSendClicked() {
    const std::string date = QStringToUtf8(QDateTime::currentDateTime().toString(Qt::TextDate));
    const std::string message = QStringToUtf8(message_edit_->toPlainText());
    // Blanks around the address are no part of it.
    const std::string feedback_email = QStringToUtf8(email_edit_->text().trimmed());
    const Report report(email_, feedback_email, message, std::string(), date);
    if (message_edit_->HoldsNoText()) {
        Warn(tr("Enter your message"));
        return;
    }
    // The typed address travels in the report's address and envelope: it must be one address.
    if (!feedback_email.empty() && !IsOneReportAddress(feedback_email)) {
        email_edit_->setStyleSheet(kErrorFieldStyle);
        Warn(tr("Invalid information entered"));
        email_edit_->setFocus(Qt::OtherFocusReason);
        return;
    }
    SetBusy(true);
    current_report_id_ = report.id;
    Q_EMIT SendReport(report);
}

void ReportDialog::OnSendingReportFinished(int report_id, bool succeed) {
    if (report_id != current_report_id_ || current_report_id_ == kNoReport) return;
    current_report_id_ = kNoReport;
    if (succeed) {
        close();
        return;
    }
    SetBusy(false);
}
