/*
 * Exercises the application's start-up, command line, single-instance lock, shutdown and global
 * hotkeys. TestApplication exposes protected start-up steps and lets a test add revocation threads
 * for WaitRefreshTokenThreads to wait on. A global environment points every service at a local
 * port where nothing listens. The shutdown and sign-in tests swap in a StandIn that answers, or
 * hangs on chosen paths. The tests on X start a private Xvfb, press keys with xdotool and read
 * GlobalHotkeyCaught through a QSignalSpy, while a second X connection grabs keys to play another
 * program.
 */
#include "dudaruvovivo/ApplicationDudaruvovivo.h"
#include "dudaruvovivo/DudaruvovivoDialog.h"

#include "common/AuthorizationController.h"
#include "common/Hotkeys.h"
#include "common/RefreshTokenThread.h"
#include "common/Settings.h"
#include "common/SettingsKeys.h"
#include "common/Token.h"
#include "common/linux/SingleInstanceChecker.h"
#include "dudaruvovivo/NotificationMenuDudaruvovivo.h"
#include "tests/support/ProgramArguments.h"
#include "tests/support/StandIn.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitFor.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QSemaphore>
#include <QSignalSpy>
#include <QThread>
#include <QThreadPool>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

// Under the sanitizers: the area capture's windows bring up the X platform's GL integration, which
// keeps an allocation reported from a library already unloaded at exit; the full unwinder still
// sees the library that holds it, so the leak suppressions apply.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

// The application with its start-up steps in reach of the test.
class TestApplication : public ApplicationDudaruvovivo {
public:
    explicit TestApplication(const std::vector<std::string>& args)
        : ApplicationDudaruvovivo(testsupport::ProgramArguments::Count(), testsupport::ProgramArguments::Make(args)) {}

    using Application::InitConfig;
    using Application::OnAuthorize;
    using Application::InitSingleInstance;
    using Application::ParseCommandLine;
    using Application::SetInstanceLockWait;
    using Application::WaitRefreshTokenThreads;

    // Starts a real revocation thread for refresh_token through the application's own URL factory
    // and dispatcher client, and sets wait_ms as the wait WaitRefreshTokenThreads uses.
    void AddRevocation(const std::string& refresh_token, int wait_ms) {
        refresh_token_wait_ms_ = wait_ms;
        auto thread = std::make_shared<RefreshTokenThread>(url_processor_factory_, refresh_token, dispatcher_client_);
        thread->start();
        refresh_token_threads_.push_back(thread);
    }
    // Adds a thread the test has already started and controls, without starting it.
    void AddRevocationThread(const std::shared_ptr<RefreshTokenThread>& thread, int wait_ms) {
        refresh_token_wait_ms_ = wait_ms;
        refresh_token_threads_.push_back(thread);
    }
    // True when every added thread has finished, and also when none was added.
    bool RevocationsFinished() const {
        for (const auto& t : refresh_token_threads_)
            if (!t->isFinished()) return false;
        return true;
    }
    std::shared_ptr<AuthorizationController> Authorization() { return authorization_controller_; }

    // Null when the menu is not a NotificationMenuDudaruvovivo.
    NotificationMenuDudaruvovivo* Menu() { return dynamic_cast<NotificationMenuDudaruvovivo*>(notification_menu_.get()); }
    const std::string& Email() const { return email_; }

};

// Every service address stays on this machine, where nothing answers.
class LocalServices : public ::testing::Environment {
    // Runs once before any test: an unused local port as the service root keeps every request on
    // this machine.
    void SetUp() override {
        setenv("TALVEX_SERVICE_ROOT", ("http://127.0.0.1:" + std::to_string(testsupport::UnusedPort())).c_str(), 1);
    }
};
// Registering at namespace scope adds the environment before the tests run; gtest takes ownership
// of it.
const auto* const kLocalServices = ::testing::AddGlobalTestEnvironment(new LocalServices);

