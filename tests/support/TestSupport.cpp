/*
 * Gives tests private processes, environments and recorders. Spawn starts a program with a merged
 * environment and chosen descriptors, and KillAndReap ends it; these two sit under the X servers,
 * the background helpers and RunCommand. StartXServer reads, from a pipe on the server's
 * descriptor 3, which display the server picked. Watchdog ends the process from a thread when its
 * object outlives a limit, and LogCapture compares the logger's memory against a snapshot taken
 * when it was made. RecordingCounterSender stores counter calls under one mutex, and TempHome
 * swaps HOME and the XDG variables for folders under one temporary root, then puts the old values
 * back.
 */
#include "tests/support/TestSupport.h"

#include "tests/support/Slowdown.h"

#include "common/Logger.h"
#include "common/VadezuZozode.h"

#include <QApplication>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// Spawn copies the inherited environment from here, so variables set with setenv before a spawn,
// such as those of TempHome or XvfbServer::Export, reach the child.
extern char** environ;

namespace testsupport {

QApplication& EnsureQtApp() {
    static int argc = 1;
    static char name[] = "talvex-tests";
    static char* argv[] = {name, nullptr};
    // Set only when absent, so a test that exported xcb for its own X server before the first call
    // keeps it; the application is made only on the first call, so later changes to the variable
    // have no effect here.
    if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Made with new and never deleted; argc and argv are static because QApplication keeps
    // referring to them for its whole life.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

namespace {

// The pointers point into the strings of `argv`, so that vector must outlive the result; the
// trailing null ends the list as exec-style calls need.
std::vector<char*> ToArgv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// display_fd >= 0 starts an X server: that descriptor becomes its descriptor 3, and its chatter on
// standard error goes nowhere.
int Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, int stdout_fd,
          bool own_group, int display_fd = -1) {
    // Each extra entry replaces an inherited one whose text begins with the same NAME=, e.g. extra
    // DISPLAY=:7 drops an inherited DISPLAY=:0; the extras are then appended.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        bool overridden = false;
        for (const auto& x : extra_env) {
            const auto eq = x.find('=');
            if (std::strncmp(*e, x.c_str(), eq + 1) == 0) overridden = true;
        }
        if (!overridden) env_strings.emplace_back(*e);
    }
    for (const auto& x : extra_env) env_strings.push_back(x);
    std::vector<char*> envp = ToArgv(env_strings);
    std::vector<char*> args = ToArgv(argv);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output goes to the caller's descriptor or to /dev/null, and standard input always
    // reads /dev/null, so a child never waits on the test's terminal.
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (display_fd >= 0) {
        // dup2 onto 3 gives the child a copy without close-on-exec, while the pipe's own ends,
        // made with O_CLOEXEC, close at exec.
        posix_spawn_file_actions_adddup2(&actions, display_fd, 3);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (own_group) {
        // Process group 0 means a new group whose id is the child's PID, which lets KillAndReap's
        // kill(-pid) reach everything the child starts.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
    }
    pid_t pid = -1;
    // posix_spawnp searches PATH for args[0]; the file actions and attributes can be destroyed
    // right after, since the spawn has applied them.
    const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

void KillAndReap(int pid) {
    // The negative PID signals a whole process group, which exists only for children spawned with
    // own_group; the plain PID covers the others.
    if (pid <= 0) return;
    ::kill(-pid, SIGTERM);
    ::kill(pid, SIGTERM);
    // About 2 s of grace (100 checks 20 ms apart) for a clean exit before SIGKILL; the final
    // blocking waitpid reaps the child so no zombie is left.
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace

namespace {

// Starts an X server whose arguments end with "-displayfd 3", which makes it choose a free display
// and tell us which one; fills ":N" and returns its PID, or -1.
int StartXServer(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                 std::string* display) {
    int fds[2];
    // Only the write end goes to the child; the parent closes its copy right after spawning, so a
    // server that exits without writing makes read return 0 and the loop stop.
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    const int pid = Spawn(argv, extra_env, -1, false, fds[1]);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return -1;
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // Generous: on a loaded machine a server's start (its keymap compiled by a process of its own)
    // has taken more than 20 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Scaled(90));
    // Reads in 200 ms polls until a newline ends the number, end of file comes, or the deadline
    // passes; the number may arrive split across reads.
    while (std::chrono::steady_clock::now() < deadline) {
        if (::poll(&p, 1, 200) > 0) {
            char buf[16];
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            number.append(buf, static_cast<size_t>(n));
            if (number.find('\n') != std::string::npos) break;
        }
    }
    ::close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
    // A server that wrote nothing in time is killed; otherwise a reply of "5\n" becomes the
    // display ":5".
    if (number.empty()) {
        KillAndReap(pid);
        return -1;
    }
    *display = ":" + number;
    return pid;
}

}  // namespace

XvfbServer::XvfbServer(int width, int height, int depth, const std::vector<std::string>& extra) {
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
    // A default object asks for the screen 1920x1080x24; `extra` follows -displayfd 3 on the
    // command line.
    std::vector<std::string> argv = {"Xvfb", "-screen", "0", screen, "-nolisten", "tcp", "-noreset", "-displayfd", "3"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_ = StartXServer(argv, {}, &display_);
}

XvfbServer::~XvfbServer() { Stop(); }

void XvfbServer::Stop() {
    KillAndReap(pid_);
    pid_ = -1;
}

XephyrHeads::XephyrHeads(const std::string& host_display, const std::vector<Head>& heads,
                         const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"Xephyr", "+xinerama", "-extension", "RANDR", "-nolisten", "tcp", "-noreset"};
    for (const Head& head : heads) {
        // Each head adds -origin X,Y -screen WxH in the order given, e.g. Head{1920, 0, 1280,
        // 1024} adds -origin 1920,0 -screen 1280x1024.
        argv.insert(argv.end(), {"-origin", std::to_string(head.x) + "," + std::to_string(head.y), "-screen",
                                 std::to_string(head.width) + "x" + std::to_string(head.height)});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"-displayfd", "3"});
    // DISPLAY names the host server that Xephyr shows its window on; only the child's environment
    // changes.
    pid_ = StartXServer(argv, {"DISPLAY=" + host_display}, &display_);
}

XephyrHeads::~XephyrHeads() { KillAndReap(pid_); }

void XvfbServer::Export() const {
    // Changes this process's environment, so programs spawned afterwards and a QApplication made
    // afterwards see this server.
    setenv("DISPLAY", display_.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
}

// Spawned in a group of its own, so Stop also ends the processes the helper starts; its output
// goes to /dev/null.
BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env)
    : pid_(Spawn(argv, extra_env, -1, true)) {}

BackgroundProcess::~BackgroundProcess() { Stop(); }

void BackgroundProcess::Stop() {
    KillAndReap(pid_);
    pid_ = -1;
}

Watchdog::Watchdog(const std::string& what, int timeout_ms)
    : thread_([this, what, timeout_ms = Scaled(timeout_ms)] {
          std::unique_lock<std::mutex> lock(mutex_);
          // The predicate makes a finish signalled before the wait began still count and guards
          // against spurious wakeups; a true result means the destructor came in time.
          if (done_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return finished_; })) return;
          std::fprintf(stderr, "\nWATCHDOG: %s did not return within %d ms\n", what.c_str(), timeout_ms);
          std::fflush(stderr);
          // _Exit ends the process at once with status 3, running no destructors or exit handlers
          // that a hung call could block.
          std::_Exit(3);
      }) {}

Watchdog::~Watchdog() {
    {
        // finished_ is set under the lock so the waiting thread cannot miss it between its check
        // and its sleep; join then waits for that thread to return.
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
    }
    done_.notify_all();
    thread_.join();
}

int RunCommand(const std::vector<std::string>& argv, std::string* output, int timeout_ms) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    // The pipe's write end becomes the child's standard output; closing the parent's copy lets end
    // of file mark that every holder of the write end has closed it.
    const int pid = Spawn(argv, {}, fds[1], false);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return -1;
    }
    std::string out;
    pollfd p{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Scaled(timeout_ms));
    // Stays true unless read sees end of file before the deadline; 100 ms polls keep the deadline
    // checked while the child is silent.
    bool timed_out = true;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::poll(&p, 1, 100) > 0) {
            char buf[4096];
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) {
                timed_out = false;
                break;
            }
            out.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fds[0]);
    // Output gathered so far is handed back even when the command timed out.
    if (output) *output = out;
    if (timed_out) {
        KillAndReap(pid);
        return -1;
    }
    // waitpid blocks until the child exits; a death by signal gives -1, as a failure to start
    // does.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// For "a\nb\n---\nc" head is "a\nb" and tail is "c", the 5 skipping the separator; with no
