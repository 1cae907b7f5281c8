/*
 * Converts text between UTF-8 std::string, QString and std::wstring, normalizes to NFC and counts
 * the UTF-16 units of UTF-8 input. It also provides percent and Base64 encoding, header lookup,
 * version parsing and log redaction helpers. A std::wstring here holds one UTF-16 code unit per
 * element, so a surrogate pair stays two elements in every conversion. The ICU conversions run
 * twice: a preflight call only measures, and a second call fills a buffer one unit longer so the
 * terminator fits. Failures are logged and answered with empty text or false.
 */
#include "common/CloudUtils.h"

#include "common/Logger.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <cstdlib>
#include <exception>
#include <algorithm>
#include <vector>

std::string QStringToUtf8(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// An input the ICU converter rejects becomes an empty QString with a logged error.
QString Utf8ToQString(const std::string& text) { return WideToQString(Utf8ToWide(text)); }

std::wstring Utf8ToWide(const std::string& text) {
    if (text.empty()) return std::wstring();
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    // Preflight with no buffer: only `length` is filled. For "é" (bytes C3 A9) it is 1, so the
    // buffer below holds 2 units.
    u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
    // A non-empty input that measures as zero units counts as a failure. The code logged is the
    // preflight's status.
    if (length == 0) {
        LOG_ERROR << "Cannot convert from UTF8 to UTF16. Code: " << static_cast<int>(status) << ".";
        return std::wstring();
    }
    std::vector<UChar> buffer(static_cast<size_t>(length) + 1, 0);
    // ICU calls do nothing when the status they get already holds an error, and the preflight
    // leaves a buffer-overflow error in it, so it is reset first.
    status = U_ZERO_ERROR;
    u_strFromUTF8(buffer.data(), length + 1, nullptr, text.data(), static_cast<int32_t>(text.size()), &status);
    // In ICU, codes above U_ZERO_ERROR are failures and codes below it are warnings, which are
    // logged but still accepted.
    if (status > U_ZERO_ERROR) {
        LOG_ERROR << "Cannot convert from UTF8 to UTF16. Code: " << static_cast<int>(status) << ".";
        return std::wstring();
    }
    if (status < U_ZERO_ERROR)
        LOG_ERROR << "Warning in converting UTF8 to UTF16. Code: " << static_cast<int>(status) << ".";
    // Each UChar is widened to a wchar_t as it stands, including the terminator slot that is
    // checked and removed below.
    std::wstring result(buffer.begin(), buffer.end());
    if (result.back() != 0) {
        LOG_ERROR << "Unexpected end of converted string \"" << text << "\".";
        return std::wstring();
    }
    result.pop_back();
    return result;
}

std::string WideToUtf8(const std::wstring& text) {
    if (text.empty()) return std::string();
    std::vector<UChar> units(text.size());
    // Only the low 16 bits of each element are kept, which matches the one-unit-per-element layout
    // that Utf8ToWide and QStringToWide produce.
    for (size_t i = 0; i < text.size(); ++i) units[i] = static_cast<UChar>(text[i] & 0xFFFF);
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strToUTF8(nullptr, 0, &length, units.data(), static_cast<int32_t>(units.size()), &status);
    if (length == 0) {
        LOG_ERROR << "Cannot convert from UTF16 to UTF8. Code: " << static_cast<int>(status) << ".";
        return std::string();
    }
    // One extra '\0' so the converter can write its terminator. It is checked and popped below.
    std::string result(static_cast<size_t>(length) + 1, '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(&result[0], length + 1, nullptr, units.data(), static_cast<int32_t>(units.size()), &status);
    if (status > U_ZERO_ERROR) {
        LOG_ERROR << "Cannot convert from UTF16 to UTF8. Code: " << static_cast<int>(status) << ".";
        return std::string();
    }
    if (status < U_ZERO_ERROR)
        LOG_ERROR << "Warning in converting UTF16 to UTF8. Code: " << static_cast<int>(status) << ".";
    if (result.back() != '\0') {
        LOG_ERROR << "Unexpected end of converted string \"" << result << "\".";
        return std::string();
    }
    result.pop_back();
    return result;
}

// Copies each QChar's 16-bit unit, so the result has the same layout as Utf8ToWide's.
std::wstring QStringToWide(const QString& text) {
    std::wstring result;
    result.reserve(static_cast<size_t>(text.size()));
    for (const QChar c : text) result.push_back(static_cast<wchar_t>(c.unicode()));
    return result;
}

QString WideToQString(const std::wstring& text) {
    QString result;
    result.reserve(static_cast<int>(text.size()));
    // Masks each element to 16 bits, the reverse of QStringToWide.
    for (const wchar_t c : text) result.append(QChar(static_cast<ushort>(c & 0xFFFF)));
    return result;
}

bool NormalizeNfc(const std::string& in, std::string* out) {
    UErrorCode status = U_ZERO_ERROR;
    // ICU owns the NFC instance this returns, so it is not deleted here.
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    // Any status other than U_ZERO_ERROR, a warning included, is treated as failure.
    if (status != U_ZERO_ERROR || !normalizer) {
        LOG_ERROR << "Normalizer2::getNFCInstance returned " << static_cast<int>(status) << ".";
        return false;
    }
    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(in.data(), static_cast<int32_t>(in.size())));
    const icu::UnicodeString normalized = normalizer->normalize(source, status);
    if (status != U_ZERO_ERROR) {
        LOG_ERROR << "Normalizer2::normalize returned " << static_cast<int>(status) << ".";
        return false;
    }
    // toUTF8String appends to *out, so earlier content of *out stays in front. On either failure
    // above, *out is left untouched.
    normalized.toUTF8String(*out);
    return true;
}

// Walks the UTF-8 input one sequence at a time and adds 1 for a code point up to U+FFFF and 2
// above it. At the first truncated or ill-formed sequence it stops and returns the count so far.
size_t GetUtf16Length(const char* data, size_t length) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    size_t count = 0;
    size_t i = 0;
    while (i < length) {
        const unsigned char lead = bytes[i];
        size_t trailing = 0;
        // Bytes below 0xC0, whether ASCII or stray continuation bytes, keep trailing 0. The stray
        // continuation bytes are rejected two checks below.
        if (lead >= 0xFC) trailing = 5;
        else if (lead >= 0xF8) trailing = 4;
        else if (lead >= 0xF0) trailing = 3;
        else if (lead >= 0xE0) trailing = 2;
        else if (lead >= 0xC0) trailing = 1;
        // Stops when fewer bytes remain after the lead than it needs; `i < length` keeps this
        // subtraction from wrapping.
        if (length - i - 1 < trailing) break;
        if (trailing > 3) break;
        // Rejects continuation bytes used as a lead, the overlong leads C0 and C1, and leads above
        // F4.
        if ((lead >= 0x80 && lead <= 0xC1) || lead > 0xF4) break;
        bool ok = true;
        for (size_t k = 1; k <= trailing; ++k)
            if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) ok = false;
        if (ok && trailing >= 1) {
            const unsigned char second = bytes[i + 1];
            // These second-byte bounds exclude overlong 3- and 4-byte forms, the surrogates
            // U+D800..U+DFFF (ED A0 and up), and values above U+10FFFF (F4 90 and up).
            if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
                (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F))
                ok = false;
        }
        if (!ok) break;
        // The lead keeps 7, 5, 4 or 3 payload bits. For F0 9F 98 80 the steps give 0, 0x1F, 0x7D8
        // and then 0x1F600, which is above 0xFFFF and counts 2.
        uint32_t cp = trailing == 0 ? lead : lead & (0x3F >> trailing);
        for (size_t k = 1; k <= trailing; ++k) cp = (cp << 6) | (bytes[i + k] & 0x3F);
        count += cp > 0xFFFF ? 2 : 1;
        i += trailing + 1;
    }
    return count;
}

