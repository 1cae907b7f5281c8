#pragma once

#include "common/CloDialog.h"
#include "common/Report.h"

#include <string>

class PlainTextEdit;
class QLineEdit;
class QPushButton;

// The problem-report dialog: the user's message and an e-mail to answer to. Send makes a report and
// emits it; the dialog waits, inputs disabled, for the outcome of that very report: success closes
// it, failure gives the inputs back for another try.
class ReportDialog : public CloDialog {
    Q_OBJECT
public:
    static constexpr int kNoReport = -1;

    ReportDialog(std::string email, QWidget* parent = nullptr);
    ~ReportDialog() override;

    void SetBusy(bool busy);
    // The id of the report on its way, kNoReport when none.
    int CurrentReportId() const { return current_report_id_; }

Q_SIGNALS:
    void SendReport(Report report);

public Q_SLOTS:
    void OnSendingReportFinished(int report_id, bool succeed);
    void OnButtonSendClicked();

private:
    // A warning box over the dialog; the user answers it with OK.
    void Warn(const QString& text);

    std::string email_;
    QPushButton* cancel_button_;
    QPushButton* send_button_;
    QLineEdit* email_edit_;
    PlainTextEdit* message_edit_;
    int current_report_id_ = kNoReport;
};
