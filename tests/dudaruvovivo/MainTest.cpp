// The whole program, as a user or the desktop starts it: its command line, its exit codes, its
// start-up order in the log, its settings file, SIGTERM, a second instance, the tray and balloons.

#include "common/AuthorizationController.h"
#include "common/ScopeGuard.h"
#include "common/DispatcherClientImpl.h"
#include "common/ServiceEndpoints.h"
#include "common/Settings.h"
#include "common/Token.h"
#include "common/URLProcessorFactoryImpl.h"
#include "tests/support/Slowdown.h"
#include "tests/support/StandIn.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSettings>
#include <QThread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool WaitFor(const std::function<bool()>& done, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(testsupport::Scaled(timeout_ms));
    while (Clock::now() < deadline) {
        if (done()) return true;
        QThread::msleep(50);
    }
    return done();
}

// One run of the program with its own log file; the environment is the test's (private HOME and
// XDG folders) plus what the test adds.
class ProgramRun {
public:
    // With `errors_file` the program's standard error goes there instead of the test's.
    ProgramRun(const std::string& log_file, const std::vector<std::string>& args,
               const std::string& display = std::string(), const std::string& errors_file = std::string())
        : log_file_(log_file) {
        QStringList list;
        for (const auto& a : args) list << QString::fromStdString(a);
        list << "-logfile" << QString::fromStdString(log_file);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (display.empty()) {
            env.insert("QT_QPA_PLATFORM", "offscreen");
        } else {
            env.insert("QT_QPA_PLATFORM", "xcb");
            env.insert("DISPLAY", QString::fromStdString(display));
        }
        process_.setProcessEnvironment(env);
        if (errors_file.empty()) {
            process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        } else {
            process_.setStandardErrorFile(QString::fromStdString(errors_file));
        }
        process_.setStandardOutputFile(QProcess::nullDevice());
        process_.start(QString::fromStdString(testsupport::ProgramPath()), list);
        process_.waitForStarted();
    }
    ~ProgramRun() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished();
        }
    }

    std::string Log() const { return testsupport::ReadFile(log_file_); }
    bool WaitLog(const std::string& piece, int timeout_ms = 20000) const {
        return WaitFor([&] { return Log().find(piece) != std::string::npos; }, timeout_ms);
    }
    // The exit code, or -1 when it did not end normally in time.
    int Wait(int timeout_ms = 30000) {
        if (!process_.waitForFinished(testsupport::Scaled(timeout_ms))) return -1;
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }
    void Terminate() { process_.terminate(); }
    bool Running() const { return process_.state() != QProcess::NotRunning; }
    qint64 Pid() const { return process_.processId(); }

private:
    std::string log_file_;
    QProcess process_;
};

class MainTest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::EnsureQtApp();
        // Every service address of the program stays on this machine, where nothing answers.
        setenv("TALVEX_SERVICE_ROOT", ("http://127.0.0.1:" + std::to_string(testsupport::UnusedPort())).c_str(), 1);
    }
    void TearDown() override { unsetenv("TALVEX_SERVICE_ROOT"); }

    std::string LogPath(const std::string& name) const { return home_.Root() + "/" + name + ".log"; }
    std::string StorePath(const std::string& application = "Talvex_Dudaruvovivo") const {
        return home_.ConfigDir() + "/Talvex/" + application + ".conf";
    }
    QVariant Stored(const QString& key) const {
        QSettings store(QString::fromStdString(StorePath()), QSettings::IniFormat);
        return store.value(key);
    }
    void WriteStore(const std::string& application, const std::string& general_lines) const {
        testsupport::RunCommand({"mkdir", "-p", home_.ConfigDir() + "/Talvex"});
        testsupport::WriteFile(StorePath(application), "[General]\n" + general_lines);
    }
    int RunToEnd(const std::vector<std::string>& args, std::string* log = nullptr) {
        ProgramRun run(LogPath("run" + std::to_string(++runs_)), args);
        const int code = run.Wait();
        if (log) *log = run.Log();
        return code;
    }

    testsupport::TempHome home_;
    int runs_ = 0;
};

TEST_F(MainTest, CommandLineExitCodes) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
    };
    const Case cases[] = {
        {{"-exit"}, 0},
        {{"-checkVersion"}, 1608 % 256},
        {{"-setVersion", "1.2.3", "-checkVersion"}, 12},
        {{"-checkVersion", "-setVersion", "1.2.3"}, 1608 % 256},  // read when it is met
        {{"-noSuchSwitch", "-exit", "also-not-a-switch", "-increaseInterval"}, 0},
        {{"-exit", "-checkVersion"}, 1608 % 256},  // the later one counts
        {{"-email", "someone@example.invalid", "-exit"}, 1},
        {{"-email", "", "-exit"}, 0},
    };
    for (const Case& c : cases) {
        std::string log;
        EXPECT_EQ(RunToEnd(c.args, &log), c.exit_code) << ::testing::PrintToString(c.args) << "\n" << log;
    }
}

