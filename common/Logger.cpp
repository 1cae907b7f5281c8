#include "common/Logger.h"

#include "common/CloudUtils.h"
#include "common/VadezuZozode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <stdexcept>

namespace {

struct LevelInfo {
    const char* word;
    const char* counter;
};

LevelInfo DescribeLevel(int level) {
    switch (level) {
    case Info: return {"[INFO] ", nullptr};
    case DbInfo: return {"[DB_INFO] ", nullptr};
    case Warning: return {"[WARNING] ", "fail_error"};
    case Error: return {"[ERROR] ", "fatal_error"};
    default: return {"[INVALID] ", nullptr};
    }
}

// The counters carry the line without its stamp, folded into one lower-case token.
std::string CounterText(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        else if (c == ' ') c = '_';
    }
    while (!out.empty() && (out.back() == '.' || out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

std::time_t SystemNow() { return std::time(nullptr); }

thread_local bool t_uncounted = false;

// Appends a line to one of the memory buffers, whose text stays within `bound` plus one line. A
// plain append doubles the allocation when it runs out, which would leave the buffer holding up
// to twice its bound for the rest of the process; here it doubles only up to the bound, and the
// line that crosses the bound gets exactly the room it needs.
void AppendWithin(std::string& buffer, const std::string& line, size_t bound) {
    const size_t needed = buffer.size() + line.size();
    if (needed > buffer.capacity()) {
        std::string grown;
        grown.reserve(std::max(needed, std::min(2 * buffer.capacity(), bound)));
        grown.append(buffer);
        buffer.swap(grown);
    }
    buffer += line;
}

// Writes all of `text` to `fd`; false on an error (a closed pipe gives EPIPE, not a signal,
// once SIGPIPE is ignored).
bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

Logger& Logger::Instance() {
    // Never destroyed, like the usage-counter facade it counts through: a thread still running when
    // the process ends (a token revocation left to finish at quit, a worker when Qt ends the
    // process through exit() as the X server goes) may log after every exit handler has run. Each
    // line is flushed as it is written, so the file loses nothing; the system closes it.
    static Logger* logger = new Logger;
    return *logger;
}

void Logger::SetClockForTest(Clock clock) {
    boost::mutex::scoped_lock guard(lock_);
    clock_ = clock;
    stamp_second_ = 0;
    stamp_text_.clear();
}

std::time_t Logger::Now() const { return clock_ ? clock_() : SystemNow(); }

const std::string& Logger::Stamp(std::time_t now) {
    if (now == stamp_second_ && !stamp_text_.empty()) return stamp_text_;
    std::tm local{};
    if (!localtime_r(&now, &local)) throw std::runtime_error("local time unavailable");
    char buf[32];
    std::snprintf(buf, sizeof buf, "[%02d:%02d:%02d %02d.%02d] ", local.tm_hour, local.tm_min, local.tm_sec,
                  local.tm_mday, local.tm_mon + 1);
    stamp_text_ = buf;
    stamp_second_ = now;
    return stamp_text_;
}

void Logger::Write(int level, const std::string& text, size_t message_start) {
    boost::mutex::scoped_lock guard(lock_);
    const LevelInfo info = DescribeLevel(level);
    const bool counted = info.counter && !t_uncounted;
    if (level == Error && counted && !error_callback_.empty()) {
        boost::function<void()> callback = error_callback_;
        guard.unlock();
        callback();
        guard.lock();
    }
    const std::time_t now = Now();
    const std::string line = info.word + Stamp(now) + text;
    if (level == Warning || level == Error) last_problem_.assign(text, std::min(message_start, text.size()));
    if (head_.size() < kHeadLimit) {
        AppendWithin(head_, line, kHeadLimit);
    } else {
        if (tail_.size() > kTailCeiling) tail_.erase(0, kTailCut);
        AppendWithin(tail_, line, kTailCeiling);
    }
    if (counted &&
        counted_.Admit(info.counter + std::string(" ") +
                           text.substr(std::min(message_start, text.size()), kCountedMessageBytes),
                       now))
        VadezuZozode::Instance().Counter(info.counter, CounterText(text), 1);
    if (console_ && !WriteAll(STDOUT_FILENO, line)) console_ = false;
    if (log_to_stderr_ && !WriteAll(STDERR_FILENO, line)) log_to_stderr_ = false;
    if (log_file_) {
        fwrite(line.data(), 1, line.size(), log_file_);
        fflush(log_file_);
    }
}

void Logger::SetLogToConsole(bool on) {
    if (on) std::signal(SIGPIPE, SIG_IGN);
    console_ = on;
}

std::string Logger::LastProblem() {
    boost::mutex::scoped_lock guard(lock_);
    return last_problem_;
}

size_t Logger::BufferBytesForTest() {
    boost::mutex::scoped_lock guard(lock_);
    return head_.capacity() + tail_.capacity();
}

void Logger::GetLogs(std::string& out) {
    boost::mutex::scoped_lock guard(lock_);
    out += head_;
    out += "\n---\n";
    out += tail_;
}

void Logger::SetLogFile(const std::wstring& path) {
    // The log may hold account names and paths: it is readable by its owner only. Only a regular
    // file of our own is written: opened without blocking (a FIFO would wait for a reader for
    // ever), checked, and only then truncated.
    const std::string narrow = WideToUtf8(path);
    std::string refusal;
    int fd = ::open(narrow.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    struct stat st {};
    if (fd < 0) {
        // A FIFO without a reader answers a non-blocking open with ENXIO.
        refusal = errno == ENXIO ? "it is not a regular file" : std::strerror(errno);
    } else if (::fstat(fd, &st) != 0) {
        refusal = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        refusal = "it is not a regular file";
    } else if (st.st_uid != ::geteuid()) {
        refusal = "it belongs to another user";
    } else if (::ftruncate(fd, 0) != 0 || ::fchmod(fd, 0600) != 0 ||
               ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        refusal = std::strerror(errno);
    }
    boost::mutex::scoped_lock guard(lock_);
    if (log_file_) fclose(log_file_);
    log_file_ = nullptr;
    if (refusal.empty()) {
        log_file_ = ::fdopen(fd, "wb");
        if (log_file_) return;
        refusal = std::strerror(errno);
    }
    if (fd >= 0) ::close(fd);
    // The lines go where a person who asked for a log file can still see them.
    std::signal(SIGPIPE, SIG_IGN);
    log_to_stderr_ = true;
    WriteAll(STDERR_FILENO, "[WARNING] " + Stamp(Now()) + "Log file \"" + narrow + "\" is not used (" + refusal +
                                "); the log goes to standard error.\n");
}

void Logger::SetErrorCallback(const boost::function<void()>& callback) {
    boost::mutex::scoped_lock guard(lock_);
    error_callback_ = callback;
}

void GetLogs(std::string& out) { Logger::Instance().GetLogs(out); }
void SetLogToConsole(bool on) { Logger::Instance().SetLogToConsole(on); }
void SetLogFile(const std::wstring& path) { Logger::Instance().SetLogFile(path); }
void SetLogErrorCallback(const boost::function<void()>& callback) { Logger::Instance().SetErrorCallback(callback); }

UncountedProblems::UncountedProblems(bool on) : was_(t_uncounted) { t_uncounted = was_ || on; }

UncountedProblems::~UncountedProblems() { t_uncounted = was_; }

bool UncountedProblems::OnThisThread() { return t_uncounted; }

LogRecord::LogRecord(int level, const LogSite& site) : level_(level) {
    text_ << site;
    message_start_ = static_cast<size_t>(text_.tellp());
}

LogRecord::~LogRecord() {
    try {
        text_ << "\n";
        Logger::Instance().Write(level_, text_.str(), message_start_);
    } catch (...) {
        // A log line must never take its caller down.
    }
}

std::ostream& operator<<(std::ostream& os, const LogSite& site) {
    const std::ios_base::fmtflags flags = os.flags();
    os << site.file << ":" << std::dec << site.line << " TID: " << std::hex << std::nouppercase
       << static_cast<unsigned long>(pthread_self()) << " ";
    os.flags(flags);
    return os;
}
