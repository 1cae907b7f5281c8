#include "common/AuthorizationController.h"
#include "common/CloudUtils.h"
#include "common/RefreshTokenThread.h"
#include "tests/support/ServiceFixture.h"
#include "tests/support/WaitFor.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using testsupport::LogCapture;

class RefreshTokenThreadTest : public testsupport::ServiceFixture {
protected:
    // Runs the base set-up first, then makes the dispatcher that each test uses by default.
    void SetUp() override {
        ServiceFixture::SetUp();
        dispatcher_ = MakeDispatcher();
    }

    // A refresh token issued by the stand-in, signed in without the code under test.
    std::string IssueRefreshToken() {
        // Signs in with the password grant over raw HTTP and takes refresh_token from the JSON
        // answer. If the answer has no such key, the result is an empty string.
        std::string body;
        EXPECT_EQ(testsupport::RawHttp(standin_.Port(), "POST", "/oauth/token",
                                       "client_id=ktgoe-nqo&grant_type=password&username=demo%40talvex.test"
                                       "&password=demo-password",
                                       &body),
                  200);
        return QJsonDocument::fromJson(QByteArray::fromStdString(body))
            .object()
            .value("refresh_token")
            .toString()
            .toStdString();
    }

    void Revoke(const std::string& token, const std::shared_ptr<DispatcherClient>& dispatcher) {
        // Starts the thread and waits up to 60 s for it to end. The ASSERT returns from this
        // helper only, not from the calling test.
        RefreshTokenThread thread(factory_, token, dispatcher);
        thread.start(QThread::InheritPriority);
        ASSERT_TRUE(thread.wait(60000));
    }

    std::shared_ptr<DispatcherClientImpl> dispatcher_;
};

TEST_F(RefreshTokenThreadTest, OneGetRevokesTheTokenWhichNoLogLineOrCounterShows) {
    ASSERT_TRUE(standin_.Control(R"({"set": {"token_style": "special"}})"));
    const std::string token = IssueRefreshToken();
    ASSERT_NE(token.find_first_of("+&=/"), std::string::npos) << "the stand-in should issue a token with + & = /";
    std::string encoded;
    // The encoded form is checked too, because a log line could hold the token in the form it took
    // inside the address.
    UrlEncode(token, &encoded);

    LogCapture log;
    Revoke(token, dispatcher_);

    // Exactly one revocation request is expected: a GET that carries the whole token,
    // percent-encoded.
    const auto revocations = standin_.RequestsTo("/oauth/revoke");
    ASSERT_EQ(revocations.size(), 1u);
    EXPECT_EQ(revocations[0].value("method").toString(), "GET");
    EXPECT_TRUE(revocations[0].value("revoked").toBool());
    EXPECT_TRUE(revocations[0].value("percent_encoded").toBool());
    EXPECT_EQ(revocations[0].value("token_length").toInt(), static_cast<int>(token.size()));
    EXPECT_FALSE(log.Contains("Failed"));

    for (const std::string& secret : {token, encoded}) {
        EXPECT_FALSE(log.Contains(secret)) << log.Text();
        // counters_ records every counter sent during the test, and none of them may carry the
        // token in its additional text.
        for (const auto& call : counters_->Counters()) EXPECT_EQ(call.additional.find(secret), std::string::npos);
    }
    EXPECT_TRUE(counters_->Has("req"));

    // The service no longer trades it.
    auto controller = std::make_shared<AuthorizationController>();
    // Once revoked, the token can no longer be traded for an access token.
    controller->Init(dispatcher_, factory_);
    TokenResult result;
    EXPECT_EQ(controller->GetAccessToken(token, &result), AuthStatus::TOKEN_NOT_FOUND);
}

TEST_F(RefreshTokenThreadTest, AddressWithAQueryGetsTheTokenAsOneMoreParameterAndHidesIt) {
    const std::string token = IssueRefreshToken();
    // The fault makes the dispatcher answer with a revocation address that already has the query
    // v=2. The token must then be appended as a second parameter rather than starting a new query.
    ASSERT_TRUE(standin_.AddFault("{\"prefix\": \"/dispatcher/O\", \"body\": \"" + standin_.HttpRoot() +
                                  "/oauth/revoke?v=2 127.0.0.1 5\\r\\n\"}"));
    LogCapture log;
    Revoke(token, dispatcher_);

    const auto revocations = standin_.RequestsTo("/oauth/revoke");
    ASSERT_EQ(revocations.size(), 1u);
    EXPECT_EQ(revocations[0].value("query_keys").toVariant().toStringList(), (QStringList{"v", "refresh_token"}));
    EXPECT_TRUE(revocations[0].value("revoked").toBool());
    EXPECT_FALSE(log.Contains(token)) << log.Text();
    for (const auto& call : counters_->Counters()) EXPECT_EQ(call.additional.find(token), std::string::npos);
    EXPECT_TRUE(counters_->Has("req"));
}

TEST_F(RefreshTokenThreadTest, FailuresAreOnlyLogged) {
    {
        LogCapture log;
        // An unknown token is still sent and refused; the thread logs only the result code.
        Revoke("rt.unknown", dispatcher_);
        EXPECT_TRUE(log.Contains("Failed refresh token, result: 8.")) << log.Text();
        EXPECT_EQ(standin_.RequestsTo("/oauth/revoke").size(), 1u);
    }
    {
        // A fault that drops the revocation's connection yields a different result code in the
        // log.
        ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/oauth/revoke", "drop_after": 0})"));
        LogCapture log;
        Revoke("rt.other", dispatcher_);
        EXPECT_TRUE(log.Contains("Failed refresh token, result: 2.")) << log.Text();
    }
    {
        auto unreachable = MakeDispatcher(UnreachableRoot());
        const size_t before = standin_.Requests().size();
        LogCapture log;
        Revoke("rt.third", unreachable);
        EXPECT_TRUE(log.Contains("Failed revoke token."));
        EXPECT_EQ(standin_.Requests().size(), before);
    }
}

TEST_F(RefreshTokenThreadTest, InterruptEndsAStalledRevocation) {
    // hold keeps the revocation request open with no answer, so only Interrupt can end the thread
    // within the wait.
    ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/oauth/revoke", "hold": true})"));
    LogCapture log;
    RefreshTokenThread thread(factory_, "rt.slow", dispatcher_);
    thread.start();
    // Interrupted only once the revocation is in flight: the stand-in says it holds the request.
    ASSERT_TRUE(testsupport::WaitFor([&] { return standin_.HeldRequests("/oauth/revoke") > 0; }, 60000));
    EXPECT_FALSE(thread.isFinished());
    // Interrupt ends the transfer in flight; the thread then finishes and logs its failure.
    thread.Interrupt();
    ASSERT_TRUE(thread.wait(30000));
    EXPECT_TRUE(log.Contains("Failed refresh token, result: 1."));
}

}  // namespace
