/*
 * Tests URLProcessorFactoryImpl. Network settings given to the factory reach every processor it
 * made that is still alive, and every processor made later. Processors that were dropped leave its
 * live list. After ResetCallbacks, a 403 runs the forbidden callback neither on processors made
 * before nor on ones made after. CreateURLProcessor replaces the processor a caller holds.
 */
#include "common/URLProcessorFactoryImpl.h"
#include "common/URLProcessorImpl.h"
#include "tests/support/StandIn.h"

#include <gtest/gtest.h>

namespace {

NetworkSettings ManualProxy(int port) {
    NetworkSettings s;
    s.mode = NetworkSettings::ManualProxy;
    s.host = "127.0.0.1";
    s.port = port;
    return s;
}

TEST(URLProcessorFactoryImpl, ProxyChangesReachLiveObjectsAndPruneDeadOnes) {
    // Empty callbacks; these tests never need them to run.
    auto factory = std::make_shared<URLProcessorFactoryImpl>(boost::function<bool()>(), boost::function<void()>());
    factory->SetUserAgent("agent/1");
    auto first = factory->Create(false);
    auto second = factory->Create(false);
    auto third = factory->Create(true);
    // Drops the only owner of second, so the next SetNetworkSettings finds it expired and
    // LiveListSizeForTest reports the two that remain.
    second.reset();
    NetworkSettings s = ManualProxy(3128);
    s.noVerifySsl = true;
    factory->SetNetworkSettings(s);
    EXPECT_EQ(factory->LiveListSizeForTest(), 2u);
    for (const auto& live : {first, third}) {
        const auto* impl = dynamic_cast<URLProcessorImpl*>(live.get());
        ASSERT_NE(impl, nullptr);
        EXPECT_EQ(const_cast<URLProcessorImpl*>(impl)->GetNetworkSettings(), s);
    }
    auto later = factory->Create(false);
    EXPECT_EQ(dynamic_cast<URLProcessorImpl*>(later.get())->GetNetworkSettings(), s);
    // noVerifySsl set in the settings means the processor does not verify SSL.
    EXPECT_FALSE(dynamic_cast<URLProcessorImpl*>(later.get())->GetVerifySsl());
}

TEST(URLProcessorFactoryImpl, AfterResetCallbacksA403RunsNoCallback) {
    testsupport::EnsureHttpInit();
    testsupport::StandIn standin;
    ASSERT_TRUE(standin.Running());
    int calls = 0;
    // Counts calls to the forbidden callback; a 403 answer triggers it.
    auto factory = std::make_shared<URLProcessorFactoryImpl>(boost::function<bool()>(), [&calls] { ++calls; });
    auto before = factory->Create(false);
    ASSERT_TRUE(before->Open(nullptr));
    const DispatcherUrl forbidden(standin.HttpRoot() + "/_control/sink?status=403");
    auto run = [&](const std::shared_ptr<URLProcessor>& p) {
        p->Get(forbidden, false, false);
        std::vector<char> chunk(1024);
        StreamBuffer buffer{chunk.data(), chunk.size()};
        uint64_t count = 0;
        // Read returns 1 while it delivers data; any other value ends the loop.
        while (p->Read(buffer, &count) == 1) {
        }
        return p->Finish();
    };
    EXPECT_EQ(run(before), URLProcessor::Forbidden);
    EXPECT_EQ(calls, 1);
    factory->ResetCallbacks();
    // The processor made before ResetCallbacks no longer runs the callback either.
    EXPECT_EQ(run(before), URLProcessor::Forbidden);
    auto after = factory->Create(false);
    ASSERT_TRUE(after->Open(nullptr));
    EXPECT_EQ(run(after), URLProcessor::Forbidden);
    EXPECT_EQ(calls, 1);
    before->Close();
    after->Close();
}

TEST(URLProcessorFactoryImpl, CreateURLProcessorReplacesTheHeldObject) {
    auto factory = std::make_shared<URLProcessorFactoryImpl>(boost::function<bool()>(), boost::function<void()>());
    std::shared_ptr<URLProcessor> held = factory->Create(false);
    std::weak_ptr<URLProcessor> old = held;
    CreateURLProcessor(factory, &held, true);
    // Expiry shows that no owner of the old processor remains, the factory included.
    EXPECT_TRUE(old.expired());
    EXPECT_NE(held, nullptr);
}

}  // namespace
