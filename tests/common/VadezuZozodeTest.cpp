/*
 * Checks the VadezuZozode singleton on its own, with a recording sender in place of the network
 * one: reports are forwarded in order, code counters are named name_code_N with value 1, Release
 * stops the sender once and cuts it off, and Init keeps a sender even when its Start fails.
 */
#include "common/VadezuZozode.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using testsupport::RecordingCounterSender;

TEST(VadezuZozode, WithoutASenderEveryReportGoesNowhere) {
    // The sender that was held until the release hears nothing more, and nothing crashes.
    auto sender = RecordingCounterSender::Install();
    VadezuZozode::Instance().Release();
    VadezuZozode::Instance().Counter("lost", 1, "");
    VadezuZozode::Instance().CounterCode(500, "lost", "");
    VadezuZozode::Instance().SslFailed();
    VadezuZozode::Instance().SendParams("k", "v");
    EXPECT_TRUE(sender->Counters().empty());
    EXPECT_TRUE(sender->SentParams().empty());
}

TEST(VadezuZozode, ForwardsCountersCodesAndParams) {
    auto sender = RecordingCounterSender::Install();
    auto& facade = VadezuZozode::Instance();
    facade.Counter("a", 5, "x");
    facade.Counter("b", "y", 6);
    facade.CounterCode(404, "remote", "");
    facade.CounterCode(-3, "neg", "");
    // Results 0, 1 and 2 report nothing, which is why only seven counters are recorded.
    for (unsigned result : {0u, 1u, 2u}) facade.CounterCodeIfFailed(result, "quiet", 500, "");
    facade.CounterCodeIfFailed(3, "req", 500, "u");
    // The counter is named after the code argument, not the result, so code 0 with result 11 gives
    // req_code_0.
    facade.CounterCodeIfFailed(11, "req", 0, "u");
    facade.SslFailed();
    facade.SendParams("k", "v");
    const auto c = sender->Counters();
    ASSERT_EQ(c.size(), 7u);
    EXPECT_EQ(c[0].name, "a");
    EXPECT_EQ(c[0].value, 5);
    EXPECT_EQ(c[1].name, "b");
    EXPECT_EQ(c[1].value, 6);
    EXPECT_EQ(c[1].additional, "y");
    EXPECT_EQ(c[2].name, "remote_code_404");
    EXPECT_EQ(c[2].value, 1);
    EXPECT_EQ(c[3].name, "neg_code_-3");
    EXPECT_EQ(c[4].name, "req_code_500");
    EXPECT_EQ(c[5].name, "req_code_0");
    EXPECT_EQ(c[6].name, "ssl_failed");
    ASSERT_EQ(sender->SentParams().size(), 1u);
    EXPECT_EQ(sender->SentParams()[0].at(0).first, "k");

    VadezuZozode::Instance().Release();
    EXPECT_EQ(sender->StopCount(), 1);
    facade.Counter("after", 1, "");
    EXPECT_EQ(sender->Counters().size(), 7u);
}

TEST(VadezuZozode, KeepsASenderWhoseStartFailed) {
    auto sender = std::make_shared<RecordingCounterSender>();
    sender->start_result = false;
    // Init returns false when Start fails, yet the facade still forwards later counters to that
    // sender.
    EXPECT_FALSE(VadezuZozode::Instance().Init(nullptr, sender, "1"));
    VadezuZozode::Instance().Counter("still", 1, "");
    EXPECT_TRUE(sender->Has("still"));
    VadezuZozode::Instance().Release();
}
