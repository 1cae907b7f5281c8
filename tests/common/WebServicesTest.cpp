// The account page's services against the local stand-in over real sockets: the web downloader,
// the avatar label, the disk usage and the signed-in web site.

#include "common/AuthorizationController.h"
#include "common/AvatarLabel.h"
#include "common/CloudSpaceInfoGetter.h"
#include "common/CloudUrlOpener.h"
#include "common/ServiceEndpoints.h"
#include "common/WebContent.h"
#include "tests/support/ServiceFixture.h"
#include "tests/support/WaitFor.h"

#include <QBuffer>
#include <QJsonArray>
#include <QImage>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// Drives the web downloader, AvatarLabel, CloudSpaceInfoGetter and CloudUrlOpener against the
// standin_ server of ServiceFixture, steering it with JSON control and fault strings (status
// codes, held, trickling or late answers) and reading back the requests it logged. Each
// WebServicesTest test gets a new AuthorizationController bound to a new dispatcher in SetUp, and
// tests needing a signed-in account first get a refresh token by a password grant. Waits go
// through WaitFor with limits of tens of seconds, and Watchdog scopes bound the Close calls that
// must return while an answer is still held. The last two tests check the opener's header parsing
// and link trust without any request.
const char kEmail[] = "demo@talvex.test";
const char kPassword[] = "demo-password";

class WebServicesTest : public testsupport::ServiceFixture {
protected:
    // The base SetUp runs first because standin_ and factory_, used by every later step, come from
    // it; the controller is built last since Init takes the dispatcher made just before.
    void SetUp() override {
        ServiceFixture::SetUp();
        standin_.ExportServiceRoot(true);
        dispatcher_ = MakeDispatcher();
        controller_ = std::make_shared<AuthorizationController>();
        controller_->Init(dispatcher_, factory_);
    }
    void TearDown() override {
        // Stops the controller before the base tear-down, the reverse of SetUp's order.
        controller_->Stop();
        ServiceFixture::TearDown();
    }

    // A refresh token of the demo account, from a password grant.
    std::string RefreshToken() {
        TokenResult result;
        // EXPECT rather than ASSERT, as ASSERT cannot be used in a function that returns a value;
        // on failure the test goes on with whatever refresh_token the result holds.
        EXPECT_EQ(controller_->GetTokensByPassword(kEmail, kPassword, &result), AuthStatus::SUCCEEDED);
        return result.refresh_token;
    }

    // Shared with the controller and with every getter and opener a test opens.
    std::shared_ptr<DispatcherClientImpl> dispatcher_;
    std::shared_ptr<AuthorizationController> controller_;
};

// ---- Web downloader ----

TEST_F(WebServicesTest, DownloadsEndWithOneOutcomeAndTheThreadStopsAfterTheLast) {
    // Two downloads run side by side on one downloader, each noting its outcome in its own slot so
    // the lambdas capture the index by value and never race on one string.
    AsyncWebDownloader downloader(factory_);
    struct Case {
        std::string path;
        std::string outcome;
    };
    // A page that exists must end in Ready with bytes; an avatar for an e-mail the standin_ server
    // does not know must end in Failed with result 8.
    const std::vector<Case> cases = {{"/web/help", "ready"}, {"/pic?email=nobody@talvex.test", "failed 8"}};
    std::vector<std::string> outcomes(cases.size());
    int finished = 0;
    std::vector<std::shared_ptr<WebDownload>> downloads;
    for (size_t i = 0; i < cases.size(); ++i) {
        auto download = downloader.CreateDownload(standin_.HttpRoot() + cases[i].path);
        QObject::connect(download.get(), &WebDownload::Ready, &downloader,
                         [&outcomes, i](WebDownload::DataBytesPtr data) { outcomes[i] = data->empty() ? "empty" : "ready"; });
        QObject::connect(download.get(), &WebDownload::Failed, &downloader,
                         [&outcomes, i](URLProcessor::Result r) { outcomes[i] = "failed " + std::to_string(r); });
        // Finished is counted over both downloads, so the wait below needs it from each outcome
        // path, Ready and Failed alike.
        QObject::connect(download.get(), &WebDownload::Finished, &downloader, [&finished] { ++finished; });
        downloads.push_back(download);
    }
    // The worker thread is already running once downloads are created, before any starts; the last
    // check shows it stops after the count of downloads falls to zero.
    EXPECT_TRUE(downloader.IsThreadRunning());
    for (auto& d : downloads) downloader.StartDownload(d);
    // Both conditions are waited for, since Finished can come before the downloader has dropped
    // the download from its count.
    ASSERT_TRUE(testsupport::WaitFor([&] { return finished == 2 && downloader.DownloadCount() == 0; }, 20000));
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(outcomes[i], cases[i].outcome) << cases[i].path;
    EXPECT_FALSE(downloader.IsThreadRunning());
}

