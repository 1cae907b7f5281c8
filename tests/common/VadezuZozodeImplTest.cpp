#include "common/URLProcessorFactoryImpl.h"
#include "common/URLProcessorImpl.h"
#include "common/VadezuZozode.h"
#include "common/VadezuZozodeImpl.h"
#include "tests/support/StandIn.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QUrl>

#include <chrono>

using testsupport::StandIn;

namespace {

class VadezuZozodeImplTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testsupport::EnsureHttpInit(); }

    void SetUp() override {
        ASSERT_TRUE(standin_.Running());
        standin_.ExportServiceRoot(false);
    }
    // Release drops the sender the facade holds, so the next test's Init starts with no sender and
    // counters from one test never reach another.
    void TearDown() override { VadezuZozode::Instance().Release(); }

    std::vector<std::string> Targets() const {
        std::vector<std::string> out;
        for (const auto& r : standin_.RequestsTo("/update")) out.push_back(r.value("target").toString().toStdString());
        return out;
    }

    StandIn standin_;
    std::shared_ptr<URLProcessorFactory> factory_ =
        std::make_shared<URLProcessorFactoryImpl>(boost::function<bool()>(), boost::function<void()>());
};

TEST_F(VadezuZozodeImplTest, SendsTheExactStatisticsUrls) {
    auto sender = std::make_shared<VadezuZozodeImpl>();
    auto& facade = VadezuZozode::Instance();
    // The version "16.08.0035" appears below as t=linux_16080035, with the dots removed.
    ASSERT_TRUE(facade.Init(factory_, sender, "16.08.0035"));
    facade.Counter("ping", 1, "");
    facade.Counter("fail upload-now", 2, "");
    facade.CounterCode(404, "dispatcher", "");
    facade.SetExtra("user@example.com");
    facade.SslFailed();
    facade.SendParams("wr_rem", "7");
    facade.SetExtra("");
    facade.Counter("req", static_cast<int>(3000000000u), "a b/c");
    // Eight calls give six requests: the two SetExtra calls send nothing and only change the e=
    // parameter of later requests.
    ASSERT_TRUE(standin_.WaitForRequests("/update", 6));
    const std::string base = "/update?p=cloud&t=linux_16080035";
    // Worked cases: "fail upload-now" becomes fail_upload_now, CounterCode(404, "dispatcher")
    // becomes dispatcher_code_404 with value 1, SendParams carries bc=1 and no i=, and 3000000000
    // cast to int wraps to 3000000000 - 4294967296 = -1294967296.
    EXPECT_EQ(Targets(), (std::vector<std::string>{
                             base + "&i=ping:1&v=0",
                             base + "&i=fail_upload_now:2&v=0",
                             base + "&i=dispatcher_code_404:1&v=0",
                             base + "&i=ssl_failed:1&v=0&e=user%40example.com",
                             base + "&v=0&bc=1&e=user%40example.com&wr_rem=7",
                             base + "&i=req:-1294967296&v=0&add=a%20b%2Fc",
                         }));
}

// Every value goes into the url percent-encoded, so that the service reads back what was counted:
// a file name with a blank (every "(1)" copy has one), "&", "#", "%" and non-ASCII letters as the
// additional text and as a parameter's value, and an e-mail with "+", "&", "#" and "%" (all allowed
// in an address) as the extra text.
TEST_F(VadezuZozodeImplTest, EveryValueReachesTheServiceAsItWas) {
    const std::string name = "img-2026-12-14 (1) a&b#c%d+e \xD0\x81\xD0\xBB\xD0\xBA\xD0\xB0.png";
    const std::string email = "ann+x&y#z%w@example.com";
    auto sender = std::make_shared<VadezuZozodeImpl>();
    auto& facade = VadezuZozode::Instance();
    ASSERT_TRUE(facade.Init(factory_, sender, "1.0"));
    facade.SetExtra(email);
    facade.Counter("up_began", 1, name);
    facade.SendParams("file", name);
    ASSERT_TRUE(standin_.WaitForRequests("/update", 2));
    const auto requests = standin_.RequestsTo("/update");
    ASSERT_EQ(requests.size(), 2u);
    // Collects the query parameter names in the order the URL carried them, so the test also pins
    // where e= and add= go.
    const auto keys = [](const QJsonObject& request) {
        std::vector<std::string> out;
        for (const auto& key : request.value("query_keys").toArray()) out.push_back(key.toString().toStdString());
        return out;
    };
    EXPECT_EQ(keys(requests[0]), (std::vector<std::string>{"p", "t", "i", "v", "e", "add"}));
    EXPECT_EQ(requests[0].value("additional").toString().toStdString(), name);
    EXPECT_EQ(requests[1].value("extra").toString().toStdString(), email);
    EXPECT_EQ(keys(requests[1]), (std::vector<std::string>{"p", "t", "v", "bc", "e", "file"}));
    for (const auto& request : requests) EXPECT_EQ(request.value("extra").toString().toStdString(), email);
    const std::string target = requests[1].value("target").toString().toStdString();
    // Six is the length of "&file=", and file is the last key, so value is the still-encoded text
    // from there to the end of the URL.
    const std::string value = target.substr(target.find("&file=") + 6);
    EXPECT_EQ(QUrl::fromPercentEncoding(QByteArray::fromStdString(value)).toStdString(), name);
}

