#include "common/AuthorizationController.h"
#include "common/CloudUtils.h"
#include "tests/support/ServiceFixture.h"
#include "tests/support/WaitFor.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace {

using testsupport::LogCapture;
using testsupport::RecordingCounterSender;

const char kPassword[] = "demo-password";
const char kCode[] = "123456";

// What the controller emitted, in order, as short texts; the tokens that came with the signals
// are kept aside.
struct Recorder {
    // Tests compare this whole vector, so an extra or reordered signal fails a case just as a
    // missing one does.
    std::vector<std::string> events;
    // tsa_token is what SignInSecondFactor and ResendCode need next; captcha_url is kept but only
    // its arrival is recorded as an event.
    std::string email, refresh_token, access_token, tsa_token, captcha_url;

    // The lambdas capture this and have no receiver object, so they live as long as the controller
    // and write into whatever Recorder sits at this address; the fixture keeps its recorder_ as a
    // member so the address stays fixed across MakeController calls.
    void Attach(AuthorizationController* controller) {
        QObject::connect(controller, &AuthorizationController::TokensReceived,
                         [this](std::string e, std::string r, std::string a) {
                             email = e;
                             refresh_token = r;
                             access_token = a;
                             events.push_back("TokensReceived(" + e + ")");
                         });
        QObject::connect(controller, &AuthorizationController::WaitSecondFactor,
                         [this](std::string tsa, std::string url, bool totp, bool sms) {
                             tsa_token = tsa;
                             // The captcha URL is reduced to "captcha" or nothing, so a URL-less
                             // SMS-only step reads "WaitSecondFactor(,-,sms)" and a captcha step
                             // with SMS reads "WaitSecondFactor(captcha,-,sms)".
                             events.push_back(std::string("WaitSecondFactor(") + (url.empty() ? "" : "captcha") + "," +
                                              (totp ? "totp" : "-") + "," + (sms ? "sms" : "-") + ")");
                         });
        QObject::connect(controller, &AuthorizationController::ErrorOccurred,
                         [this](std::string text) { events.push_back("ErrorOccurred(" + text + ")"); });
        QObject::connect(controller, &AuthorizationController::FirstFactor,
                         [this] { events.push_back("FirstFactor()"); });
        QObject::connect(controller, &AuthorizationController::SLLErrorOccurred,
                         [this] { events.push_back("SLLErrorOccurred()"); });
        QObject::connect(controller, &AuthorizationController::CaptureURLReceived, [this](std::string url) {
            captcha_url = url;
            events.push_back("CaptureURLReceived()");
        });
    }

    // Runs the event loop until the controller has reported the request.
    bool Wait() {
        // The bound is 60 seconds passed through testsupport::Scaled; it must stay above the
        // 25-second late answer that ATokenAnswer25SecondsLateSignsIn waits for.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(testsupport::Scaled(60));
        // Stops at the first event rather than waiting out the deadline, so a passing case returns
        // as soon as the controller reports.
        while (events.empty() && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        // One more pass delivers signals queued right behind the first, such as CaptureURLReceived
        // after WaitSecondFactor in the captcha cases. Without it, the second event would be
        // missing from the comparison.
        QCoreApplication::processEvents();
        return !events.empty();
    }
    // Resets events and every kept token to empty; the signal connections are not held here, so
    // they keep working afterwards.
    void Clear() { *this = Recorder{}; }
};

class AuthorizationControllerTest : public testsupport::ServiceFixture {
protected:
    // The variable is cleared before the first controller is made, so the controller starts
    // without a CA file.
    void SetUp() override {
        ServiceFixture::SetUp();
        unsetenv("TALVEX_CA_FILE");
        MakeController();
    }

    void TearDown() override {
        // The controller is stopped before the fixture's own teardown runs; the null check covers
        // a SetUp that failed before a controller existed.
        if (controller_) controller_->Stop();
        ServiceFixture::TearDown();
        // Cleared again so a CA file set by the https case does not leak into the next test.
        unsetenv("TALVEX_CA_FILE");
    }

    // A fresh controller with a fresh discovery client, so that no discovery answer is cached.
    void MakeController(const std::string& dispatcher_root = "") {
        controller_ = std::make_shared<AuthorizationController>();
        controller_->Init(MakeDispatcher(dispatcher_root), factory_);
        recorder_.Clear();
        recorder_.Attach(controller_.get());
    }