// Prepends a program name so the options start at the second entry, as in a real argument list.
QStringList Args(const std::vector<std::string>& args) {
    QStringList list{"talvex-dudaruvovivo"};
    for (const auto& a : args) list << QString::fromStdString(a);
    return list;
}

class ApplicationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Offscreen unless a platform was chosen outside, so these tests need no display.
        if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
        app_ = std::make_unique<TestApplication>(std::vector<std::string>{});
        // Each test starts with the configuration loaded in a fresh temporary home.
        ASSERT_TRUE(app_->InitConfig());
    }
    // app_ is released before home_ is destroyed.
    void TearDown() override { app_.reset(); }

    testsupport::TempHome home_;
    std::unique_ptr<TestApplication> app_;
};

TEST_F(ApplicationTest, CommandLineOptions) {
    app_->ParseCommandLine(Args({"-dispatcher", "http://127.0.0.1:1/d"}));
    // A trailing slash is added when it is missing.
    EXPECT_EQ(app_->GetDispatcherUrl(), "http://127.0.0.1:1/d/");
    app_->ParseCommandLine(Args({"-dispatcher", "http://127.0.0.1:1/e/"}));
    EXPECT_EQ(app_->GetDispatcherUrl(), "http://127.0.0.1:1/e/");
    app_->ParseCommandLine(Args({"-dispatcher"}));  // no value: nothing changes
    EXPECT_EQ(app_->GetDispatcherUrl(), "http://127.0.0.1:1/e/");
    app_->ParseCommandLine(Args({"-dispatcher", ""}));
    // An empty value clears the address and gets no slash.
    EXPECT_EQ(app_->GetDispatcherUrl(), "");

    // A value is taken whatever it looks like.
    app_->ParseCommandLine(Args({"-dispatcher", "-multi"}));
    // The value after -dispatcher is consumed even when it looks like an option, so -multi is not
    // taken as a flag.
    EXPECT_EQ(app_->GetDispatcherUrl(), "-multi/");
    EXPECT_FALSE(app_->GetOptions().multi);

    app_->ParseCommandLine(Args({"-dispatcher", "http://127.0.0.1:1/", "-dev"}));
    const std::string dev = app_->GetDispatcherUrl();
    // -dev after the address replaces it.
    EXPECT_NE(dev, "http://127.0.0.1:1/");
    app_->ParseCommandLine(Args({"-test", "-dispatcher", "http://127.0.0.1:2/"}));
    // With -test before -dispatcher, the given address still stands.
    EXPECT_EQ(app_->GetDispatcherUrl(), "http://127.0.0.1:2/");

    app_->ParseCommandLine(Args({"-setLanguage", "Russian"}));
    // The language value is matched with case: the two spellings give different results.
    EXPECT_EQ(*app_->GetOptions().ui_language, 0);
    app_->ParseCommandLine(Args({"-setLanguage", "russian"}));
    EXPECT_EQ(*app_->GetOptions().ui_language, 1);

    app_->ParseCommandLine(Args({"-logcout", "-noballoon", "-noVerify", "-openFolder", "-acceptLicense", "-updated",
                                 "-autologin", "-configname", "Other"}));
    const ApplicationOptions& o = app_->GetOptions();
    EXPECT_TRUE(o.log_to_console && o.no_verify && o.open_folder && o.multi && o.accept_license && o.updated &&
                o.autologin);
    EXPECT_FALSE(o.show_launch_balloon);
    EXPECT_FALSE(o.exit_code);

    app_->ParseCommandLine(Args({"-email", "someone@example.invalid"}));
    EXPECT_EQ(app_->Email(), "someone@example.invalid");
}

// Checks that -configname does not change which file the settings go to: Other.conf stays empty
// and the default store is written.
TEST(ApplicationStore, AConfigNameOnTheCommandLineDoesNotChangeTheStore) {
    if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    testsupport::TempHome home_;
    TestApplication other({"-configname", "Other", "-exit"});
    ASSERT_TRUE(other.Init());
    EXPECT_TRUE(testsupport::ReadFile(home_.ConfigDir() + "/Talvex/Other.conf").empty());
    EXPECT_FALSE(testsupport::ReadFile(home_.ConfigDir() + "/Talvex/Talvex_Dudaruvovivo.conf").empty());
    other.Shutdown();
}

