#pragma once

// The token endpoint's wire forms: the grants' parameter lists, the form body sent with them, the
// reading of the JSON answer into a TokenResult, and the translation of discovery and transfer
// outcomes into an AuthStatus. Nothing here touches the network; the authorization controller runs
// the request.

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

enum class AuthStatus : int {
    SUCCEEDED = 0,
    STOPPED = 1,
    OTHER_FAILED = 2,
    NETWORK_FAILED = 3,
    FATAL = 4,
    FORBIDDEN = 5,
    SECOND_FACTOR = 6,
    SECOND_FACTOR_WITH_TOTP = 7,
    SECOND_FACTOR_WITH_TOTP_NO_PHONE = 8,
    RATE_LIMIT = 9,
    FIRST_FACTOR = 10,
    INVALID_AUTH_INFO = 11,
    INVALID_AUTH_CODE = 12,
    SSL_FAILED = 13,
    TOKEN_NOT_FOUND = 14,
};

// The name as written ("SUCCEEDED", ...), "Invalid" for any other value.
std::ostream& operator<<(std::ostream& os, AuthStatus status);

// The outcome of one token request.
struct TokenResult {
    std::string access_token;
    std::string captcha_url;    // error answers only
    std::string email;          // the e-mail the request was made for; empty for refresh grants
    std::string refresh_token;  // in a cached answer: the refresh token the caller gave
    std::string tsa_token;
    uint64_t timeout = 0;       // seconds to wait, for RATE_LIMIT
    AuthStatus status = AuthStatus::SUCCEEDED;
};

// Parameters of one grant, sent in this order.
using GrantParams = std::vector<std::pair<std::string, std::string>>;

GrantParams MakeRefreshGrant(const std::string& refresh_token);
// The e-mail loses surrounding white space; the password is sent exactly as given.
GrantParams MakePasswordGrant(const std::string& email, const std::string& password);
// captcha and captcha_id are sent only when both are non-empty.
GrantParams MakeSecondStepGrant(const std::string& email, const std::string& tsa_token,
                                const std::string& auth_code, const std::string& captcha,
                                const std::string& captcha_id);
GrantParams MakeResendGrant(const std::string& email, const std::string& tsa_token);
std::string TrimEmail(const std::string& email);

// "client_id=<id>" then "&key=<percent-encoded value>" per parameter; keys and the id unencoded.
std::string BuildTokenRequestBody(const std::string& client_id, const GrantParams& params);

// Reads the body of an HTTP 200 answer into *out (tsa_token, captcha_url, timeout, the tokens) and
// returns the status it gives, which is also stored in out->status. Bodies hold secrets, so no
// log line carries one: problems are logged with the error code, the keys present and the length.
AuthStatus ParseTokenAnswer(const std::string& body, TokenResult* out);

// Top-level (or "."-separated) lookups that never throw: the default when the key is absent or its
// text is not wholly a number of the wanted type (trailing white space allowed).
std::string JsonGetValue(const boost::property_tree::ptree& tree, const std::string& path,
                         const std::string& default_value);
int JsonGetValue(const boost::property_tree::ptree& tree, const std::string& path, int default_value);
uint64_t JsonGetValue(const boost::property_tree::ptree& tree, const std::string& path,
                      uint64_t default_value);

// Discovery outcome (DispatcherClient::Result) to status, with its log line. response_code is the
// discovery answer's HTTP status, looked at for OtherFailed only.
AuthStatus MapDispatcherStatus(int dispatcher_result, int response_code);
// Transfer outcome (URLProcessor::Result) to status, with its log line. *drop_endpoint tells
// whether the cached token-endpoint address should be asked for again.
AuthStatus MapTransferStatus(int transfer_result, int response_code, bool* drop_endpoint);

// HTTP statuses from 500 to 599 count as network failures.
constexpr int kServerErrorLowerBound = 500;
constexpr int kServerErrorUpperBound = 599;