    bool Control(const std::string& json) { return standin_.Control(json); }

    // Counts every logged token request, answered or still held.
    size_t TokenRequests() const { return standin_.RequestsTo("/oauth/token").size(); }
    // Token requests that a fault rule holds without an answer (each is logged once it arrives).
    size_t HeldTokenRequests() const { return standin_.HeldRequests("/oauth/token"); }
    // The token requests that got an answer, in order.
    std::vector<QJsonObject> AnsweredTokenRequests() const {
        std::vector<QJsonObject> answered;
        for (const auto& line : standin_.RequestsTo("/oauth/token"))
            if (line.contains("status")) answered.push_back(line);
        return answered;
    }

    // The account that owns a token, as the stand-in knows it ("" when unknown).
    std::string Owner(const std::string& token) const {
        std::string encoded, body;
        // The token goes into a query string and is URL-encoded first; any answer other than 200
        // gives "".
        UrlEncode(token, &encoded);
        if (testsupport::RawHttp(standin_.Port(), "GET", "/_control/whois?token=" + encoded, "", &body) != 200)
            return "";
        return QJsonDocument::fromJson(QByteArray::fromStdString(body)).object().value("email").toString().toStdString();
    }

    std::shared_ptr<AuthorizationController> controller_;
    Recorder recorder_;
};

struct SignInCase {
    const char* what;
    std::vector<std::string> controls;  // applied after a reset
    std::function<void(AuthorizationController&, Recorder&)> act;
    std::vector<std::string> events;
    std::string log;  // a piece some log line must hold
    bool https = false;
};

void SignIn(AuthorizationController& c, const std::string& email, const std::string& password = kPassword) {
    c.SignIn(email, password);
}

// Starts a second-factor sign-in of 2fa@ and waits for its token, then runs `then`.
std::function<void(AuthorizationController&, Recorder&)> AfterSecondFactor(
    std::function<void(AuthorizationController&, const std::string& tsa)> then) {
    // After the first step, the second-factor token is kept and the events are cleared, so the
    // case compares only what the later step emits.
    return [then](AuthorizationController& c, Recorder& r) {
        c.SignIn("2fa@talvex.test", kPassword);
        // ASSERT in a lambda returns only from the lambda; the caller's own Wait and comparison
        // then report the failure.
        ASSERT_TRUE(r.Wait());
        ASSERT_FALSE(r.tsa_token.empty());
        const std::string tsa = r.tsa_token;
        r.events.clear();
        then(c, tsa);
    };
}

TEST_F(AuthorizationControllerTest, EveryOutcomeGivesItsSignalsAndUserText) {
    // The text shared by every case whose answer arrived but was refused or could not be read.
    const std::string unable = "ErrorOccurred(Unable to sign in to the cloud)";
    // A well-formed grant, padded past what any token answer needs.
    const std::string oversized = R"({"add_fault": {"prefix": "/oauth/token", "json": )"
                                  R"({"access_token": "at.oversized-secret", "refresh_token": "rt.oversized-secret", "pad": ")" +
                                  std::string(70000, 'x') + R"("}}})";
    // Examples traced from the expectations: a rate limit of 45 reads "45 sec", 150 reads "2 min"
    // and 7200 reads "2 h". A trailing space in the password is refused like an unknown account. A
    // 502 status reads as a connection error, but a 400 status reads as the generic refusal. https
    // discovery without the CA file ends in SLLErrorOccurred, while the same setting with the CA
    // file signs in.
    const std::vector<SignInCase> cases = {
        {"success", {}, [](auto& c, auto&) { SignIn(c, " demo@talvex.test "); }, {"TokensReceived(demo@talvex.test)"}, ""},
        {"success over verified TLS", {R"({"set": {"discovery_scheme": "https"}})"},
         [](auto& c, auto&) { SignIn(c, "demo@talvex.test"); }, {"TokensReceived(demo@talvex.test)"}, "", true},
        {"second factor, SMS", {}, [](auto& c, auto&) { SignIn(c, "2fa@talvex.test"); },
         {"WaitSecondFactor(,-,sms)"}, "Second step required with captchaUrl=\"\"."},
        {"second factor, authenticator", {}, [](auto& c, auto&) { SignIn(c, "totp@talvex.test"); },
         {"WaitSecondFactor(,totp,sms)"}, ""},
        {"second factor, authenticator without phone", {},
         [](auto& c, auto&) { SignIn(c, "totp-nophone@talvex.test"); }, {"WaitSecondFactor(,totp,-)"}, ""},
        {"second factor with captcha", {R"({"set": {"captcha_required": true}})"},
         [](auto& c, auto&) { SignIn(c, "2fa@talvex.test"); },
         {"WaitSecondFactor(captcha,-,sms)", "CaptureURLReceived()"}, "/captcha/"},
        {"second step", {},
         AfterSecondFactor([](auto& c, const std::string& tsa) { c.SignInSecondFactor("2fa@talvex.test", tsa, kCode, "", ""); }),
         {"TokensReceived(2fa@talvex.test)"}, ""},
        {"resend", {},
         AfterSecondFactor([](auto& c, const std::string& tsa) { c.ResendCode("2fa@talvex.test", tsa); }),
         {"WaitSecondFactor(,-,sms)"}, ""},
        {"invalid code", {},
         AfterSecondFactor([](auto& c, const std::string& tsa) { c.SignInSecondFactor("2fa@talvex.test", tsa, "000000", "", ""); }),
         {"ErrorOccurred(Invalid confirmation code)"}, "Invalid auth_code."},
        {"invalid code with a new captcha", {R"({"set": {"captcha_required": true}})"},
         AfterSecondFactor([](auto& c, const std::string& tsa) { c.SignInSecondFactor("2fa@talvex.test", tsa, kCode, "1", "x"); }),
         {"ErrorOccurred(Invalid confirmation code)", "CaptureURLReceived()"}, ""},
        {"first factor wanted again", {},
         [](auto& c, auto&) { c.SignInSecondFactor("2fa@talvex.test", "tsa.unknown", kCode, "", ""); },
         {"FirstFactor()"}, "First step required"},
        {"rate limit in seconds", {R"({"set": {"rate_limit": 45}})"}, [](auto& c, auto&) { SignIn(c, "demo@talvex.test"); },
         {"ErrorOccurred(Exceeded attempt limit. Try again in 45 sec)"}, "Auth Rate limit, timeout: 45."},
        {"rate limit in minutes", {R"({"set": {"rate_limit": 150}})"}, [](auto& c, auto&) { SignIn(c, "demo@talvex.test"); },
         {"ErrorOccurred(Exceeded attempt limit. Try again in 2 min)"}, ""},
        {"rate limit in hours", {R"({"set": {"rate_limit": 7200}})"}, [](auto& c, auto&) { SignIn(c, "demo@talvex.test"); },
         {"ErrorOccurred(Exceeded attempt limit. Try again in 2 h)"}, ""},
        {"invalid credentials", {}, [](auto& c, auto&) { SignIn(c, "demo@talvex.test", "demo-password "); },
         {"ErrorOccurred(Invalid username or password)"}, "Invalid auth info."},
        {"unknown account", {}, [](auto& c, auto&) { SignIn(c, "nobody@talvex.test"); },
         {"ErrorOccurred(Invalid username or password)"}, ""},
        {"token not found", {R"({"add_fault": {"prefix": "/oauth/token", "json": {"error": "token_not_found", "error_code": 6}}})"},
         [](auto& c, auto&) { SignIn(c, "demo@talvex.test"); }, {unable}, "Receive invalid result: TOKEN_NOT_FOUND"},
        {"empty body", {R"({"add_fault": {"prefix": "/oauth/token", "body": ""}})"},
         [](auto& c, auto&) { SignIn(c, "demo@talvex.test"); }, {unable}, "Empty body on auth"},
        {"not JSON", {R"({"add_fault": {"prefix": "/oauth/token", "body": "<html>busy</html>"}})"},
         [](auto& c, auto&) { SignIn(c, "demo@talvex.test"); }, {unable}, "Failed parse auth json"},
        {"oversized answer", {oversized}, [](auto& c, auto&) { SignIn(c, "demo@talvex.test"); }, {unable},
         "Token answer too large: "},
        {"cut answer", {R"({"add_fault": {"prefix": "/oauth/token", "malformed": true}})"},
         [](auto& c, auto&) { SignIn(c, "demo@talvex.test"); }, {unable}, "Receive invalid result: FATAL"},
        {"service error", {R"({"add_fault": {"prefix": "/oauth/token", "json": {"error": "server_error", "error_code": 42}}})"},
         [](auto& c, auto&) { SignIn(c, "demo@talvex.test"); }, {unable}, "Receive error from server, code: 42"},
        {"server error status", {R"({"add_fault": {"prefix": "/oauth/token", "status": 502}})"},
         [](auto& c, auto&) { SignIn(c, "demo@talvex.test"); }, {"ErrorOccurred(Connection error)"}, "URLProcessor failed"},
        {"client error status", {R"({"add_fault": {"prefix": "/oauth/token", "status": 400}})"},
         [](auto& c, auto&) { SignIn(c, "demo@talvex.test"); }, {unable}, "Receive invalid result: OTHER_FAILED"},
        {"network failure", {R"({"add_fault": {"prefix": "/oauth/token", "drop_after": 0}})"},
         [](auto& c, auto&) { SignIn(c, "demo@talvex.test"); }, {"ErrorOccurred(Connection error)"}, "Network failed."},
        {"TLS failure", {R"({"set": {"discovery_scheme": "https"}})"},
         [](auto& c, auto&) { SignIn(c, "demo@talvex.test"); }, {"SLLErrorOccurred()"}, "SSL failed."},
    };
    for (const SignInCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset first so faults and settings from the previous case do not apply to this one.
        ASSERT_TRUE(Control(R"({"reset": true})"));
        for (const std::string& control : c.controls) ASSERT_TRUE(Control(control));
        if (c.https)
            setenv("TALVEX_CA_FILE", standin_.CaFile().c_str(), 1);
        else
            unsetenv("TALVEX_CA_FILE");
        MakeController();
        // A new counter sender for each case, so the count and leak checks below see only this
        // case's counters.
        counters_ = RecordingCounterSender::Install();
        LogCapture log;
        c.act(*controller_, recorder_);
        ASSERT_TRUE(recorder_.Wait());
        // Compared as a whole sequence: "second factor with captcha" needs both signals in that
        // order.
        EXPECT_EQ(recorder_.events, c.events);
        if (!c.log.empty()) {
            EXPECT_TRUE(log.Contains(c.log)) << log.Text();
        }
        // Every case lists at least one event, so index 0 always exists.
        if (c.events[0] == "SLLErrorOccurred()") {
            // One failure, one report: the transfer's own "req" counter already names the result.
            const auto all = counters_->Counters();
            // Exactly one "ssl_failed" counter per TLS failure.
            EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const auto& k) { return k.name == "ssl_failed"; }), 1);
        }
        if (c.events[0].rfind("TokensReceived", 0) == 0) {
            EXPECT_EQ(Owner(recorder_.access_token), recorder_.email);
            EXPECT_EQ(Owner(recorder_.refresh_token), recorder_.email);
        }
        // No password, token or second-factor token in a log line or a counter.
        EXPECT_FALSE(log.Contains("oversized-secret"));
        for (const std::string& secret : {std::string(kPassword), recorder_.refresh_token, recorder_.access_token,
                                          recorder_.tsa_token}) {
            // Failure cases leave the tokens empty, and an empty string would be "found" in any
            // text, so those are skipped.
            if (secret.empty()) continue;
            EXPECT_FALSE(log.Contains(secret));
            // Only the additional field of each counter call is searched for the secret.
            for (const auto& call : counters_->Counters()) EXPECT_EQ(call.additional.find(secret), std::string::npos);
        }
    }
}

