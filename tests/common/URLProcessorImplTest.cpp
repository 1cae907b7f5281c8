#include "common/CloudUtils.h"
#include "common/SilenceBudget.h"
#include "common/URLProcessorFactoryImpl.h"
#include "common/URLProcessorImpl.h"
#include "tests/support/Slowdown.h"
#include "tests/support/StandIn.h"
#include "tests/support/TestSupport.h"

#include <QJsonArray>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

using testsupport::LogCapture;
using testsupport::RecordingCounterSender;
using testsupport::StandIn;

namespace {

class URLProcessorImplTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testsupport::EnsureHttpInit(); }

    void SetUp() override {
        ASSERT_TRUE(standin_.Running());
        unsetenv("TALVEX_CA_FILE");
        unsetenv("http_proxy");
        unsetenv("HTTP_PROXY");
        unsetenv("https_proxy");
        unsetenv("all_proxy");
        unsetenv("no_proxy");
        unsetenv("NO_PROXY");
        URLProcessorImpl::SetStallLimit(std::chrono::seconds(30));
        counters_ = RecordingCounterSender::Install();
        processor_ = factory_->Create(true);
        ASSERT_TRUE(processor_->Open(&headers_));
    }

    void TearDown() override {
        processor_->Close();
        unsetenv("TALVEX_CA_FILE");
        URLProcessorImpl::SetStallLimit(std::chrono::seconds(30));
    }

    // GET to its end; returns the body.
    std::string GetAll(const std::string& url, size_t buffer_size = 8192, int* last_read = nullptr) {
        processor_->Get(DispatcherUrl(url), false, false);
        std::string body;
        std::vector<char> chunk(buffer_size);
        int result;
        for (;;) {
            StreamBuffer buffer{chunk.data(), chunk.size()};
            uint64_t count = 0;
            result = processor_->Read(buffer, &count);
            if (result != 1) break;
            body.append(chunk.data(), count);
        }
        if (last_read) *last_read = result;
        return body;
    }

    std::string ReqText() const {
        for (const auto& call : counters_->Counters())
            if (call.name == "req") return call.additional;
        return "(no req counter)";
    }

    StandIn standin_;
    std::shared_ptr<URLProcessorFactoryImpl> factory_ =
        std::make_shared<URLProcessorFactoryImpl>(boost::function<bool()>(), [this] { ++forbidden_calls_; });
    std::shared_ptr<URLProcessor> processor_;
    std::shared_ptr<RecordingCounterSender> counters_;
    std::string headers_;
    std::atomic<int> forbidden_calls_{0};
};

