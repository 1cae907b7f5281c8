#pragma once

#include "common/Report.h"
#include "common/SystemLocations.h"
#include "common/URLProcessor.h"

#include <QObject>
#include <QThread>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

class URLProcessorFactory;

// Lives on the sender's worker thread: turns one report at a time into a "|V1|" envelope around a
// percent-encoded MIME message (the report's texts and the program's log) and posts it to the
// log-collection endpoint, in up to three attempts. Every report ends with one
// SendingReportFinished.
class LogpostHandler : public QObject {
    Q_OBJECT
public:
    // What a report carries besides its own fields: the time of sending, the system description and
    // the log. The real ones by default; a test pins them to compare bytes.
    struct Sources {
        std::function<std::string()> now;
        std::function<std::string()> system;
        std::function<std::string()> logs;
    };

    static constexpr int kAttempts = 3;
    // The service answers a report with a few bytes; more, or an answer that takes this long, is
    // no answer to wait for: the attempt fails.
    static constexpr size_t kMaxAnswerBytes = 65536;
    static constexpr std::chrono::milliseconds kAttemptTime{30000};

    LogpostHandler(std::shared_ptr<URLProcessor> processor, std::string version);
    ~LogpostHandler() override;

    void SetSources(Sources sources) { sources_ = std::move(sources); }
    // Replaces the bounds of one attempt (tests); set it before the first report.
    void SetLimits(size_t max_answer_bytes, std::chrono::milliseconds attempt_time);
    // Replaces the limit of the wait for the system description (tests); set it before the first
    // report.
    void SetSystemLookupLimit(std::chrono::milliseconds limit);
    // Reachable from any thread: cuts the running attempt or the system description's lookup
    // short, and the report gives up.
    void Stop();

public Q_SLOTS:
    void SendReport(Report report);

Q_SIGNALS:
    void SendingReportFinished(int id, bool succeed);

private:
    // One post of the envelope and the read of its answer, within the bounds.
    URLProcessor::Result Attempt(const std::string& url, const std::string& envelope);
    // Ends the running attempt early for a bound that ran out; a Stop that comes meanwhile stays.
    void GiveUp();

    std::string endpoint_;
    int attempts_ = kAttempts;
    size_t max_answer_bytes_ = kMaxAnswerBytes;
    std::chrono::milliseconds attempt_time_ = kAttemptTime;
    std::chrono::milliseconds system_lookup_limit_ = SystemLocations::kOsVersionLimit;
    std::atomic<bool> stopped_{false};
    std::string version_;
    std::shared_ptr<URLProcessor> processor_;
    Sources sources_;
};

// The problem-report sender: hands reports to its worker thread in the order they come and
// emits the outcome of each on its own thread.
class Logpost : public QObject {
    Q_OBJECT
public:
    explicit Logpost(QObject* parent = nullptr);
    ~Logpost() override;

    bool Open(const std::shared_ptr<URLProcessorFactory>& factory, const std::string& version);
    bool IsOpened() const { return static_cast<bool>(worker_); }
    void Close();

    // The worker, for a test to pin its sources before the first report.
    LogpostHandler* Worker() const { return worker_.get(); }

public Q_SLOTS:
    // Any thread may call it: it only emits OnSendReport. While closed the report is dropped.
    void SendReport(Report report);

Q_SIGNALS:
    void OnSendReport(Report report);
    void SendingReportFinished(int id, bool succeed);

private:
    std::shared_ptr<LogpostHandler> worker_;
    QThread* thread_;
};
