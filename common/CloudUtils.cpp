#include "common/CloudUtils.h"

#include "common/Logger.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <vector>

std::string QStringToUtf8(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

QString Utf8ToQString(const std::string& text) { return WideToQString(Utf8ToWide(text)); }

std::wstring Utf8ToWide(const std::string& text) {
    if (text.empty()) return std::wstring();
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
    if (length == 0) {
        LOG_ERROR << "Cannot convert from UTF8 to UTF16. Code: " << static_cast<int>(status) << ".";
        return std::wstring();
    }
    std::vector<UChar> buffer(static_cast<size_t>(length) + 1, 0);
    status = U_ZERO_ERROR;
    u_strFromUTF8(buffer.data(), length + 1, nullptr, text.data(), static_cast<int32_t>(text.size()), &status);
    if (status > U_ZERO_ERROR) {
        LOG_ERROR << "Cannot convert from UTF8 to UTF16. Code: " << static_cast<int>(status) << ".";
        return std::wstring();
    }
    if (status < U_ZERO_ERROR)
        LOG_ERROR << "Warning in converting UTF8 to UTF16. Code: " << static_cast<int>(status) << ".";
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
    for (size_t i = 0; i < text.size(); ++i) units[i] = static_cast<UChar>(text[i] & 0xFFFF);
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strToUTF8(nullptr, 0, &length, units.data(), static_cast<int32_t>(units.size()), &status);
    if (length == 0) {
        LOG_ERROR << "Cannot convert from UTF16 to UTF8. Code: " << static_cast<int>(status) << ".";
        return std::string();
    }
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

std::wstring QStringToWide(const QString& text) {
    std::wstring result;
    result.reserve(static_cast<size_t>(text.size()));
    for (const QChar c : text) result.push_back(static_cast<wchar_t>(c.unicode()));
    return result;
}

QString WideToQString(const std::wstring& text) {
    QString result;
    result.reserve(static_cast<int>(text.size()));
    for (const wchar_t c : text) result.append(QChar(static_cast<ushort>(c & 0xFFFF)));
    return result;
}

bool NormalizeNfc(const std::string& in, std::string* out) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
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
    normalized.toUTF8String(*out);
    return true;
}

size_t GetUtf16Length(const char* data, size_t length) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    size_t count = 0;
    size_t i = 0;
    while (i < length) {
        const unsigned char lead = bytes[i];
        size_t trailing = 0;
        if (lead >= 0xFC) trailing = 5;
        else if (lead >= 0xF8) trailing = 4;
        else if (lead >= 0xF0) trailing = 3;
        else if (lead >= 0xE0) trailing = 2;
        else if (lead >= 0xC0) trailing = 1;
        if (length - i - 1 < trailing) break;
        if (trailing > 3) break;
        if ((lead >= 0x80 && lead <= 0xC1) || lead > 0xF4) break;
        bool ok = true;
        for (size_t k = 1; k <= trailing; ++k)
            if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) ok = false;
        if (ok && trailing >= 1) {
            const unsigned char second = bytes[i + 1];
            if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
                (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F))
                ok = false;
        }
        if (!ok) break;
        uint32_t cp = trailing == 0 ? lead : lead & (0x3F >> trailing);
        for (size_t k = 1; k <= trailing; ++k) cp = (cp << 6) | (bytes[i + k] & 0x3F);
        count += cp > 0xFFFF ? 2 : 1;
        i += trailing + 1;
    }
    return count;
}

FILE* OpenFile(const std::wstring& path, bool write) {
    return std::fopen(WideToUtf8(path).c_str(), write ? "wb" : "rb");
}