TEST_F(WebServicesTest, ADownloadOverItsSizeBoundFails) {
    AsyncWebDownloader downloader(factory_);
    auto download = downloader.CreateDownload(standin_.HttpRoot() + "/web/a-page-longer-than-the-bound");
    // A 64-byte bound on a page made to be longer, with a one-minute time limit far enough off
    // that only the size bound can end it.
    download->SetLimits(64, std::chrono::milliseconds(60000));
    QSignalSpy failed(download.get(), &WebDownload::Failed);
    QSignalSpy ready(download.get(), &WebDownload::Ready);
    downloader.StartDownload(download);
    // Waits on the count rather than on a signal, so that after it both spies can be read and a
    // late Ready would still show.
    ASSERT_TRUE(testsupport::WaitFor([&] { return downloader.DownloadCount() == 0; }, 20000));
    EXPECT_EQ(failed.count(), 1);
    EXPECT_EQ(ready.count(), 0);
}

// ---- Avatar label ----

class Provider : public WebContentProvider {
public:
    // Hands the label the test's downloader and an AvatarCache it owns, so the test can read
    // cache.valid and avatar_email directly.
    explicit Provider(AsyncWebDownloader* d) : downloader(d) {}
    AsyncWebDownloader* GetAsyncWebDownloader() override { return downloader; }
    AvatarCache* GetAvatarCache() override { return &cache; }
    AsyncWebDownloader* downloader;
    AvatarCache cache;
};

TEST_F(WebServicesTest, TheAvatarIsAskedForWithTheEmailEncodedShownRoundAndCached) {
    // The & and + would split or change a query value if sent unencoded; add_account makes the
    // standin_ server know this e-mail.
    const std::string email = "a&b+c@talvex.test";
    ASSERT_TRUE(standin_.Control("{\"add_account\": {\"email\": \"" + email + "\", \"password\": \"pw-123456\"}}"));
    AsyncWebDownloader downloader(factory_);
    Provider provider(&downloader);
    AvatarLabel label;
    // The label is bounded to 72 by 72, the size the shown pixmap is checked against below.
    label.setMaximumSize(72, 72);
    // Read before Init, so the difference counts the decodes caused by this one arrival.
    const size_t decodes_before = AvatarDecodeCount();
    label.Init(email, &provider);
    ASSERT_TRUE(testsupport::WaitFor([&] { return provider.cache.valid; }, 20000));
    const auto requests = standin_.RequestsTo("/pic");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["email"].toString().toStdString(), email) << "the e-mail arrived whole";
    // Exactly three query keys: an & left unencoded would have added a fourth key and cut the
    // e-mail short.
    EXPECT_EQ(requests[0]["query_keys"].toArray().size(), 3) << "and as one query value";
    EXPECT_EQ(requests[0]["status"].toInt(), 200);
    EXPECT_EQ(provider.cache.avatar_email, email);
    EXPECT_EQ(AvatarDecodeCount(), decodes_before + 1) << "one decode per arrival";
    const QImage shown = label.pixmap(Qt::ReturnByValue).toImage();
    ASSERT_EQ(shown.size(), QSize(72, 72));
    // Pixel (1,1) lies in the corner outside a circle inscribed in 72 by 72 and must be fully
    // transparent; (36,36) is the centre and fully opaque.
    EXPECT_EQ(qAlpha(shown.pixel(1, 1)), 0) << "outside the circle";
    EXPECT_EQ(qAlpha(shown.pixel(36, 36)), 255) << "inside the circle";
}

