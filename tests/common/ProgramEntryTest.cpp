#include "common/Application.h"
#include "common/ProgramEntry.h"
#include "common/ScopeGuard.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::vector<std::string> g_calls;

class FakeApplication : public Application {
public:
    FakeApplication(int& argc, char** argv, bool init_ok, int run_result)
        : Application(argc, argv), init_ok_(init_ok), run_result_(run_result) {}
    ~FakeApplication() override { g_calls.push_back("delete"); }
    bool Init() override {
        g_calls.push_back("Init");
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
    bool global_ok = true;
    bool init_ok = true;
    int run_result = 0;
};

int RunScenario(const Scenario& s) {
    g_calls.clear();
    static int argc = 1;
    static char name[] = "talvex";
    static char* argv[] = {name, nullptr};
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ProgramParts parts;
    parts.create_application = [s](int& c, char** v) -> Application* {
        g_calls.push_back("create");
        return new FakeApplication(c, v, s.init_ok, s.run_result);
    };
    parts.global_init = [s] {
        g_calls.push_back("GlobalInit");
        return s.global_ok;
    };
    parts.global_cleanup = [] { g_calls.push_back("GlobalCleanup"); };
    return RunProgram(argc, argv, parts);
}

}  // namespace

TEST(ProgramEntry, GlobalInitFailureExitsWithOneWithoutStartingTheApplication) {
    EXPECT_EQ(RunScenario({false, true, 0}), 1);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"create", "GlobalInit", "delete"}));
}

TEST(ProgramEntry, NormalRunReturnsRunsValueAndCleansUpBeforeDeleting) {
    EXPECT_EQ(RunScenario({true, true, 42}), 42);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"create", "GlobalInit", "Init", "Run", "Shutdown", "GlobalCleanup",
                                                 "delete"}));
}

TEST(ProgramEntry, InitFailureExitsWithOneWithoutRunOrShutdown) {
    EXPECT_EQ(RunScenario({true, false, 0}), 1);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"create", "GlobalInit", "Init", "GlobalCleanup", "delete"}));
}

TEST(ScopeGuard, RunsUnlessDismissed) {
    int runs = 0;
    { ScopeGuard g([&] { ++runs; }); }
    EXPECT_EQ(runs, 1);
    bool dismissed = true;
    { ScopeGuard g([&] { ++runs; }, &dismissed); }
    EXPECT_EQ(runs, 1);
    dismissed = false;
    { ScopeGuard g([&] { ++runs; }, &dismissed); }
    EXPECT_EQ(runs, 2);
    try {
        ScopeGuard g([&] { ++runs; });
        throw std::runtime_error("leave by exception");
    } catch (const std::exception&) {
    }
    EXPECT_EQ(runs, 3);
}

TEST(ProgramEntry, PathsConvertAsUtf8EvenInTheCLocale) {
    setlocale(LC_ALL, "C");
    g_calls.clear();
    bool checked = false;
    static int argc = 1;
    static char name[] = "talvex";
    static char* argv[] = {name, nullptr};
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ProgramParts parts;
    parts.create_application = [&](int& c, char** v) -> Application* {
        const boost::filesystem::path p(std::string("Sn\xC3\xADmek.png"));
        checked = p.wstring() == std::wstring(L"Sn\u00EDmek.png");
        return new FakeApplication(c, v, true, 0);
    };
    parts.global_init = [] { return false; };
    parts.global_cleanup = [] {};
    RunProgram(argc, argv, parts);
    EXPECT_TRUE(checked);
}