TEST_F(VadezuZozodeImplTest, NamesAndAdditionalTexts) {
    // Hyphen and blank become underscores, and each of the two UTF-8 bytes of the accented letter
    // becomes its own underscore, giving d__.
    EXPECT_EQ(VadezuZozodeImpl::SanitizeName("a_b-c d\xC3\xA9"), "a_b_c_d__");
    EXPECT_EQ(VadezuZozodeImpl::SanitizeName(""), "");
    VadezuZozodeImpl sender;
    const std::string long_add(300, 'x');
    const std::string url = sender.BuildCounterUrl("n", 1, long_add);
    // A 300-character additional text is cut to its first 260 characters.
    EXPECT_EQ(url.substr(url.find("&add=") + 5), std::string(260, 'x'));
    sender.SetExtra(std::string(200, 'e'));
    // With a 200-character extra text set, the additional text is left out entirely rather than
    // shortened.
    EXPECT_EQ(sender.BuildCounterUrl("n", 1, "more").find("&add="), std::string::npos);
}

TEST_F(VadezuZozodeImplTest, NotStartedDropsEverythingAtOnce) {
    VadezuZozodeImpl sender;
    sender.Counter("lost", 1, "");
    sender.SslFailed();
    sender.SendParams({{"k", "v"}});
    // Before Start every report is dropped at once, so the queue stays empty; Stop must also
    // return on a sender that was never started.
    EXPECT_EQ(sender.QueueSizeForTest(), 0u);
    sender.Stop();
}

TEST_F(VadezuZozodeImplTest, ADeadEndpointNeverSlowsTheCaller) {
    // Every /update request is held for 30 seconds, so the sender's requests stall and nothing
    // gets through.
    ASSERT_TRUE(standin_.AddFault("{\"prefix\": \"/update\", \"delay_ms\": 30000}"));
    auto sender = std::make_shared<VadezuZozodeImpl>();
    ASSERT_TRUE(sender->Start(factory_, "1.0"));
    const auto before = std::chrono::steady_clock::now();
    for (int i = 0; i < 5000; ++i) sender->Counter("burst", i, "");
    // After 5000 counters with nothing getting through, the queue holds at most 1001 entries.
    EXPECT_LE(sender->QueueSizeForTest(), 1001u);
    sender->Stop();
    // The whole burst plus Stop finishes well inside the 30-second delay, so Stop does not wait
    // for the stalled request.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

// Behind a manual proxy that refuses every tunnel each counter's request fails on the way, and the
// refusal is logged (a warning the first time). Logged on the counters' own thread, that line
// sends no counter: three counters are three tunnels asked for, not more.
TEST_F(VadezuZozodeImplTest, ACounterThatAProxyRefusesSendsNoCounterOfItsFailure) {
    standin_.ExportServiceRoot(true);
    ASSERT_TRUE(standin_.Control(R"({"set": {"proxy_auth": "ann:the new password"}})"));
    // The proxy now wants the new password while the factory offers the old one, so each tunnel
    // request is answered with 407.
    factory_->SetNetworkSettings(standin_.ProxyFront("ann", "an old password"));
    const auto refused = [this] {
        size_t count = 0;
        for (const auto& request : standin_.Requests())
            count += request.value("method").toString() == "CONNECT" && request.value("status").toInt() == 407;
        return count;
    };
    testsupport::LogCapture log;
    auto& facade = VadezuZozode::Instance();
    ASSERT_TRUE(facade.Init(factory_, std::make_shared<VadezuZozodeImpl>(), "1.0"));
    for (const char* name : {"first", "second", "third"}) facade.Counter(name, 1, "");
    ASSERT_TRUE(testsupport::WaitFor([&] { return refused() >= 3; }, 30000));
    // Exactly three: had the logged refusal sent a counter of its own, it would have asked for a
    // fourth tunnel.
    ASSERT_EQ(refused(), 3u);
    // The proxy takes the user again; a last counter goes through once whatever was queued before
    // it is done.
    ASSERT_TRUE(standin_.Control(R"({"set": {"proxy_auth": ""}})"));
    facade.Counter("marker", 1, "");
    ASSERT_TRUE(standin_.WaitForRequests("/update", 1));
    EXPECT_NE(Targets().back().find("&i=marker:1"), std::string::npos);
    // Only the marker reached /update, and no further tunnel was refused once the proxy let the
    // user in.
    EXPECT_EQ(Targets().size(), 1u);
    EXPECT_EQ(refused(), 3u);
    EXPECT_TRUE(log.Contains("The proxy refused the tunnel with status 407.")) << log.Text();
}

}  // namespace