TEST_F(MainTest, APasswordOnTheCommandLineEndsStartUpWithoutReachingTheLog) {
    const std::string secret = "Secret-Pa55word";
    std::string log;
    EXPECT_EQ(RunToEnd({"-password", secret, "-exit", "-logcout"}, &log), 1);
    EXPECT_NE(log.find("Password already initialized"), std::string::npos) << log;
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
    EXPECT_EQ(log.find("Client started"), std::string::npos);
    // A failed start-up is not a clean finish.
    EXPECT_FALSE(Stored("validfinish").toBool());
}

TEST_F(MainTest, StartUpRunsItsStepsInOrderAndEndsWithTheUserAgent) {
    std::string log;
    ASSERT_EQ(RunToEnd({"-exit"}, &log), 0);
    const std::vector<std::string> order = {
        "Language: 0.", "Registering key: 53", "Registering key: 54",
        "Registering key: 55", "SysSignalController installed.", "Client started (",
        "Closing application because so that the corresponding command has been received via the command line."};
    size_t at = 0;
    for (const auto& step : order) {
        const size_t found = log.find(step, at);
        ASSERT_NE(found, std::string::npos) << "\"" << step << "\" missing or out of order in\n" << log;
        at = found;
    }
    const std::string id = Stored("uniqueClientId").toString().toStdString();
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]+$").match(QString::fromStdString(id)).hasMatch()) << id;
    EXPECT_NE(log.find("Client started (CloudDudaruvovivoLinux 16.08.0035 beta " + id + ")."), std::string::npos)
        << log;
    EXPECT_TRUE(Stored("validfinish").toBool());

    ASSERT_EQ(RunToEnd({"-setVersion", "1.2.3", "-exit"}, &log), 0);
    EXPECT_NE(log.find("Client started (CloudDudaruvovivoLinux 1.2.3 beta " + id + ")."), std::string::npos) << log;
}

TEST_F(MainTest, TheFirstRunTakesTheScreenshotKeysOfTheCommonStoreOnce) {
    WriteStore("Talvex_Common",
               "dudaruvovivoHotkeys2=50 0 0 0 134217728\n"
               "dudaruvovivoFolder_dXNlckBleGFtcGxlLmludmFsaWQ=Shots\n"
               "dudaruvovivoPenWidth=5\n"
               "somethingElse=1\n");
    ASSERT_EQ(RunToEnd({"-exit"}), 0);
    EXPECT_EQ(Stored("dudaruvovivoHotkeys2").toString(), "50 0 0 0 134217728");
    EXPECT_EQ(Stored("dudaruvovivoFolder_dXNlckBleGFtcGxlLmludmFsaWQ").toString(), "Shots");
    EXPECT_EQ(Stored("dudaruvovivoPenWidth").toInt(), 5);
    EXPECT_FALSE(Stored("somethingElse").isValid());

    WriteStore("Talvex_Common", "dudaruvovivoPenWidth=9\n");
    ASSERT_EQ(RunToEnd({"-exit"}), 0);
    EXPECT_EQ(Stored("dudaruvovivoPenWidth").toInt(), 5);
}

TEST_F(MainTest, AnEmptyOrUnreadableStoredHotkeyIsReplacedByItsDefault) {
    WriteStore("Talvex_Dudaruvovivo",
               "validfinish=true\n"
               "dudaruvovivoHotkeys1=abc\n"
               "dudaruvovivoHotkeys2=\n"
               "dudaruvovivoHotkeys3=65 0 0 0 134217728\n");
    ASSERT_EQ(RunToEnd({"-exit"}), 0);
    EXPECT_EQ(Stored("dudaruvovivoHotkeys1").toString(), "53 0 0 0 100663296");
    EXPECT_EQ(Stored("dudaruvovivoHotkeys2").toString(), "54 0 0 0 100663296");
    EXPECT_EQ(Stored("dudaruvovivoHotkeys3").toString(), "65 0 0 0 134217728");
}

TEST_F(MainTest, SigtermEndsTheProgramThroughItsQuitPath) {
    ProgramRun run(LogPath("main"), {});
    ASSERT_TRUE(run.WaitLog("Client started (")) << run.Log();
    EXPECT_FALSE(Stored("validfinish").toBool());
    run.Terminate();
    EXPECT_EQ(run.Wait(), 0);
    EXPECT_NE(run.Log().find("Signal is caught: 15."), std::string::npos);
    EXPECT_NE(run.Log().find("Program finished."), std::string::npos);
    EXPECT_TRUE(Stored("validfinish").toBool());
}

// A write to a peer that went away (the X server's socket as it dies, a service's) must fail with
// EPIPE for the program to tell it, never end the program by a signal without a word.
TEST_F(MainTest, ABrokenPipeIsIgnoredFromTheStart) {
    ProgramRun run(LogPath("main"), {});
    ASSERT_TRUE(run.WaitLog("Client started (")) << run.Log();
    const std::string status = testsupport::ReadFile("/proc/" + std::to_string(run.Pid()) + "/status");
    const size_t at = status.find("SigIgn:\t");
    ASSERT_NE(at, std::string::npos) << status;
    const unsigned long long ignored = std::stoull(status.substr(at + 8, 16), nullptr, 16);
    EXPECT_TRUE(ignored & (1ULL << (SIGPIPE - 1))) << status.substr(at, 24);
    run.Terminate();
    EXPECT_EQ(run.Wait(), 0);
}