// A second start that waits for the running one and gives up writes nothing into the settings:
// neither into the running one's file nor a file of its own.
TEST(ApplicationStore, ASecondStartThatGivesUpLeavesTheSettingsAlone) {
    if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    testsupport::TempHome home;
    // The lock path the application uses is the home directory plus .Dudaruvovivo-, the user name
    // and 1, with an empty name when USER is unset.
    const std::string lock = home.Home() + "/.Dudaruvovivo-" + (getenv("USER") ? getenv("USER") : "") + "1";
    // This checker plays the running instance and holds the lock for the whole test.
    SingleInstanceChecker first(lock);
    ASSERT_FALSE(first.IsLocked());
    const std::string store = home.ConfigDir() + "/Talvex/Talvex_Dudaruvovivo.conf";
    // Runs once with no store file and once with one whose contents must survive byte for byte.
    for (const bool existing : {false, true}) {
        const std::string kept = "[General]\nbinaryRunPath=/opt/elsewhere\nvalidfinish=true\n";
        if (existing) {
            ASSERT_EQ(testsupport::RunCommand({"mkdir", "-p", home.ConfigDir() + "/Talvex"}), 0);
            testsupport::WriteFile(store, kept);
        }
        TestApplication second({});
        int pauses = 0;
        // Three attempts with a pause between each pair give 2 pauses, counted here instead of
        // slept.
        second.SetInstanceLockWait(3, [&] { ++pauses; });
        testsupport::LogCapture log;
        EXPECT_FALSE(second.Init());
        EXPECT_EQ(pauses, 2);
        EXPECT_TRUE(log.Contains("Another application instance is already running.")) << log.Text();
        struct stat st {};
        // Without an earlier store, none may have been created.
        if (existing)
            EXPECT_EQ(testsupport::ReadFile(store), kept);
        else
            EXPECT_NE(::stat(store.c_str(), &st), 0) << "a store was created: " << testsupport::ReadFile(store);
    }
}

class InstanceLockTest : public ApplicationTest {
protected:
    std::string LockPath() const { return home_.Home() + "/.Dudaruvovivo-" + (getenv("USER") ? getenv("USER") : "") + "1"; }
    int pauses_ = 0;
};

TEST_F(InstanceLockTest, ASecondInstanceTriesAgainAndGivesUp) {
    SingleInstanceChecker first(LockPath());
    ASSERT_FALSE(first.IsLocked());
    // 32 attempts, so a lock that never frees gives 31 pauses before the warning.
    app_->SetInstanceLockWait(32, [this] { ++pauses_; });
    testsupport::LogCapture log;
    EXPECT_FALSE(app_->InitSingleInstance());
    EXPECT_EQ(pauses_, 31);
    EXPECT_TRUE(log.Contains("[WARNING]"));
    EXPECT_TRUE(log.Contains("Another application instance is already running."));
}

TEST_F(InstanceLockTest, TheLockIsTakenOnceTheFirstInstanceEnds) {
    auto first = std::make_unique<SingleInstanceChecker>(LockPath());
    ASSERT_FALSE(first->IsLocked());
    app_->SetInstanceLockWait(32, [&] {
        // The first holder is destroyed during the third pause, so the next attempt takes the lock
        // and no further pause happens.
        if (++pauses_ == 3) first.reset();
    });
    EXPECT_TRUE(app_->InitSingleInstance());
    EXPECT_EQ(pauses_, 3);
    // Now this one holds it.
    SingleInstanceChecker third(LockPath());
    // A new checker now sees the lock held by the application.
    EXPECT_TRUE(third.IsLocked());
}

