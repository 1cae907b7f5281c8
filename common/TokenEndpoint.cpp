/*
 * Builds the form bodies sent to the token endpoint from ordered grant parameter lists, reads its
 * JSON answers into a TokenResult, and translates discovery and transfer results into an
 * AuthStatus. An answer is parsed once and then read through the JsonGetValue overloads. These go
 * through GetText and ParseWhole and fall back on a default instead of throwing. The presence of
 * an "error" text decides between the token path and the switch on "error_code". Log lines about
 * answers carry only codes, key names and lengths, built by DescribeAnswer.
 */
#include "common/TokenEndpoint.h"

#include "common/CloudUtils.h"
#include "common/Logger.h"
#include "common/VadezuZozode.h"

#include <boost/property_tree/ptree.hpp>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

namespace {

// Service error codes of the token endpoint.
const int kErrorInvalidAuthInfo = 3;
const int kErrorTokenNotFound = 6;
const int kErrorFirstFactor = 14;
const int kErrorSecondFactor = 15;
const int kErrorRateLimit = 16;
const int kErrorInvalidAuthCode = 17;

// Discovery results (DispatcherClient::Result).
const int kDispatcherSucceeded = 0;
const int kDispatcherStopped = 1;
const int kDispatcherOtherFailed = 2;
const int kDispatcherNetworkFailed = 3;
const int kDispatcherSslFailed = 5;

// Transfer results (URLProcessor::Result).
const int kTransferSucceeded = 0;
const int kTransferStopped = 1;
const int kTransferNetworkFailed = 2;
const int kTransferOtherFailed = 3;
const int kTransferCreated = 4;
const int kTransferBlocked = 10;
const int kTransferSslFailed = 11;

// Both ends are inclusive: 500 and 599 count, 600 does not.
bool IsServerError(int code) { return code >= kServerErrorLowerBound && code <= kServerErrorUpperBound; }

// These are the same six characters that std::isspace accepts in the C locale, without depending
// on the current locale.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The text of the value at `path`, when there is one.
bool GetText(const boost::property_tree::ptree& tree, const std::string& path, std::string* out) {
    // Any exception from the lookup reads as absence, which keeps the JsonGetValue overloads from
    // throwing.
    try {
        auto value = tree.get_optional<std::string>(path);
        if (!value) return false;
        *out = *value;
        return true;
    } catch (...) {
        return false;
    }
}

// Whole-text integer conversion: optional leading blanks and sign, digits, optional trailing blanks.
template <typename T>
bool ParseWhole(const std::string& text, T* out) {
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // A digit must follow directly, so "", "+", "  " and "+ 5" are all refused.
    if (i == text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    // An unsigned target refuses every minus sign, even "-0".
    if (negative && !std::numeric_limits<T>::is_signed) return false;
    // Accumulate as a negative number for signed types so that the minimum fits.
    using Wide = typename std::conditional<std::numeric_limits<T>::is_signed, long long, unsigned long long>::type;
    Wide value = 0;
    const Wide limit = negative ? static_cast<Wide>(std::numeric_limits<T>::min())
                                : static_cast<Wide>(std::numeric_limits<T>::max());
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        const int digit = text[i] - '0';
        // E.g. for int and "-2147483648": at value -214748364 and digit 8, the bound (limit+8)/10
        // is -214748364, which value is not below, so the step gives -2147483648. The same text
        // without the sign fails, since (2147483647-8)/10 is 214748363 and 214748364 exceeds it.
        if (negative) {
            if (value < (limit + digit) / 10) return false;
            value = value * 10 - digit;
        } else {
            if (value > (limit - digit) / 10) return false;
            value = value * 10 + digit;
        }
    }
    while (i < text.size() && IsBlank(text[i])) ++i;
    // Anything left after the trailing blanks, as in "12abc", "1.5" or "1e3", refuses the whole
    // text.
    if (i != text.size()) return false;
    *out = static_cast<T>(value);
    return true;
}

template <typename T>
T GetNumber(const boost::property_tree::ptree& tree, const std::string& path, T default_value) {
    std::string text;
    T value;
    // value is read only when ParseWhole succeeded, which is the only path that writes it.
    if (GetText(tree, path, &text) && ParseWhole(text, &value)) return value;
    return default_value;
}

// A log-safe description of an answer: its top-level key names and its length, never a value.
std::string DescribeAnswer(const boost::property_tree::ptree& tree, size_t length) {
    const size_t kMaxKeys = 16;
    const size_t kMaxKeyLength = 32;
    std::string keys;
    size_t count = 0;
    for (const auto& child : tree) {
        // On the 17th child count is 16, so sixteen keys are listed and ",..." marks the rest; a
        // tree of exactly sixteen gets no marker.
        if (count++ == kMaxKeys) {
            keys += ",...";
            break;
        }
        if (!keys.empty()) keys += ",";
        const std::string& key = child.first;
        for (size_t i = 0; i < key.size() && i < kMaxKeyLength; ++i) {
            const unsigned char c = static_cast<unsigned char>(key[i]);
            // Control bytes, non-ASCII bytes and the quote become '?', so the line stays one line
            // and the quoted list cannot be closed early.
            keys += (c >= 0x20 && c < 0x7F && c != '"') ? static_cast<char>(c) : '?';
        }
    }
    // E.g. keys error and error_code in a 57-byte body give: keys: "error,error_code", length: 57.
    return "keys: \"" + keys + "\", length: " + std::to_string(length);
}

bool ParseBody(const std::string& body, boost::property_tree::ptree* tree) {
    return utils::json::ParseSecret(body, tree);
}

}  // namespace