// The code step answered late on a kept connection: the service acted on it at once (its one-time
// second-factor ticket is used) and its answer is on its way. The step goes once and signs in; a
// copy sent meanwhile would be told to start again with the password.
TEST_F(AuthorizationControllerTest, ASecondFactorStepAnsweredLateOnAKeptConnectionSignsInAndGoesOnce) {
    controller_->SignIn("2fa@talvex.test", kPassword);
    ASSERT_TRUE(recorder_.Wait());
    // Kept before clearing events, since the code step below needs the first step's second-factor
    // token.
    const std::string tsa = recorder_.tsa_token;
    ASSERT_FALSE(tsa.empty());
    recorder_.events.clear();
    // The fault covers only the next token request: it answers after 6000 ms over a reused
    // connection.
    ASSERT_TRUE(Control(R"({"add_fault": {"prefix": "/oauth/token", "reused": true, "late_ms": 6000, "times": 1}})"));
    // Counted after the first step, so exactly one more line means the code step was sent once and
    // never retried.
    const size_t before = TokenRequests();
    LogCapture log;
    controller_->SignInSecondFactor("2fa@talvex.test", tsa, kCode, "", "");
    ASSERT_TRUE(recorder_.Wait());
    EXPECT_EQ(recorder_.events, std::vector<std::string>{"TokensReceived(2fa@talvex.test)"}) << log.Text();
    EXPECT_EQ(Owner(recorder_.access_token), "2fa@talvex.test");
    const std::vector<QJsonObject> lines = standin_.RequestsTo("/oauth/token");
    ASSERT_EQ(lines.size(), before + 1) << "the code step went once";
    // The last logged line carries "fault", so the delayed rule is what answered the code step.
    EXPECT_TRUE(lines.back().contains("fault")) << "the late answer came on the kept connection";
}

