#include "common/linux/DesktopOpener.h"

#include "tests/support/RecordingXdgOpen.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>
#include <pthread.h>

namespace {

using testsupport::ReadFile;
using testsupport::TempHome;
using testsupport::WriteFile;

// The children of this process that have ended and were not collected.
int Zombies() {
    int count = 0;
    const std::string self = std::to_string(getpid());
    DIR* proc = opendir("/proc");
    if (!proc) return -1;
    while (dirent* entry = readdir(proc)) {
        const std::string stat = ReadFile(std::string("/proc/") + entry->d_name + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) continue;
        // "pid (name) S ppid ..."
        const char state = stat[close + 2];
        const std::string rest = stat.substr(close + 4);
        if (state == 'Z' && rest.substr(0, rest.find(' ')) == self) ++count;
    }
    closedir(proc);
    return count;
}

TEST(DesktopOpener, HandsEachAddressToTheDesktopsOpenerAndCollectsItsEnd) {
    testsupport::RecordingXdgOpen xdg_open;
    const std::vector<QUrl> urls = {
        QUrl("https://127.0.0.1:4443/web/signin?ticket=a%20b&x=1"),
        QUrl("mailto:someone@talvex.test?subject=Screenshot"),
        QUrl::fromLocalFile("/tmp/a folder/shot 1.png"),
    };
    for (const QUrl& url : urls) EXPECT_TRUE(desktop_opener::Open(url, nullptr, {})) << url.toString().toStdString();
    // The openers run side by side, so they write in any order.
    auto opened = xdg_open.Opened(urls.size(), 20000);
    std::vector<std::string> expected;
    for (const QUrl& url : urls) expected.push_back(url.toEncoded().toStdString());
    std::sort(opened.begin(), opened.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(opened, expected);
    EXPECT_TRUE(testsupport::WaitFor([] { return Zombies() == 0; }, 20000)) << "every ended opener is collected";
}

// An xdg-open first on PATH whose shell lines run with the opener's process as $$ and whose output
// lands in `record` once complete; PATH is restored when it goes. As `name` alone on PATH (no
// xdg-open anywhere), it plays the browser that the environment variable BROWSER names.
class ScriptedXdgOpen {
public:
    explicit ScriptedXdgOpen(const std::string& lines, const std::string& name = "xdg-open")
        : dir_(home_.Root() + "/bin"), record_(home_.Root() + "/record.txt") {
        QDir().mkpath(QString::fromStdString(dir_));
        WriteFile(dir_ + "/" + name, "#!/bin/sh\nPATH=/usr/bin:/bin\n{\n" + lines + "\n} > '" + record_ +
                                         ".part'\nmv '" + record_ + ".part' '" + record_ + "'\n");
        QFile::setPermissions(QString::fromStdString(dir_ + "/" + name),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        old_path_ = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
        if (name == "xdg-open") {
            setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
        } else {
            setenv("PATH", dir_.c_str(), 1);
            setenv("BROWSER", name.c_str(), 1);
        }
    }
    ~ScriptedXdgOpen() {
        setenv("PATH", old_path_.c_str(), 1);
        unsetenv("BROWSER");
    }
    // What the opener wrote; empty when it wrote nothing in time.
    std::string Record() const {
        (void)testsupport::WaitFor([&] { return QFile::exists(QString::fromStdString(record_)); }, 20000);
        return ReadFile(record_);
    }

private:
    TempHome home_;
    std::string dir_, record_, old_path_;
};

// What this program ignores or blocks must not reach the browser the opener starts: a browser that
// ignores a broken pipe or never sees the signals the program reads for itself misbehaves.
TEST(DesktopOpener, TheOpenerStartsWithNoSignalBlockedOrIgnored) {
    // Read by the shell's own builtins: the shell blocks every signal for a moment around each fork,
    // and a grep of its status could catch it in that moment.
    ScriptedXdgOpen xdg_open(
        "while read -r line; do case $line in SigBlk:*|SigIgn:*) printf '%s\\n' \"$line\";; esac; done < /proc/$$/status");
    struct sigaction ignore = {}, old_pipe = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_pipe);
    sigset_t usr1, old_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
    const bool started = desktop_opener::Open(QUrl("https://127.0.0.1:4443/"), nullptr, {});
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);

    ASSERT_TRUE(started);
    // The standard signals (1 to 31); the real-time ones above are the C library's own business.
    const std::string lines = xdg_open.Record();
    for (const char* field : {"SigBlk:\t", "SigIgn:\t"}) {
        const size_t at = lines.find(field);
        ASSERT_NE(at, std::string::npos) << lines;
        const unsigned long long bits = std::stoull(lines.substr(at + 8, 16), nullptr, 16);
        EXPECT_EQ(bits & 0x7fffffffull, 0u) << lines;
    }
}

void ExpectOnlyTheStandardThree(const std::string& listing);

// Libraries of this program (libcurl's wake-up socket pairs) make descriptors without
// close-on-exec; the opener and the browser it starts must hold none of them, whether xdg-open
// opens the link or, without it, the browser the environment names.
TEST(DesktopOpener, TheOpenerHoldsNoDescriptorButTheStandardThree) {
    for (const std::string opener : {"xdg-open", "talvex-test-browser"}) {
        SCOPED_TRACE(opener);
        ScriptedXdgOpen xdg_open("echo \"$*\"; ls -l /proc/self/fd", opener);
        int sockets[2] = {-1, -1}, pipe_ends[2] = {-1, -1};
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
        ASSERT_EQ(pipe(pipe_ends), 0);
        const bool started = desktop_opener::Open(QUrl("https://127.0.0.1:4443/"), nullptr, {});
        for (int fd : {sockets[0], sockets[1], pipe_ends[0], pipe_ends[1]}) close(fd);
        ASSERT_TRUE(started) << getenv("PATH") << " " << (getenv("BROWSER") ? getenv("BROWSER") : "-") << " "
                             << QStandardPaths::findExecutable(QString::fromStdString(opener)).toStdString();
        ExpectOnlyTheStandardThree(xdg_open.Record());
    }
}

// Nothing at all to open with: false at once, nothing started.
TEST(DesktopOpener, NothingToOpenWithIsFalse) {
    TempHome home;
    const std::string old_path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", home.Root().c_str(), 1);
    unsetenv("BROWSER");
    unsetenv("DEFAULT_BROWSER");
    EXPECT_FALSE(desktop_opener::Open(QUrl("https://127.0.0.1:4443/"), nullptr, {}));
    EXPECT_FALSE(desktop_opener::Open(QUrl::fromLocalFile("/tmp/shot.png"), nullptr, {}));
    setenv("PATH", old_path.c_str(), 1);
}

void ExpectOnlyTheStandardThree(const std::string& listing) {
    ASSERT_NE(listing.find("https://127.0.0.1:4443/"), std::string::npos) << listing;
    ASSERT_NE(listing.find(" 0 -> "), std::string::npos) << listing;
    std::vector<int> open_fds;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        const size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        const size_t name = line.rfind(' ', arrow - 1);
        const int fd = std::stoi(line.substr(name + 1, arrow - name - 1));
        // ls's own reading of the listing is no inheritance.
        if (line.compare(arrow + 4, 6, "/proc/") == 0) continue;
        open_fds.push_back(fd);
    }
    std::sort(open_fds.begin(), open_fds.end());
    EXPECT_EQ(open_fds, (std::vector<int>{0, 1, 2})) << listing;
}