TEST_F(InstanceLockTest, MultiSkipsTheLock) {
    SingleInstanceChecker first(LockPath());
    ASSERT_FALSE(first.IsLocked());
    // -multi makes InitSingleInstance succeed without touching the lock.
    app_->ParseCommandLine(Args({"-multi"}));
    app_->SetInstanceLockWait(32, [this] { ++pauses_; });
    EXPECT_TRUE(app_->InitSingleInstance());
    // No attempt was made, so there was no pause either.
    EXPECT_EQ(pauses_, 0);
}

TEST_F(InstanceLockTest, AnUnopenableLockFileIsReportedAsSuchAtOnce) {
    // A directory at the lock path makes the file impossible to open, which no waiting can change.
    ASSERT_EQ(::mkdir(LockPath().c_str(), 0700), 0);
    app_->SetInstanceLockWait(32, [this] { ++pauses_; });
    testsupport::LogCapture log;
    EXPECT_FALSE(app_->InitSingleInstance());
    // There is no retry: the failure is reported on the first attempt.
    EXPECT_EQ(pauses_, 0);
    EXPECT_TRUE(log.Contains("Could not open lockfile"));
    EXPECT_TRUE(log.Contains("lock file"));
    // The message says the file could not be opened, not that another instance runs.
    EXPECT_FALSE(log.Contains("Another application instance is already running."));
}

// Shutdown against the local stand-in, with requests that hang.
class ApplicationShutdownTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ASSERT_TRUE(standin_.Running());
        standin_.ExportServiceRoot();
    }
    void TearDown() override {
        // Back to the address where nothing answers, for whatever runs next in this process.
        setenv("TALVEX_SERVICE_ROOT", ("http://127.0.0.1:" + std::to_string(testsupport::UnusedPort())).c_str(), 1);
    }
    testsupport::TempHome home_;
    testsupport::StandIn standin_;
};

TEST_F(ApplicationShutdownTest, AHangingRevocationIsWaitedForThenStopped) {
    // Each revoke request is answered only after a minute.
    ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/oauth/revoke", "delay_ms": 60000})"));
    TestApplication app({"-noballoon"});
    ASSERT_TRUE(app.Init());
    // The thread starts at once, with 300 ms as the wait WaitRefreshTokenThreads gives it.
    app.AddRevocation("some-refresh-token", 300);
    // The stand-in logs a request once it is answered: discovery shows that the thread got that far.
    ASSERT_TRUE(standin_.WaitForRequests("/dispatcher/", 1));
    testsupport::LogCapture log;
    QElapsedTimer timer;
    timer.start();
    app.WaitRefreshTokenThreads();
    // Far under the minute the revoke hangs, so the wait did not last as long as its request.
    EXPECT_LT(timer.elapsed(), 20000);
    // The stopped request ends its thread: within the quit's one-second grace on a quiet machine;
    // on a loaded one it can take longer, and the quit then leaves it to the process's end.
    EXPECT_TRUE(testsupport::WaitFor([&] { return app.RevocationsFinished(); }, 10000));
    // The stop is logged as a failed wait.
    EXPECT_TRUE(log.Contains("Failed wait refresh token thread."));
    app.Shutdown();
}

TEST_F(ApplicationShutdownTest, ARevocationHangingInItsDiscoveryLookupIsWaitedForThenStopped) {
    // This time the discovery lookup hangs, before any revoke request is sent.
    ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/dispatcher/", "delay_ms": 60000})"));
    TestApplication app({"-noballoon"});
    ASSERT_TRUE(app.Init());
    app.AddRevocation("some-refresh-token", 300);
    testsupport::LogCapture log;
    QElapsedTimer timer;
    timer.start();
    app.WaitRefreshTokenThreads();
    EXPECT_LT(timer.elapsed(), 20000) << "the lookup hangs for a minute unless it is stopped";
    EXPECT_TRUE(testsupport::WaitFor([&] { return app.RevocationsFinished(); }, 10000))
        << "the lookup hangs for a minute unless it is stopped";
    EXPECT_TRUE(log.Contains("Failed wait refresh token thread."));
    app.Shutdown();
}