// A token answer that takes 25 s (the service is slow, not gone) signs in: only silence past the
// stall limit ends a request.
TEST_F(AuthorizationControllerTest, ATokenAnswer25SecondsLateSignsIn) {
    // Only the next token request is delayed by 25000 ms, which is still shorter than
    // Recorder::Wait's bound.
    ASSERT_TRUE(Control(R"({"add_fault": {"prefix": "/oauth/token", "late_ms": 25000, "times": 1}})"));
    LogCapture log;
    controller_->SignIn("demo@talvex.test", kPassword);
    ASSERT_TRUE(recorder_.Wait());
    EXPECT_EQ(recorder_.events, std::vector<std::string>{"TokensReceived(demo@talvex.test)"}) << log.Text();
    // One request in total: the slow answer was waited for, not retried.
    EXPECT_EQ(TokenRequests(), 1u);
}

TEST_F(AuthorizationControllerTest, PasswordIsSentAsTypedAndTheEmailTrimmed) {
    // The account's password has spaces at both ends and in the middle.
    ASSERT_TRUE(Control(R"({"add_account": {"email": "blank@talvex.test", "password": " pass word "}})"));
    // The tab and trailing spaces are stripped from the email, but the password is sent exactly as
    // typed, spaces included.
    controller_->SignIn("\tblank@talvex.test  ", " pass word ");
    ASSERT_TRUE(recorder_.Wait());
    EXPECT_EQ(recorder_.events, std::vector<std::string>{"TokensReceived(blank@talvex.test)"});
}

