// An X server with access control (a cookie in its authority file): the probe tells a connection
// the server takes from one it refuses, with the server's words, and writes nothing to standard
// error. The screen grab whose own connection is refused (the authority file changed under the
// running program) says so once in the log, nothing on standard error, and still grabs.

#include "common/linux/ScreenGrabNative.h"
#include "common/linux/XConnectionProbe.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QImage>
#include <QRect>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

namespace {

using x_connection_probe::Answer;

// One authority entry for any host and display: family "wild" (0xffff), no address, no number.
std::string WildCookieEntry(const std::string& cookie) {
    auto counted = [](const std::string& text) {
        return std::string{static_cast<char>(text.size() >> 8), static_cast<char>(text.size() & 0xff)} + text;
    };
    return std::string("\xff\xff", 2) + counted("") + counted("") + counted("MIT-MAGIC-COOKIE-1") + counted(cookie);
}

class GuardedX : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home_ = new testsupport::TempHome;
        good_ = home_->Root() + "/good.auth";
        wrong_ = home_->Root() + "/wrong.auth";
        empty_ = home_->Root() + "/empty.auth";
        testsupport::WriteFile(good_, WildCookieEntry(std::string(16, '\x5a')));
        testsupport::WriteFile(wrong_, WildCookieEntry(std::string(16, '\x33')));
        testsupport::WriteFile(empty_, "");
        xvfb_ = new testsupport::XvfbServer(640, 480, 24, {"-auth", good_});
        setenv("XAUTHORITY", good_.c_str(), 1);
        xvfb_->Export();
    }
    static void TearDownTestSuite() {
        delete xvfb_;
        delete home_;
    }

    // Standard error into a file while `run` runs; what was written there.
    static std::string StandardErrorOf(const std::function<void()>& run) {
        const std::string path = home_->Root() + "/stderr.txt";
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int saved = ::dup(STDERR_FILENO);
        ::dup2(file, STDERR_FILENO);
        run();
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        ::close(file);
        return testsupport::ReadFile(path);
    }

    static testsupport::TempHome* home_;
    static testsupport::XvfbServer* xvfb_;
    static std::string good_, wrong_, empty_;
};

testsupport::TempHome* GuardedX::home_ = nullptr;
testsupport::XvfbServer* GuardedX::xvfb_ = nullptr;
std::string GuardedX::good_, GuardedX::wrong_, GuardedX::empty_;

TEST_F(GuardedX, TheProbeTellsAcceptedFromRefusedWithTheServersWords) {
    ASSERT_TRUE(xvfb_->Running());
    struct Case {
        std::string authority;
        Answer answer;
    };
    const Case cases[] = {{good_, Answer::Accepted}, {wrong_, Answer::Refused}, {empty_, Answer::Refused}};
    for (const Case& c : cases) {
        setenv("XAUTHORITY", c.authority.c_str(), 1);
        std::string reason;
        Answer answer = Answer::Unknown;
        const std::string written = StandardErrorOf([&] { answer = x_connection_probe::Probe(xvfb_->Display(), &reason); });
        EXPECT_EQ(answer, c.answer) << c.authority << ": " << reason;
        if (c.answer == Answer::Refused) {
            EXPECT_FALSE(reason.empty()) << c.authority;
        }
        EXPECT_EQ(written, "") << c.authority;
    }
    setenv("XAUTHORITY", good_.c_str(), 1);
    // Not a local display, or no server there: only a real connection can tell.
    EXPECT_EQ(x_connection_probe::Probe("127.0.0.1:5", nullptr), Answer::Unknown);
    EXPECT_EQ(x_connection_probe::Probe(":4999", nullptr), Answer::Unknown);
    EXPECT_EQ(x_connection_probe::Probe("not a display", nullptr), Answer::Unknown);
}

TEST_F(GuardedX, AGrabWhoseOwnConnectionIsRefusedSaysSoOnceInTheLog) {
    ASSERT_TRUE(xvfb_->Running());
    setenv("XAUTHORITY", good_.c_str(), 1);
    testsupport::EnsureQtApp();
    ASSERT_TRUE(utils::SharedGrabAvailable());
    // The authority file changes under the running program: its toolkit connection stays, a new
    // connection is refused.
    setenv("XAUTHORITY", empty_.c_str(), 1);
    testsupport::LogCapture log;
    int grabbed = 0;
    const std::string written = StandardErrorOf([&] {
        for (int i = 0; i < 3; ++i) grabbed += utils::GrabRootAreaShared(QRect(0, 0, 64, 48)).isNull() ? 0 : 1;
    });
    setenv("XAUTHORITY", good_.c_str(), 1);
    EXPECT_EQ(grabbed, 3);
    EXPECT_EQ(written, "");
    int told = 0;
    for (const std::string& line : log.Lines())
        if (line.find("refused the screen grab a connection of its own") != std::string::npos) ++told;
    EXPECT_EQ(told, 1) << log.Text();
    EXPECT_FALSE(log.Contains("[ERROR]")) << log.Text();
}

}  // namespace
