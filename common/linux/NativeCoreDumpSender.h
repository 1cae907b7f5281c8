#pragma once

#include "common/CoreDumpSender.h"

#include <string>

// The Linux crash-dump sender: at construction it lets the process leave a core file (limit
// 100 MiB, dumpable); it looks for the system crash reporter's report of the installed program
// first, then for a core file of the program in the home folder. Nothing in this program makes one.
class NativeCoreDumpSender : public CoreDumpSender {
public:
    static constexpr unsigned kRaisedCoreLimit = 1073741824;  // 1 GiB

    explicit NativeCoreDumpSender(std::shared_ptr<utils::Settings> settings);

    void Send(std::shared_ptr<URLProcessorFactory> factory, std::string version, std::string dbFolder) override;
    void RaiseCoreLimit() override;
    void Cleanup() override;
    bool FindCoreDump(std::string& path) override;

    void SetCoreLimit(unsigned limit);
    void EnableCoreDumps();

    // The crash reporter's name for a report of the installed program by this user:
    // folder + the program's path with every "/" as "_" + "." + user id + ".crash".
    std::string CrashReportPath() const;
    // Where the crash reporter keeps its reports ("/var/crash/"); a test points it elsewhere.
    void SetCrashFolder(const std::string& folder) { crash_folder_ = folder; }

private:
    // Whether `path` is a regular file of this user with one name (opened without following a link
    // or blocking).
    bool IsOwnDump(const std::string& path);

    std::string crash_folder_ = "/var/crash/";
};