TEST_F(AuthorizationControllerTest, WorkersGetTheCachedTokenOrWaitForTheirOwnGrant) {
    controller_->SignIn("demo@talvex.test", kPassword);
    ASSERT_TRUE(recorder_.Wait());
    const std::string refresh = recorder_.refresh_token;
    const std::string signed_in_access = recorder_.access_token;
    const size_t requests = TokenRequests();

    // The sign-in filled the cache: no request, whatever refresh token is given.
    TokenResult result;
    AuthStatus status = AuthStatus::FATAL;
    // The main thread only waits in join and processes no events, so these calls must complete
    // without the main event loop.
    std::thread([&] { status = controller_->GetAccessToken("", &result); }).join();
    EXPECT_EQ(status, AuthStatus::SUCCEEDED);
    EXPECT_EQ(result.access_token, signed_in_access);
    // A cached answer carries no refresh token, and no request is made whatever refresh token is
    // given.
    EXPECT_EQ(result.refresh_token, "");
    EXPECT_EQ(TokenRequests(), requests);

    // Without a cached token the worker waits for a refresh grant, which fills the cache again.
    controller_->ResetAccessToken();
    std::thread([&] { status = controller_->GetAccessToken(refresh, &result); }).join();
    EXPECT_EQ(status, AuthStatus::SUCCEEDED);
    EXPECT_NE(result.access_token, signed_in_access);
    EXPECT_EQ(Owner(result.access_token), "demo@talvex.test");
    // A refresh grant leaves result.email empty, unlike a password grant.
    EXPECT_TRUE(result.email.empty());
    EXPECT_EQ(standin_.RequestsTo("/oauth/token").back().value("grant").toString(), "refresh");
    const std::string renewed = result.access_token;
    // The refreshed token is cached again: same token and only one request more.
    std::thread([&] { status = controller_->GetAccessToken(refresh, &result); }).join();
    EXPECT_EQ(result.access_token, renewed);
    EXPECT_EQ(TokenRequests(), requests + 1);

    // A failed refresh leaves the cache empty.
    controller_->ResetAccessToken();
    std::thread([&] { status = controller_->GetAccessToken("rt.unknown", &result); }).join();
    EXPECT_EQ(status, AuthStatus::TOKEN_NOT_FOUND);
    EXPECT_TRUE(counters_->Has("token_not_found"));
    std::thread([&] { status = controller_->GetAccessToken("rt.unknown", &result); }).join();
    EXPECT_EQ(status, AuthStatus::TOKEN_NOT_FOUND);
    EXPECT_EQ(TokenRequests(), requests + 3);
}