// separator the whole text is the head and the tail is empty.
void SplitLogs(const std::string& all, std::string* head, std::string* tail) {
    const auto sep = all.find("\n---\n");
    *head = all.substr(0, sep);
    *tail = sep == std::string::npos ? std::string() : all.substr(sep + 5);
}

}  // namespace

LogCapture::LogCapture() {
    std::string all;
    GetLogs(all);
    // Snapshots both parts now; Text reports only what was added past them.
    SplitLogs(all, &head_at_start_, &tail_at_start_);
}

std::string LogCapture::Text() const {
    std::string all, head, tail;
    GetLogs(all);
    SplitLogs(all, &head, &tail);
    // The head counts as growing only at its end: "a" at start and "a\nb" now yields "\nb"; a head
    // no longer than at start yields nothing.
    std::string out = head.size() > head_at_start_.size() ? head.substr(head_at_start_.size()) : std::string();
    // When the tail still begins with its old text only the added part counts, e.g. "x" at start
    // and "xy" now adds "y".
    if (tail.compare(0, tail_at_start_.size(), tail_at_start_) == 0) out += tail.substr(tail_at_start_.size());
    else out += tail;  // the tail rolled since: all of it is at least partly new
    return out;
}

std::vector<std::string> LogCapture::Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(Text());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::shared_ptr<RecordingCounterSender> RecordingCounterSender::Install() {
    auto sender = std::make_shared<RecordingCounterSender>();
    // Hands the recorder to VadezuZozode::Instance() through Init, with a null first argument and
    // version 1.0; the caller keeps a shared owner to read the records.
    VadezuZozode::Instance().Init(nullptr, sender, "1.0");
    return sender;
}