TEST_F(URLProcessorImplTest, EveryStatusMapsToItsResultAndReqCounter) {
    const struct {
        int status;
        URLProcessor::Result result;
    } cases[] = {
        {200, URLProcessor::Succeeded},     {201, URLProcessor::Created},         {204, URLProcessor::NoContent},
        {250, URLProcessor::Status250},     {403, URLProcessor::Forbidden},       {404, URLProcessor::NotFound},
        {429, URLProcessor::TooManyRequests}, {451, URLProcessor::Blocked},       {500, URLProcessor::OtherFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        counters_ = RecordingCounterSender::Install();
        const std::string url = standin_.HttpRoot() + "/_control/sink?status=" + std::to_string(c.status);
        GetAll(url);
        EXPECT_EQ(processor_->Finish(), c.result);
        EXPECT_EQ(processor_->GetResponseCode(), c.status);
        EXPECT_EQ(ReqText(), std::to_string(c.result) + "_" + std::to_string(c.status) + "__" + url);
    }
    EXPECT_EQ(forbidden_calls_, 1);
}

TEST_F(URLProcessorImplTest, RefusedConnectionIsANetworkFailure) {
    const std::string url = "http://127.0.0.1:" + std::to_string(testsupport::UnusedPort()) + "/x";
    int last = 0;
    EXPECT_EQ(GetAll(url, 8192, &last), "");
    EXPECT_EQ(last, 3);
    EXPECT_EQ(processor_->Finish(), URLProcessor::NetworkFailed);
    EXPECT_EQ(processor_->GetResponseCode(), 1);
    EXPECT_EQ(ReqText(), "2_1_2_7_" + url);  // CURLE_COULDNT_CONNECT
}

TEST_F(URLProcessorImplTest, BodyComesThroughASmallBufferWithItsContentHash) {
    const std::string body(16384, 'k');
    ASSERT_TRUE(standin_.AddFault("{\"prefix\": \"/web/big\", \"body\": \"" + body + "\"}"));
    processor_->Get(DispatcherUrl(standin_.HttpRoot() + "/web/big"), false, false);
    std::vector<char> chunk(4096);
    std::string got;
    for (int i = 0; i < 4; ++i) {
        StreamBuffer buffer{chunk.data(), chunk.size()};
        uint64_t count = 0;
        ASSERT_EQ(processor_->Read(buffer, &count), 1) << i;
        EXPECT_EQ(count, 4096u);
        got.append(chunk.data(), count);
    }
    StreamBuffer buffer{chunk.data(), chunk.size()};
    uint64_t count = 0;
    EXPECT_EQ(processor_->Read(buffer, &count), 3);
    EXPECT_EQ(got, body);
    EXPECT_EQ(processor_->Finish(), URLProcessor::Succeeded);

    ContentHasher hasher;
    hasher.Init();
    hasher.Update(body.data(), body.size());
    Hash expected;
    hasher.Finish(body.size(), &expected);
    EXPECT_EQ(processor_->GetContentHash(), expected);
    EXPECT_NE(headers_.find("Content-Length: 16384"), std::string::npos);

    // An empty answer leaves the previous hash in place.
    GetAll(standin_.HttpRoot() + "/_control/sink?status=204");
    EXPECT_EQ(processor_->Finish(), URLProcessor::NoContent);
    EXPECT_EQ(processor_->GetContentHash(), expected);
}

TEST_F(URLProcessorImplTest, RangeIsSentOnlyWhenStartIsBelowEnd) {
    processor_->Get(DispatcherUrl(standin_.HttpRoot() + "/web/ranged"), false, false, ByteRange{100, 199});
    GetAll(standin_.HttpRoot() + "/web/plain");  // the first request was never read: nothing sent
    processor_->Finish();
    processor_->Get(DispatcherUrl(standin_.HttpRoot() + "/web/ranged"), false, false, ByteRange{100, 199});
    std::vector<char> chunk(8192);
    StreamBuffer buffer{chunk.data(), chunk.size()};
    uint64_t count = 0;
    while (processor_->Read(buffer, &count) == 1) {
    }
    processor_->Finish();
    GetAll(standin_.HttpRoot() + "/web/one");
    processor_->Get(DispatcherUrl(standin_.HttpRoot() + "/web/one"), false, false, ByteRange{5, 5});
    while (processor_->Read(buffer, &count) == 1) {
    }
    processor_->Finish();

    const auto ranged = standin_.RequestsTo("/web/ranged");
    ASSERT_EQ(ranged.size(), 1u);
    EXPECT_EQ(ranged[0].value("range").toString().toStdString(), "bytes=100-199");
    for (const auto& request : standin_.RequestsTo("/web/one")) EXPECT_FALSE(request.contains("range"));
    EXPECT_EQ(standin_.RequestsTo("/web/plain").size(), 1u);
}

TEST_F(URLProcessorImplTest, FinishWithoutReadingSendsNothing) {
    processor_->Get(DispatcherUrl(standin_.HttpRoot() + "/web/never"), false, false);
    EXPECT_EQ(processor_->Finish(), URLProcessor::Succeeded);
    EXPECT_EQ(processor_->GetResponseCode(), 1);
    GetAll(standin_.HttpRoot() + "/web/after");
    processor_->Finish();
    ASSERT_TRUE(standin_.WaitForRequests("/web/after", 1));
    EXPECT_TRUE(standin_.RequestsTo("/web/never").empty());
}

TEST_F(URLProcessorImplTest, StoppedObjectSendsNothingUntilResumed) {
    processor_->Stop();
    const std::string url = standin_.HttpRoot() + "/web/stopped";
    int last = 0;
    GetAll(url, 8192, &last);
    EXPECT_EQ(last, 2);
    EXPECT_EQ(processor_->Finish(), URLProcessor::Stopped);
    EXPECT_EQ(ReqText(), "1_1__" + url);
    uint64_t length = 0;
    EXPECT_EQ(processor_->Head(DispatcherUrl(url), &length, false), URLProcessor::Stopped);
    processor_->Resume();
    GetAll(url);
    EXPECT_EQ(processor_->Finish(), URLProcessor::Succeeded);
    EXPECT_EQ(standin_.RequestsTo("/web/stopped").size(), 1u);
}

TEST_F(URLProcessorImplTest, HeadReportsLengthOrStatus) {
    uint64_t length = 0;
    ASSERT_TRUE(standin_.AddFault("{\"prefix\": \"/web/sized\", \"body\": \"0123456789\"}"));
    EXPECT_EQ(processor_->Head(DispatcherUrl(standin_.HttpRoot() + "/web/sized"), &length, false),
              URLProcessor::Succeeded);
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(processor_->Head(DispatcherUrl(standin_.HttpRoot() + "/nothing-here"), &length, false),
              URLProcessor::OtherFailed);
    EXPECT_EQ(processor_->GetResponseCode(), 404);
}

TEST_F(URLProcessorImplTest, PostAndPutCarryTheirBodies) {
    std::string body = "a=1&b=2";
    processor_->Post(DispatcherUrl(standin_.HttpRoot() + "/_control/sink?status=201"),
                     StreamBuffer{&body[0], body.size()}, false);
    std::string answer = [&] {
        std::string out;
        std::vector<char> chunk(100);
        for (;;) {
            StreamBuffer buffer{chunk.data(), chunk.size()};
            uint64_t count = 0;
            if (processor_->Read(buffer, &count) != 1) break;
            out.append(chunk.data(), count);
        }
        return out;
    }();
    EXPECT_EQ(processor_->Finish(), URLProcessor::Created);
    EXPECT_NE(answer.find("\"received\": 7"), std::string::npos) << answer;

    // 3 MiB in 256 KiB writes; the last Write returns while the answer is still to come.
    const size_t total = 3 << 20;
    std::vector<char> data(total, 'u');
    processor_->Put(DispatcherUrl(standin_.HttpRoot() + "/_control/sink?status=204"), total, false);
    for (size_t sent = 0; sent < total; sent += 256 << 10) {
        StreamBuffer piece{data.data() + sent, 256 << 10};
        ASSERT_EQ(processor_->Write(piece), 1) << sent;
    }
    EXPECT_EQ(processor_->Finish(), URLProcessor::NoContent);
    const auto sinks = standin_.RequestsTo("/_control/sink");
    ASSERT_EQ(sinks.size(), 2u);
    EXPECT_EQ(sinks[1].value("method").toString(), "PUT");
    EXPECT_EQ(sinks[1].value("req_body").toInt(), static_cast<int>(total));
}

TEST_F(URLProcessorImplTest, ShortUploadNeverCompletes) {
    std::vector<char> data(1000, 'u');
    processor_->Put(DispatcherUrl(standin_.HttpRoot() + "/_control/sink"), 5000, false);
    EXPECT_EQ(processor_->Write(StreamBuffer{data.data(), data.size()}), 1);
    EXPECT_EQ(processor_->Finish(), URLProcessor::NetworkFailed);
    EXPECT_EQ(ReqText().substr(0, 6), "2_1_4_");
}

TEST_F(URLProcessorImplTest, StalledServerMakesReadAndWriteGiveUp) {
    URLProcessorImpl::SetStallLimit(std::chrono::milliseconds(500));
    const std::string half(20000, 's');
    ASSERT_TRUE(standin_.AddFault("{\"prefix\": \"/web/stall\", \"body\": \"" + half + half +
                                  "\", \"stall_ms\": 20000}"));
    LogCapture log;
    int last = 0;
    const std::string got = GetAll(standin_.HttpRoot() + "/web/stall", 4096, &last);
    EXPECT_EQ(last, 3);
    EXPECT_EQ(got.size(), half.size());
    EXPECT_TRUE(log.Contains("read timed out."));
    EXPECT_EQ(processor_->Finish(), URLProcessor::NetworkFailed);
    EXPECT_EQ(ReqText().substr(0, 8), "2_1_4_7_");

    // The server stops reading the body: the socket buffers fill and the upload stalls.
    ASSERT_TRUE(standin_.AddFault("{\"prefix\": \"/web/upstall\", \"method\": \"PUT\", \"stall_ms\": 20000}"));
    const size_t total = 64 << 20;
    std::vector<char> data(total, 'w');
    processor_->Put(DispatcherUrl(standin_.HttpRoot() + "/web/upstall"), total, false);
    EXPECT_EQ(processor_->Write(StreamBuffer{data.data(), data.size()}), 3);
    EXPECT_TRUE(log.Contains("write timed out."));
    EXPECT_EQ(processor_->Finish(), URLProcessor::NetworkFailed);
}

TEST_F(URLProcessorImplTest, TricklingAnswerIsCutLikeASilentOne) {
    // A byte every 300 ms keeps the connection busy, but far below any useful speed: the whole
    // answer would take about 12 s, the stall window is one second.
    URLProcessorImpl::SetStallLimit(std::chrono::seconds(1));
    const std::string body(40, 't');
    ASSERT_TRUE(standin_.AddFault("{\"prefix\": \"/web/trickle\", \"body\": \"" + body + "\", \"trickle_ms\": 300}"));
    int last = 0;
    const std::string got = GetAll(standin_.HttpRoot() + "/web/trickle", 4096, &last);
    EXPECT_EQ(last, 3);
    EXPECT_LT(got.size(), body.size());
    EXPECT_EQ(processor_->Finish(), URLProcessor::NetworkFailed);
    // The curl code of a time-out.
    EXPECT_EQ(ReqText().substr(0, 9), "2_1_2_28_");
}

// Time limits count silence, not the server's thinking: a service that says nothing is given up
// once the stall limit (30 s, the product's own) has passed without a byte, and not before; the
// request went to it once.
TEST_F(URLProcessorImplTest, ASilentServiceIsGivenUpAtTheStallLimitAndNotBefore) {
    ASSERT_EQ(URLProcessorImpl::GetStallLimit(), std::chrono::seconds(30));
    ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/web/silent", "hold": true})"));
    LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    processor_->LimitNextAnswer(64 * 1024);
    int last = 0;
    EXPECT_EQ(GetAll(standin_.HttpRoot() + "/web/silent", 4096, &last), "");
    const auto spent = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(last, 3);
    // A loaded machine can only make it later.
    EXPECT_GE(spent, std::chrono::seconds(29));
    EXPECT_LE(spent, std::chrono::seconds(testsupport::Scaled(45)));
    EXPECT_EQ(processor_->Finish(), URLProcessor::NetworkFailed);
    EXPECT_EQ(standin_.HeldRequests("/web/silent"), 1u);
}