TEST_F(MainTest, UsageCountersGoToTheStatisticsService) {
    testsupport::StandIn standin;
    ASSERT_TRUE(standin.Running());
    standin.ExportServiceRoot();
    // Started without a tray, the program logs a warning, which is counted as "fail_error".
    ProgramRun run(LogPath("main"), {});
    ASSERT_TRUE(run.WaitLog("Client started (")) << run.Log();
    EXPECT_TRUE(standin.WaitForRequests("/update", 1)) << standin.LogText();
    EXPECT_NE(standin.LogText().find("fail_error"), std::string::npos) << standin.LogText();
    run.Terminate();
    EXPECT_EQ(run.Wait(), 0);
}

TEST_F(MainTest, MultiRunsBesideARunningInstance) {
    ProgramRun first(LogPath("first"), {});
    ASSERT_TRUE(first.WaitLog("Client started (")) << first.Log();
    std::string log;
    EXPECT_EQ(RunToEnd({"-multi", "-exit"}, &log), 0) << log;
    EXPECT_NE(log.find("Client started ("), std::string::npos);
    EXPECT_TRUE(first.Running());
    first.Terminate();
    EXPECT_EQ(first.Wait(), 0);
}

TEST_F(MainTest, AStartUpFailureIsToldOnStandardErrorAndInTheLogSinksAskedFor) {
    // The single-instance lock file cannot be opened: a folder stands at its place.
    const char* user = getenv("USER");
    const std::string lock = home_.Home() + "/.Dudaruvovivo-" + std::string(user ? user : "") + "1";
    ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0);
    const std::string reason = "Cannot make sure that only one instance runs";
    const std::string log_file = LogPath("refused");
    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    run.setProcessEnvironment(env);
    run.start(QString::fromStdString(testsupport::ProgramPath()),
              {"-logcout", "-logfile", QString::fromStdString(log_file)});
    ASSERT_TRUE(run.waitForFinished(testsupport::Scaled(30000)));
    EXPECT_EQ(run.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(run.exitCode(), 1);
    const std::string err = run.readAllStandardError().toStdString();
    const std::string out = run.readAllStandardOutput().toStdString();
    EXPECT_NE(err.find("start-up failed: "), std::string::npos) << err;
    EXPECT_NE(err.find(reason), std::string::npos) << err;
    EXPECT_NE(out.find(reason), std::string::npos) << out;
    EXPECT_NE(testsupport::ReadFile(log_file).find(reason), std::string::npos);
}

// A switch the program refuses: standard error gives the sentence alone, the log keeps its site.
TEST_F(MainTest, ARefusedSwitchIsToldOnStandardErrorWithoutTheLogPrefix) {
    struct Case {
        std::vector<std::string> args;
        std::string sentence;
    };
    const Case cases[] = {
        {{"-email", "someone@example.invalid"},
         "Email already initialized : \"someone@example.invalid\". The -email switch is not accepted: sign in from "
         "the program's sign-in window."},
        {{"-password", "Secret-Pa55word"},
         "Password already initialized (given on the command line). The -password switch is not accepted: sign in "
         "from the program's sign-in window."},
    };
    for (const Case& c : cases) {
        const std::string name = "refused" + std::to_string(++runs_);
        const std::string errors = LogPath(name + "-stderr");
        std::vector<std::string> args = c.args;
        args.push_back("-exit");
        ProgramRun run(LogPath(name), args, std::string(), errors);
        EXPECT_EQ(run.Wait(), 1) << c.sentence;
        std::istringstream err(testsupport::ReadFile(errors));
        std::vector<std::string> told;
        for (std::string line; std::getline(err, line);) {
            if (line.find("start-up failed") != std::string::npos) told.push_back(line);
        }
        EXPECT_EQ(told, std::vector<std::string>{"Dudaruvovivo Talvex: start-up failed: " + c.sentence});
        const QRegularExpression logged("\\[WARNING\\] \\[[0-9:. ]+\\] Application\\.cpp:\\d+ TID: [0-9a-f]+ " +
                                        QRegularExpression::escape(QString::fromStdString(c.sentence)) + "\n");
        EXPECT_TRUE(logged.match(QString::fromStdString(run.Log())).hasMatch()) << run.Log();
    }
}

// The desktop parts: a private X server, with a tray host where the test needs one.
class MainOnXTest : public MainTest {
protected:
    void SetUp() override {
        MainTest::SetUp();
        ASSERT_TRUE(xvfb_.Running());
        setenv("DISPLAY", xvfb_.Display().c_str(), 1);  // for xdotool and xwininfo
    }

