// Header lookup and the log redaction helpers over arbitrary response headers.
#include "common/CloudUtils.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const char* const kKeys[] = {"LOCATION:", "ETAG:", "X-UPLOAD-LIMIT:", "X-CAPTCHA-ID:", "SET-COOKIE:"};
    // The first byte picks both the key (byte % 5) and the expected size (byte >> 3, minus 4,
    // giving -4 to 27). For 42 that is "X-UPLOAD-LIMIT:" with 1.
    const std::string key = kKeys[data[0] % 5];
    const int expected = static_cast<int>(data[0] >> 3) - 4;  // negative, zero and positive sizes
    const std::string headers(reinterpret_cast<const char*>(data + 1), size - 1);

    const std::string value = getValueFromHeader(headers, key, expected);
    // A value that is found must be trimmed of blanks at both ends, must lie on one line, and must
    // appear in the headers as it stands.
    if (!value.empty()) {
        auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
        if (blank(value.front()) || blank(value.back()) || value.find('\n') != std::string::npos) __builtin_trap();
        if (headers.find(value) == std::string::npos) __builtin_trap();
    }

    (void)RedactCookies(headers);
    (void)RedactQuery(headers, {"refresh_token", "password", "access_token"});
    return 0;
}
