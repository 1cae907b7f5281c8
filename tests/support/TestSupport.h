#pragma once

// Helpers shared by the tests: a Qt application on demand, a private X server, the logger's memory
// as a capture, a recording usage-counter sender, and a private HOME with its XDG folders.

#include "common/VadezuZozodeImplInterface.h"

#include <QString>

#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class QApplication;

namespace testsupport {

// The process's QApplication, made on first use with the platform that the environment names
// (offscreen by default under ctest; xcb when a test has started its own X server first).
QApplication& EnsureQtApp();

// A private Xvfb on a free display number; stopped by its PID when the object goes.
class XvfbServer {
public:
    // `extra` goes to Xvfb's command line as it is (e.g. {"-extension", "MIT-SHM"} to leave one out).
    explicit XvfbServer(int width = 1920, int height = 1080, int depth = 24, const std::vector<std::string>& extra = {});
    ~XvfbServer();
    bool Running() const { return pid_ > 0; }
    const std::string& Display() const { return display_; }
    // Points DISPLAY (and QT_QPA_PLATFORM=xcb) at this server for the rest of the process.
    void Export() const;
    // Ends the server now, as when it dies under its clients.
    void Stop();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

private:
    int pid_ = -1;
    std::string display_;
};

// A nested X server (Xephyr) inside a host X server, one Xinerama head per rectangle, each head at
// its own place on the desktop; the first head listed is head 0, which Qt takes as the primary
// screen. Stopped by its PID when the object goes.
class XephyrHeads {
public:
    struct Head {
        int x, y, width, height;
    };
    // `extra` goes to Xephyr's command line after the rest (e.g. {"+extension", "RANDR", "-resizeable"}).
    XephyrHeads(const std::string& host_display, const std::vector<Head>& heads,
                const std::vector<std::string>& extra = {});
    ~XephyrHeads();
    bool Running() const { return pid_ > 0; }
    const std::string& Display() const { return display_; }
    XephyrHeads(const XephyrHeads&) = delete;
    XephyrHeads& operator=(const XephyrHeads&) = delete;

private:
    int pid_ = -1;
    std::string display_;
};

// Runs a helper program in the background (trayer, openbox, the stand-in...) and stops it by PID.
class BackgroundProcess {
public:
    BackgroundProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});
    ~BackgroundProcess();
    int Pid() const { return pid_; }
    void Stop();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

private:
    int pid_ = -1;
};

// Guards a call that must return: when the object still lives after `timeout_ms` (scaled by
// TALVEX_TEST_SLOWDOWN, as every limit below), the process ends at once with a message naming
// `what`, instead of hanging until the test runner's limit.
class Watchdog {
public:
    Watchdog(const std::string& what, int timeout_ms);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;
};

// Runs a command to its end; returns its exit status (or -1 when it failed to start, died of a
// signal or outlived `timeout_ms`, scaled) and fills its standard output.
int RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr, int timeout_ms = 30000);

// The log lines written since this object was made, read from the logger's own memory.
class LogCapture {
public:
    LogCapture();
    std::string Text() const;
    bool Contains(const std::string& piece) const { return Text().find(piece) != std::string::npos; }
    std::vector<std::string> Lines() const;

private:
    std::string head_at_start_;
    std::string tail_at_start_;
};

// A usage-counter sender that records what reaches it; Install() hands it to the facade and the
// destructor takes it away again.
class RecordingCounterSender : public VadezuZozodeImplInterface,
                               public std::enable_shared_from_this<RecordingCounterSender> {
public:
    struct Call {
        std::string name;
        int value;
        std::string additional;
    };
    static std::shared_ptr<RecordingCounterSender> Install();
    ~RecordingCounterSender() override;

    bool Start(const std::shared_ptr<URLProcessorFactory>&, const std::string& version) override;
    void Stop() override;
    void SendParams(const Params& params) override;
    void SslFailed() override;
    void Counter(const std::string& name, int value, const std::string& additional) override;
    void SetExtra(const std::string& text) override;

    std::vector<Call> Counters() const;
    std::vector<Params> SentParams() const;
    bool Has(const std::string& name) const;
    bool Has(const std::string& name, const std::string& additional) const;
    int StopCount() const;
    bool start_result = true;

private:
    mutable std::mutex mutex_;
    std::vector<Call> counters_;
    std::vector<Params> params_;
    std::string extra_;
    int stops_ = 0;
};

// A private HOME with XDG config, data and cache folders and TMPDIR under one temporary folder;
// the old environment comes back when the object goes.
class TempHome {
public:
    TempHome();
    ~TempHome();
    const std::string& Root() const { return root_; }
    const std::string& Home() const { return home_; }
    std::string ConfigDir() const { return root_ + "/config"; }
    std::string TmpDir() const { return root_ + "/tmp"; }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

private:
    std::string root_;
    std::string home_;
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

// A calendar time with the fields as written (month 1 to 12), daylight saving left to the zone;
// LocalTime is that time as the clock reads it.
std::tm LocalTm(int year, int month, int day, int hour, int minute, int second);
std::time_t LocalTime(int year, int month, int day, int hour, int minute, int second);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
std::string SourceDir();
std::string ProgramPath();

}  // namespace testsupport