TEST_F(AuthorizationControllerTest, SimultaneousGrantsEachGetTheirOwnAnswer) {
    // Six accounts over 20 rounds gives 120 password grants; seen demands that every refresh token
    // among them is distinct.
    const int kAccounts = 6;
    std::vector<std::string> emails;
    for (int i = 0; i < kAccounts; ++i) {
        emails.push_back("c" + std::to_string(i) + "@talvex.test");
        ASSERT_TRUE(Control(R"({"add_account": {"email": ")" + emails.back() + R"(", "password": "pw)" +
                            std::to_string(i) + R"("}})"));
    }
    std::set<std::string> seen;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::vector<TokenResult> results(kAccounts);
        std::vector<AuthStatus> statuses(kAccounts, AuthStatus::FATAL);
        std::atomic<bool> go{false};
        std::vector<std::thread> workers;
        for (int i = 0; i < kAccounts; ++i) {
            workers.emplace_back([&, i] {
                while (!go) std::this_thread::yield();
                statuses[i] = controller_->GetTokensByPassword(emails[i], "pw" + std::to_string(i), &results[i]);
            });
        }
        recorder_.Clear();
        go = true;
        // Its TokensReceived is only delivered in Wait, after the joins, since the main thread
        // pumps no events while joining.
        controller_->SignIn("demo@talvex.test", kPassword);  // an asynchronous grant at the same time
        for (auto& worker : workers) worker.join();
        ASSERT_TRUE(recorder_.Wait());
        EXPECT_EQ(recorder_.events, std::vector<std::string>{"TokensReceived(demo@talvex.test)"});
        EXPECT_EQ(Owner(recorder_.access_token), "demo@talvex.test");
        for (int i = 0; i < kAccounts; ++i) {
            ASSERT_EQ(statuses[i], AuthStatus::SUCCEEDED);
            EXPECT_EQ(results[i].email, emails[i]);
            EXPECT_EQ(Owner(results[i].access_token), emails[i]);
            // Checks that answers are never swapped between simultaneous grants: each result names
            // its own account, its token belongs to that account, and no refresh token repeats.
            EXPECT_TRUE(seen.insert(results[i].refresh_token).second);
        }
    }
}

TEST_F(AuthorizationControllerTest, StopInterruptsRequestsAndDropsTheCachedToken) {
    controller_->SignIn("demo@talvex.test", kPassword);
    ASSERT_TRUE(recorder_.Wait());
    const std::string refresh = recorder_.refresh_token;
    recorder_.events.clear();

    // A stalled sign-in and a stalled worker refresh, both interrupted by one Stop.
    ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/oauth/token", "hold": true})"));
    controller_->ResetAccessToken();
    TokenResult worker_result;
    AuthStatus worker_status = AuthStatus::SUCCEEDED;
    const size_t held_before = HeldTokenRequests();
    // The worker thread blocks in GetAccessToken while the main thread goes on to start the
    // asynchronous sign-in.
    std::thread worker([&] { worker_status = controller_->GetAccessToken(refresh, &worker_result); });
    controller_->SignIn("demo@talvex.test", kPassword);
    // Both requests reached the server, which keeps them waiting.
    ASSERT_TRUE(testsupport::WaitFor([&] { return HeldTokenRequests() >= held_before + 2; }, 30000));

    const auto started = std::chrono::steady_clock::now();
    controller_->Stop();
    worker.join();
    // Stop must end both held requests well before any stall limit would; 30 s is the bound
    // checked.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(worker_status, AuthStatus::STOPPED);
    ASSERT_TRUE(recorder_.Wait());
    EXPECT_EQ(recorder_.events, std::vector<std::string>{"ErrorOccurred(Unable to sign in to the cloud)"});

    // Requests run again after Stop, and the cache was dropped: the next worker asks the service.
    ASSERT_TRUE(standin_.ClearFaults());
    // Only answered requests are counted, because the two interrupted ones stay logged without a
    // status.
    const size_t requests = AnsweredTokenRequests().size();
    TokenResult result;
    EXPECT_EQ(controller_->GetAccessToken(refresh, &result), AuthStatus::SUCCEEDED);
    ASSERT_GT(AnsweredTokenRequests().size(), requests);
    // The grant is a refresh answered after Stop, so the controller keeps working and asks the
    // service rather than reusing a token.
    EXPECT_EQ(AnsweredTokenRequests().back().value("grant").toString(), "refresh");
}