// The toolkit's opener forked this whole program and allocated in the copy before its exec: with
// other threads allocating at the moment of the fork, the copy could hang on their lock for ever and
// the caller with it. Many opens while threads allocate all reach the opener.
TEST(DesktopOpener, OpensWhileOtherThreadsAllocateAllArrive) {
    testsupport::RecordingXdgOpen xdg_open;
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int t = 0; t < 4; ++t)
        busy.emplace_back([&stop, t] {
            std::vector<std::unique_ptr<std::string>> keep;
            for (size_t n = 0; !stop; ++n) {
                keep.push_back(std::make_unique<std::string>(16 + (n * (t + 3)) % 4000, 'x'));
                if (keep.size() > 256) keep.clear();
            }
        });
    const int kOpens = 60;
    int started = 0;
    for (int i = 0; i < kOpens; ++i)
        started += desktop_opener::Open(QUrl("https://127.0.0.1:4443/" + QString::number(i)), nullptr, {}) ? 1 : 0;
    stop = true;
    for (auto& thread : busy) thread.join();
    EXPECT_EQ(started, kOpens);
    EXPECT_EQ(xdg_open.Opened(kOpens, 60000).size(), size_t(kOpens));
}

}  // namespace

namespace {

using desktop_opener::Outcome;

// What the opener told about one address, with the event loop run until it told something.
class Told {
public:
    // The opener's ends reach the GUI thread through the event loop of the application.
    Told() { testsupport::EnsureQtApp(); }
    desktop_opener::Done Done() {
        return [this](Outcome outcome) { outcomes_.push_back(outcome); };
    }
    // The outcomes told; the wait ends as soon as one is there. An opener that stays running is
    // judged when the failure window closes, so the limit is well above it.
    const std::vector<Outcome>& Wait() {
        (void)testsupport::WaitFor([&] { return !outcomes_.empty(); }, 3 * desktop_opener::kFailureWindowMs);
        return outcomes_;
    }

private:
    std::vector<Outcome> outcomes_;
};

// An xdg-open that gives up soon after its start (Debian's, with no browser on the desktop, says
// "no method available" and exits 3) found nothing to open with; one that ends well, or still runs
// when the window closes (a browser started in the foreground), opened the address.
TEST(DesktopOpenerOutcome, AnOpenerThatGivesUpAtOnceIsNothingToOpenWith) {
    using Ending = testsupport::RecordingXdgOpen::Ending;
    struct Case {
        Ending ending;
        Outcome outcome;
    };
    for (const Case& c : {Case{Ending::kFails, Outcome::kNotOpened}, Case{Ending::kSucceeds, Outcome::kOpened},
                          Case{Ending::kStaysRunning, Outcome::kOpened}}) {
        SCOPED_TRACE(static_cast<int>(c.ending));
        testsupport::RecordingXdgOpen xdg_open(c.ending);
        Told told;
        EXPECT_TRUE(desktop_opener::Open(QUrl("https://127.0.0.1:4443/a"), nullptr, told.Done()));
        EXPECT_EQ(told.Wait(), std::vector<Outcome>{c.outcome});
        EXPECT_EQ(xdg_open.Opened(1).size(), 1u);
    }
}

// Nothing left to start: told at once, before Open returns.
TEST(DesktopOpenerOutcome, NothingToStartIsToldAtOnce) {
    testsupport::NoUrlHandler no_handler;
    std::vector<Outcome> outcomes;
    EXPECT_FALSE(desktop_opener::Open(QUrl("https://127.0.0.1:4443/"), nullptr,
                                      [&](Outcome outcome) { outcomes.push_back(outcome); }));
    EXPECT_EQ(outcomes, std::vector<Outcome>{Outcome::kNotOpened});
}

// A request whose window has gone hears nothing of its opener's failure.
TEST(DesktopOpenerOutcome, NoAnswerReachesAContextThatIsGone) {
    testsupport::EnsureQtApp();
    testsupport::RecordingXdgOpen xdg_open(testsupport::RecordingXdgOpen::Ending::kFails);
    testsupport::LogCapture log;
    auto* gone = new QObject;
    bool told = false;
    EXPECT_TRUE(desktop_opener::Open(QUrl("https://127.0.0.1:4443/gone"), gone, [&](Outcome) { told = true; }));
    delete gone;
    // The failure is judged on the GUI thread, where the answer would have gone out.
    ASSERT_TRUE(testsupport::WaitFor([&] { return log.Contains("The opener xdg-open exited with 3"); }, 20000))
        << log.Text();
    QCoreApplication::processEvents();
    EXPECT_FALSE(told);
}

// Browsers named in a list: each a program with its words; a missing one or one that gives up is
// passed over, and the address is one whole argument in the place of "%s" (else last), never seen
// by a shell.
class BrowserList {
public:
    BrowserList() : dir_(home_.Root() + "/bin"), old_path_(qgetenv("PATH")) {
        QDir().mkpath(QString::fromStdString(dir_));
        // Only these programs: no xdg-open, no browser of the machine.
        setenv("PATH", dir_.c_str(), 1);
        unsetenv("DEFAULT_BROWSER");
        AddProgram("talvex-giving-up", "exit 3");
    }
    ~BrowserList() {
        qputenv("PATH", old_path_);
        unsetenv("BROWSER");
    }
    // A browser that records its arguments, one a line, under its name.
    std::string AddRecorder(const std::string& name) {
        const std::string record = home_.Root() + "/" + name + ".txt";
        AddProgram(name, "printf '%s\\n' \"$@\" > '" + record + ".part'\nmv '" + record + ".part' '" + record + "'");
        return record;
    }
    std::string Root() const { return home_.Root(); }

private:
    void AddProgram(const std::string& name, const std::string& body) {
        const std::string path = dir_ + "/" + name;
        WriteFile(path, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body + "\n");
        QFile::setPermissions(QString::fromStdString(path), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    TempHome home_;
    std::string dir_;
    QByteArray old_path_;
};

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(DesktopOpenerBrowserList, TheFirstEntryThatRunsOpensTheAddressAsOneArgument) {
    BrowserList list;
    const std::string record = list.AddRecorder("talvex-test-browser");
    // Characters a shell would act on stay in the address as they are.
    const QString marker = QString::fromStdString(list.Root() + "/shell-ran");
    const QUrl url("https://127.0.0.1:4443/p?a=1;touch$IFS" + marker + "&b=$(touch$IFS" + marker + ")");
    const std::string address = url.toEncoded().toStdString();
    ASSERT_NE(address.find(";touch$IFS/"), std::string::npos) << address;
    ASSERT_NE(address.find("$(touch$IFS/"), std::string::npos) << address;
    struct Case {
        std::string browser;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"talvex-no-such-browser:talvex-test-browser", {address}},
        {"talvex-giving-up:talvex-test-browser", {address}},
        {"talvex-test-browser --new-window %s --private", {"--new-window", address, "--private"}},
        {"talvex-test-browser --url=%s", {"--url=" + address}},
        {"talvex-test-browser 100%% %s", {"100%", address}},
        {"  talvex-test-browser   --flag  :talvex-giving-up", {"--flag", address}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.browser);
        QFile::remove(QString::fromStdString(record));
        setenv("BROWSER", c.browser.c_str(), 1);
        Told told;
        EXPECT_TRUE(desktop_opener::Open(url, nullptr, told.Done()));
        EXPECT_EQ(told.Wait(), std::vector<Outcome>{Outcome::kOpened});
        ASSERT_TRUE(testsupport::WaitFor([&] { return QFile::exists(QString::fromStdString(record)); }, 20000));
        EXPECT_EQ(SplitLines(ReadFile(record)), c.arguments);
    }
    EXPECT_FALSE(QFile::exists(marker)) << address;
}

TEST(DesktopOpenerBrowserList, AListWhoseEntriesAllFailOrAreMissingIsNothingToOpenWith) {
    BrowserList list;
    for (const char* browser : {"talvex-no-such-browser:talvex-giving-up", "talvex-giving-up", "talvex-no-such-browser",
                                ":"}) {
        SCOPED_TRACE(browser);
        setenv("BROWSER", browser, 1);
        Told told;
        desktop_opener::Open(QUrl("https://127.0.0.1:4443/"), nullptr, told.Done());
        EXPECT_EQ(told.Wait(), std::vector<Outcome>{Outcome::kNotOpened});
    }
}

}  // namespace
