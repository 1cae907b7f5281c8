#include "common/DispatcherClientImpl.h"
#include "common/URLProcessorFactoryImpl.h"
#include "tests/support/StandIn.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using testsupport::LogCapture;
using testsupport::RecordingCounterSender;
using testsupport::StandIn;

namespace {

class DispatcherClientImplTest : public ::testing::Test {
protected:
    // HTTP set-up is done once for the suite, not per test.
    static void SetUpTestSuite() { testsupport::EnsureHttpInit(); }

    void SetUp() override {
        ASSERT_TRUE(standin_.Running());
        // Each test starts with a fresh recorder; tests that install another mid-way read only the
        // counters sent after it.
        counters_ = RecordingCounterSender::Install();
        ASSERT_TRUE(client_->Init(factory_, standin_.HttpRoot() + "/dispatcher/"));
    }
    void TearDown() override { client_->Close(); }

    size_t Asked(const std::string& letter) const { return standin_.RequestsTo("/dispatcher/" + letter).size(); }

    // Sets the counter in every answer to 3: an answer serves three lookups from the cache after
    // the lookup that fetched it.
    StandIn standin_{{"{\"set\": {\"dispatcher_counter\": 3}}"}};
    std::shared_ptr<URLProcessorFactoryImpl> factory_ =
        std::make_shared<URLProcessorFactoryImpl>(boost::function<bool()>(), boost::function<void()>());
    // Clock in seconds with an arbitrary start; tests move it with += and -= to cross the 900 s
    // cache time.
    std::atomic<std::time_t> now_{1000000};
    // The client reads time only through this lambda, so cache ages follow now_ and not the wall
    // clock.
    std::shared_ptr<DispatcherClientImpl> client_ =
        std::make_shared<DispatcherClientImpl>([this] { return now_.load(); });
    std::shared_ptr<RecordingCounterSender> counters_;
};

TEST_F(DispatcherClientImplTest, AnswerServesItsCounterWithinTheCacheTime) {
    DispatcherUrl url;
    // Four lookups 100 s apart: the first asks, and the next three are the counter's three uses,
    // at ages 100, 200 and 300 s.
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(client_->GetUrl(DispatcherClient::OAuth, &url), DispatcherClient::Succeeded) << i;
        EXPECT_EQ(url.GetUrl(), standin_.HttpRoot() + "/oauth/token");
        EXPECT_EQ(url.GetIp(), "127.0.0.1");
        EXPECT_TRUE(url.IsValid());
        now_ += 100;
    }
    EXPECT_EQ(Asked("o"), 1u);
    // The fifth lookup finds all uses spent and asks again, at now 1000400.
    client_->GetUrl(DispatcherClient::OAuth, &url);
    EXPECT_EQ(Asked("o"), 2u);

    // 900 s is still fresh, 901 s is not; a clock that went back is a miss too.
    now_ += 900;
    // That entry is 900 s old here (1000400 to 1001300); the step below makes it 901, and the one
    // after puts now 10 s before the refetch at 1001301.
    client_->GetUrl(DispatcherClient::OAuth, &url);
    EXPECT_EQ(Asked("o"), 2u);
    now_ += 1;
    client_->GetUrl(DispatcherClient::OAuth, &url);
    EXPECT_EQ(Asked("o"), 3u);
    now_ -= 10;
    client_->GetUrl(DispatcherClient::OAuth, &url);
    EXPECT_EQ(Asked("o"), 4u);

    // Each type has its own entry; Invalidate drops one.
    client_->GetUrl(DispatcherClient::Upload, &url);
    EXPECT_EQ(url.GetUrl(), standin_.HttpRoot() + "/upload/");
    // Publish was never cached, so dropping it changes nothing; only Upload's drop shows, as "u"
    // reaching 2 while "o" stays at 4.
    client_->Invalidate(DispatcherClient::Upload);
    client_->Invalidate(DispatcherClient::Publish);
    client_->GetUrl(DispatcherClient::Upload, &url);
    EXPECT_EQ(Asked("u"), 2u);
    EXPECT_EQ(Asked("o"), 4u);
}