// Once an answer has begun it must keep coming: 400 bytes a second of an answer whose cap (16 MiB)
// would allow 17 minutes from its first byte is cut by the rate floor within one stall window.
TEST_F(URLProcessorImplTest, AnAnswerThatDripsBelowTheRateFloorIsCutWithinAStallWindow) {
    ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/web/drip", "filler_bytes": 1048576, "rate_bps": 400})"));
    LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    processor_->LimitNextAnswer(16 << 20);
    int last = 0;
    const std::string got = GetAll(standin_.HttpRoot() + "/web/drip", 4096, &last);
    const auto spent = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(last, 3);
    EXPECT_TRUE(log.Contains("The answer came too slowly.")) << log.Text();
    EXPECT_GT(got.size(), 0u);
    EXPECT_LT(got.size(), size_t(1) << 20);
    EXPECT_LE(spent, std::chrono::seconds(testsupport::Scaled(45)));
    EXPECT_EQ(processor_->Finish(), URLProcessor::NetworkFailed);
}

// An answer that comes at a steady rate a real link has is read whole, however long its length
// makes it take: 1 MiB at 48 KiB/s takes about 21 s, and its cap allows 64 s from its first byte.
TEST_F(URLProcessorImplTest, AnAnswerAtASteadyRateIsReadWholeHoweverLongItTakes) {
    ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/web/steady", "filler_bytes": 1048576, "rate_bps": 49152})"));
    LogCapture log;
    processor_->LimitNextAnswer(1 << 20);
    int last = 0;
    const std::string got = GetAll(standin_.HttpRoot() + "/web/steady", 65536, &last);
    EXPECT_EQ(got.size(), size_t(1) << 20);
    EXPECT_EQ(got, std::string(size_t(1) << 20, 'x'));
    EXPECT_EQ(processor_->Finish(), URLProcessor::Succeeded) << log.Text();
    EXPECT_EQ(standin_.RequestsTo("/web/steady").size(), 1u);
}