TEST_F(AuthorizationControllerTest, FailedTransfersAskDiscoveryAgain) {
    // Counts discovery lookups; the second password grant must reuse the first lookup's endpoint.
    const auto lookups = [this] { return standin_.RequestsTo("/dispatcher/o").size(); };
    TokenResult result;
    EXPECT_EQ(controller_->GetTokensByPassword("demo@talvex.test", kPassword, &result), AuthStatus::SUCCEEDED);
    EXPECT_EQ(controller_->GetTokensByPassword("demo@talvex.test", kPassword, &result), AuthStatus::SUCCEEDED);
    EXPECT_EQ(lookups(), 1u);  // the discovered endpoint serves both

    // A refused answer keeps the endpoint; a server error drops it, and counts "swa" with the url.
    ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/oauth/token", "json": {"error": "x", "error_code": 3}, "times": 1})"));
    // Error code 3 is a refusal (INVALID_AUTH_INFO) and keeps the discovered endpoint: still one
    // lookup.
    EXPECT_EQ(controller_->GetTokensByPassword("demo@talvex.test", kPassword, &result), AuthStatus::INVALID_AUTH_INFO);
    EXPECT_EQ(lookups(), 1u);
    ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/oauth/token", "status": 502, "times": 1})"));
    EXPECT_EQ(controller_->GetTokensByPassword("demo@talvex.test", kPassword, &result), AuthStatus::NETWORK_FAILED);
    // The 502 gives NETWORK_FAILED and a "swa_code_502" counter carrying the token URL.
    EXPECT_TRUE(counters_->Has("swa_code_502", standin_.HttpRoot() + "/oauth/token"));
    EXPECT_EQ(controller_->GetTokensByPassword("demo@talvex.test", kPassword, &result), AuthStatus::SUCCEEDED);
    // The next call discovers again: the 502 dropped the endpoint.
    EXPECT_EQ(lookups(), 2u);
}

TEST_F(AuthorizationControllerTest, DiscoveryFailuresBecomeStatuses) {
    // The blocking call, then the asynchronous one, both go through a discovery root that cannot
    // be reached.
    MakeController(UnreachableRoot());
    LogCapture log;
    TokenResult result;
    EXPECT_EQ(controller_->GetTokensByPassword("demo@talvex.test", kPassword, &result), AuthStatus::NETWORK_FAILED);
    EXPECT_TRUE(log.Contains("Dispatcher network failed."));
    EXPECT_TRUE(log.Contains("Dispatcher failed"));
    controller_->SignIn("demo@talvex.test", kPassword);
    ASSERT_TRUE(recorder_.Wait());
    // The asynchronous path reports the same failure as the blocking path's NETWORK_FAILED, as
    // "Connection error".
    EXPECT_EQ(recorder_.events, std::vector<std::string>{"ErrorOccurred(Connection error)"});
}

TEST(AuthorizationControllerText, RateLimitTextPicksTheUnitAtItsBoundaries) {
    const std::string prefix = "Exceeded attempt limit. Try again in ";
    const struct {
        uint64_t seconds;
        const char* tail;
        bool logged;
    } rows[] = {
        {0, "0 sec", false},        {59, "59 sec", false},      {60, "1 min", false},
        {119, "1 min", false},      {3599, "59 min", false},    {3600, "1 h", false},
        {12 * 3600, "12 h", false}, {13 * 3600 - 1, "12 h", false}, {13 * 3600, "13 h", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.seconds);
        LogCapture log;
        EXPECT_EQ(AuthorizationController::RateLimitText(row.seconds), prefix + row.tail);
        EXPECT_EQ(log.Contains("Invalid data received"), row.logged);
    }
}

}  // namespace