// A look ahead (while a capture is encoded) asks the network only when told to and only for what
// is not cached, and never spends one of the answer's uses: the lookups that follow go to the
// network exactly when they would have without it.
TEST_F(DispatcherClientImplTest, ALookAheadSpendsNoUseOfTheCachedAnswer) {
    DispatcherUrl url;
    // With no network allowed and nothing cached, the peek fails, leaves url empty and sends no
    // request.
    EXPECT_FALSE(client_->PeekUrl(DispatcherClient::Upload, false, &url));
    EXPECT_TRUE(url.IsEmpty());
    EXPECT_EQ(Asked("u"), 0u);
    ASSERT_TRUE(client_->PeekUrl(DispatcherClient::Upload, true, &url));
    EXPECT_EQ(url.GetUrl(), standin_.HttpRoot() + "/upload/");
    EXPECT_EQ(Asked("u"), 1u);
    // Five more peeks on the cached entry leave its three uses untouched.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(client_->PeekUrl(DispatcherClient::Upload, true, &url));
    // The counter is 3: three lookups from the cache, the fourth asks again.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(client_->GetUrl(DispatcherClient::Upload, &url), DispatcherClient::Succeeded);
    EXPECT_EQ(Asked("u"), 1u);
    client_->GetUrl(DispatcherClient::Upload, &url);
    EXPECT_EQ(Asked("u"), 2u);
}

TEST_F(DispatcherClientImplTest, MalformedAnswersAreRefusedWithTheirOwnLine) {
    const struct {
        const char* body;
        // Each body breaks the "url ip counter CR LF" shape at a different point; the JSON escapes
        // reach the service as real CR and LF bytes.
        const char* line;
    } cases[] = {
        {"https://x.example/o", "Invalid dispatcher response first not found."},
        {" https://x.example/o 127.0.0.1 3\\r\\n", "Invalid dispatcher response first not found."},
        {"https://x.example/o  3\\r\\n", "Invalid dispatcher response second not found."},
        {"https://x.example/o 127.0.0.1", "Invalid dispatcher response second not found."},
        {"https://x.example/o 127.0.0.1 3", "Invalid dispatcher response end line not found."},
        {"https://x.example/o 127.0.0.1 3\\n", "Invalid dispatcher response end line not found."},
        {"https://x.example/o 127.0.0.1 \\r\\n", "Invalid dispatcher response end line not found."},
        {"https://x.example/o 127.0.0.1 0\\r\\n", "Invalid dispatcher response invalid counter."},
        {"https://x.example/o 127.0.0.1 many\\r\\n", "Invalid dispatcher response invalid counter."},
    };
    // Each fault is for one request only, so it shapes just the next "o" lookup; the refused
    // answers must not be cached for the loop to reach the service each time.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        ASSERT_TRUE(standin_.AddFault(std::string("{\"prefix\": \"/dispatcher/o\", \"times\": 1, \"body\": \"") +
                                      c.body + "\"}"));
        LogCapture log;
        // Starts non-empty, so the checks below show that a refused answer clears the output
        // rather than leaving the stale value.
        DispatcherUrl url("stale", "1.2.3.4");
        EXPECT_EQ(client_->GetUrl(DispatcherClient::OAuth, &url), DispatcherClient::InvalidResponse);
        EXPECT_TRUE(log.Contains(c.line)) << log.Text();
        EXPECT_TRUE(url.IsEmpty());
        EXPECT_FALSE(url.IsValid());
    }
    // Only the line counts: what follows the first CR LF is ignored.
    ASSERT_TRUE(standin_.AddFault(
        "{\"prefix\": \"/dispatcher/d\", \"times\": 1, \"body\": \"https://d.example/ 127.0.0.1 2\\r\\njunk\"}"));
    DispatcherUrl url;
    EXPECT_EQ(client_->GetUrl(DispatcherClient::Download, &url), DispatcherClient::Succeeded);
    EXPECT_EQ(url.GetUrl(), "https://d.example/");
}

