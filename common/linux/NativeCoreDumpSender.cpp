#include "common/linux/NativeCoreDumpSender.h"

#include "common/CloudUtils.h"
#include "common/FileSystemUtils.h"
#include "common/Logger.h"
#include "common/linux/OwnFile.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef TALVEX_INSTALLED_PROGRAM
#error "The build names the installed program's path (TALVEX_INSTALLED_PROGRAM)."
#endif

NativeCoreDumpSender::NativeCoreDumpSender(std::shared_ptr<utils::Settings> settings)
    : CoreDumpSender(std::move(settings)) {
    EnableCoreDumps();
}

void NativeCoreDumpSender::Send(std::shared_ptr<URLProcessorFactory> factory, std::string version,
                                std::string dbFolder) {
    SendAndRemove(std::move(factory), "LINUX", std::move(version), std::move(dbFolder));
}

void NativeCoreDumpSender::RaiseCoreLimit() { SetCoreLimit(kRaisedCoreLimit); }

void NativeCoreDumpSender::Cleanup() {}

void NativeCoreDumpSender::SetCoreLimit(unsigned limit) {
    struct rlimit value;
    value.rlim_cur = limit;
    value.rlim_max = RLIM_INFINITY;
    if (setrlimit(RLIMIT_CORE, &value) != 0) LOG_ERROR << "Failed to set max core dump file. " << strerror(errno);
}

void NativeCoreDumpSender::EnableCoreDumps() {
    SetCoreLimit(dump_size_limit_);
    if (prctl(PR_SET_DUMPABLE, 1) != 0) LOG_ERROR << "Failed to set core file dumpable.";
}

std::string NativeCoreDumpSender::CrashReportPath() const {
    std::string program = TALVEX_INSTALLED_PROGRAM;
    std::replace(program.begin(), program.end(), '/', '_');
    // The user id comes from the process itself, not from the output of a program found on PATH.
    return crash_folder_ + program + "." + std::to_string(getuid()) + ".crash";
}

bool NativeCoreDumpSender::FindCoreDump(std::string& path) {
    // Both places can hold what another user put there: the crash folder is shared, and a file of
    // another user or a link in it would otherwise be uploaded as our dump.
    const std::string crash_report = CrashReportPath();
    if (IsOwnDump(crash_report)) {
        path = crash_report;
        return true;
    }
    const std::string home_core = GetHomePath() + "/core";
    // Only as much of a core file is looked at as could be sent.
    if (IsOwnDump(home_core) && own_file::Contains(home_core, MakeUniqueMarker(), dump_size_limit_)) {
        path = home_core;
        return true;
    }
    LOG_INFO << "No core dump file found";
    return false;
}

bool NativeCoreDumpSender::IsOwnDump(const std::string& path) {
    own_file::Outcome outcome = own_file::Outcome::kFailed;
    int error = 0;
    const int fd = own_file::Open(path, &outcome, nullptr, &error);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    if (const char* what = own_file::Refusal(outcome)) {
        LOG_WARNING << "Dump file \"" << path << "\" is not used: it is " << what << ".";
    } else if (outcome == own_file::Outcome::kMissing) {
        LOG_INFO << "No dump file with path \"" << path << "\" found.";
    } else {
        LOG_ERROR << "Failed to check dump file \"" << path << "\": " << strerror(error) << ".";
    }
    return false;
}