// A revocation thread that its Interrupt cannot end: it waits for the test instead.
class StubbornRevocation : public RefreshTokenThread {
public:
    // Null factory and client: run is overridden, so neither is used.
    StubbornRevocation() : RefreshTokenThread(nullptr, "some-refresh-token", nullptr) {}
    QSemaphore started;
    QSemaphore release;

protected:
    void run() override {
        // Tells the test it is running, then blocks until the test lets it go.
        started.release();
        release.acquire();
    }
};

TEST_F(ApplicationShutdownTest, ARevocationThatDoesNotEndIsLeftBehindAndTheQuitGoesOn) {
    TestApplication app({"-noballoon"});
    ASSERT_TRUE(app.Init());
    auto stubborn = std::make_shared<StubbornRevocation>();
    stubborn->start();
    // Handed over only once it runs, so the wait sees a live thread.
    ASSERT_TRUE(stubborn->started.tryAcquire(1, 20000));
    app.AddRevocationThread(stubborn, 100);
    testsupport::LogCapture log;
    {
        testsupport::Watchdog watchdog("WaitRefreshTokenThreads with a thread that never ends", 20000);
        app.WaitRefreshTokenThreads();
    }
    EXPECT_TRUE(log.Contains("Failed wait refresh token thread."));
    EXPECT_TRUE(log.Contains("Refresh token thread still runs after its request was stopped"));
    // WaitRefreshTokenThreads returned and left the thread running instead of blocking on it.
    EXPECT_TRUE(stubborn->isRunning());
    app.Shutdown();
    // Let go only after Shutdown, so Shutdown too must not block on it; the wait keeps the thread
    // from outliving its QThread object.
    stubborn->release.release();
    EXPECT_TRUE(stubborn->wait(20000));
}

TEST_F(ApplicationShutdownTest, QuitInterruptsARunningTokenRequest) {
    // Token requests hang for a minute.
    ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/oauth/token", "delay_ms": 60000})"));
    TestApplication app({"-noballoon"});
    ASSERT_TRUE(app.Init());
    QElapsedTimer timer;
    // Started from the event loop once Run is going, so the sign-in and the timer begin together.
    QTimer::singleShot(0, [&] {
        timer.start();
        app.Authorization()->SignIn("demo@talvex.test", "demo-password");
    });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // Quits once discovery was seen and 300 ms have passed, giving the token request time to
        // start; after 10 s it quits regardless.
        if ((!standin_.RequestsTo("/dispatcher/").empty() && timer.elapsed() > 300) || timer.elapsed() > 10000) {
            poll.stop();
            Q_EMIT app.Menu()->Signals().Quit();
        }
    });
    poll.start(20);
    EXPECT_EQ(app.Run(), 0);
    EXPECT_LT(timer.elapsed(), 20000) << "the quit must not wait for the hanging answer";
    // The pool thread of the request may still be on its way out; the request itself hangs for a
    // minute unless the quit stopped it.
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(3000)) << "the request ended with the loop";
    app.Shutdown();
}

TEST_F(ApplicationShutdownTest, TheMenusLogOutSignalSignsOut) {
    TestApplication app({"-noballoon"});
    ASSERT_TRUE(app.Init());
    QSignalSpy tokens(app.Authorization().get(), &AuthorizationController::TokensReceived);
    app.Authorization()->SignIn("demo@talvex.test", "demo-password");
    ASSERT_TRUE(testsupport::WaitFor([&] { return tokens.count() == 1; }, 20000));
    ASSERT_FALSE(app.Email().empty());

    QSignalSpy states(&app, &Application::AuthorizationStateChanged);
    bool signed_out = false;
    // Runs inside the event loop: LogOut is emitted and the state change checked on the spot, then
    // Quit ends Run.
    QTimer::singleShot(0, [&] {
        const int before = states.count();
        Q_EMIT app.Menu()->Signals().LogOut();
        // Exactly one AuthorizationStateChanged, carrying false, must follow LogOut before the
        // emit returns.
        signed_out = states.count() == before + 1 && !states.last().at(0).toBool();
        Q_EMIT app.Menu()->Signals().Quit();
    });
    EXPECT_EQ(app.Run(), 0);
    EXPECT_TRUE(signed_out);
    EXPECT_TRUE(app.Email().empty());
    // Any top-level dialog still open is deleted before Shutdown.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<QDialog*>(w)) delete w;
    app.Shutdown();
}

