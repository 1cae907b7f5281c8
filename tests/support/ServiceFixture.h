#pragma once

// A test fixture for components that talk to the service: a stand-in of their own, an HTTP factory
// without callbacks, discovery clients pointed at the stand-in (or at nothing), and the usage
// counters recorded.

#include "common/DispatcherClientImpl.h"
#include "common/URLProcessorFactoryImpl.h"
#include "tests/support/StandIn.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class ServiceFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        EnsureQtApp();
        EnsureHttpInit();
    }

    void SetUp() override {
        ASSERT_TRUE(standin_.Running());
        counters_ = RecordingCounterSender::Install();
    }

    void TearDown() override {
        for (const auto& dispatcher : dispatchers_) dispatcher->Close();
    }

    // A discovery client over plain HTTP at the stand-in, or at `root` when given; closed at the end.
    std::shared_ptr<DispatcherClientImpl> MakeDispatcher(const std::string& root = "") {
        auto dispatcher = std::make_shared<DispatcherClientImpl>();
        EXPECT_TRUE(dispatcher->Init(factory_, root.empty() ? standin_.HttpRoot() + "/dispatcher/" : root));
        dispatchers_.push_back(dispatcher);
        return dispatcher;
    }

    // A discovery base on a 127.0.0.1 port where nothing listens.
    static std::string UnreachableRoot() { return "http://127.0.0.1:" + std::to_string(UnusedPort()) + "/dispatcher/"; }

    StandIn standin_;
    std::shared_ptr<URLProcessorFactoryImpl> factory_ =
        std::make_shared<URLProcessorFactoryImpl>(boost::function<bool()>(), boost::function<void()>());
    std::shared_ptr<RecordingCounterSender> counters_;

private:
    std::vector<std::shared_ptr<DispatcherClientImpl>> dispatchers_;
};

}  // namespace testsupport