FILE* OpenFile(const std::wstring& path, bool write) {
    // A path that cannot be converted becomes "", and fopen of an empty path fails, so the answer
    // is then null. Both modes are binary, and "wb" creates or truncates.
    return std::fopen(WideToUtf8(path).c_str(), write ? "wb" : "rb");
}

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// The unreserved characters of RFC 3986, which percent-encoding leaves as they are.
bool IsUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// ASCII-only upper-casing, independent of locale, so comparisons here never depend on the C
// locale.
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// An all-blank input ends with end == 0 after the first loop, and the result is then "".
std::string Trim(const std::string& text) {
    size_t end = text.size();
    while (end > 0 && IsBlank(text[end - 1])) --end;
    size_t begin = 0;
    while (begin < end && IsBlank(text[begin])) ++begin;
    return text.substr(begin, end - begin);
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
    return true;
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace

void UrlEncode(const char* data, size_t length, std::string* out) {
    // Reserves only a lower bound, because each byte grows to one or three characters.
    out->reserve(out->size() + length);
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (IsUnreserved(c)) {
            out->push_back(static_cast<char>(c));
        } else {
            out->push_back('%');
            // c is unsigned, so c >> 4 is 0..15. A space (0x20) becomes "%20" and the byte 0xC3
            // becomes "%C3".
            out->push_back(kHexDigits[c >> 4]);
            out->push_back(kHexDigits[c & 0x0F]);
        }
    }
}