// The whole start-up on a private X server without a tray host.
class ApplicationOnXTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets its own Xvfb and points the environment at it.
        ASSERT_TRUE(xvfb_.Running());
        xvfb_.Export();
    }

    // Presses one combination and returns the kinds of the GlobalHotkeyCaught emissions after it.
    // It waits up to 5000 scaled ms until the expected number arrived, or the full 700 when none
    // is expected.
    std::vector<int> Press(const std::string& keys, const QSignalSpy& spy, int expected) {
        const int before = spy.count();
        EXPECT_EQ(testsupport::RunCommand({"xdotool", "key", keys}), 0);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::Scaled(expected ? 5000 : 700));
        while (std::chrono::steady_clock::now() < deadline && (expected == 0 || spy.count() - before < expected)) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            QThread::msleep(10);
        }
        std::vector<int> kinds;
        // The first argument of each emission is the capture kind.
        for (int i = before; i < spy.count(); ++i) kinds.push_back(spy.at(i).at(0).value<dudaruvovivo::ScreenType>());
        return kinds;
    }

    testsupport::TempHome home_;
    testsupport::XvfbServer xvfb_;
};

TEST_F(ApplicationOnXTest, HotkeysReachTheApplicationAlsoWithoutATray) {
    TestApplication app({});
    testsupport::LogCapture log;
    ASSERT_TRUE(app.Init());
    // Start-up goes on without a tray host and says so in the log.
    EXPECT_TRUE(log.Contains("system tray is not available"));
    QSignalSpy spy(&app, &Application::GlobalHotkeyCaught);
    EXPECT_EQ(Press("ctrl+shift+5", spy, 1), std::vector<int>{1});
    EXPECT_EQ(Press("ctrl+shift+6", spy, 1), std::vector<int>{2});
    EXPECT_EQ(Press("ctrl+shift+7", spy, 1), std::vector<int>{3});
    EXPECT_TRUE(Press("ctrl+alt+shift+5", spy, 0).empty());
    // The menu shows the combination that was registered.
    EXPECT_EQ(app.Menu()->Action(kMenuScreenshotFull)->shortcut(), QKeySequence("Ctrl+Shift+5"));
    app.Shutdown();
}

// Signed out the combinations are left to the other programs, at a start without a stored account
// as after a logout, and while a sign-in is only asked for (it may fail); the account that comes
// takes them.
TEST_F(ApplicationOnXTest, SignedOutAtTheStartTheCombinationsAreLeftToOtherPrograms) {
    testsupport::StandIn standin;
    ASSERT_TRUE(standin.Running());
    standin.ExportServiceRoot();
    TestApplication app({"-noballoon"});
    ASSERT_TRUE(app.Init());
    QSignalSpy spy(&app, &Application::GlobalHotkeyCaught);
    std::vector<int> signed_out, signing_in, signed_in;
    // Every step runs inside the event loop, so key events and signals are delivered while Press
    // pumps it.
    QTimer::singleShot(0, [&] {
        // With no account stored, nothing may be grabbed.
        signed_out = Press("ctrl+shift+5", spy, 0);
        // Only asks for a sign-in; the combinations stay free until one succeeds.
        app.OnAuthorize("demo@talvex.test");
        signing_in = Press("ctrl+shift+6", spy, 0);
        TokenResult tokens;
        auto controller = app.Authorization();
        if (controller->GetTokensByPassword("demo@talvex.test", "demo-password", &tokens) == AuthStatus::SUCCEEDED)
            Q_EMIT controller->TokensReceived("demo@talvex.test", tokens.refresh_token, tokens.access_token);
        // Only now is a capture kind expected.
        signed_in = Press("ctrl+shift+7", spy, 1);
        Q_EMIT app.Menu()->Signals().Quit();
    });
    EXPECT_EQ(app.Run(), 0);
    EXPECT_TRUE(signed_out.empty());
    EXPECT_TRUE(signing_in.empty()) << "taken while the sign-in was only asked for";
    EXPECT_EQ(signed_in, std::vector<int>{3});
    app.Shutdown();
}