    void StartTray() {
        trayer_ = std::make_unique<testsupport::BackgroundProcess>(
            std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                     "--height", "24", "--transparent", "false"},
            std::vector<std::string>{"DISPLAY=" + xvfb_.Display()});
        ASSERT_TRUE(WaitFor([this] { return WindowTree().find("\"panel\"") != std::string::npos; }, 10000));
    }

    static std::string WindowTree() {
        std::string out;
        testsupport::RunCommand({"xwininfo", "-root", "-tree"}, &out);
        return out;
    }

    struct Window {
        int width = 0, height = 0, x = 0, y = 0;
        bool top_level = false;
    };
    // The program's mapped windows: its class names it, its geometry follows.
    static std::vector<Window> ProgramWindows() {
        std::vector<Window> out;
        static const QRegularExpression line(
            "^(\\s*)0x[0-9a-f]+ .*\\(\"talvex-dudaruvovivo\" [^)]*\\)\\s+(\\d+)x(\\d+)\\+-?\\d+\\+-?\\d+\\s+\\+(-?\\d+)\\+(-?\\d+)");
        for (const QString& l : QString::fromStdString(WindowTree()).split('\n')) {
            const auto m = line.match(l);
            if (!m.hasMatch()) continue;
            Window w;
            w.top_level = m.captured(1).size() <= 5;
            w.width = m.captured(2).toInt();
            w.height = m.captured(3).toInt();
            w.x = m.captured(4).toInt();
            w.y = m.captured(5).toInt();
            out.push_back(w);
        }
        return out;
    }
    // A top-level window bigger than an icon: the menu or a balloon.
    // A menu or a balloon; the sign-in dialog (420 x 518) of a configuration without an account
    // does not count.
    static bool HasPopup() {
        for (const Window& w : ProgramWindows())
            if (w.top_level && w.width > 60 && w.height > 40 && !(w.width == 420 && w.height == 518)) return true;
        return false;
    }

    testsupport::XvfbServer xvfb_{1280, 800, 24};
    std::unique_ptr<testsupport::BackgroundProcess> trayer_;
};

TEST_F(MainOnXTest, TheIconDocksItsMenuOpensAndQuitEndsTheProgram) {
    StartTray();
    ProgramRun run(LogPath("main"), {"-noballoon"}, xvfb_.Display());
    ASSERT_TRUE(run.WaitLog("Client started (")) << run.Log();
    EXPECT_EQ(run.Log().find("system tray is not available"), std::string::npos);

    Window icon;
    ASSERT_TRUE(WaitFor(
        [&] {
            for (const Window& w : ProgramWindows())
                if (!w.top_level && w.width > 0 && w.width <= 32) icon = w;
            return icon.width > 0;
        },
        10000))
        << WindowTree();
    EXPECT_FALSE(HasPopup());

    testsupport::RunCommand({"xdotool", "mousemove", std::to_string(icon.x + icon.width / 2),
                             std::to_string(icon.y + icon.height / 2), "click", "3"});
    ASSERT_TRUE(WaitFor(HasPopup, 5000)) << WindowTree();
    // The last item of the menu is "Quit".
    testsupport::RunCommand({"xdotool", "key", "Up", "Return"});
    EXPECT_EQ(run.Wait(), 0);
    EXPECT_NE(run.Log().find("Program finished."), std::string::npos) << run.Log();
    EXPECT_TRUE(Stored("validfinish").toBool());
}

TEST_F(MainOnXTest, TheLaunchBalloonShowsUnlessNotificationsAreOff) {
    StartTray();
    {
        ProgramRun run(LogPath("on"), {}, xvfb_.Display());
        ASSERT_TRUE(run.WaitLog("Client started (")) << run.Log();
        EXPECT_TRUE(WaitFor(HasPopup, 5000)) << WindowTree();
        run.Terminate();
        EXPECT_EQ(run.Wait(), 0);
    }
    ASSERT_TRUE(WaitFor([] { return !HasPopup(); }, 5000));
    QSettings(QString::fromStdString(StorePath()), QSettings::IniFormat).setValue("enableNotifications", false);
    ProgramRun run(LogPath("off"), {}, xvfb_.Display());
    ASSERT_TRUE(run.WaitLog("Client started (")) << run.Log();
    EXPECT_FALSE(WaitFor(HasPopup, 2000)) << WindowTree();
    run.Terminate();
    EXPECT_EQ(run.Wait(), 0);
}

void StoreSignedInAccount(testsupport::StandIn& standin);

