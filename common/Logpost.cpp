#include "common/Logpost.h"

#include "common/CloudUtils.h"
#include "common/DispatcherUrl.h"
#include "common/Logger.h"
#include "common/ProductInfo.h"
#include "common/ServiceEndpoints.h"
#include "common/SystemLocations.h"
#include "common/URLProcessor.h"
#include "common/URLProcessorFactory.h"
#include "common/VadezuZozode.h"

#include <QDateTime>

#include <vector>

namespace {

// The log-collection service's own mailbox, and the sender of a report that names no one.
const char kRecipient[] = "logs@talvex.invalid";
const char kPlaceholderSender[] = "anonymous@talvex.invalid";
const char kBoundary[] = "cloudtalvex";
const char kCrLf[] = "\r\n";
const size_t kAnswerChunk = 8192;

std::string Now() { return QStringToUtf8(QDateTime::currentDateTime().toString(Qt::TextDate)); }
std::string Logs() {
    std::string logs;
    GetLogs(logs);
    return logs;
}

// The account e-mail first, then the typed one. An address that could break out of the URL, the
// envelope or a header line is not used; the placeholder stands in.
std::string SenderAddress(const Report& report) {
    for (const std::string* candidate : {&report.auth_email, &report.feedback_email}) {
        if (candidate->empty()) continue;
        if (IsOneReportAddress(*candidate)) return *candidate;
        LOG_WARNING << "Report e-mail of " << candidate->size() << " bytes is not one address; not used.";
    }
    return kPlaceholderSender;
}

std::string Body(const Report& report, const std::string& sender, const std::string& now, const std::string& logs) {
    std::string body;
    switch (report.type) {
    case REPORT:
        body += "Feedback Email: " + report.feedback_email + kCrLf;
        body += "Auth Email: " + report.auth_email + kCrLf;
        body += "Path to file or folder: \"" + report.path + "\"" + kCrLf;
        body += "Date: " + report.date + kCrLf;
        body += "Report Date: " + now + kCrLf;
        body += "Message:" + std::string(kCrLf);
        body += report.message + kCrLf;
        body += std::string("--") + kBoundary + kCrLf;
        body += "Content-Type: application/octet-stream" + std::string(kCrLf);
        body += "Content-Transfer-Encoding: base64" + std::string(kCrLf);
        body += "Content-Disposition: attachment; filename=\"" + sender + ".log\"" + kCrLf;
        body += kCrLf;
        body += Base64Encode(logs) + kCrLf;
        break;
    case LOGS:
        body += "Email: " + sender + kCrLf + "Reason:" + report.message + kCrLf + "---------" + kCrLf + logs + kCrLf;
        break;
    default:
        LOG_ERROR << "Invalid report type: " << report.type << ".";
        break;
    }
    return body;
}

}  // namespace

LogpostHandler::LogpostHandler(std::shared_ptr<URLProcessor> processor, std::string version)
    : endpoint_(ServiceEndpoints::Logpost()),
      version_(std::move(version)),
      processor_(std::move(processor)),
      // The system description comes from an outside command: Stop ends the wait for it, so that a
      // sender closed at quit never waits for that command to finish.
      sources_{Now, [this] {
                   return SystemLocations::GetOsVersion(nullptr, [this] { return stopped_.load(); }, system_lookup_limit_);
               },
               Logs} {}

LogpostHandler::~LogpostHandler() {
    if (processor_) processor_->Close();
}

void LogpostHandler::SetLimits(size_t max_answer_bytes, std::chrono::milliseconds attempt_time) {
    max_answer_bytes_ = max_answer_bytes;
    attempt_time_ = attempt_time;
}

void LogpostHandler::SetSystemLookupLimit(std::chrono::milliseconds limit) { system_lookup_limit_ = limit; }

void LogpostHandler::Stop() {
    stopped_ = true;
    if (processor_) processor_->Stop();
}

void LogpostHandler::GiveUp() {
    processor_->Stop();
    processor_->Finish();
    processor_->Resume();
    // A Stop from another thread between the two calls above must survive the Resume.
    if (stopped_) processor_->Stop();
}

URLProcessor::Result LogpostHandler::Attempt(const std::string& url, const std::string& envelope) {
    const auto started = std::chrono::steady_clock::now();
    // The same bytes go out in every attempt; they stay untouched until the last one ends.
    processor_->Post(DispatcherUrl(url), StreamBuffer{const_cast<char*>(envelope.data()), envelope.size()}, false);
    std::vector<char> chunk(kAnswerChunk);
    size_t answer = 0;
    for (;;) {
        StreamBuffer buffer{chunk.data(), chunk.size()};
        uint64_t count = 0;
        if (processor_->Read(buffer, &count) != 1) break;
        answer += static_cast<size_t>(count);
        // A peer that sends without end, or drips just fast enough not to count as stalled.
        // The status came before the body: a long answer is left unread, and judged by it.
        if (answer > max_answer_bytes_) {
            LOG_WARNING << "Report answer larger than " << max_answer_bytes_ << " bytes; the rest is not read.";
            return processor_->Finish();
        }
        if (std::chrono::steady_clock::now() - started > attempt_time_) {
            LOG_WARNING << "Report answer took longer than " << attempt_time_.count() << " ms; given up.";
            GiveUp();
            return URLProcessor::NetworkFailed;
        }
    }
    return processor_->Finish();
}