// Follows `budget` on the test's thread for its scope.
struct Followed {
    explicit Followed(SilenceBudget* budget) { SilenceBudget::FollowOnThisThread(budget); }
    ~Followed() { SilenceBudget::FollowOnThisThread(nullptr); }
};

// The silence the work a request serves (a capture's) may still meet ends the wait for an answer:
// a request unanswered when it is spent is given up, sent once, and its wait is spent; an answer
// on its way is no silence, however long it takes, and a request answered late spends nothing.
TEST_F(URLProcessorImplTest, AWorksSilenceEndsTheWaitForAnAnswerNotAnAnswerOnItsWay) {
    SilenceBudget budget;
    const Followed followed(&budget);
    {
        ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/web/silent", "hold": true})"));
        LogCapture log;
        budget.Begin(std::chrono::milliseconds(testsupport::Scaled(300)));
        processor_->LimitNextAnswer(64 * 1024);
        int last = 0;
        EXPECT_EQ(GetAll(standin_.HttpRoot() + "/web/silent", 4096, &last), "");
        EXPECT_EQ(last, 3);
        EXPECT_TRUE(log.Contains("Given up: the time of the work it serves is up.")) << log.Text();
        EXPECT_EQ(processor_->Finish(), URLProcessor::NetworkFailed);
        ASSERT_TRUE(standin_.WaitForRequests("/web/silent", 1));
        EXPECT_EQ(standin_.HeldRequests("/web/silent"), 1u);
        EXPECT_GE(budget.Spent(), std::chrono::milliseconds(testsupport::Scaled(300)));
        // Nothing more goes out for that work.
        processor_->Get(DispatcherUrl(standin_.HttpRoot() + "/web/other"), false, false);
        EXPECT_TRUE(log.Contains("Not sent: the time of the work it serves is up.")) << log.Text();
        processor_->Finish();
        EXPECT_TRUE(standin_.RequestsTo("/web/other").empty());
    }
    {
        // 48 KiB at 16 KiB/s, a tenth of a second's worth at a time, after the server thought for
        // longer than the silence left: the answer is read whole and spends nothing.
        ASSERT_TRUE(standin_.AddFault(
            R"({"prefix": "/web/steady", "filler_bytes": 49152, "rate_bps": 16384, "delay_ms": )" +
            std::to_string(testsupport::Scaled(600)) + "}"));
        LogCapture log;
        budget.EndFirst();
        budget.Begin(std::chrono::milliseconds(testsupport::Scaled(800)));
        const SilenceBudget::Duration before = budget.Spent();
        processor_->LimitNextAnswer(1 << 20);
        int last = 0;
        EXPECT_EQ(GetAll(standin_.HttpRoot() + "/web/steady", 1024, &last), std::string(49152, 'x'));
        EXPECT_FALSE(log.Contains("Given up")) << log.Text();
        EXPECT_EQ(processor_->Finish(), URLProcessor::Succeeded) << log.Text();
        EXPECT_LT(budget.Spent() - before, std::chrono::milliseconds(testsupport::Scaled(300)));
    }
}

// A request that ends without an answer its caller can use moved the work on by nothing: its whole
// wait is silence, the bytes of an answer that dripped included, and so is the wait of an answer
// that came whole but that its caller cannot use. One answered whole spends next to nothing, and
// keeps its wait for the answer with its try: spent if the try fails. Each is held against the
// silence the service kept for certain (its delay, or the floor's window for the drip), which no
// load on the machine can shorten.
TEST_F(URLProcessorImplTest, ARequestWithoutAnAnswerToUseSpendsItsWholeWait) {
    const int window = testsupport::Scaled(1000);
    URLProcessorImpl::SetStallLimit(std::chrono::milliseconds(window));
    const int delay = testsupport::Scaled(600);
    const std::string late = R"("delay_ms": )" + std::to_string(delay);
    const struct {
        const char* path;
        std::string fault;
        URLProcessor::Result result;
        bool unusable;  // its caller tells that it cannot use the answer
        bool in_failed_try;  // the request belongs to a try that then fails
        int silent_ms;  // what must be spent at least; 0: none of the delay
    } cases[] = {
        {"/web/error", R"("status": 500, )" + late, URLProcessor::OtherFailed, false, false, delay},
        // Cut by the floor (ours from its first byte, the library's from the request's start).
        {"/web/drip", R"("body": "x", "endless": true, "trickle_ms": 100, )" + late, URLProcessor::NetworkFailed,
         false, false, std::max(delay, window)},
        {"/web/page", R"("body": "<html>", )" + late, URLProcessor::Succeeded, true, false, delay},
        {"/web/pagetry", R"("body": "<html>", )" + late, URLProcessor::Succeeded, true, true, delay},
        {"/web/fine", R"("body": "<html>", )" + late, URLProcessor::Succeeded, false, false, 0},
        {"/web/finetry", R"("body": "<html>", )" + late, URLProcessor::Succeeded, false, true, delay},
    };
    SilenceBudget budget;
    const Followed followed(&budget);
    budget.Begin(std::chrono::seconds(1000));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(standin_.AddFault(std::string(R"({"prefix": ")") + c.path + R"(", )" + c.fault + "}"));
        LogCapture log;
        const SilenceBudget::Duration before = budget.Spent();
        const auto started = std::chrono::steady_clock::now();
        if (c.in_failed_try) budget.TryBegins();
        processor_->LimitNextAnswer(64 * 1024);
        GetAll(standin_.HttpRoot() + c.path);
        EXPECT_EQ(processor_->Finish(), c.result) << log.Text();
        if (c.unusable) processor_->AnswerUnusable();
        if (c.in_failed_try) budget.TryFailed();
        const auto spent = budget.Spent() - before;
        const auto elapsed = std::chrono::steady_clock::now() - started;
        if (c.silent_ms > 0) {
            EXPECT_GE(spent, std::chrono::milliseconds(c.silent_ms * 19 / 20));
        } else {
            // The service's delay came before the answer's last byte: none of it is spent.
            EXPECT_LE(spent + std::chrono::milliseconds(delay), elapsed);
        }
        // Counted once, also where the try kept it first: never more than the request lasted.
        EXPECT_LE(spent, elapsed);
    }
}

