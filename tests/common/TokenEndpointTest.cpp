/*
 * Tests the token endpoint helpers. BuildTokenRequestBody joins the client id and grant parameters
 * into a form-encoded body; ParseTokenAnswer reads a JSON answer into a TokenResult, returns an
 * AuthStatus, and writes log lines and usage counters on the way. MapTransferStatus and
 * MapDispatcherStatus turn lower-level outcomes into AuthStatus values, and JsonGetValue reads
 * typed values with a fallback. Every answer case also checks that no text marked SECRET reaches a
 * log line or a counter's additional text.
 */
#include "common/TokenEndpoint.h"
#include "tests/support/TestSupport.h"

#include <boost/property_tree/ptree.hpp>

#include <gtest/gtest.h>

#include <sstream>

namespace {

using testsupport::LogCapture;
using testsupport::RecordingCounterSender;

// Uses AuthStatus's stream operator, so the name tests check exactly what log lines print.
std::string Name(AuthStatus status) {
    std::ostringstream os;
    os << status;
    return os.str();
}

// The username loses its surrounding spaces and tab but the password keeps its own; only values
// are percent-encoded, as "+" to %2B, "@" to %40, " " to %20, "&" to %26 and "=" to %3D, while
// keys, "=" and "&" separators stay as they are.
TEST(TokenEndpoint, RequestBodyEncodesValuesOnly) {
    EXPECT_EQ(BuildTokenRequestBody("ktgoe-nqo", MakePasswordGrant("  a.b+c@mail.example \t", " p@ss w&rd= ")),
              "client_id=ktgoe-nqo&grant_type=password&username=a.b%2Bc%40mail.example"
              "&password=%20p%40ss%20w%26rd%3D%20");
    // An empty refresh token still gives its key, with an empty value.
    EXPECT_EQ(BuildTokenRequestBody("ktgoe-nqo", MakeRefreshGrant("")),
              "client_id=ktgoe-nqo&grant_type=refresh_token&refresh_token=");
    EXPECT_EQ(BuildTokenRequestBody("id", MakeResendGrant("u@x.example", "tsa/1")),
              "client_id=id&grant_type=password&username=u%40x.example&tsa_token=tsa%2F1&resend=1");

    // The four base pairs, then captcha and captcha_id as the fifth and sixth.
    const GrantParams with_captcha = MakeSecondStepGrant("u", "t", "123456", "7394", "cid");
    ASSERT_EQ(with_captcha.size(), 6u);
    EXPECT_EQ(with_captcha[4], std::make_pair(std::string("captcha"), std::string("7394")));
    EXPECT_EQ(with_captcha[5], std::make_pair(std::string("captcha_id"), std::string("cid")));
    // Half a captcha is no captcha.
    EXPECT_EQ(MakeSecondStepGrant("u", "t", "1", "7394", "").size(), 4u);
    EXPECT_EQ(MakeSecondStepGrant("u", "t", "1", "", "cid").size(), 4u);
}

// One answer body with the status, token fields, captcha address and timeout it must give.
struct AnswerCase {
    const char* what;
    std::string body;
    AuthStatus status;
    std::string access, refresh, tsa, captcha;
    uint64_t timeout;
    std::string log;      // a piece some log line must hold ("" = none expected)
    std::string counter;  // a usage counter that must be bumped ("" = none)
};

// error_code, totp and timeout may be numbers or strings, and "7200 " still parses while "12a"
// gives 0. With code 15, totp 0 gives SECOND_FACTOR, 1 and "2" give the TOTP statuses, and 3 falls
// back to SECOND_FACTOR with a log line. The lengths in log lines are body lengths: the "no access
// token" body is 50 characters, the "error without code" body 46. Only key names are logged, never
// values.
TEST(TokenEndpoint, AnswersGiveTheirStatusFieldsLogLinesAndCounters) {
    const std::vector<AnswerCase> cases = {
        {"tokens", R"({"access_token":"SECRET-a","refresh_token":"SECRET-r","tsa_token":"SECRET-t","captcha_url":"u"})",
         AuthStatus::SUCCEEDED, "SECRET-a", "SECRET-r", "SECRET-t", "", 0, "", ""},
        {"no refresh token", R"({"access_token":"SECRET-a"})", AuthStatus::SUCCEEDED, "SECRET-a", "", "", "", 0, "", ""},
        {"no access token", R"({"refresh_token":"SECRET-r","token_type":"bearer"})", AuthStatus::FATAL, "",
         "SECRET-r", "", "", 0, "Receive empty access token, keys: \"refresh_token,token_type\", length: 50.", ""},
        {"empty body", "", AuthStatus::FATAL, "", "", "", "", 0, "Empty body on auth", ""},
        {"not JSON", R"({"access_token":"SECRET-a", )", AuthStatus::FATAL, "", "", "", "", 0, "Failed parse auth json", ""},
        {"invalid credentials", R"({"error":"invalid_grant","error_code":3,"captcha_url":"https://c.example/1"})",
         AuthStatus::INVALID_AUTH_INFO, "", "", "", "https://c.example/1", 0, "Invalid auth info.", "swa_error_code_3"},
        {"token not found", R"({"error":"x","error_code":6})", AuthStatus::TOKEN_NOT_FOUND, "", "", "", "", 0,
         "Token not found.", "token_not_found"},
        {"first factor", R"({"error":"x","error_code":14})", AuthStatus::FIRST_FACTOR, "", "", "", "", 0,
         "First step required", ""},
        {"second factor sms", R"({"error":"x","error_code":15,"totp":0,"tsa_token":"SECRET-t","captcha_url":"cu"})",
         AuthStatus::SECOND_FACTOR, "", "", "SECRET-t", "cu", 0, "Second step required with captchaUrl=\"cu\".", ""},
        {"second factor totp", R"({"error":"x","error_code":15,"totp":1})", AuthStatus::SECOND_FACTOR_WITH_TOTP, "",
         "", "", "", 0, "Second step required with captchaUrl=\"\".", ""},
        {"second factor no phone", R"({"error":"x","error_code":"15","totp":"2"})",
         AuthStatus::SECOND_FACTOR_WITH_TOTP_NO_PHONE, "", "", "", "", 0, "", ""},
        {"second factor odd totp", R"({"error":"x","error_code":15,"totp":3})", AuthStatus::SECOND_FACTOR, "", "", "",
         "", 0, "Invalid totp value: 3.", ""},
        {"rate limit as a string", R"({"error":"x","error_code":"16","timeout":"7200 "})", AuthStatus::RATE_LIMIT, "",
         "", "", "", 7200, "Auth Rate limit, timeout: 7200.", ""},
        {"rate limit without timeout", R"({"error":"x","error_code":16,"timeout":"12a"})", AuthStatus::RATE_LIMIT, "",
         "", "", "", 0, "Auth Rate limit, timeout: 0.", ""},
        {"invalid code", R"({"error":"x","error_code":17,"captcha_url":"cu2"})", AuthStatus::INVALID_AUTH_CODE, "", "",
         "", "cu2", 0, "Invalid auth_code.", ""},
        {"error without code", R"({"error":"SECRET-e","access_token":"SECRET-a"})", AuthStatus::FATAL, "", "", "", "",
         0, "Receive error from server, code: 0, keys: \"error,access_token\", length: 46.", "swa_error_code_0"},
        {"unknown code", R"({"error":"x","error_code":99})", AuthStatus::FATAL, "", "", "", "", 0,
         "Receive error from server, code: 99,", "swa_error_code_99"},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh recording sender for each case, so one case's counters cannot satisfy another.
        auto counters = RecordingCounterSender::Install();
        LogCapture log;
        TokenResult result;
        // Preset so the check below shows parsing never touches the email.
        result.email = "kept@x.example";
        const AuthStatus status = ParseTokenAnswer(c.body, &result);
        // The status name is added to a failure message.
        EXPECT_EQ(status, c.status) << Name(status);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.access_token, c.access);
        EXPECT_EQ(result.refresh_token, c.refresh);
        EXPECT_EQ(result.tsa_token, c.tsa);
        EXPECT_EQ(result.captcha_url, c.captcha);
        EXPECT_EQ(result.timeout, c.timeout);
        EXPECT_EQ(result.email, "kept@x.example");
        if (!c.log.empty()) {
            EXPECT_TRUE(log.Contains(c.log)) << log.Text();
        }
        if (!c.counter.empty()) {
            EXPECT_TRUE(counters->Has(c.counter));
        }
        // Nothing marked SECRET may appear in any log line or counter text, whatever the case.
        EXPECT_FALSE(log.Contains("SECRET")) << log.Text();
        for (const auto& call : counters->Counters()) EXPECT_EQ(call.additional.find("SECRET"), std::string::npos);
    }
}