TEST_F(ApplicationOnXTest, TheMenusCaptureItemsStartTheCaptureAMomentLaterAndQuitEndsTheRun) {
    TestApplication app({"-noballoon"});
    ASSERT_TRUE(app.Init());
    testsupport::LogCapture log;
    QElapsedTimer timer;
    bool at_once = true;
    QTimer::singleShot(0, [&] {
        timer.start();
        Q_EMIT app.Menu()->Signals().ScreenshotFull();
        // True here would mean the full capture ran within the signal itself.
        at_once = log.Contains("ImageLoader is not initialized.");
        Q_EMIT app.Menu()->Signals().ScreenshotArea();
    });
    // The area item opens the selection dialog over the screen; it is closed again before Quit.
    bool area_dialog_seen = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // The dialog is the content of a kept full-screen window, not a window of its own.
        for (QWidget* widget : QApplication::allWidgets()) {
            if (widget->isVisible() && qobject_cast<dudaruvovivo::DudaruvovivoDialog*>(widget)) {
                area_dialog_seen = true;
                // Closing it lets the area capture end before Quit.
                widget->close();
            }
        }
        // Quits once the dialog was seen and the full capture reached the upload step, or after 5
        // s regardless.
        if ((area_dialog_seen && log.Contains("ImageLoader is not initialized.")) || timer.elapsed() > 5000)
            Q_EMIT app.Menu()->Signals().Quit();
    });
    poll.start(20);
    EXPECT_EQ(app.Run(), 0);
    EXPECT_FALSE(at_once);
    // At least 200 ms passed between the request and the quit.
    EXPECT_GE(timer.elapsed(), 200);
    // Nobody is signed in: the capture reaches the upload engine, which is not open.
    EXPECT_TRUE(log.Contains("ImageLoader is not initialized."));
    EXPECT_TRUE(area_dialog_seen);
    EXPECT_TRUE(log.Contains("Program finished."));
    app.Shutdown();
}

TEST_F(ApplicationOnXTest, ACombinationTakenByAnotherProgramShowsNoShortcutAndStartUpGoesOn) {
    // A second connection plays another program and takes Ctrl+Shift+6 before the application
    // starts.
    Display* other = XOpenDisplay(xvfb_.Display().c_str());
    ASSERT_NE(other, nullptr);
    // Only the variant without lock modifiers is grabbed, which is enough to make the
    // application's registration of that kind fail.
    XGrabKey(other, XKeysymToKeycode(other, '6'), ControlMask | ShiftMask, DefaultRootWindow(other), True,
             GrabModeAsync, GrabModeAsync);
    XSync(other, False);

    TestApplication app({});
    testsupport::LogCapture log;
    ASSERT_TRUE(app.Init());
    // Only the Area kind fails, and start-up still succeeds.
    EXPECT_TRUE(log.Contains("Failed registering hotkeys. Type: 2 Mod: << 100663296 Code: 54."));
    EXPECT_FALSE(log.Contains("Failed registering hotkeys. Type: 1"));
    // A kind that failed to register shows no shortcut in the menu.
    EXPECT_TRUE(app.Menu()->Action(kMenuScreenshotArea)->shortcut().isEmpty());
    EXPECT_EQ(app.Menu()->Action(kMenuScreenshotFull)->shortcut(), QKeySequence("Ctrl+Shift+5"));
    EXPECT_EQ(app.Menu()->Action(kMenuScreenshotWindow)->shortcut(), QKeySequence("Ctrl+Shift+7"));
    app.Shutdown();
    XCloseDisplay(other);
}

