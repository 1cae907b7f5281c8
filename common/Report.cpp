/*
 * Builds the records for feedback and log reports, each taking a process-wide id at creation,
 * together with a type-name lookup and a check on one address token. All filled constructors
 * delegate to one that draws the id, and the log form fills both addresses from one email, with
 * placeholders for path and date.
 */
#include "common/Report.h"

#include "common/Logger.h"

#include <atomic>

namespace {

// Plain characters: reports are made on any thread, also while the process ends through exit().
const char kUnknown[] = "unknown";

std::atomic<int> next_report_id{0};

// fetch_add returns the value before the increment, so ids run 0, 1, 2 and no two threads get the
// same one.
int DrawId() { return next_report_id.fetch_add(1); }

}  // namespace

// Only Qt's meta-type machinery makes empty records; they draw no id.
Report::Report() : id(-1), type(REPORT) {}

Report::Report(std::string auth_email_, std::string feedback_email_, std::string message_, std::string path_,
               std::string date_, int type_)
    : id(DrawId()),
      auth_email(std::move(auth_email_)),
      feedback_email(std::move(feedback_email_)),
      message(std::move(message_)),
      path(std::move(path_)),
      date(std::move(date_)),
      type(type_) {}

Report::Report(std::string auth_email_, std::string feedback_email_, std::string message_, std::string path_,
               std::string date_)
    : Report(std::move(auth_email_), std::move(feedback_email_), std::move(message_), std::move(path_),
             std::move(date_), REPORT) {}

// The single email is used for both addresses, and path and date are set to "unknown".
Report::Report(const std::string& email, const std::string& reason)
    : Report(email, email, reason, kUnknown, kUnknown, LOGS) {}

std::string ReportKindName(int type) {
    switch (type) {
    case REPORT:
        return "REPORT";
    case LOGS:
        return "LOGS";
    default:
        LOG_ERROR << "Unknown report type: " << type << ".";
        return "UNKNOWN";
    }
}

bool IsOneReportAddress(const std::string& text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        // Empty text, spaces, control bytes, DEL and the characters |, /, ? and # are refused, so
        // "a b" and "a/b" are false while "a@b" is true.
        if (c <= ' ' || c == 0x7f || c == '|' || c == '/' || c == '?' || c == '#') return false;
    }
    return true;
}