// The answer to an upload's body follows the rules of every answer: once begun it must keep coming
// at the floor rate, and its bytes do not put off the end of the wait for it. A drip after the
// service's answer, and headers that never end, are cut within a floor's window, and that window is
// spent as silence whole: the body's last leaving, however late a loaded machine notices it, dates
// from no later than the answer's first byte.
TEST_F(URLProcessorImplTest, AnUploadsAnswerThatTricklesIsCut) {
    const int window = testsupport::Scaled(800);
    URLProcessorImpl::SetStallLimit(std::chrono::milliseconds(window));
    const char* trickles[] = {R"("endless": true, "trickle_ms": 150)", R"("head_trickle_ms": 150)"};
    std::vector<char> data(100000, 'u');
    for (const char* trickle : trickles) {
        SCOPED_TRACE(trickle);
        ASSERT_TRUE(standin_.AddFault(std::string(R"({"prefix": "/web/up", "method": "PUT", "times": 1, "body": "stored", )") +
                                      trickle + "}"));
        LogCapture log;
        SilenceBudget budget;
        budget.Begin(std::chrono::seconds(1000));
        processor_->Put(DispatcherUrl(standin_.HttpRoot() + "/web/up"), data.size(), false);
        ASSERT_EQ(processor_->Write(StreamBuffer{data.data(), data.size()}), 1);
        auto finished = std::async(std::launch::async, [&] {
            const Followed followed(&budget);
            return processor_->Finish();
        });
        if (finished.wait_for(std::chrono::milliseconds(testsupport::Scaled(20000))) != std::future_status::ready) {
            processor_->Stop();
            finished.get();
            processor_->Resume();
            FAIL() << "the trickling answer still holds the upload\n" << log.Text();
        }
        EXPECT_EQ(finished.get(), URLProcessor::NetworkFailed) << log.Text();
        EXPECT_TRUE(log.Contains("The answer came too slowly.")) << log.Text();
        EXPECT_FALSE(processor_->AnswerTimedOut());
        EXPECT_GE(budget.Spent(), std::chrono::milliseconds(window));
    }
}

// A peer that takes a PUT's body at a slow link's pace (64 KiB every 16 ms, through a small receive
// window) and then answers 204: the body's bytes keep moving for about four seconds.
class SlowReadingPeer {
public:
    SlowReadingPeer() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        const int small = 64 << 10;
        setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 1) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~SlowReadingPeer() {
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        if (thread_.joinable()) thread_.join();
    }
    int Port() const { return port_; }

private:
    void Serve() {
        const int peer = accept(listener_, nullptr, nullptr);
        if (peer < 0) return;
        std::string head;
        std::vector<char> piece(64 << 10);
        size_t body = 0, expected = 0;
        for (;;) {
            const ssize_t got = recv(peer, piece.data(), piece.size(), 0);
            if (got <= 0) break;
            if (expected == 0) {
                head.append(piece.data(), got);
                const size_t end = head.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                const size_t at = head.find("Content-Length: ");
                expected = at == std::string::npos ? 0 : std::stoull(head.substr(at + 16));
                body = head.size() - end - 4;
            } else {
                body += got;
            }
            if (expected && body >= expected) {
                const char answer[] = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
                send(peer, answer, sizeof answer - 1, MSG_NOSIGNAL);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(16));  // the link's pace, not a wait for an event
        }
        close(peer);
    }

    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Bytes moving are no silence for the work a request serves: a body that takes far longer to go
// out than the silence the work may meet is sent whole, its answer still counts, and it spends
// nothing.
TEST_F(URLProcessorImplTest, ABodyGoingOutIsNoSilenceForTheWorkItServes) {
    SlowReadingPeer peer;
    ASSERT_NE(peer.Port(), 0);
    SilenceBudget budget;
    const Followed followed(&budget);
    LogCapture log;
    const size_t total = 16 << 20;
    std::vector<char> data(total, 'b');
    budget.Begin(std::chrono::milliseconds(testsupport::Scaled(1500)));
    budget.TryBegins();
    processor_->Put(DispatcherUrl("http://127.0.0.1:" + std::to_string(peer.Port()) + "/slow"), total, false);
    for (size_t sent = 0; sent < total; sent += 256 << 10) {
        StreamBuffer piece{data.data() + sent, 256 << 10};
        ASSERT_EQ(processor_->Write(piece), 1) << sent << log.Text();
    }
    EXPECT_EQ(processor_->Finish(), URLProcessor::NoContent) << log.Text();
    EXPECT_LT(budget.Spent(), std::chrono::milliseconds(testsupport::Scaled(500))) << log.Text();
    // Nor is it silence when the try it served then fails: only the waits for the answer are.
    budget.TryFailed();
    EXPECT_LT(budget.Spent(), std::chrono::milliseconds(testsupport::Scaled(500))) << log.Text();
}