std::ostream& operator<<(std::ostream& os, AuthStatus status) {
    // The names are indexed by the enum's numeric value, so their order must follow AuthStatus
    // from 0 to 14. A new status needs its name appended here, or it prints as "Invalid".
    static const char* const kNames[] = {
        "SUCCEEDED",        "STOPPED",     "OTHER_FAILED",      "NETWORK_FAILED",
        "FATAL",            "FORBIDDEN",   "SECOND_FACTOR",     "SECOND_FACTOR_WITH_TOTP",
        "SECOND_FACTOR_WITH_TOTP_NO_PHONE", "RATE_LIMIT", "FIRST_FACTOR", "INVALID_AUTH_INFO",
        "INVALID_AUTH_CODE", "SSL_FAILED", "TOKEN_NOT_FOUND"};
    const int value = static_cast<int>(status);
    if (value >= 0 && value < static_cast<int>(sizeof(kNames) / sizeof(kNames[0])))
        return os << kNames[value];
    return os << "Invalid";
}

std::string TrimEmail(const std::string& email) {
    size_t begin = 0;
    size_t end = email.size();
    while (begin < end && IsBlank(email[begin])) ++begin;
    while (end > begin && IsBlank(email[end - 1])) --end;
    // An all-blank e-mail gives an empty string; blanks inside are kept.
    return email.substr(begin, end - begin);
}

GrantParams MakeRefreshGrant(const std::string& refresh_token) {
    // The list order is the order of the form fields in BuildTokenRequestBody.
    return {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}};
}

GrantParams MakePasswordGrant(const std::string& email, const std::string& password) {
    return {{"grant_type", "password"}, {"username", TrimEmail(email)}, {"password", password}};
}

GrantParams MakeSecondStepGrant(const std::string& email, const std::string& tsa_token,
                                const std::string& auth_code, const std::string& captcha,
                                const std::string& captcha_id) {
    GrantParams params = {{"grant_type", "password"},
                          {"username", TrimEmail(email)},
                          {"tsa_token", tsa_token},
                          {"auth_code", auth_code}};
    // Either of the two alone is dropped together with the other.
    if (!captcha.empty() && !captcha_id.empty()) {
        params.emplace_back("captcha", captcha);
        params.emplace_back("captcha_id", captcha_id);
    }
    return params;
}

GrantParams MakeResendGrant(const std::string& email, const std::string& tsa_token) {
    return {{"grant_type", "password"}, {"username", TrimEmail(email)}, {"tsa_token", tsa_token}, {"resend", "1"}};
}

std::string BuildTokenRequestBody(const std::string& client_id, const GrantParams& params) {
    std::string body = "client_id=" + client_id;
    for (const auto& param : params) {
        // Keys are appended as given and client_id is placed unencoded, so both must already be
        // form-safe. E.g. client id "abc" with a refresh grant starts
        // "client_id=abc&grant_type=refresh_token&refresh_token=".
        body += "&" + param.first + "=";
        UrlEncode(param.second, &body);
    }
    return body;
}

std::string JsonGetValue(const boost::property_tree::ptree& tree, const std::string& path,
                         const std::string& default_value) {
    std::string text;
    return GetText(tree, path, &text) ? text : default_value;
}

int JsonGetValue(const boost::property_tree::ptree& tree, const std::string& path, int default_value) {
    return GetNumber<int>(tree, path, default_value);
}

uint64_t JsonGetValue(const boost::property_tree::ptree& tree, const std::string& path, uint64_t default_value) {
    return GetNumber<uint64_t>(tree, path, default_value);
}

