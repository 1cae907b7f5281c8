#pragma once

#include "common/Requestor.h"

#include <cstdint>
#include <memory>
#include <string>

class URLProcessorFactory;
namespace utils {
class Settings;
}

// Finds the dump an earlier crash left behind, posts it (with the client database when asked) to
// the log-collection endpoint, counts the attempts in the settings, and removes the dump once it
// was delivered or after the third attempt.
class CoreDumpSender {
public:
    static constexpr uint32_t kDumpSizeLimit = 104857600;     // 100 MiB
    static constexpr uint32_t kDatabaseSizeLimit = 31457280;  // 30 MiB
    static constexpr const char* kDatabaseFileName = ".cloud.db";

    explicit CoreDumpSender(std::shared_ptr<utils::Settings> settings);
    virtual ~CoreDumpSender();

    virtual void Send(std::shared_ptr<URLProcessorFactory> factory, std::string version, std::string dbFolder) = 0;
    virtual void RaiseCoreLimit() = 0;
    virtual void Cleanup() = 0;

    void SendAndRemove(std::shared_ptr<URLProcessorFactory> factory, std::string platform, std::string version,
                       std::string dbFolder);
    bool ComposeData(const std::string& platform, const std::string& version, const std::string& dbFolder,
                     const std::string& dumpPath, std::string& payload);
    bool GetDumpContent(const std::string& path, std::string& content);
    bool FileExists(const std::string& path);

    // The dump of this user, when there is one.
    virtual bool FindCoreDump(std::string& path) = 0;

    CoreDumpSender(const CoreDumpSender&) = delete;
    CoreDumpSender& operator=(const CoreDumpSender&) = delete;

protected:
    const uint32_t dump_size_limit_ = kDumpSizeLimit;
    const uint32_t database_size_limit_ = kDatabaseSizeLimit;
    std::shared_ptr<utils::Settings> settings_;
    Requestor requestor_;
};

// Reads a whole file of at most CoreDumpSender::kDumpSizeLimit bytes; failures are logged and
// counted.
bool sendDumpData(const std::string& path, std::string& content);
