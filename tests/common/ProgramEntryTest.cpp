/*
 * Tests RunProgram, the entry point that creates the application, runs global set-up, Init, Run
 * and Shutdown, and then tears everything down. It does this through ProgramParts hooks and a fake
 * application that log each call into g_calls, and the tests compare that log's order. The file
 * also tests ScopeGuard, and checks that a UTF-8 path converts correctly under the entry point
 * even in the C locale.
 */
#include "common/Application.h"
#include "common/ProgramEntry.h"
#include "common/ScopeGuard.h"
#include "common/URLProcessorFactoryImpl.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The ordered log of calls made during one scenario; each RunScenario clears it.
std::vector<std::string> g_calls;

class FakeApplication : public Application {
public:
    FakeApplication(int& argc, char** argv, bool init_ok, int run_result)
        : Application(argc, argv), init_ok_(init_ok), run_result_(run_result) {}
    ~FakeApplication() override { g_calls.push_back("delete"); }
    bool Init() override {
        g_calls.push_back("Init");
        // A factory that says when its last holder lets it go.
        url_processor_factory_.reset(
            new URLProcessorFactoryImpl([] { return true; }, [] {}),
            [](URLProcessorFactory* f) {
                g_calls.push_back("factory dropped");
                delete f;
            });
        // The factory is installed even when Init then reports failure, so the failure path must
        // still release it before global clean-up.
        return init_ok_;
    }
    void Shutdown() override { g_calls.push_back("Shutdown"); }
    int Run() override {
        g_calls.push_back("Run");
        return run_result_;
    }
    void StopAndQuit() override {}

private:
    bool init_ok_;
    int run_result_;
};

// The entry point only sees Application; these hooks stand in for Init and Shutdown through the
// parts it is given.
struct Scenario {
    // Each field feeds one answer: global_ok is what GlobalInit returns, init_ok is what Init
    // returns, and run_result is what Run returns.
    bool global_ok = true;
    bool init_ok = true;
    int run_result = 0;
};

int RunScenario(const Scenario& s) {
    g_calls.clear();
    // Static, so argc and argv stay valid for as long as the application might use them.
    static int argc = 1;
    static char name[] = "talvex";
    static char* argv[] = {name, nullptr};
    // Uses Qt's offscreen platform, so the application needs no display.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The create hook runs before GlobalInit, as every expected log below shows.
    const ProgramParts parts{[s](int& c, char** v) -> Application* {
                                 g_calls.push_back("create");
                                 return new FakeApplication(c, v, s.init_ok, s.run_result);
                             },
                             [s] {
                                 g_calls.push_back("GlobalInit");
                                 return s.global_ok;
                             },
                             [] { g_calls.push_back("GlobalCleanup"); }};
    return RunProgram(argc, argv, parts);
}

}  // namespace

TEST(ProgramEntry, GlobalInitFailureExitsWithOneWithoutStartingTheApplication) {
    // When GlobalInit fails, the application is still created and deleted, but Init, Run, Shutdown
    // and GlobalCleanup are never called, and the exit code is 1.
    EXPECT_EQ(RunScenario({false, true, 0}), 1);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"create", "GlobalInit", "delete"}));
}

TEST(ProgramEntry, NormalRunReturnsRunsValueAndCleansUpTheHttpLayerLast) {
    // Nothing that may still hold a transfer outlives the global HTTP clean-up.
    EXPECT_EQ(RunScenario({true, true, 42}), 42);
    // Delete follows Shutdown, the factory is dropped together with the application, and
    // GlobalCleanup comes last.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"create", "GlobalInit", "Init", "Run", "Shutdown", "delete",
                                                 "factory dropped", "GlobalCleanup"}));
}

TEST(ProgramEntry, InitFailureExitsWithOneWithoutRunOrShutdown) {
    // A failed Init returns 1 and skips Run and Shutdown. The application, its factory and the
    // global layer are still torn down, in the same order as a normal run.
    EXPECT_EQ(RunScenario({true, false, 0}), 1);
    EXPECT_EQ(g_calls,
              (std::vector<std::string>{"create", "GlobalInit", "Init", "delete", "factory dropped", "GlobalCleanup"}));
}

TEST(ScopeGuard, RunsUnlessDismissed) {
    // A guard runs its action when its scope ends, unless the flag it was given is true at that
    // moment.
    int runs = 0;
    { ScopeGuard g([&] { ++runs; }); }
    EXPECT_EQ(runs, 1);
    bool dismissed = true;
    { ScopeGuard g([&] { ++runs; }, &dismissed); }
    EXPECT_EQ(runs, 1);
    dismissed = false;
    { ScopeGuard g([&] { ++runs; }, &dismissed); }
    EXPECT_EQ(runs, 2);
    // Leaving the scope by an exception also runs the action.
    try {
        ScopeGuard g([&] { ++runs; });
        throw std::runtime_error("leave by exception");
    } catch (const std::exception&) {
    }
    EXPECT_EQ(runs, 3);
}

// Runs the entry point and answers 0 when a UTF-8 path converted right while it ran.
int ConvertAPathUnderTheEntryPoint() {
    static int argc = 1;
    static char name[] = "talvex";
    static char* argv[] = {name, nullptr};
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    bool converted = false;
    // The check runs inside the create hook, so it sees whatever locale set-up RunProgram did
    // before creating the application. GlobalInit then answers false, which ends the run at once.
    const ProgramParts parts{[&converted](int& c, char** v) -> Application* {
                                 try {
                                     const boost::filesystem::path p(std::string("Sn\xC3\xADmek.png"));
                                     converted = p.wstring() == std::wstring(L"Sn\u00EDmek.png");
                                 } catch (const std::exception&) {
                                 }
                                 return new FakeApplication(c, v, true, 0);
                             },
                             [] { return false; }, [] {}};
    RunProgram(argc, argv, parts);
    // Exit code 3 marks a failed conversion, so the exit check below can tell it apart from
    // success.
    return converted ? 0 : 3;
}

TEST(ProgramEntry, PathsConvertAsUtf8EvenInTheCLocale) {
    // The path layer takes its conversion from the environment's locale when it first converts,
    // so the check runs in a fresh child of this program started with LC_ALL=C.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("LC_ALL", "C", 1);
    // The child process exits with the helper's answer; the parent then removes LC_ALL from its
    // own environment again.
    EXPECT_EXIT(std::exit(ConvertAPathUnderTheEntryPoint()), ::testing::ExitedWithCode(0), "");
    unsetenv("LC_ALL");
}