void LogpostHandler::SendReport(Report report) {
    // A report handed in while the sender closes is given up before anything is gathered for it.
    if (stopped_) {
        LOG_WARNING << "Report not sent: the sender is closing.";
        Q_EMIT SendingReportFinished(report.id, false);
        return;
    }
    const std::string sender = SenderAddress(report);
    // The address is percent-encoded where it joins the URL, so that it stays one path segment.
    std::string url = endpoint_;
    UrlEncode(sender, &url);
    const std::string logs = sources_.logs();
    const std::string type = ReportKindName(report.type);
    const std::string now = sources_.now();
    const std::string body = Body(report, sender, now, logs);
    const std::string system = sources_.system();

    std::string message;
    message += "MIME-Version: 1.0" + std::string(kCrLf);
    message += std::string("To: ") + kRecipient + kCrLf;
    message += "Reply-To: " + sender + kCrLf;
    message += "Date: " + now + kCrLf;
    message += "Subject: " + type + " " + sender + " (" + ProductInfo::GetAppId() + "_" + version_ + ") [" + system +
               "]" + kCrLf;
    message += std::string("Content-Type: multipart/mixed; boundary=\"") + kBoundary + "\"" + kCrLf;
    message += kCrLf;
    message += std::string("--") + kBoundary + kCrLf;
    message += "Content-type: text/plain; charset=UTF-8" + std::string(kCrLf);
    message += kCrLf;
    message += body;
    message += std::string(kCrLf) + "--" + kBoundary + "--";

    std::string envelope = type + "|V1|" + sender + "|";
    UrlEncode(message, &envelope);
    envelope += "|";

    URLProcessor::Result result = URLProcessor::OtherFailed;
    bool sent = false;
    for (int attempt = 0; attempt < attempts_ && !sent && !stopped_; ++attempt) {
        result = Attempt(url, envelope);
        if (result == URLProcessor::Succeeded) {
            sent = true;
        } else {
            LOG_WARNING << "Failed to finish URLProcessor in SendReport. Result: " << static_cast<int>(result) << ".";
            VadezuZozode::Instance().Counter("report_not_sent", 1, "");
        }
    }
    if (!sent) {
        LOG_WARNING << "Failed sending report. Result: " << static_cast<int>(result) << ".";
        Q_EMIT SendingReportFinished(report.id, false);
        return;
    }
    LOG_INFO << "Report sent to logpost.";
    VadezuZozode::Instance().Counter("report_sent", 1, "");
    Q_EMIT SendingReportFinished(report.id, true);
}

Logpost::Logpost(QObject* parent) : QObject(parent), thread_(new QThread(this)) {
    qRegisterMetaType<Report>("Report");
}

// Destroying a running QThread would end the process: a sender still open is closed first.
Logpost::~Logpost() {
    if (worker_) Close();
}

bool Logpost::Open(const std::shared_ptr<URLProcessorFactory>& factory, const std::string& version) {
    if (worker_) {
        LOG_ERROR << "Already opened.";
        return false;
    }
    std::shared_ptr<URLProcessor> processor = factory ? factory->Create(true) : std::shared_ptr<URLProcessor>();
    if (!processor) {
        LOG_ERROR << "Failed creating URLProcessor.";
        return false;
    }
    if (!processor->Open(nullptr)) {
        LOG_ERROR << "Failed openning URLProcessor.";
        return false;
    }
    worker_ = std::make_shared<LogpostHandler>(processor, version);
    worker_->moveToThread(thread_);
    thread_->start(QThread::InheritPriority);
    connect(worker_.get(), &LogpostHandler::SendingReportFinished, this, &Logpost::SendingReportFinished);
    // Queued also when the worker itself hands in a report (an error line it logs while posting
    // sets off an automatic one): a direct call would start a second post on the transfer object
    // in the middle of the first. The report waits its turn instead.
    connect(this, &Logpost::OnSendReport, worker_.get(), &LogpostHandler::SendReport, Qt::QueuedConnection);
    return true;
}

void Logpost::SendReport(Report report) { Q_EMIT OnSendReport(report); }

void Logpost::Close() {
    if (!worker_) {
        LOG_WARNING << "Logpost is not opened.";
        return;
    }
    worker_->Stop();
    thread_->quit();
    if (thread_->isRunning()) thread_->wait();
    worker_.reset();
}
