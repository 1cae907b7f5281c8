#pragma once

#include <QMetaType>

#include <string>

// The two kinds of problem report.
enum ReportType : int {
    REPORT = 0,  // written by the user in the problem-report dialog
    LOGS = 1,    // sent automatically after an error line, carrying the log
};

// One problem report on its way to the sender. Copies keep the id of the record they copy; every
// construction draws the next id of the run (0, 1, 2, ...) from one process-wide atomic counter,
// so the dialog can recognise the outcome of its own report among the automatic ones.
struct Report {
    // An empty record with the id -1, for Qt's meta-type system; it draws no id.
    Report();
    Report(std::string auth_email, std::string feedback_email, std::string message, std::string path,
           std::string date, int type);
    // The dialog's report.
    Report(std::string auth_email, std::string feedback_email, std::string message, std::string path,
           std::string date);
    // The automatic log report: the account e-mail in both e-mail fields, the reason as message.
    Report(const std::string& email, const std::string& reason);

    int id;
    std::string auth_email;
    std::string feedback_email;
    std::string message;
    std::string path;
    std::string date;
    int type;
};

Q_DECLARE_METATYPE(Report)

// "REPORT", "LOGS", or "UNKNOWN" (with an error line) for any other value.
std::string ReportKindName(int type);

// Whether a text can stand as the one e-mail address of a report: not empty, and without blanks,
// control characters, "|", "/", "?" or "#", so that it can change neither the report's address nor
// the fields of its envelope nor the headers of its message.
bool IsOneReportAddress(const std::string& text);