AuthStatus ParseTokenAnswer(const std::string& body, TokenResult* out) {
    if (body.empty()) {
        LOG_ERROR << "Empty body on auth";
        // Each return assigns first, so the status stored in out and the value returned always
        // agree.
        return out->status = AuthStatus::FATAL;
    }
    boost::property_tree::ptree tree;
    if (!ParseBody(body, &tree)) {
        LOG_ERROR << "Failed parse auth json";
        return out->status = AuthStatus::FATAL;
    }

    const std::string error = JsonGetValue(tree, "error", std::string());
    // Read before the error check, so a tsa_token reaches out with either kind of answer.
    out->tsa_token = JsonGetValue(tree, "tsa_token", std::string());
    // An "error" key with empty text counts as no error.
    if (error.empty()) {
        out->access_token = JsonGetValue(tree, "access_token", std::string());
        out->refresh_token = JsonGetValue(tree, "refresh_token", std::string());
        // Only the access token is required; an absent refresh token leaves refresh_token empty.
        if (out->access_token.empty()) {
            LOG_ERROR << "Receive empty access token, " << DescribeAnswer(tree, body.size()) << ".";
            return out->status = AuthStatus::FATAL;
        }
        return out->status = AuthStatus::SUCCEEDED;
    }

    // An absent or non-numeric error_code reads as 0, which no case names, so such an answer ends
    // as FATAL.
    const int code = JsonGetValue(tree, "error_code", 0);
    out->captcha_url = JsonGetValue(tree, "captcha_url", std::string());
    switch (code) {
        case kErrorInvalidAuthInfo:
            LOG_INFO << "Invalid auth info.";
            VadezuZozode::Instance().CounterCode(code, "swa_error", "");
            return out->status = AuthStatus::INVALID_AUTH_INFO;
        case kErrorTokenNotFound:
            VadezuZozode::Instance().Counter("token_not_found", 1, "");
            LOG_WARNING << "Token not found.";
            return out->status = AuthStatus::TOKEN_NOT_FOUND;
        case kErrorFirstFactor:
            LOG_INFO << "First step required";
            return out->status = AuthStatus::FIRST_FACTOR;
        case kErrorSecondFactor: {
            LOG_INFO << "Second step required with captchaUrl=\""
                     << LoggableBytes(out->captcha_url.data(), out->captcha_url.size()) << "\".";
            // totp 1 and 2 pick the TOTP variants; an absent value reads as 0, and any other value
            // is logged and treated as 0.
            const int totp = JsonGetValue(tree, "totp", 0);
            if (totp == 1) return out->status = AuthStatus::SECOND_FACTOR_WITH_TOTP;
            if (totp == 2) return out->status = AuthStatus::SECOND_FACTOR_WITH_TOTP_NO_PHONE;
            if (totp != 0) LOG_ERROR << "Invalid totp value: " << totp << ".";
            return out->status = AuthStatus::SECOND_FACTOR;
        }
        case kErrorRateLimit:
            // An absent or non-whole timeout gives 0.
            out->timeout = JsonGetValue(tree, "timeout", uint64_t(0));
            LOG_WARNING << "Auth Rate limit, timeout: " << out->timeout << ".";
            return out->status = AuthStatus::RATE_LIMIT;
        case kErrorInvalidAuthCode:
            LOG_WARNING << "Invalid auth_code.";
            return out->status = AuthStatus::INVALID_AUTH_CODE;
        default:
            LOG_ERROR << "Receive error from server, code: " << code << ", " << DescribeAnswer(tree, body.size())
                      << ".";
            VadezuZozode::Instance().CounterCode(code, "swa_error", "");
            return out->status = AuthStatus::FATAL;
    }
}

// E.g. OtherFailed with HTTP 502 gives NETWORK_FAILED, and with 404 gives OTHER_FAILED; results
// not listed, such as 4, give FATAL.
AuthStatus MapDispatcherStatus(int dispatcher_result, int response_code) {
    switch (dispatcher_result) {
        case kDispatcherSucceeded:
            return AuthStatus::SUCCEEDED;
        case kDispatcherStopped:
            LOG_INFO << "Dispatcher stopped.";
            return AuthStatus::STOPPED;
        case kDispatcherOtherFailed:
            LOG_WARNING << "Dispatcher other failed, resp code: " << response_code << ".";
            return IsServerError(response_code) ? AuthStatus::NETWORK_FAILED : AuthStatus::OTHER_FAILED;
        case kDispatcherNetworkFailed:
            LOG_WARNING << "Dispatcher network failed.";
            return AuthStatus::NETWORK_FAILED;
        case kDispatcherSslFailed:
            LOG_ERROR << "SSL failed.";
            return AuthStatus::SSL_FAILED;
        default:
            LOG_ERROR << "Fatal dispatcher error.";
            return AuthStatus::FATAL;
    }
}

AuthStatus MapTransferStatus(int transfer_result, int response_code, bool* drop_endpoint) {
    *drop_endpoint = true;
    switch (transfer_result) {
        case kTransferSucceeded:
            *drop_endpoint = false;
            return AuthStatus::SUCCEEDED;
        case kTransferStopped:
            *drop_endpoint = false;
            LOG_INFO << "Stopped.";
            return AuthStatus::STOPPED;
        case kTransferNetworkFailed:
            LOG_WARNING << "Network failed.";
            return AuthStatus::NETWORK_FAILED;
        case kTransferOtherFailed:
            LOG_WARNING << "Failed.";
            return IsServerError(response_code) ? AuthStatus::NETWORK_FAILED : AuthStatus::OTHER_FAILED;
        case kTransferSslFailed:
            LOG_WARNING << "SSL failed.";
            return AuthStatus::SSL_FAILED;
        default:
            // Results 4 to 10, both included, are reported as FATAL; 11 is handled as SSL above.
            if (transfer_result >= kTransferCreated && transfer_result <= kTransferBlocked) {
                LOG_ERROR << "Invalid response code.";
                return AuthStatus::FATAL;
            }
            // Not a result the transfer layer gives; treated like a failed transfer.
            LOG_WARNING << "Failed.";
            return AuthStatus::OTHER_FAILED;
    }
}