TEST_F(WebServicesTest, OutsideBytesAreDecodedWithinBoundsOnly) {
    // Builds a red RGB32 image of the given size, writes it in the named format into a QBuffer and
    // copies the bytes into DataBytes; a failed save is reported with its format.
    auto encoded = [](int w, int h, const char* format) {
        QImage image(w, h, QImage::Format_RGB32);
        image.fill(Qt::red);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        EXPECT_TRUE(image.save(&buffer, format)) << format;
        return WebDownload::DataBytes(bytes.begin(), bytes.end());
    };
    auto png = [&](int w, int h) { return encoded(w, h, "PNG"); };
    auto text = [](const std::string& t) { return WebDownload::DataBytes(t.begin(), t.end()); };
    // A vector picture decodes (its plug-in is installed) when the decoder goes by the content; one
    // that names a local file makes that decoder read the file.
    const std::string svg =
        "<svg xmlns=\"http:/" "/www.w3.org/2000/svg\" width=\"180\" height=\"180\">"
        "<circle cx=\"90\" cy=\"90\" r=\"80\" fill=\"red\"/></svg>";
    // Shows the plain Qt decoder accepts this SVG, so the refusals of DecodeBounded below come
    // from its own rules and not from a missing reader.
    ASSERT_FALSE(QImage::fromData(QByteArray::fromStdString(svg)).isNull()) << "the SVG reader is installed";
    // A real PNG header padded with zero bytes to one past kMaxAvatarBytes, so only the byte count
    // can be what refuses it.
    WebDownload::DataBytes huge = png(8, 8);
    huge.resize(kMaxAvatarBytes + 1);
    struct Case {
        const char* what;
        WebDownload::DataBytes bytes;
        bool decoded;
    };
    // Only PNG and JPEG are accepted; SVG with or without an XML header, BMP, text, empty input,
    // 4097 pixels of width and an over-long byte count all come back as a null image.
    const std::vector<Case> cases = {
        {"a picture", png(180, 180), true},
        {"a JPEG picture", encoded(180, 180, "JPEG"), true},
        {"an SVG picture", text(svg), false},
        {"an SVG with an XML header", text("<?xml version=\"1.0\"?>\n" + svg), false},
        {"a BMP picture", encoded(16, 16, "BMP"), false},
        {"no picture", WebDownload::DataBytes{'n', 'o', 'p', 'e'}, false},
        {"nothing", WebDownload::DataBytes{}, false},
        {"too wide", png(4097, 1), false},
        {"too many bytes", huge, false},
    };
    for (const Case& c : cases) EXPECT_EQ(!AvatarLabel::DecodeBounded(c.bytes).isNull(), c.decoded) << c.what;
}

// ---- Disk usage ----

TEST_F(WebServicesTest, DiskUsageComesFromTheStandIn) {
    // The total the standin_ server reports, checked to arrive unchanged in Info::total.
    ASSERT_TRUE(standin_.Control("{\"set\": {\"total_bytes\": 5368709120}}"));
    CloudSpaceInfoGetter getter(controller_, RefreshToken());
    // Open must come before StartGettingAsync; Close at the end undoes it.
    ASSERT_TRUE(getter.Open(factory_, dispatcher_));
    QSignalSpy ready(&getter, &CloudSpaceInfoGetter::InfoReady);
    getter.StartGettingAsync();
    ASSERT_TRUE(ready.wait(20000));
    // The first argument of the first InfoReady emission, carried as a QVariant and taken out as
    // Info.
    const auto info = ready.at(0).at(0).value<CloudSpaceInfoGetter::Info>();
    EXPECT_EQ(info.total, 5368709120u);
    // The getter is no longer running once it has emitted its value.
    EXPECT_FALSE(getter.IsRunning());
    getter.Close();
}