// Signed in (signed out the combinations are left to the other programs).
TEST_F(MainOnXTest, GlobalHotkeysReachTheCaptureController) {
    testsupport::StandIn standin;
    StoreSignedInAccount(standin);
    ProgramRun run(LogPath("main"), {"-noballoon"}, xvfb_.Display());
    ASSERT_TRUE(run.WaitLog("Client started (")) << run.Log();
    auto count = [&](const std::string& piece) {
        const std::string log = run.Log();
        int n = 0;
        for (size_t at = log.find(piece); at != std::string::npos; at = log.find(piece, at + 1)) ++n;
        return n;
    };
    const std::string full = "Balloon queued: Saving...";
    testsupport::RunCommand({"xdotool", "key", "ctrl+shift+5"});
    EXPECT_TRUE(WaitFor([&] { return count(full) == 1; }, 10000)) << run.Log();
    // The area capture covers the screen with its selection dialog until Escape ends it.
    // A full-screen window of the program on the screen; the capture's window is kept, unmapped,
    // after the capture.
    auto area_dialog_shown = [&] {
        std::string tree;
        testsupport::RunCommand({"env", "DISPLAY=" + xvfb_.Display(), "xwininfo", "-root", "-tree"}, &tree);
        std::istringstream lines(tree);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("talvex-dudaruvovivo") == std::string::npos || line.find("1280x800+") == std::string::npos)
                continue;
            std::istringstream fields(line);
            std::string id, info;
            fields >> id;
            testsupport::RunCommand({"env", "DISPLAY=" + xvfb_.Display(), "xwininfo", "-id", id}, &info);
            if (info.find("IsViewable") != std::string::npos) return true;
        }
        return false;
    };
    testsupport::RunCommand({"xdotool", "key", "ctrl+shift+6"});
    EXPECT_TRUE(WaitFor(area_dialog_shown, 10000)) << run.Log();
    testsupport::RunCommand({"xdotool", "key", "Escape"});
    EXPECT_TRUE(WaitFor([&] { return !area_dialog_shown(); }, 10000)) << run.Log();
    // With no window manager there is no active window: the window capture falls back to the screen.
    testsupport::RunCommand({"xdotool", "key", "Num_Lock", "ctrl+shift+7", "Num_Lock"});
    EXPECT_TRUE(WaitFor([&] { return count(full) == 2; }, 10000)) << run.Log();
    testsupport::RunCommand({"xdotool", "key", "ctrl+alt+shift+5"});
    QThread::msleep(500);
    EXPECT_EQ(count(full), 2);
    run.Terminate();
    EXPECT_EQ(run.Wait(), 0);

    // Switched off in the settings: the combinations stay with the desktop.
    QSettings(QString::fromStdString(StorePath()), QSettings::IniFormat).setValue("dudaruvovivoHotkeysEnable", false);
    ProgramRun off(LogPath("off"), {}, xvfb_.Display());
    ASSERT_TRUE(off.WaitLog("Client started (")) << off.Log();
    testsupport::RunCommand({"xdotool", "key", "ctrl+shift+5"});
    QThread::msleep(700);
    EXPECT_EQ(off.Log().find(full), std::string::npos) << off.Log();
    off.Terminate();
    EXPECT_EQ(off.Wait(), 0);
}

// An account signed in by an earlier run: its refresh token and e-mail in the settings, from the
// stand-in that the program's service addresses then point at.
void StoreSignedInAccount(testsupport::StandIn& standin) {
    ASSERT_TRUE(standin.Running());
    standin.ExportServiceRoot();
    testsupport::EnsureHttpInit();
    TokenResult tokens;
    {
        auto factory = std::make_shared<URLProcessorFactoryImpl>([] { return true; }, [] {});
        auto dispatcher = std::make_shared<DispatcherClientImpl>();
        ASSERT_TRUE(dispatcher->Init(factory, ServiceEndpoints::Dispatcher()));
        AuthorizationController auth;
        auth.Init(dispatcher, factory);
        std::thread([&] { auth.GetTokensByPassword("demo@talvex.test", "demo-password", &tokens); }).join();
        dispatcher->Close();
    }
    ASSERT_EQ(tokens.status, AuthStatus::SUCCEEDED);
    auto store = std::make_shared<utils::Settings>(QSettings::UserScope, "Talvex", "Talvex_Dudaruvovivo");
    store->SetValue("uniqueClientId", "6b1d5c62");
    store->SetValue("email", "demo@talvex.test");
    Token token(store, "refreshToken", [] { return std::string("6b1d5c62"); });
    token.Set(tokens.refresh_token);
    token.Save();
    store->Sync();
}

TEST_F(MainOnXTest, AStoredAccountUploadsWhatAHotkeyCaptures) {
    testsupport::StandIn standin;
    StoreSignedInAccount(standin);
    ProgramRun run(LogPath("main"), {"-noballoon"}, xvfb_.Display());
    ASSERT_TRUE(run.WaitLog("Client started (")) << run.Log();
    testsupport::RunCommand({"xdotool", "key", "ctrl+shift+5"});
    EXPECT_TRUE(run.WaitLog("Balloon queued: Link copied", 30000)) << run.Log();
    EXPECT_FALSE(standin.RequestsTo("/upload/").empty()) << standin.LogText();
    EXPECT_FALSE(standin.RequestsTo("/publish/").empty()) << standin.LogText();
    run.Terminate();
    EXPECT_EQ(run.Wait(), 0);
}