TEST_F(DispatcherClientImplTest, EndlessAnswerIsReadOnlyUpToItsCap) {
    const struct {
        const char* letter;
        int type;
        const char* body;
        DispatcherClient::Result expected;
    } cases[] = {
        {"m", DispatcherClient::Zediv, "<html><body>", DispatcherClient::InvalidResponse},
        {"u", DispatcherClient::Upload, "https://u.example/ 127.0.0.1 2\\r\\n", DispatcherClient::Succeeded},
    };
    // The HTML body never forms a line and is refused. The Upload body starts with a whole line,
    // so the cut at the cap still leaves a usable answer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        ASSERT_TRUE(standin_.AddFault(std::string("{\"prefix\": \"/dispatcher/") + c.letter +
                                      "\", \"times\": 1, \"endless\": true, \"body\": \"" + c.body + "\"}"));
        // Runs on another thread, so the test can bound its wait and stop the client if the read
        // never ends.
        auto lookup = std::async(std::launch::async, [this, &c] {
            DispatcherUrl out;
            return client_->GetUrl(c.type, &out);
        });
        // Loopback moves 64 KiB in far less than this; an endless read never ends.
        if (lookup.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "discovery still reading an endless answer";
            // Stop ends the stuck read, so get() below returns instead of blocking the test.
            client_->Stop();
        }
        EXPECT_EQ(lookup.get(), c.expected);
    }
}

// The cap is the longest answer read whole: one of exactly the cap is not "longer" (a Warning line
// would send a usage counter for nothing), one byte more is cut at the cap and said so. The line
// comes first either way, so both are used.
TEST_F(DispatcherClientImplTest, AnAnswerOfExactlyItsCapIsReadWhole) {
    const std::string line = "https://u.example/ 127.0.0.1 2\\r\\n";
    const size_t line_bytes = line.size() - 2;  // the escapes stand for two bytes
    for (size_t size : {DispatcherClientImpl::kMaxAnswerBytes, DispatcherClientImpl::kMaxAnswerBytes + 1}) {
        SCOPED_TRACE(size);
        // The padding makes the decoded body exactly size bytes: 32 bytes of line plus size minus
        // 32 x's.
        ASSERT_TRUE(standin_.AddFault("{\"prefix\": \"/dispatcher/u\", \"times\": 1, \"body\": \"" + line +
                                      std::string(size - line_bytes, 'x') + "\"}"));
        LogCapture log;
        DispatcherUrl url;
        EXPECT_EQ(client_->GetUrl(DispatcherClient::Upload, &url), DispatcherClient::Succeeded);
        EXPECT_EQ(url.GetUrl(), "https://u.example/");
        ASSERT_EQ(standin_.RequestsTo("/dispatcher/u").back().value("resp_body").toInt(), static_cast<int>(size));
        EXPECT_EQ(log.Contains("Dispatcher answer longer than 65536 bytes; the rest is not read."),
                  size > DispatcherClientImpl::kMaxAnswerBytes)
            << log.Text();
        // Drops the entry so the next size fetches again rather than reading the cache.
        client_->Invalidate(DispatcherClient::Upload);
    }
}