// Numbers are parsed from the stored strings: surrounding whitespace is accepted, trailing
// letters, a negative value for an unsigned type or a value past the type's range give the
// default. 18446744073709551615 fits uint64_t, one more does not, and the same number into int
// gives the default. "a.b" is a path, so put made a nested node and the lookup follows it.
TEST(TokenEndpoint, JsonLookupsFallBackToTheDefault) {
    boost::property_tree::ptree tree;
    tree.put("n", "16");
    tree.put("padded", " 42 \n");
    tree.put("tail", "16a");
    tree.put("neg", "-5");
    tree.put("big", "18446744073709551615");
    tree.put("huge", "18446744073709551616");
    tree.put("a.b", "deep");
    EXPECT_EQ(JsonGetValue(tree, "n", 0), 16);
    EXPECT_EQ(JsonGetValue(tree, "padded", 0), 42);
    EXPECT_EQ(JsonGetValue(tree, "tail", 7), 7);
    EXPECT_EQ(JsonGetValue(tree, "neg", 0), -5);
    EXPECT_EQ(JsonGetValue(tree, "neg", uint64_t(9)), 9u);
    EXPECT_EQ(JsonGetValue(tree, "big", uint64_t(0)), 18446744073709551615u);
    EXPECT_EQ(JsonGetValue(tree, "huge", uint64_t(1)), 1u);
    EXPECT_EQ(JsonGetValue(tree, "big", 3), 3);
    EXPECT_EQ(JsonGetValue(tree, "missing", std::string("d")), "d");
    EXPECT_EQ(JsonGetValue(tree, "a.b", std::string()), "deep");
}