// The X server going away ends the program at once with 1, through no clean-up of its own; what the
// network library set up on a worker thread must not stay behind as a leak (which a sanitizer
// build reports on standard error).
TEST_F(MainOnXTest, TheXServerDyingDuringAnUploadEndsTheProgramWithOne) {
    testsupport::StandIn standin;
    StoreSignedInAccount(standin);
    // The upload's body is never taken, so the upload is under way when the X server goes.
    ASSERT_TRUE(standin.AddFault("{\"prefix\": \"/upload/\", \"method\": \"PUT\", \"stall_ms\": 120000}"));
    const std::string errors = home_.Root() + "/errors.txt";
    ProgramRun run(LogPath("main"), {"-noballoon"}, xvfb_.Display(), errors);
    ASSERT_TRUE(run.WaitLog("Client started (")) << run.Log();
    testsupport::RunCommand({"xdotool", "key", "ctrl+shift+5"});
    ASSERT_TRUE(run.WaitLog("Started from the beginning.", 30000)) << run.Log();
    xvfb_.Stop();
    EXPECT_EQ(run.Wait(60000), 1) << run.Log();
    const std::string told = testsupport::ReadFile(errors);
    EXPECT_NE(told.find("X11 connection broke"), std::string::npos) << told;
    EXPECT_EQ(told.find("LeakSanitizer"), std::string::npos) << told;
}

// Qt ends the process with exit(1) on the GUI thread when the X server goes, while the worker
// threads go on: nothing they use may be destroyed under them by the end of the process. Each run
// has an upload under way and a log report waiting for the system description, and both are let
// go at the moment the server dies; the overlap is a race, so the runs are repeated.
TEST_F(MainOnXTest, TheXServerDyingWhileWorkersAreBusyEndsWithOneAndNoCrash) {
    xvfb_.Stop();  // each run has a server of its own
    testsupport::StandIn standin;
    StoreSignedInAccount(standin);
    // The report's system description comes from lsb_release: this one notes that it started, then
    // waits until the test writes to its pipe.
    const std::string bin = home_.Root() + "/bin";
    const std::string gate = home_.Root() + "/lsb-gate";
    const std::string started = home_.Root() + "/lsb-started";
    ASSERT_EQ(testsupport::RunCommand({"mkdir", "-p", bin}), 0);
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    testsupport::WriteFile(bin + "/lsb_release", "#!/bin/sh\necho >> '" + started + "'\nread -r _ < '" + gate +
                                                     "'\nprintf 'Description:\\tTest Linux 1.0\\n'\n");
    ASSERT_EQ(chmod((bin + "/lsb_release").c_str(), 0755), 0);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (bin + ":" + path).c_str(), 1);
    ScopeGuard restore_path([path] { setenv("PATH", path.c_str(), 1); });
    // Lets every waiting lsb_release go; one that has not opened the pipe yet is not waited for.
    auto release = [&gate] {
        const int fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return;
        (void)!::write(fd, "\n", 1);
        ::close(fd);
    };
    ScopeGuard release_at_end(release);
    auto lines = [](const std::string& file) {
        const std::string text = testsupport::ReadFile(file);
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    };

    const int kRuns = 6;
    for (int run_number = 1; run_number <= kRuns; ++run_number) {
        SCOPED_TRACE("run " + std::to_string(run_number));
        testsupport::XvfbServer xvfb(1280, 800, 24);
        ASSERT_TRUE(xvfb.Running());
        setenv("DISPLAY", xvfb.Display().c_str(), 1);
        ASSERT_TRUE(standin.ClearFaults());
        // The first capture is not published: its error line sends a log report, which then waits
        // for lsb_release.
        ASSERT_TRUE(standin.AddFault(R"({"prefix": "/publish/", "status": 500})"));
        const std::string errors = home_.Root() + "/errors-" + std::to_string(run_number) + ".txt";
        ProgramRun run(LogPath("busy-" + std::to_string(run_number)), {"-noballoon"}, xvfb.Display(), errors);
        ASSERT_TRUE(run.WaitLog("Client started (")) << run.Log();
        testsupport::RunCommand({"xdotool", "key", "ctrl+shift+5"});
        ASSERT_TRUE(WaitFor([&] { return lines(started) >= static_cast<size_t>(run_number); }, 60000)) << run.Log();
        ASSERT_TRUE(standin.ClearFaults());
        // The second capture's upload, answered normally: the server goes as its body arrives.
        const size_t uploads = standin.RequestsTo("/upload/").size();
        testsupport::RunCommand({"xdotool", "key", "ctrl+shift+5"});
        ASSERT_TRUE(standin.WaitForRequests("/upload/", uploads + 1, 60000)) << run.Log() << standin.LogText();
        xvfb.Stop();
        release();
        const int code = run.Wait(60000);
        const std::string told = testsupport::ReadFile(errors);
        EXPECT_EQ(code, 1) << told << run.Log();
        EXPECT_NE(told.find("X11 connection broke"), std::string::npos) << told;
        for (const char* fault : {"double free", "lock_error", "terminate called", "Sanitizer", "runtime error"})
            EXPECT_EQ(told.find(fault), std::string::npos) << fault << "\n" << told;
        if (HasFailure()) break;
    }
}