TEST_F(URLProcessorImplTest, ACompleteUploadWaitsForASlowAnswerBeyondTheStallLimit) {
    // The whole body is out; the server thinks for longer than the no-progress limit.
    URLProcessorImpl::SetStallLimit(std::chrono::milliseconds(300));
    ASSERT_TRUE(standin_.AddFault(
        "{\"prefix\": \"/web/slowanswer\", \"method\": \"PUT\", \"delay_ms\": 1500, \"body\": \"stored\"}"));
    LogCapture log;
    std::vector<char> data(100000, 'a');
    processor_->Put(DispatcherUrl(standin_.HttpRoot() + "/web/slowanswer"), data.size(), false);
    EXPECT_EQ(processor_->Write(StreamBuffer{data.data(), data.size()}), 1);
    EXPECT_EQ(processor_->Finish(), URLProcessor::Succeeded);
    EXPECT_EQ(processor_->GetResponseCode(), 200);
    EXPECT_FALSE(log.Contains("write timed out."));
}

TEST_F(URLProcessorImplTest, StopInterruptsAStalledReadAndAStalledWrite) {
    const std::string half(20000, 's');
    ASSERT_TRUE(standin_.AddFault("{\"prefix\": \"/web/stall\", \"body\": \"" + half + half +
                                  "\", \"stall_ms\": 20000}"));
    // Stops once the stand-in has the request and stalls it (it logs a stalled answer before it is
    // sent, a stalled body as it stops reading).
    auto stop_later = [this](const std::string& path) {
        standin_.WaitForRequests(path, 1, 30000);
        processor_->Stop();
    };
    auto stopper = std::async(std::launch::async, stop_later, "/web/stall");
    int last = 0;
    GetAll(standin_.HttpRoot() + "/web/stall", 4096, &last);
    EXPECT_EQ(last, 2);
    stopper.get();
    EXPECT_EQ(processor_->Finish(), URLProcessor::Stopped);
    processor_->Resume();

    ASSERT_TRUE(standin_.AddFault("{\"prefix\": \"/web/upstall\", \"method\": \"PUT\", \"stall_ms\": 20000}"));
    const size_t total = 64 << 20;
    std::vector<char> data(total, 'w');
    processor_->Put(DispatcherUrl(standin_.HttpRoot() + "/web/upstall"), total, false);
    stopper = std::async(std::launch::async, stop_later, "/web/upstall");
    EXPECT_EQ(processor_->Write(StreamBuffer{data.data(), data.size()}), 2);
    stopper.get();
    EXPECT_EQ(processor_->Finish(), URLProcessor::Stopped);
}

TEST_F(URLProcessorImplTest, HttpsNeedsTheCaOrNoVerify) {
    const std::string url = standin_.HttpsRoot() + "/web/secure";
    LogCapture log;
    GetAll(url);
    EXPECT_EQ(processor_->Finish(), URLProcessor::SslFailed);
    EXPECT_EQ(ReqText(), "11_1__" + url);

    setenv("TALVEX_CA_FILE", standin_.CaFile().c_str(), 1);
    EXPECT_NE(GetAll(url).find("secure"), std::string::npos);
    EXPECT_EQ(processor_->Finish(), URLProcessor::Succeeded);

    unsetenv("TALVEX_CA_FILE");
    NetworkSettings no_verify;
    no_verify.noVerifySsl = true;
    factory_->SetNetworkSettings(no_verify);
    EXPECT_NE(GetAll(url).find("secure"), std::string::npos);
    EXPECT_EQ(processor_->Finish(), URLProcessor::Succeeded);
}

TEST_F(URLProcessorImplTest, OnlyHttpAndHttpsAreAllowed) {
    for (const std::string url : {"file:///etc/hostname", "ftp://127.0.0.1:1/x", "gopher://127.0.0.1:1/"}) {
        SCOPED_TRACE(url);
        counters_ = RecordingCounterSender::Install();
        EXPECT_EQ(GetAll(url), "");
        EXPECT_EQ(processor_->Finish(), URLProcessor::NetworkFailed);
        EXPECT_EQ(ReqText(), "2_1_2_1_" + url);  // CURLE_UNSUPPORTED_PROTOCOL
    }
    // Nor where a redirect points.
    ASSERT_TRUE(standin_.AddFault(
        "{\"prefix\": \"/web/jump\", \"status\": 302, \"headers\": {\"Location\": \"file:///etc/hostname\"}}"));
    processor_->Get(DispatcherUrl(standin_.HttpRoot() + "/web/jump"), false, false, ByteRange(), true);
    std::vector<char> chunk(4096);
    StreamBuffer buffer{chunk.data(), chunk.size()};
    uint64_t count = 0;
    std::string body;
    while (processor_->Read(buffer, &count) == 1) body.append(chunk.data(), count);
    EXPECT_EQ(processor_->Finish(), URLProcessor::NetworkFailed);
    EXPECT_EQ(body.find(testsupport::ReadFile("/etc/hostname")), std::string::npos);
}

