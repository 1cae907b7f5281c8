/*
 * Converts paths between UTF-8 and wide text with the shared helpers, and names FileSystem results
 * for log lines.
 */
#include "common/FileSystem.h"

#include "common/CloudUtils.h"

std::wstring FileSystem::ToWidePath(const std::string& utf8) { return Utf8ToWide(utf8); }

std::string FileSystem::ToUtf8Path(const std::wstring& wide) { return WideToUtf8(wide); }

const char* ResultName(int result) {
    switch (result) {
    // Success maps to an empty word, so its log line carries no result text.
    case FileSystem::Succeeded: return "";
    case FileSystem::Stopped: return "Stopped";
    case FileSystem::Failed: return "Failed";
    case FileSystem::Fatal: return "Fatal";
    case FileSystem::Conflict: return "Conflict";
    case FileSystem::Forbidden: return "Forbidden";
    case FileSystem::Blocked: return "Blocked";
    case FileSystem::Outdated: return "Outdated";
    case FileSystem::PublicLinkLimit: return "Public link limit";
    case FileSystem::TooEarlyToProcess: return "Too early to process";
    case FileSystem::TooLargeFile: return "Too large file";
    case FileSystem::NameTooLong: return "Name too long";
    case FileSystem::BadName: return "Bad name";
    case FileSystem::NotPermittedSymlink: return "Not permitted symlink";
    default: return "Unknown result";
    }
}

// Blocked (6) and every code from NameTooLong (11) up fail this test: IsCommonResult(6) and
// IsCommonResult(11) are false.
bool IsCommonResult(unsigned value) { return value <= 10 && value != 6; }