TEST_F(MainOnXTest, WithoutATrayItRunsAndSaysSoAndATakenHotkeyIsReportedNotFatal) {
    // Signed in: a program signed out leaves the combinations to the others.
    testsupport::StandIn standin;
    StoreSignedInAccount(standin);
    ProgramRun first(LogPath("first"), {}, xvfb_.Display());
    ASSERT_TRUE(first.WaitLog("Client started (")) << first.Log();
    EXPECT_NE(first.Log().find("system tray is not available"), std::string::npos) << first.Log();
    EXPECT_EQ(first.Log().find("Failed registering hotkeys"), std::string::npos) << first.Log();

    // A second instance beside it finds all three combinations taken by the first.
    ProgramRun second(LogPath("second"), {"-multi"}, xvfb_.Display());
    ASSERT_TRUE(second.WaitLog("Client started (")) << second.Log();
    const std::string log = second.Log();
    for (int type = 1; type <= 3; ++type) {
        const std::string line = "Failed registering hotkeys. Type: " + std::to_string(type) +
                                 " Mod: << 100663296 Code: " + std::to_string(52 + type) + ".";
        EXPECT_NE(log.find(line), std::string::npos) << log;
    }
    // Held by another program: a warning, and no automatic problem report.
    EXPECT_EQ(log.find("[ERROR] "), std::string::npos) << log;
    EXPECT_EQ(log.find("logs report"), std::string::npos) << log;
    second.Terminate();
    first.Terminate();
    EXPECT_EQ(second.Wait(), 0);
    EXPECT_EQ(first.Wait(), 0);
}

// Quit while each request the program makes is in flight: the stand-in holds that endpoint's
// answer (silent, or trickling a byte every few seconds, which no stall check cuts in time), the
// request is started, and the program is told to quit. It ends promptly with exit code 0, and a
// screenshot that was on its way is kept on the disk.
enum class Trigger { kCapture, kMenuOpenSite, kMenuSettings, kMenuReport, kLogOut };
struct InFlightCase {
    const char* name;   // the test's name
    std::string fault;  // without its closing brace: the hold or the trickle is added
    std::string prefix;
    Trigger trigger;
    bool trickle_too;
    bool screenshot_in_flight;
};

void PrintTo(const InFlightCase& c, std::ostream* out) { *out << c.name; }

const InFlightCase kInFlightCases[] = {
    {"Discovery", R"({"prefix": "/dispatcher/")", "/dispatcher/", Trigger::kCapture, true, true},
    {"Token", R"({"prefix": "/oauth/token")", "/oauth/token", Trigger::kCapture, true, true},
    {"UploadInformation", R"({"prefix": "/upload/info/")", "/upload/info/", Trigger::kCapture, true, true},
    {"UploadBody", R"({"prefix": "/upload/", "method": "PUT", "stall_ms": 120000)", "/upload/", Trigger::kCapture,
     false, true},
    {"UploadAnswer", R"({"prefix": "/upload/", "method": "PUT")", "/upload/", Trigger::kCapture, true, true},
    {"StorageCommand", R"({"prefix": "/storage/command")", "/storage/command", Trigger::kCapture, true, true},
    {"Publish", R"({"prefix": "/publish/")", "/publish/", Trigger::kCapture, true, true},
    // The capture's usage counters go out as statistics requests.
    {"Statistics", R"({"prefix": "/update")", "/update", Trigger::kCapture, true, false},
    {"WebSignInLink", R"({"prefix": "/cgi-bin/oauth2")", "/cgi-bin/oauth2", Trigger::kMenuOpenSite, true, false},
    {"DiskUsage", R"({"prefix": "/storage/command")", "/storage/command", Trigger::kMenuSettings, true, false},
    {"AvatarWebContent", R"({"prefix": "/pic")", "/pic", Trigger::kMenuSettings, true, false},
    {"ProblemReport", R"({"prefix": "/logpost/")", "/logpost/", Trigger::kMenuReport, true, false},
    // "Log out" on the settings' account page revokes the refresh token.
    {"Revocation", R"({"prefix": "/oauth/revoke")", "/oauth/revoke", Trigger::kLogOut, true, false},
};

// The program must end long before this after SIGTERM, also in a sanitizer build on a loaded
// machine; it is well under any network limit (30 s of silence), so a wait that sits one out fails.
const int kQuitHangGuardMs = 25000;

// Each case silent and trickling: one test each, so that no test runs long.
class QuitInFlightTest : public MainOnXTest, public ::testing::WithParamInterface<std::tuple<InFlightCase, bool>> {
protected:
    void SetUp() override {
        MainOnXTest::SetUp();
        // A key held a little long on a loaded machine must not repeat into a second capture.
        testsupport::RunCommand({"xset", "r", "off"});
    }

    // A line of the stand-in's log that shows a request to `prefix` waiting for its answer.
    static bool InFlight(const testsupport::StandIn& standin, const std::string& prefix) {
        for (const auto& line : standin.RequestsTo(prefix))
            if (line.value("held").toBool() || line.value("stalled").toBool() || line.contains("slow_answer"))
                return true;
        return false;
    }

    // Opens the tray menu and picks the item `ups` places from its end (1 is "Quit").
    static bool PickMenuItem(int ups) {
        Window icon;
        if (!WaitFor(
                [&] {
                    for (const Window& w : ProgramWindows())
                        if (!w.top_level && w.width > 0 && w.width <= 32) icon = w;
                    return icon.width > 0;
                },
                10000))
            return false;
        testsupport::RunCommand({"xdotool", "mousemove", std::to_string(icon.x + icon.width / 2),
                                 std::to_string(icon.y + icon.height / 2), "click", "3"});
        if (!WaitFor(HasPopup, 5000)) return false;
        std::vector<std::string> keys{"xdotool", "key"};
        for (int i = 0; i < ups; ++i) keys.push_back("Up");
        keys.push_back("Return");
        return testsupport::RunCommand(keys) == 0;
    }

