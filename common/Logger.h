#pragma once

#include "common/RecentKeys.h"

#include <boost/function.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>

enum LogLevel { Info = 0, DbInfo = 1, Warning = 2, Error = 3 };

// The process-wide log. Lines go, in this order, to the error callback (errors only, outside the
// lock), to the memory head and rolling tail, to the usage counters (warnings and errors), to
// standard output and to the log file.
//
// Every counter is a request, and a request can fail with a warning: the counters are bounded. A
// message (the line without its site) sends its counter at most once a minute, at most
// kCountedPerMinute messages send one within a minute, and a thread that holds UncountedProblems
// (the one sending the counters) sends none and runs no error callback.
class Logger {
public:
    static constexpr size_t kHeadLimit = 262144;
    static constexpr size_t kTailCeiling = 786432;
    static constexpr size_t kTailCut = 262144;
    static constexpr size_t kCountedPerMinute = 30;
    // Messages are told apart by this many bytes at most (a counter carries fewer).
    static constexpr size_t kCountedMessageBytes = 256;

    static Logger& Instance();

    // `message_start`: where the message begins in `text`, after the site prefix of a log site.
    void Write(int level, const std::string& text, size_t message_start = 0);
    void GetLogs(std::string& out);
    // The message of the last warning or error line (without level, stamp and site), empty before
    // one: what a person is shown when start-up ends on it.
    std::string LastProblem();
    // Standard output gets every line as it is written. A closed or broken standard output ends
    // console logging and nothing else: SIGPIPE is ignored from the moment this is switched on.
    void SetLogToConsole(bool on);
    bool IsLoggingToConsole() const { return console_; }
    void SetLogFile(const std::wstring& path);
    void SetErrorCallback(const boost::function<void()>& callback);

    // What the head and tail have allocated, in bytes.
    size_t BufferBytesForTest();

    // Seam for tests: the clock that stamps lines and times the counters.
    using Clock = std::time_t (*)();
    void SetClockForTest(Clock clock);

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

private:
    Logger() = default;
    ~Logger() = delete;
    std::time_t Now() const;
    const std::string& Stamp(std::time_t now);

    boost::function<void()> error_callback_;
    std::atomic<bool> console_{false};
    boost::mutex lock_;
    FILE* log_file_ = nullptr;
    // The log file asked for could not be used: lines go to standard error instead.
    bool log_to_stderr_ = false;
    std::string head_;
    std::string last_problem_;
    std::string tail_;
    std::time_t stamp_second_ = 0;
    std::string stamp_text_;
    Clock clock_ = nullptr;
    RecentKeys counted_{kCountedPerMinute, 60};
};

// While one lives on a thread, the warnings and errors that thread logs send no usage counter and
// run no error callback. The thread that sends the usage counters holds one around each request: a
// counter that fails (behind a proxy that refuses it) causes no request, neither a counter of its
// failure nor a report of the log.
class UncountedProblems {
public:
    explicit UncountedProblems(bool on = true);
    ~UncountedProblems();
    static bool OnThisThread();
    UncountedProblems(const UncountedProblems&) = delete;
    UncountedProblems& operator=(const UncountedProblems&) = delete;

private:
    bool was_;
};

void GetLogs(std::string& out);
void SetLogToConsole(bool on);
void SetLogFile(const std::wstring& path);
void SetLogErrorCallback(const boost::function<void()>& callback);

// The site prefix every line carries: "File.cpp:123 TID: 7f12ab " (thread id in lower-case hex).
struct LogSite {
    const char* file;
    int line;
};
std::ostream& operator<<(std::ostream& os, const LogSite& site);

// One line under construction, its site prefix first; handed to the Logger when it goes out of
// scope.
class LogRecord {
public:
    LogRecord(int level, const LogSite& site);
    ~LogRecord();
    std::ostringstream& Stream() { return text_; }
    LogRecord(const LogRecord&) = delete;
    LogRecord& operator=(const LogRecord&) = delete;

private:
    std::ostringstream text_;
    int level_;
    size_t message_start_;
};

#define TALVEX_LOG(level) LogRecord(level, LogSite{__FILE_NAME__, __LINE__}).Stream()
#define LOG_INFO TALVEX_LOG(::Info)
#define LOG_WARNING TALVEX_LOG(::Warning)
#define LOG_ERROR TALVEX_LOG(::Error)