TEST_F(WebServicesTest, ThreeFailedAttemptsGiveNoValue) {
    const std::string token = RefreshToken();
    // Dropping the access token forces the getter through /oauth/token, which the fault answers
    // with 500 every time, so each of the three attempts fails.
    controller_->ResetAccessToken();
    ASSERT_TRUE(standin_.AddFault("{\"prefix\": \"/oauth/token\", \"status\": 500}"));
    CloudSpaceInfoGetter getter(controller_, token);
    ASSERT_TRUE(getter.Open(factory_, dispatcher_));
    QSignalSpy ready(&getter, &CloudSpaceInfoGetter::InfoReady);
    // Created before the start so that the message written after the third attempt is caught.
    testsupport::LogCapture log;
    getter.StartGettingAsync();
    ASSERT_TRUE(testsupport::WaitFor([&] { return !getter.IsRunning(); }, 30000));
    EXPECT_EQ(ready.count(), 0);
    EXPECT_TRUE(log.Contains("Failed to get disk usage from remote file system after 3 attempts."));
    getter.Close();
    // A second Close on a closed getter only logs that it is not opened.
    testsupport::LogCapture closed;
    getter.Close();
    EXPECT_TRUE(closed.Contains("CloudSpaceInfoGetter is not opened."));
}

// Whether the stand-in holds `count` requests to `prefix` without answering (waits up to 20 s).
bool Held(const testsupport::StandIn& standin, const std::string& prefix, size_t count) {
    // Counts requests the standin_ server holds unanswered, not ones it has answered.
    return testsupport::WaitFor([&] { return standin.HeldRequests(prefix) >= count; }, 20000);
}