RecordingCounterSender::~RecordingCounterSender() = default;

bool RecordingCounterSender::Start(const std::shared_ptr<URLProcessorFactory>&, const std::string&) {
    // Ignores its arguments; a test sets start_result beforehand to make Start fail.
    return start_result;
}

void RecordingCounterSender::Stop() {
    // Every record and accessor takes mutex_, so calls can arrive from other threads while a test
    // reads.
    std::lock_guard<std::mutex> guard(mutex_);
    ++stops_;
}

void RecordingCounterSender::SendParams(const Params& params) {
    std::lock_guard<std::mutex> guard(mutex_);
    params_.push_back(params);
}

// Recorded as the counter ssl_failed with value 1 and empty additional text, so Has("ssl_failed")
// finds it.
void RecordingCounterSender::SslFailed() { Counter("ssl_failed", 1, ""); }

void RecordingCounterSender::Counter(const std::string& name, int value, const std::string& additional) {
    std::lock_guard<std::mutex> guard(mutex_);
    counters_.push_back({name, value, additional});
}

void RecordingCounterSender::SetExtra(const std::string& text) {
    std::lock_guard<std::mutex> guard(mutex_);
    extra_ = text;
}

// Returns a copy, so Has iterates without holding the lock.
std::vector<RecordingCounterSender::Call> RecordingCounterSender::Counters() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return counters_;
}

std::vector<RecordingCounterSender::Params> RecordingCounterSender::SentParams() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return params_;
}

bool RecordingCounterSender::Has(const std::string& name) const {
    for (const auto& c : Counters())
        if (c.name == name) return true;
    return false;
}

bool RecordingCounterSender::Has(const std::string& name, const std::string& additional) const {
    for (const auto& c : Counters())
        if (c.name == name && c.additional == additional) return true;
    return false;
}

int RecordingCounterSender::StopCount() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return stops_;
}

TempHome::TempHome() {
    // mkdtemp replaces the six X characters in place with a unique name and creates that folder.
    char pattern[] = "/tmp/talvex-test-XXXXXX";
    root_ = mkdtemp(pattern);
    home_ = root_ + "/home";
    // Each subfolder is private (0700); XDG_RUNTIME_DIR gets one too.
    for (const char* sub : {"/home", "/config", "/data", "/cache", "/tmp", "/runtime"}) {
        const std::string dir = root_ + sub;
        ::mkdir(dir.c_str(), 0700);
    }
    const std::vector<std::pair<std::string, std::string>> vars = {
        {"HOME", home_},           {"XDG_CONFIG_HOME", root_ + "/config"}, {"XDG_DATA_HOME", root_ + "/data"},
        {"XDG_CACHE_HOME", root_ + "/cache"}, {"TMPDIR", root_ + "/tmp"}, {"XDG_RUNTIME_DIR", root_ + "/runtime"}};
    for (const auto& v : vars) {
        const char* old = getenv(v.first.c_str());
        // Records whether the variable existed as well as its value, so the destructor can unset a
        // variable that was absent instead of leaving it empty.
        saved_.push_back({v.first, {old != nullptr, old ? old : ""}});
        setenv(v.first.c_str(), v.second.c_str(), 1);
    }
}

TempHome::~TempHome() {
    // The environment is restored before the folder goes; the removal runs rm -rf through
    // RunCommand with its default limit.
    for (const auto& s : saved_) {
        if (s.second.first) setenv(s.first.c_str(), s.second.second.c_str(), 1);
        else unsetenv(s.first.c_str());
    }
    RunCommand({"rm", "-rf", root_});
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string SourceDir() { return TALVEX_SOURCE_DIR; }
std::string ProgramPath() { return TALVEX_PROGRAM; }

std::tm LocalTm(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    // tm fields count years from 1900 and months from 0, so month 1 becomes tm_mon 0.
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // -1 lets mktime decide from the zone whether daylight saving applies.
    t.tm_isdst = -1;
    return t;
}

std::time_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm t = LocalTm(year, month, day, hour, minute, second);
    // mktime reads the fields as local time and normalises out-of-range ones, so day 32 rolls into
    // the next month.
    return std::mktime(&t);
}

}  // namespace testsupport