TEST_F(URLProcessorImplTest, RedirectsAreFollowedOnlyWhenAsked) {
    ASSERT_TRUE(standin_.AddFault("{\"prefix\": \"/web/moved\", \"status\": 302, \"headers\": {\"Location\": \"" +
                                  standin_.HttpRoot() + "/_control/sink?status=200\"}}"));
    GetAll(standin_.HttpRoot() + "/web/moved");
    EXPECT_EQ(processor_->Finish(), URLProcessor::OtherFailed);
    EXPECT_EQ(processor_->GetResponseCode(), 302);
    processor_->Get(DispatcherUrl(standin_.HttpRoot() + "/web/moved"), false, false, ByteRange(), true);
    std::vector<char> chunk(4096);
    StreamBuffer buffer{chunk.data(), chunk.size()};
    uint64_t count = 0;
    while (processor_->Read(buffer, &count) == 1) {
    }
    EXPECT_EQ(processor_->Finish(), URLProcessor::Succeeded);
    EXPECT_NE(headers_.find("302"), std::string::npos);
    EXPECT_NE(headers_.find("200 OK"), std::string::npos);
}

TEST_F(URLProcessorImplTest, SecretsStayOutOfLogAndCounters) {
    processor_->SetToken("tok-SECRET-1");
    LogCapture log;
    const std::string url = standin_.HttpRoot() + "/web/q?refresh_token=rt-SECRET-2&page=home";
    GetAll(url);
    processor_->Finish();
    processor_->Get(DispatcherUrl(standin_.HttpRoot() + "/web/a"), true, false);
    EXPECT_EQ(processor_->GetUrl(), standin_.HttpRoot() + "/web/a");
    processor_->Finish();

    EXPECT_TRUE(log.Contains("refresh_token=***&page=home"));
    EXPECT_EQ(ReqText(), "0_200__" + standin_.HttpRoot() + "/web/q?refresh_token=***&page=home");
    EXPECT_EQ(log.Text().find("SECRET"), std::string::npos);
    for (const auto& call : counters_->Counters()) EXPECT_EQ(call.additional.find("SECRET"), std::string::npos);

    // The authorisation query reaches the server but not the stored url.
    GetAll(standin_.HttpRoot() + "/web/b?x=1");
    processor_->Get(DispatcherUrl(standin_.HttpRoot() + "/web/auth"), true, false);
    std::vector<char> chunk(4096);
    StreamBuffer buffer{chunk.data(), chunk.size()};
    uint64_t count = 0;
    while (processor_->Read(buffer, &count) == 1) {
    }
    processor_->Finish();
    const auto auth = standin_.RequestsTo("/web/auth");
    ASSERT_EQ(auth.size(), 1u);
    const auto keys = auth[0].value("query_keys").toArray();
    ASSERT_EQ(keys.size(), 2);
    EXPECT_EQ(keys[0].toString(), "client_id");
    EXPECT_EQ(keys[1].toString(), "token");
}

TEST_F(URLProcessorImplTest, CookieLinesShowNamesOnly) {
    ASSERT_TRUE(standin_.AddFault(
        "{\"prefix\": \"/web/cookie\", \"body\": \"ok\", \"headers\": {\"Set-Cookie\": \"sid=COOKIE-SECRET; Path=/\"}}"));
    GetAll(standin_.HttpRoot() + "/web/cookie");
    processor_->Finish();
    LogCapture log;
    GetAll(standin_.HttpRoot() + "/web/next");
    processor_->Finish();
    EXPECT_TRUE(log.Contains("cookie: \"")) << log.Text();
    EXPECT_TRUE(log.Contains("sid\t***\".")) << log.Text();
    EXPECT_EQ(log.Text().find("COOKIE-SECRET"), std::string::npos);
}

TEST_F(URLProcessorImplTest, ProxyModes) {
    StandIn proxy;
    ASSERT_TRUE(proxy.Running());
    const std::string dead_port = std::to_string(testsupport::UnusedPort());
    const std::string target = "http://127.0.0.1:" + dead_port + "/web/far";

    // Mode 2: the request goes to the proxy, which sees the absolute target.
    NetworkSettings manual;
    manual.mode = NetworkSettings::ManualProxy;
    manual.host = "127.0.0.1";
    manual.port = proxy.Port();
    factory_->SetNetworkSettings(manual);
    GetAll(target);
    processor_->Finish();
    EXPECT_EQ(proxy.RequestsTo("/web/far").size(), 1u);

    // Mode 1: the proxy the environment names.
    setenv("http_proxy", proxy.HttpRoot().c_str(), 1);
    NetworkSettings system;
    system.mode = NetworkSettings::SystemProxy;
    factory_->SetNetworkSettings(system);
    GetAll(target);
    processor_->Finish();
    EXPECT_EQ(proxy.RequestsTo("/web/far").size(), 2u);

    // Mode 0: never a proxy, whatever the environment says.
    factory_->SetNetworkSettings(NetworkSettings());
    GetAll(target);
    EXPECT_EQ(processor_->Finish(), URLProcessor::NetworkFailed);
    EXPECT_EQ(proxy.RequestsTo("/web/far").size(), 2u);
    unsetenv("http_proxy");
}

// The CONNECT requests a proxy stand-in saw.
std::vector<QJsonObject> Tunnels(const StandIn& proxy) {
    std::vector<QJsonObject> out;
    for (const QJsonObject& request : proxy.Requests())
        if (request.value("method").toString() == "CONNECT") out.push_back(request);
    return out;
}