TEST_F(DispatcherClientImplTest, HttpAndNetworkFailures) {
    DispatcherUrl url;
    LogCapture log;
    // An unknown type asks for the letter "a", which the service does not know (404).
    EXPECT_EQ(client_->GetUrl(9, &url), DispatcherClient::InvalidResponse);
    EXPECT_TRUE(log.Contains("Invalid service type."));
    EXPECT_TRUE(log.Contains("Invalid response code."));
    EXPECT_TRUE(counters_->Has("dispatcher_code_404"));
    EXPECT_EQ(Asked("a"), 1u);
    // GetResponseCode reports the HTTP status of the last lookup.
    EXPECT_EQ(client_->GetResponseCode(), 404);

    // A 500 on the Zediv letter maps to OtherFailed, with a counter for that code.
    ASSERT_TRUE(standin_.AddFault("{\"prefix\": \"/dispatcher/m\", \"times\": 1, \"status\": 500}"));
    EXPECT_EQ(client_->GetUrl(DispatcherClient::Zediv, &url), DispatcherClient::OtherFailed);
    EXPECT_TRUE(log.Contains("Other failed."));
    EXPECT_TRUE(counters_->Has("dispatcher_code_500"));

    auto dead = std::make_shared<DispatcherClientImpl>();
    // Nothing listens on an unused port, so the connection itself fails and no HTTP status comes
    // back.
    ASSERT_TRUE(dead->Init(factory_, "http://127.0.0.1:" + std::to_string(testsupport::UnusedPort()) + "/d/"));
    // A fresh recorder, so the check below sees only this client's counters.
    counters_ = RecordingCounterSender::Install();
    EXPECT_EQ(dead->GetUrl(DispatcherClient::OAuth, &url), DispatcherClient::NetworkFailed);
    EXPECT_TRUE(log.Contains("Network failed."));
    EXPECT_FALSE(counters_->Has("dispatcher_code_1"));
    dead->Close();

    auto tls = std::make_shared<DispatcherClientImpl>();
    ASSERT_TRUE(tls->Init(factory_, standin_.HttpsRoot() + "/dispatcher/"));
    unsetenv("TALVEX_CA_FILE");
    EXPECT_EQ(tls->GetUrl(DispatcherClient::OAuth, &url), DispatcherClient::SslFailed);
    setenv("TALVEX_CA_FILE", standin_.CaFile().c_str(), 1);
    EXPECT_EQ(tls->GetUrl(DispatcherClient::OAuth, &url), DispatcherClient::Succeeded);
    EXPECT_EQ(url.GetUrl(), standin_.HttpsRoot() + "/oauth/token");
    // Unset again so that later tests start without it.
    unsetenv("TALVEX_CA_FILE");
    tls->Close();
}

TEST_F(DispatcherClientImplTest, StopEndsALookupAndLeavesTheClientUsable) {
    DispatcherUrl url;
    // Caches Publish first, to show after the stop that Stop kept the cache.
    ASSERT_EQ(client_->GetUrl(DispatcherClient::Publish, &url), DispatcherClient::Succeeded);
    ASSERT_TRUE(standin_.AddFault("{\"prefix\": \"/dispatcher/o\", \"times\": 1, \"hold\": true}"));
    auto lookup = std::async(std::launch::async, [this] {
        DispatcherUrl out;
        return client_->GetUrl(DispatcherClient::OAuth, &out);
    });
    // The stand-in logs the held lookup as it arrives.
    ASSERT_TRUE(standin_.WaitForRequests("/dispatcher/o", 1, 30000));
    // Stopping only after the request is logged interrupts a transfer in flight, not one still to
    // begin.
    client_->Stop();
    EXPECT_EQ(lookup.get(), DispatcherClient::Stopped);
    // Fresh recorder: the lookup after the stop must succeed without sending that code counter.
    counters_ = RecordingCounterSender::Install();
    EXPECT_EQ(client_->GetUrl(DispatcherClient::OAuth, &url), DispatcherClient::Succeeded);
    EXPECT_FALSE(counters_->Has("dispatcher_code_1"));
    // The entry fetched before the stop is still there.
    EXPECT_EQ(client_->GetUrl(DispatcherClient::Publish, &url), DispatcherClient::Succeeded);
    // One request only, the fetch before the stop; the later Publish lookup came from the cache.
    EXPECT_EQ(Asked("w"), 1u);
}

}  // namespace