// Two cases: a held token request, and a held disk-usage command reached with an access token
// already at hand; in both, Close must return at once and no later attempt may begin.
TEST_F(WebServicesTest, CloseEndsTheQueryInProgressAndTheAttemptsNotBegun) {
    const std::string token = RefreshToken();
    struct Case {
        const char* what;
        const char* fault;
        const char* held_prefix;
        bool reset_token;
    };
    // A token endpoint or a disk-usage command that never answers: each was tried up to three times.
    const std::vector<Case> cases = {
        {"token request held", "{\"prefix\": \"/oauth/token\", \"hold\": true}", "/oauth/token", true},
        {"disk-usage command held", "{\"prefix\": \"/storage/command\", \"hold\": true}", "/storage/command", false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(standin_.ClearFaults());
        // Without an access token the getter first asks /oauth/token, where the held fault catches
        // it; otherwise one is fetched now so the held request is the disk-usage command itself.
        if (c.reset_token) {
            controller_->ResetAccessToken();
        } else {
            TokenResult warm;
            ASSERT_EQ(controller_->GetAccessToken(token, &warm), AuthStatus::SUCCEEDED) << c.what;
        }
        ASSERT_TRUE(standin_.AddFault(c.fault));
        // Held requests from the earlier case may still be counted, so the check below is
        // relative.
        const size_t held_before = standin_.HeldRequests(c.held_prefix);
        CloudSpaceInfoGetter getter(controller_, token);
        ASSERT_TRUE(getter.Open(factory_, dispatcher_));
        QSignalSpy ready(&getter, &CloudSpaceInfoGetter::InfoReady);
        getter.StartGettingAsync();
        ASSERT_TRUE(Held(standin_, c.held_prefix, held_before + 1)) << c.what;
        {
            // Fails the test if Close takes over 15 s, as it would if it waited on the held
            // answer.
            testsupport::Watchdog watchdog(std::string("CloudSpaceInfoGetter::Close, ") + c.what, 15000);
            getter.Close();
        }
        EXPECT_FALSE(getter.IsOpened()) << c.what;
        // Still one more than before: Close ended the pending attempts instead of starting the
        // next one.
        EXPECT_EQ(standin_.HeldRequests(c.held_prefix), held_before + 1) << c.what << ": no later attempt began";
        // Delivers any queued InfoReady before the count is read, so a late emission would show.
        QCoreApplication::processEvents();
        EXPECT_EQ(ready.count(), 0) << c.what;
    }
    ASSERT_TRUE(standin_.ClearFaults());
    // Another user of the controller is not stopped by the getter's Close.
    controller_->ResetAccessToken();
    TokenResult after;
    EXPECT_EQ(controller_->GetAccessToken(token, &after), AuthStatus::SUCCEEDED);
}

// ---- Signed-in web site ----

class OpenerTest : public WebServicesTest {
protected:
    // Opens an opener, asks once for the URL and waits until one URL has come and the request has
    // ended; an empty string is returned if nothing came, with the count check failing beside it.
    std::string Receive(const std::string& refresh_token,
                        std::chrono::milliseconds time_limit = CloudUrlOpener::kDefaultTimeLimit) {
        CloudUrlOpener opener;
        opener.SetTimeLimit(time_limit);
        EXPECT_TRUE(opener.Open(factory_, controller_));
        std::vector<std::string> received;
        QObject::connect(&opener, &CloudUrlOpener::UrlReceived, &opener,
                         [&received](std::string url) { received.push_back(url); });
        opener.ReceiveUrl(refresh_token);
        EXPECT_TRUE(testsupport::WaitFor([&] { return !received.empty() && !opener.IsRunning(); }, 20000));
        opener.Close();
        EXPECT_EQ(received.size(), 1u);
        return received.empty() ? std::string() : received[0];
    }
    // The page every failure falls back to, checked against in the tests below.
    std::string Home() { return standin_.HttpsRoot() + "/"; }
};

TEST_F(OpenerTest, TheRedirectGivesTheSignedInLink) {
    const std::string link = Receive(RefreshToken());
    // rfind at position 0 is a prefix test: the link starts with the signed-in path and a ticket.
    EXPECT_EQ(link.rfind(standin_.HttpsRoot() + "/web/signin?ticket=", 0), 0u) << link;
}

TEST_F(OpenerTest, CloseReturnsWhileTheAnswerIsHeldAndRightAfterItCame) {
    const std::string token = RefreshToken();
    // Held: Close runs while the answer is still held; not held: Close runs right after the answer
    // came, with its event still unhandled.
    for (const bool held : {true, false}) {
        const char* what = held ? "answer held" : "answer just came";
        ASSERT_TRUE(standin_.ClearFaults());
        if (held) {
            ASSERT_TRUE(standin_.AddFault("{\"prefix\": \"/cgi-bin/oauth2\", \"hold\": true}"));
        }
        // Relative count, since earlier iterations already sent requests to this path.
        const size_t seen_before = standin_.RequestsTo("/cgi-bin/oauth2").size();
        CloudUrlOpener opener;
        ASSERT_TRUE(opener.Open(factory_, controller_));
        opener.ReceiveUrl(token);
        // No event is handled from here on, as when the GUI thread goes on to quit at once.
        ASSERT_TRUE(standin_.WaitForRequests("/cgi-bin/oauth2", seen_before + 1, 20000)) << what;
        {
            testsupport::Watchdog watchdog(std::string("CloudUrlOpener::Close, ") + what, 15000);
            // Fails the test if Close blocks over 15 s instead of returning without the event
            // loop.
            opener.Close();
        }
        EXPECT_FALSE(opener.IsRunning()) << what;
    }
}

TEST_F(OpenerTest, EveryFailureGivesTheHomePage) {
    const std::string token = RefreshToken();
    struct Case {
        const char* what;
        std::string fault;
        std::string log_piece;
    };
    // Each fault must end in the home page and a log line naming its reason: a failing status, a
    // 200 in place of a redirect, a redirect to another host, scheme or port, a redirect without
    // Location, and a 401.
    const std::vector<Case> cases = {
        {"web sign-in down", "{\"prefix\": \"/cgi-bin/oauth2\", \"status\": 503}", "other_failed_503"},
        {"200 instead of a redirect", "{\"prefix\": \"/cgi-bin/oauth2\", \"body\": \"x\"}", "other_failed_200"},
        {"a redirect elsewhere",
         "{\"prefix\": \"/cgi-bin/oauth2\", \"status\": 302, \"headers\": {\"Location\": \"https://elsewhere.example/x\"}}",
         "untrusted_location"},
        {"a plain-http redirect",
         "{\"prefix\": \"/cgi-bin/oauth2\", \"status\": 302, \"headers\": {\"Location\": \"http://127.0.0.1/x\"}}",
         "untrusted_location"},
        {"another port of the web host",
         "{\"prefix\": \"/cgi-bin/oauth2\", \"status\": 302, \"headers\": {\"Location\": \"https://127.0.0.1:1/x\"}}",
         "untrusted_location"},
        {"no Location", "{\"prefix\": \"/cgi-bin/oauth2\", \"status\": 302, \"headers\": {\"Set-Cookie\": \"session=s3cr3t\"}}",
         "failed_getting_location_from_header"},
        {"401", "{\"prefix\": \"/cgi-bin/oauth2\", \"status\": 401}", "invalid_token"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(standin_.ClearFaults());
        ASSERT_TRUE(standin_.AddFault(c.fault));
        testsupport::LogCapture log;
        EXPECT_EQ(Receive(token), Home()) << c.what;
        EXPECT_TRUE(log.Contains("Failed getting cloud url: " + c.log_piece)) << c.what << "\n" << log.Text();
        // The Set-Cookie value given in the no-Location case must never reach the log.
        EXPECT_FALSE(log.Contains("s3cr3t")) << "header values stay out of the log";
    }
    ASSERT_TRUE(standin_.ClearFaults());
    // Signed out: an empty token is refused before any request, with token_is_empty logged.
    controller_->ResetAccessToken();  // as a logout leaves it
    testsupport::LogCapture log;
    EXPECT_EQ(Receive(""), Home()) << "signed out";
    EXPECT_TRUE(log.Contains("Failed getting cloud url: token_is_empty"));
}

// The redirect's headers come first; what follows them does not hold the click up: a body that drips
// (once seen taking the better part of a minute), one without end, and one that never begins. An
// answer that brings not even its headers in time ends with the home page.
TEST_F(OpenerTest, TheLinkComesWithTheHeadersHoweverTheRestOfTheAnswerGoes) {
    const std::string token = RefreshToken();
    struct Case {
        const char* what;
        const char* fault;
        std::chrono::milliseconds time_limit;
        bool signed_in;
    };
    // The limit is far off where it must not be what ends the wait, near where it must.
    const std::vector<Case> cases = {
        {"a body that drips", "{\"prefix\": \"/cgi-bin/oauth2\", \"trickle_ms\": 6000}", std::chrono::minutes(5), true},
        {"a body without end", "{\"prefix\": \"/cgi-bin/oauth2\", \"endless\": true}", std::chrono::minutes(5), true},
        {"a body that never begins", "{\"prefix\": \"/cgi-bin/oauth2\", \"trickle_ms\": 600000}",
         std::chrono::milliseconds(testsupport::Scaled(1500)), true},
        {"no answer at all", "{\"prefix\": \"/cgi-bin/oauth2\", \"hold\": true}", std::chrono::milliseconds(testsupport::Scaled(1500)),
         false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(standin_.ClearFaults());
        ASSERT_TRUE(standin_.AddFault(c.fault));
        testsupport::LogCapture log;
        const std::string link = Receive(token, c.time_limit);
        if (c.signed_in) {
            EXPECT_EQ(link.rfind(standin_.HttpsRoot() + "/web/signin?ticket=", 0), 0u) << c.what << ": " << link;
        } else {
            EXPECT_EQ(link, Home()) << c.what;
            // The log names the limit in milliseconds, built from the case's own limit.
            EXPECT_TRUE(log.Contains("No sign-in link within " + std::to_string(c.time_limit.count()) + " ms"))
                << c.what << "\n" << log.Text();
        }
    }
}

// A logout while the link is on its way: the request ends at once and what it brought goes nowhere;
// the next request is served as usual.
TEST_F(OpenerTest, CancelStopsTheRequestAndDropsItsAnswer) {
    const std::string token = RefreshToken();
    // Only the first request is delayed, by 600 s, so the second ReceiveUrl below is served as
    // usual.
    ASSERT_TRUE(standin_.AddFault("{\"prefix\": \"/cgi-bin/oauth2\", \"late_ms\": 600000, \"times\": 1}"));
    CloudUrlOpener opener;
    ASSERT_TRUE(opener.Open(factory_, controller_));
    std::vector<std::string> received;
    QObject::connect(&opener, &CloudUrlOpener::UrlReceived, &opener,
                     [&received](std::string url) { received.push_back(url); });
    testsupport::LogCapture log;
    opener.ReceiveUrl(token);
    // The answer is made (a signed-in link) and on its way.
    ASSERT_TRUE(standin_.WaitForRequests("/cgi-bin/oauth2", 1, 20000));
    // Cancel must stop the request well before its 600 s delay and drop what it would bring.
    opener.Cancel();
    ASSERT_TRUE(testsupport::WaitFor([&] { return !opener.IsRunning(); }, 20000)) << "the request was not stopped";
    // The log line shows the cancelled answer was dropped without opening anything; received stays
    // empty.
    ASSERT_TRUE(testsupport::WaitFor([&] { return log.Contains("The web site is not opened"); }, 20000)) << log.Text();
    EXPECT_TRUE(received.empty());

    // The same opener serves the next request normally after Cancel.
    opener.ReceiveUrl(token);
    ASSERT_TRUE(testsupport::WaitFor([&] { return !received.empty(); }, 20000));
    EXPECT_EQ(received[0].rfind(standin_.HttpsRoot() + "/web/signin?ticket=", 0), 0u) << received[0];
    opener.Close();
}

TEST(CloudUrlOpenerHeaders, TheStatusIsTheLastCompleteFinalHeaderBlocks) {
    struct Case {
        const char* headers;
        int status;
    };
    // A status counts only from a header block closed by a blank line; a 100 Continue block is
    // passed over for the final one; HTTP/2 with no reason phrase is read; a non-numeric,
    // cut-short or missing status, or a block with no status line, gives 0.
    const std::vector<Case> cases = {
        {"", 0},
        {"HTTP/1.1 302 Found\r\nLocation: x\r\n", 0},
        {"HTTP/1.1 302 Found\r\nLocation: x\r\n\r\n", 302},
        {"HTTP/1.1 100 Continue\r\n\r\n", 0},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 302 Found\r\nLocation: x\r\n\r\n", 302},
        {"HTTP/2 401\r\n\r\n", 401},
        {"HTTP/1.1 2x2 Odd\r\n\r\n", 0},
        {"HTTP/1.1 30", 0},
        {"HTTP/1.1\r\n\r\n", 0},
        {"Location: x\r\n\r\n", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(CloudUrlOpenerProcessing::FinalStatus(c.headers), c.status) << c.headers;
}

// The link is trusted on the web site's (or the web sign-in's) scheme, host and port only; a port
// not written is the scheme's own.
TEST(CloudUrlOpenerLinks, OnlyTheSameSchemeHostAndPortAreTrusted) {
    // Copied into a string at once, since setenv below may invalidate the pointer getenv returned.
    const char* saved = getenv(ServiceEndpoints::kServiceRootVariable);
    const std::string saved_root = saved ? saved : "";
    struct Case {
        const char* root;
        const char* link;
        bool trusted;
    };
    // Scheme, host and port must all match, with the host compared without regard to case and an
    // unwritten port taken as 443 for https and 80 for http; a link with user info or another
    // scheme is refused.
    const std::vector<Case> cases = {
        {"https://site.test", "https://site.test/signin?t=1", true},
        {"https://site.test", "https://SITE.test:443/signin", true},
        {"https://site.test", "https://site.test:1/signin", false},
        {"https://site.test", "https://site.test:8443/signin", false},
        {"https://site.test", "http://site.test/signin", false},
        {"https://site.test", "http://site.test:443/signin", false},
        {"https://site.test", "https://other.test/signin", false},
        {"https://site.test", "https:/" "/user@site.test/signin", false},
        {"https://site.test", "ftp://site.test/signin", false},
        {"https://site.test:8443", "https://site.test:8443/a", true},
        {"https://site.test:8443", "https://site.test/a", false},
        {"http://site.test:80", "http://site.test/a", true},
        {"http://site.test:8080", "http://site.test/a", false},
        {"http://site.test:8080", "https://site.test:8080/a", false},
    };
    for (const Case& c : cases) {
        // The trust check reads the service root from the environment, so each case sets it and
        // overwrites the last.
        setenv(ServiceEndpoints::kServiceRootVariable, c.root, 1);
        EXPECT_EQ(CloudUrlOpenerProcessing::IsTrustedLink(c.link), c.trusted) << c.root << " " << c.link;
    }
    // Restores the variable, or removes it if it was absent, so later tests see the environment as
    // before.
    if (saved)
        setenv(ServiceEndpoints::kServiceRootVariable, saved_root.c_str(), 1);
    else
        unsetenv(ServiceEndpoints::kServiceRootVariable);
}

}  // namespace
