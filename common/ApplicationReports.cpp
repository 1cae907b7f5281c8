// The application's problem reports: the dialog, the automatic log report and the balloons that
// follow a report.

#include "common/Application.h"

#include "common/Language.h"
#include "common/Logger.h"
#include "common/Logpost.h"
#include "common/NotifyQueueManager.h"
#include "common/Report.h"
#include "common/ReportDialog.h"

namespace {

const time_t kLogsReportPeriod = 3600;

}  // namespace

bool Application::InitLogpost() {
    if (std::atomic_load(&logpost_)) {
        LOG_ERROR << "Logpost already initialized.";
        return false;
    }
    if (!url_processor_factory_) {
        LOG_ERROR << "UrlProcessor is not initialized.";
        return false;
    }
    auto logpost = std::make_shared<Logpost>();
    // The reaction is connected once for the whole run: one connection per dialog would pile up
    // and repeat it.
    connect(logpost.get(), &Logpost::SendingReportFinished, this, &Application::OnReportFinished);
    if (!logpost->Open(url_processor_factory_, GetVersion())) LOG_ERROR << "Failed opening logpost.";
    std::atomic_store(&logpost_, logpost);
    return true;
}

void Application::ReleaseLogpost() {
    auto logpost = std::atomic_exchange(&logpost_, std::shared_ptr<Logpost>());
    if (!logpost) return;
    if (logpost->IsOpened())
        logpost->Close();
    else
        LOG_ERROR << "Logpost is not opened.";
}

void Application::SetReportEmail(const std::string& email) {
    boost::mutex::scoped_lock lock(report_email_lock_);
    report_email_ = email;
}

void Application::OnSendReport() { ShowReportDialog(); }

void Application::ShowReportDialog() {
    auto logpost = std::atomic_load(&logpost_);
    if (!notify_queue_manager_ || !logpost) {
        LOG_ERROR << "Failed sending report. Application is not initialized.";
        return;
    }
    if (report_dialog_) {
        report_dialog_->activateWindow();
        return;
    }
    ReportDialog dialog(email_);
    report_dialog_ = &dialog;
    // The id is noted before the report leaves, so that its outcome finds it.
    connect(&dialog, &ReportDialog::SendReport, this, [this](Report report) { user_report_ids_.insert(report.id); });
    connect(&dialog, &ReportDialog::SendReport, logpost.get(), &Logpost::SendReport);
    connect(logpost.get(), &Logpost::SendingReportFinished, &dialog, &ReportDialog::OnSendingReportFinished);
    dialog.exec();
}

// The balloons speak of the reports the user sent; an automatic log report finishes silently.
void Application::OnReportFinished(int id, bool succeed) {
    if (user_report_ids_.erase(id) == 0) return;
    ShowBalloon(Language::Translate(succeed ? "Report sent" : "Report not sent"));
    if (!succeed) SendLogs("ReportNotSent");
}

void Application::SendLogs(std::string reason) {
    auto logpost = std::atomic_load(&logpost_);
    if (!logpost) {
        LOG_WARNING << "Logpost is not initialized for sending logs.";
        return;
    }
    const time_t now = logs_report_clock_ ? logs_report_clock_() : time(nullptr);
    // Test and update in one step: of several threads that log an error at the same moment, one
    // sends the report.
    time_t last = last_logs_report_time_.load();
    do {
        if (now - last < kLogsReportPeriod && now >= last) {
            LOG_INFO << "No logs report (" << reason << "): the last one went " << now - last << " s ago.";
            return;
        }
    } while (!last_logs_report_time_.compare_exchange_weak(last, now));
    LOG_INFO << "Sending a logs report (" << reason << ").";
    std::string email;
    {
        boost::mutex::scoped_lock lock(report_email_lock_);
        email = report_email_;
    }
    logpost->SendReport(Report(email, reason));
}