    // Starts the request of the case in the running program.
    static void Start(Trigger trigger) {
        switch (trigger) {
            case Trigger::kCapture: testsupport::RunCommand({"xdotool", "key", "ctrl+shift+5"}); break;
            case Trigger::kMenuOpenSite: ASSERT_TRUE(PickMenuItem(4)) << WindowTree(); break;
            case Trigger::kMenuSettings: ASSERT_TRUE(PickMenuItem(2)) << WindowTree(); break;
            case Trigger::kMenuReport:
                ASSERT_TRUE(PickMenuItem(3)) << WindowTree();
                // The report dialog, once it shows: a description (the field has the focus), then
                // "Send" (the dialog's default button) from the e-mail field that Tab leads to, since
                // Return in the description is a new line.
                ASSERT_EQ(testsupport::RunCommand({"xdotool", "search", "--sync", "--onlyvisible", "--name",
                                                   "^Problem description$", "windowfocus", "--sync"}),
                          0);
                testsupport::RunCommand({"xdotool", "type", "--delay", "20", "Nothing works"});
                testsupport::RunCommand({"xdotool", "key", "Tab", "Return"});
                break;
            case Trigger::kLogOut: {
                ASSERT_TRUE(PickMenuItem(2)) << WindowTree();
                std::string window;
                ASSERT_EQ(testsupport::RunCommand({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Settings$"},
                                                  &window),
                          0);
                window = window.substr(0, window.find('\n'));
                // The account page's tab, then its "Log out" button.
                for (const char* at : {"140 26", "330 197"}) {
                    const std::string where(at);
                    testsupport::RunCommand({"xdotool", "mousemove", "--sync", "--window", window,
                                             where.substr(0, where.find(' ')), where.substr(where.find(' ') + 1),
                                             "click", "1"});
                }
                break;
            }
        }
    }

    std::vector<std::string> KeptScreenshots() const {
        std::vector<std::string> kept;
        for (const char* folder : {"/Pictures/Screenshots", "/Screenshots"}) {
            const QDir dir(QString::fromStdString(home_.Home() + folder));
            for (const QString& name : dir.entryList({"*.png"}, QDir::Files)) kept.push_back(dir.filePath(name).toStdString());
        }
        return kept;
    }
};

TEST_P(QuitInFlightTest, SigtermEndsPromptlyAndKeepsTheScreenshot) {
    const InFlightCase& c = std::get<0>(GetParam());
    const bool trickle = std::get<1>(GetParam());
    if (trickle && !c.trickle_too) GTEST_SKIP() << "no answer to trickle";
    StartTray();
    testsupport::StandIn standin;
    StoreSignedInAccount(standin);
    int run_number = 0;
    {
        const std::string what = std::string(c.name) + (trickle ? ", trickling" : ", silent");
        SCOPED_TRACE(what);
        ASSERT_TRUE(standin.ClearFaults());
        const std::string rule = c.fault + (c.fault.find("stall_ms") != std::string::npos
                                                ? "}"
                                                : (trickle ? R"(, "body": "x", "trickle_ms": 3000})" : R"(, "hold": true})"));
        const size_t kept_before = KeptScreenshots().size();
        ProgramRun run(LogPath("quit-" + std::to_string(++run_number)), {"-noballoon"}, xvfb_.Display());
        ASSERT_TRUE(run.WaitLog("Client started (")) << run.Log();
        ASSERT_TRUE(standin.AddFault(rule));
        Start(c.trigger);
        ASSERT_TRUE(WaitFor([&] { return InFlight(standin, c.prefix); }, 30000)) << run.Log() << standin.LogText();
        QElapsedTimer quit;
        quit.start();
        run.Terminate();
        // Only a guard against a hang: how fast the program ends is measured by
        // bench/quit_in_flight.sh, which runs these cases against the release build.
        const int code = run.Wait(kQuitHangGuardMs);
        std::printf("quit with %s in flight: process ended after %lld ms\n", what.c_str(),
                    static_cast<long long>(quit.elapsed()));
        EXPECT_EQ(code, 0) << run.Log();
        // The quit path ran in order: the signal was taken, then the program finished.
        const std::string log = run.Log();
        const size_t caught = log.find("Signal is caught: 15.");
        ASSERT_NE(caught, std::string::npos) << log;
        EXPECT_NE(log.find("Program finished.", caught), std::string::npos) << log;
        if (c.screenshot_in_flight) {
            EXPECT_GT(KeptScreenshots().size(), kept_before) << run.Log();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EachRequest, QuitInFlightTest,
                         ::testing::Combine(::testing::ValuesIn(kInFlightCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<InFlightCase, bool>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "Trickling" : "Silent");
                         });

}  // namespace
