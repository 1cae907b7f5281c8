#include "common/SysSignalController.h"
#include "tests/support/Slowdown.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>

namespace {

class SysSignalControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::EnsureQtApp();
        QObject::connect(&SysSignalController::Instance(), &SysSignalController::Sigterm, &receiver_,
                         [this] { ++emitted_; });
    }
    void TearDown() override {
        if (SysSignalController::Instance().IsInstalled()) SysSignalController::Instance().Deinit();
    }

    // Lets the GUI thread's event loop see what the handler wrote.
    void Pump(int expected) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::Scaled(expected ? 3000 : 300));
        while (std::chrono::steady_clock::now() < deadline && (expected == 0 || emitted_ < expected)) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(5);
        }
    }

    QObject receiver_;
    int emitted_ = 0;
};

TEST_F(SysSignalControllerTest, EachSignalBecomesOneSigtermOnTheGuiThread) {
    testsupport::LogCapture log;
    ASSERT_TRUE(SysSignalController::Instance().Init());
    EXPECT_TRUE(log.Contains("SysSignalController installed."));

    ASSERT_EQ(::raise(SIGTERM), 0);
    Pump(1);
    EXPECT_EQ(emitted_, 1);
    EXPECT_TRUE(log.Contains("Signal is caught: 15."));

    // Two in a row give two; Ctrl+C in a terminal takes the same road.
    ::raise(SIGTERM);
    ::raise(SIGINT);
    Pump(3);
    EXPECT_EQ(emitted_, 3);
    EXPECT_TRUE(log.Contains("Signal is caught: 2."));
    Pump(0);
    EXPECT_EQ(emitted_, 3);
}

TEST_F(SysSignalControllerTest, AfterRemovalASignalNeitherEndsTheProcessNorQuitsALaterRun) {
    ASSERT_TRUE(SysSignalController::Instance().Init());
    SysSignalController::Instance().Deinit();
    EXPECT_FALSE(SysSignalController::Instance().IsInstalled());

    ::raise(SIGTERM);  // the process must live on: it may be in the middle of its shutdown
    Pump(0);
    EXPECT_EQ(emitted_, 0);

    testsupport::LogCapture log;
    SysSignalController::Instance().Deinit();
    EXPECT_TRUE(log.Contains("SysSignalController is not initialized."));

    // The byte of the late signal does not quit the next installation.
    ASSERT_TRUE(SysSignalController::Instance().Init());
    Pump(0);
    EXPECT_EQ(emitted_, 0);
    ::raise(SIGTERM);
    Pump(1);
    EXPECT_EQ(emitted_, 1);
}

TEST_F(SysSignalControllerTest, ChildProcessesDoNotInheritThePair) {
    ASSERT_TRUE(SysSignalController::Instance().Init());
    std::string listing;
    ASSERT_EQ(testsupport::RunCommand({"sh", "-c", "ls -l /proc/$$/fd"}, &listing), 0);
    EXPECT_EQ(listing.find("socket:"), std::string::npos) << listing;
}

}  // namespace