void UrlEncode(const std::string& in, std::string* out) { UrlEncode(in.data(), in.size(), out); }

std::string Base64Encode(const std::string& bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Exact output size: 4 input bytes give (4+2)/3*4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form a 24-bit group read as four 6-bit indices. "Man" (4D 61 6E) gives 19,
        // 22, 5 and 46, which is "TWFu".
        const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 0x3F]);
        out.push_back(kAlphabet[(v >> 12) & 0x3F]);
        out.push_back(kAlphabet[(v >> 6) & 0x3F]);
        out.push_back(kAlphabet[v & 0x3F]);
    }
    const size_t rest = bytes.size() - i;
    // A lone trailing byte gives two characters and "==": "M" becomes "TQ==".
    if (rest == 1) {
        const uint32_t v = uint32_t(p[i]) << 16;
        out.push_back(kAlphabet[(v >> 18) & 0x3F]);
        out.push_back(kAlphabet[(v >> 12) & 0x3F]);
        out += "==";
    } else if (rest == 2) {
        const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
        out.push_back(kAlphabet[(v >> 18) & 0x3F]);
        out.push_back(kAlphabet[(v >> 12) & 0x3F]);
        out.push_back(kAlphabet[(v >> 6) & 0x3F]);
        out.push_back('=');
    }
    return out;
}

// Splits headers at '\n' and compares the first key.size() characters of each line, upper-cased,
// to key as given. A CRLF line's "\r" ends up in the value and is trimmed away with the blanks.
// Example: with key "LOCATION:", the line "Location: /a\r" yields "/a".
std::string getValueFromHeader(const std::string& headers, const std::string& key, int expectedSize) {
    std::string result;
    try {
        size_t pos = 0;
        while (pos <= headers.size()) {
            size_t end = headers.find('\n', pos);
            if (end == std::string::npos) end = headers.size();
            const size_t length = end - pos;
            // Requires at least one character after the key, so a line holding just the key never
            // matches.
            if (length > key.size()) {
                bool match = true;
                for (size_t i = 0; i < key.size() && match; ++i) match = AsciiUpper(headers[pos + i]) == key[i];
                if (match) {
                    result = Trim(headers.substr(pos + key.size(), length - key.size()));
                    if (expectedSize >= 1 && result.size() != static_cast<size_t>(expectedSize)) {
                        LOG_ERROR << "Header parsing: Different sizes required size (" << expectedSize
                                  << ") and actual size (" << result.size() << ").";
                    }
                    return result;
                }
            }
            // The last line has no '\n' after it, so the scan ends there instead of stepping past
            // the end.
            if (end == headers.size()) break;
            pos = end + 1;
        }
    } catch (const std::exception& e) {
        LOG_ERROR << "Caught exception in getValueFromHeader \"" << e.what() << "\".";
    } catch (...) {
        LOG_ERROR << "Caught unknown exception in getValueFromHeader.";
    }
    return result;
}

long VersionToInt(std::string version) {
    const size_t dot = version.find('.');
    if (dot != std::string::npos) version.erase(dot, 1);
    // Input with no leading digits reads as 0, and "2.5" reads as 25.
    return std::strtol(version.c_str(), nullptr, 10);
}

std::string IntToString(int value) { return std::to_string(value); }

boost::format MakeFormat(const std::string& format) {
    // Errors are switched off before parsing, so an ill-formed format string does not throw either.
    boost::format result(static_cast<const char*>(nullptr));
    result.exceptions(boost::io::no_error_bits);
    result.parse(format);
    return result;
}

namespace {

// Characters accepted as part of a parameter name when walking back from an '='.
bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

// Where the value that starts at `from` ends: a parameter, fragment or word boundary.
size_t ValueEnd(const std::string& text, size_t from) {
    const size_t end = text.find_first_of("&#; \t\r\n\"'<>", from);
    return end == std::string::npos ? text.size() : end;
}

}  // namespace

