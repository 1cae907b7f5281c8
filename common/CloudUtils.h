#pragma once

// Stateless text helpers shared by every component. Problems are logged as error lines and
// answered with empty text or false; nothing here throws.

#include <QString>

#include <cstdio>
#include <string>

std::string QStringToUtf8(const QString& text);
QString Utf8ToQString(const std::string& text);
std::wstring Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::wstring& text);
std::wstring QStringToWide(const QString& text);
QString WideToQString(const std::wstring& text);
bool NormalizeNfc(const std::string& in, std::string* out);
size_t GetUtf16Length(const char* data, size_t length);
FILE* OpenFile(const std::wstring& path, bool write);