TEST(TokenEndpoint, TransferAndDiscoveryOutcomesMapToStatuses) {
    struct Row {
        int result, code;
        AuthStatus status;
        bool drop;
        const char* log;
    };
    // Rows of result, response code, expected status, drop flag and a log piece; with result 3,
    // codes 502 and 599 map to NETWORK_FAILED while 400 and 600 map to OTHER_FAILED.
    const Row transfer[] = {
        {0, 200, AuthStatus::SUCCEEDED, false, ""},          {1, 1, AuthStatus::STOPPED, false, "Stopped."},
        {2, 1, AuthStatus::NETWORK_FAILED, true, "Network failed."},
        {3, 502, AuthStatus::NETWORK_FAILED, true, "Failed."}, {3, 599, AuthStatus::NETWORK_FAILED, true, "Failed."},
        {3, 400, AuthStatus::OTHER_FAILED, true, "Failed."},  {3, 600, AuthStatus::OTHER_FAILED, true, "Failed."},
        {8, 404, AuthStatus::FATAL, true, "Invalid response code."},
        {7, 403, AuthStatus::FATAL, true, "Invalid response code."},
        {11, 1, AuthStatus::SSL_FAILED, true, "SSL failed."},
    };
    for (const Row& row : transfer) {
        SCOPED_TRACE(row.result);
        LogCapture log;
        // Preset to the opposite of the expected flag, so the call has to write it.
        bool drop = !row.drop;
        EXPECT_EQ(MapTransferStatus(row.result, row.code, &drop), row.status);
        EXPECT_EQ(drop, row.drop);
        EXPECT_TRUE(log.Contains(row.log));
    }
    // The dispatcher mapping takes no drop flag; with result 2 the response code chooses between
    // NETWORK_FAILED (500) and OTHER_FAILED (400).
    const Row discovery[] = {
        {0, 0, AuthStatus::SUCCEEDED, false, ""},
        {1, 0, AuthStatus::STOPPED, false, "Dispatcher stopped."},
        {2, 500, AuthStatus::NETWORK_FAILED, false, "Dispatcher other failed, resp code: 500."},
        {2, 400, AuthStatus::OTHER_FAILED, false, "Dispatcher other failed, resp code: 400."},
        {3, 0, AuthStatus::NETWORK_FAILED, false, "Dispatcher network failed."},
        {4, 0, AuthStatus::FATAL, false, "Fatal dispatcher error."},
        {5, 0, AuthStatus::SSL_FAILED, false, "SSL failed."},
    };
    for (const Row& row : discovery) {
        SCOPED_TRACE(row.result);
        LogCapture log;
        EXPECT_EQ(MapDispatcherStatus(row.result, row.code), row.status);
        EXPECT_TRUE(log.Contains(row.log));
    }
}

TEST(TokenEndpoint, StatusNames) {
    EXPECT_EQ(Name(AuthStatus::SUCCEEDED), "SUCCEEDED");
    EXPECT_EQ(Name(AuthStatus::SECOND_FACTOR_WITH_TOTP_NO_PHONE), "SECOND_FACTOR_WITH_TOTP_NO_PHONE");
    EXPECT_EQ(Name(AuthStatus::TOKEN_NOT_FOUND), "TOKEN_NOT_FOUND");
    // Values the stream operator does not name, such as 15 and -1 here, print as "Invalid".
    EXPECT_EQ(Name(static_cast<AuthStatus>(15)), "Invalid");
    EXPECT_EQ(Name(static_cast<AuthStatus>(-1)), "Invalid");
}

}  // namespace