// A settings file may hold combinations the dialog never lets through. A bare key would be taken
// from every program on the desktop, a modifier alone or Meta are refused as well: each such kind
// gets its default, with a warning.
TEST_F(ApplicationOnXTest, StoredCombinationsThatBreakTheDialogsRulesFallBackToTheDefaults) {
    struct Case {
        const char* stored;
        const char* logged;
    };
    const Case cases[] = {
        {"65 0 0 0 0", "Type: 1 Mod: 0 Code: 65."},                 // a bare "a"
        {"0 0 0 0 67108864", "Type: 2 Mod: 67108864 Code: 0."},     // Ctrl alone
        {"55 0 0 0 335544320", "Type: 3 Mod: 335544320 Code: 55."}, // Ctrl+Meta+7
    };
    {
        // Written before the application starts, to the store it uses. The block ends so the store
        // is synced and closed first.
        utils::Settings store(QSettings::UserScope, QStringLiteral("Talvex"), QStringLiteral("Talvex_Dudaruvovivo"),
                              nullptr);
        // Type n gets the nth case.
        for (int type = 1; type <= 3; ++type)
            store.SetValue(SettingsKeys::HotkeyKey(type), QString::fromLatin1(cases[type - 1].stored));
        store.Sync();
    }
    TestApplication app({});
    testsupport::LogCapture log;
    ASSERT_TRUE(app.Init());
    for (const Case& c : cases) {
        const std::string expected = std::string("Stored hotkey is not allowed, the default is used. ") + c.logged;
        bool warned = false;
        for (const std::string& line : log.Lines())
            warned = warned || (line.find(expected) != std::string::npos && line.find("[WARNING]") != std::string::npos);
        EXPECT_TRUE(warned) << c.stored << "\n" << log.Text();
    }
    QSignalSpy spy(&app, &Application::GlobalHotkeyCaught);
    // The bare key is not grabbed.
    EXPECT_TRUE(Press("a", spy, 0).empty());
    EXPECT_EQ(Press("ctrl+shift+5", spy, 1), std::vector<int>{1});
    EXPECT_EQ(app.Menu()->Action(kMenuScreenshotFull)->shortcut(), QKeySequence("Ctrl+Shift+5"));
    EXPECT_EQ(app.Menu()->Action(kMenuScreenshotArea)->shortcut(), QKeySequence("Ctrl+Shift+6"));
    EXPECT_EQ(app.Menu()->Action(kMenuScreenshotWindow)->shortcut(), QKeySequence("Ctrl+Shift+7"));
    {
        utils::Settings store(QSettings::UserScope, QStringLiteral("Talvex"), QStringLiteral("Talvex_Dudaruvovivo"),
                              nullptr);
        for (int type = 1; type <= 3; ++type)
            EXPECT_EQ(store.Value(SettingsKeys::HotkeyKey(type)).toString().toStdString(),
                      Hotkeys::DefaultHotkey(static_cast<dudaruvovivo::ScreenType>(type)).ToStoredString());
    }
    // Nothing of the refused combinations is held: another program can take the bare key.
    Display* other = XOpenDisplay(xvfb_.Display().c_str());
    ASSERT_NE(other, nullptr);
    // Static so the captureless lambda, the only kind that converts to XErrorHandler, can set it.
    static bool refused;
    refused = false;
    XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) -> int {
        refused = true;
        return 0;
    });
    XGrabKey(other, XKeysymToKeycode(other, 'a'), 0, DefaultRootWindow(other), True, GrabModeAsync, GrabModeAsync);
    // The Ctrl plus Mod4 variant of 7, from the third case, must be free too.
    XGrabKey(other, XKeysymToKeycode(other, '7'), ControlMask | Mod4Mask, DefaultRootWindow(other), True,
             GrabModeAsync, GrabModeAsync);
    // Flushes both grabs, so any refusal arrives before the handler is restored.
    XSync(other, False);
    XSetErrorHandler(previous);
    EXPECT_FALSE(refused);
    XCloseDisplay(other);
    app.Shutdown();
}

}  // namespace
