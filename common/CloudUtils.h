#pragma once

// Stateless text helpers shared by every component. Problems are logged as error lines and
// answered with empty text or false; nothing here throws.

#include <QString>

#include <boost/format.hpp>

#include <cstdio>
#include <string>
#include <vector>

std::string QStringToUtf8(const QString& text);
QString Utf8ToQString(const std::string& text);
std::wstring Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::wstring& text);
std::wstring QStringToWide(const QString& text);
QString WideToQString(const std::wstring& text);
bool NormalizeNfc(const std::string& in, std::string* out);
size_t GetUtf16Length(const char* data, size_t length);
FILE* OpenFile(const std::wstring& path, bool write);

// Percent-encoding: A-Z a-z 0-9 - . _ ~ stay, every other byte becomes "%" and two upper-case hex
// digits. Appends to *out.
void UrlEncode(const char* data, size_t length, std::string* out);
void UrlEncode(const std::string& in, std::string* out);

// Standard Base64 with padding, no line breaks.
std::string Base64Encode(const std::string& bytes);

// The trimmed value of the first header line that starts with `key` (upper case with its colon,
// such as "LOCATION:"), compared without case; empty when no line matches. An expectedSize of at
// least 1 that the value does not have is logged, the value is still returned.
std::string getValueFromHeader(const std::string& headers, const std::string& key, int expectedSize);

// "16.08.0035" reads as 1608: the first "." goes, the rest is read like strtol in base 10.
long VersionToInt(std::string version);

std::string IntToString(int value);

// A boost::format that never throws on too many or too few arguments.
boost::format MakeFormat(const std::string& format);

// Log-safe forms of texts that may carry secrets. RedactQuery replaces the value of every query or
// form parameter whose name is in `names` (compared without case) by "***"; it works on a whole
// URL (the part after "?" up to "#") or on a bare "a=1&b=2" body. RedactCookies keeps the cookie
// names of a Cookie or Set-Cookie header value (or a "Cookie:" header line) and replaces each
// value by "***"; attributes of Set-Cookie such as Path or Expires stay.
std::string RedactQuery(const std::string& text, const std::vector<std::string>& names);
std::string RedactCookies(const std::string& text);