// The answer is the service's own: neither a proxy's reply to the tunnel request ("200 Connection
// established") nor an interim answer ("103") starts its time bound or stands among its headers. A
// 64 KiB answer must be whole within 4 s of its first byte; the service gives it 5 s after the
// request, with an interim answer at once or without, directly or through the proxy's tunnel.
TEST_F(URLProcessorImplTest, ALateAnswerIsTheServicesOwnDirectlyAndThroughAProxyTunnel) {
    StandIn proxy;
    ASSERT_TRUE(proxy.Running());
    setenv("TALVEX_CA_FILE", standin_.CaFile().c_str(), 1);
    const int late_ms = testsupport::Scaled(5000);
    ASSERT_GT(std::chrono::milliseconds(late_ms), URLProcessorImpl::AnswerBound(64 * 1024));
    const std::string answer = R"("body": "the late answer", "headers": {"X-Service": "own"}, "delay_ms": )" +
                               std::to_string(late_ms);
    ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/web/late", )" + answer + "}"));
    ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/web/hinted", "interim": 103, )" + answer + "}"));
    const struct {
        const char* what;
        bool proxied;
        const char* path;
    } cases[] = {
        {"through the proxy", true, "/web/late"},
        {"through the proxy, after an interim answer", true, "/web/hinted"},
        {"directly", false, "/web/late"},
        {"directly, after an interim answer", false, "/web/hinted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        factory_->SetNetworkSettings(c.proxied ? proxy.ProxyFront() : NetworkSettings());
        LogCapture log;
        processor_->LimitNextAnswer(64 * 1024);
        int last = 0;
        EXPECT_EQ(GetAll(standin_.HttpsRoot() + c.path, 4096, &last), "the late answer");
        EXPECT_EQ(last, 3);
        EXPECT_EQ(processor_->Finish(), URLProcessor::Succeeded) << log.Text();
        EXPECT_EQ(headers_.compare(0, 17, "HTTP/1.1 200 OK\r\n"), 0) << headers_;
        EXPECT_EQ(getValueFromHeader(headers_, "X-SERVICE:", 0), "own") << headers_;
        for (const char* foreign : {"Connection established", "Proxy-Agent", "Interim", "Link:"})
            EXPECT_EQ(headers_.find(foreign), std::string::npos) << foreign << " in\n" << headers_;
    }
    // The proxied requests went through tunnels to the service, none to the proxy's own services.
    EXPECT_EQ(standin_.RequestsTo("/web/late").size(), 2u);
    EXPECT_EQ(standin_.RequestsTo("/web/hinted").size(), 2u);
    EXPECT_TRUE(proxy.RequestsTo("/web/").empty());
    const auto tunnels = Tunnels(proxy);
    EXPECT_FALSE(tunnels.empty());
    for (const QJsonObject& tunnel : tunnels) {
        EXPECT_EQ(tunnel.value("target").toString().toStdString(), "127.0.0.1:" + std::to_string(standin_.Port()));
        EXPECT_EQ(tunnel.value("status").toInt(), 200);
    }
}

// A proxy that refuses the tunnel fails the request on its way, and the log says with what: its
// 403 forbids the destination and is no answer of the service (no forbidden callback, which would
// drop the access token); its 407 asks for credentials. With the right ones the tunnel is made.
TEST_F(URLProcessorImplTest, AProxyThatRefusesTheTunnelFailsTheRequestAndSaysSo) {
    StandIn proxy;
    ASSERT_TRUE(proxy.Running());
    setenv("TALVEX_CA_FILE", standin_.CaFile().c_str(), 1);
    const std::string url = standin_.HttpsRoot() + "/web/behind";
    const std::string asks = R"({"set": {"proxy_refuse": 0, "proxy_auth": "ann:s3cret pass"}})";
    const struct {
        const char* what;
        std::string control;
        const char* user;
        const char* password;
        int status;
    } cases[] = {
        {"a forbidden destination", R"({"set": {"proxy_refuse": 403}})", "", "", 403},
        {"no credentials", asks, "", "", 407},
        {"wrong credentials", asks, "ann", "wrong", 407},
        {"the right credentials", asks, "ann", "s3cret pass", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(proxy.Control(c.control));
        factory_->SetNetworkSettings(proxy.ProxyFront(c.user, c.password));
        counters_ = RecordingCounterSender::Install();
        LogCapture log;
        const std::string body = GetAll(url);
        const auto tunnels = Tunnels(proxy);
        ASSERT_FALSE(tunnels.empty());
        EXPECT_EQ(tunnels.back().value("status").toInt(), c.status);
        if (c.status == 200) {
            EXPECT_NE(body.find("behind"), std::string::npos);
            EXPECT_EQ(processor_->Finish(), URLProcessor::Succeeded);
            EXPECT_EQ(tunnels.back().value("proxy_auth").toString(), "right");
        } else {
            EXPECT_EQ(body, "");
            EXPECT_EQ(processor_->Finish(), URLProcessor::NetworkFailed);
            EXPECT_EQ(processor_->GetResponseCode(), 1);
            EXPECT_EQ(ReqText(), "2_1_2_56_" + url);  // CURLE_RECV_ERROR
            EXPECT_TRUE(log.Contains("The proxy refused the tunnel with status " + std::to_string(c.status) + "."))
                << log.Text();
        }
        EXPECT_EQ(log.Text().find("s3cret"), std::string::npos);
    }
    EXPECT_EQ(forbidden_calls_, 0);
    EXPECT_EQ(standin_.RequestsTo("/web/behind").size(), 1u);
    EXPECT_EQ(proxy.LogText().find("s3cret"), std::string::npos);
}

}  // namespace