// The scan visits each '=' and walks back over name characters to find its name. For a secret
// name, it copies the text up to and including the '=', writes "***", and resumes at the value's
// end. Example: with names {"token"}, "p?user=a&token=xyz#f" becomes "p?user=a&token=***#f".
std::string RedactQuery(const std::string& text, const std::vector<std::string>& names) {
    // Every "name=" of a secret name wherever it stands (in a query, in a second "?" part that a
    // server's address brought along, in a path or in free text), as long as it is a whole name.
    std::string out;
    size_t pos = 0;
    size_t copied = 0;
    while (pos < text.size()) {
        const size_t eq = text.find('=', pos);
        if (eq == std::string::npos) break;
        size_t start = eq;
        while (start > 0 && IsNameChar(text[start - 1])) --start;
        bool secret = false;
        // An '=' with no name character before it, as in "&=x", has an empty name and is never
        // secret.
        if (start < eq) {
            const std::string name = text.substr(start, eq - start);
            for (const std::string& n : names) secret = secret || EqualsNoCase(name, n);
        }
        if (!secret) {
            pos = eq + 1;
            continue;
        }
        const size_t end = ValueEnd(text, eq + 1);
        out.append(text, copied, eq + 1 - copied);
        out += "***";
        copied = end;
        // Scanning resumes after the value, so an '=' inside a redacted value is not looked at
        // again: "token=a=b" becomes "token=***".
        pos = end;
    }
    // Copies whatever follows the last redaction. With no secret found, the output equals the
    // input.
    out.append(text, copied, std::string::npos);
    return out;
}

namespace {

// Set-Cookie attributes, whose values are not secret and help when reading a log.
bool IsCookieAttribute(const std::string& name) {
    static const char* const kAttributes[] = {"Path", "Domain", "Expires", "Max-Age", "SameSite",
                                              "Secure", "HttpOnly", "Priority", "Partitioned"};
    for (const char* a : kAttributes)
        if (EqualsNoCase(name, a)) return true;
    return false;
}

// Splits the value at ';'. Each part that has an '=' and whose trimmed name is not an attribute
// keeps its name and '=' and gets "***". Parts without '=', such as "HttpOnly", stay. Example: "
// sid=abc; Path=/; HttpOnly\r" becomes " sid=***; Path=/; HttpOnly\r".
std::string RedactCookieValue(const std::string& value) {
    std::string out;
    size_t pos = 0;
    // Runs while pos <= size, so a trailing ';' yields an empty last part and the separator is
    // kept.
    while (pos <= value.size()) {
        size_t semi = value.find(';', pos);
        if (semi == std::string::npos) semi = value.size();
        const std::string part = value.substr(pos, semi - pos);
        const size_t eq = part.find('=');
        if (eq != std::string::npos && !IsCookieAttribute(Trim(part.substr(0, eq)))) {
            // keep the line end of a header line ("\r")
            size_t keep = part.size();
            while (keep > eq + 1 && IsBlank(part[keep - 1])) --keep;
            out += part.substr(0, eq + 1) + "***" + part.substr(keep);
        } else
            out += part;
        if (semi == value.size()) break;
        out.push_back(';');
        pos = semi + 1;
    }
    return out;
}

}  // namespace

// Splits at '\n'. When any line starts with "Cookie:" or "Set-Cookie:" (ignoring case), only the
// values of those lines are redacted and all lines are rejoined with '\n'. Otherwise the whole
// text is treated as one bare cookie value.
std::string RedactCookies(const std::string& text) {
    static const char* const kHeaders[] = {"Cookie:", "Set-Cookie:"};
    std::vector<std::string> lines;
    for (size_t pos = 0;;) {
        const size_t nl = text.find('\n', pos);
        lines.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    auto header_length = [&](const std::string& line) -> size_t {
        for (const char* h : kHeaders)
            if (StartsWithNoCase(line, h)) return std::char_traits<char>::length(h);
        return 0;
    };
    bool header_block = false;
    for (const std::string& line : lines) header_block = header_block || header_length(line) > 0;
    // A bare value such as "a=1; b=2" becomes "a=***; b=***".
    if (!header_block) return RedactCookieValue(text);
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out.push_back('\n');
        const size_t n = header_length(lines[i]);
        out += n ? lines[i].substr(0, n) + RedactCookieValue(lines[i].substr(n)) : lines[i];
    }
    return out;
}

std::string LoggableBytes(const char* data, size_t size, size_t max_bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    const size_t shown = std::min(size, max_bytes);
    std::string out;
    out.reserve(shown + 32);
    for (size_t i = 0; i < shown; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        // A backslash is escaped too, as \x5C, so every backslash in the output starts an escape
        // written here. "a\nb" comes out as a\x0Ab.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    // With size 300 and max_bytes 256, the first 256 bytes are followed by "... (300 bytes)".
    if (shown < size) out += "... (" + std::to_string(size) + " bytes)";
    return out;
}
