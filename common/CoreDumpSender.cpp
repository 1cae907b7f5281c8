/*
 * Reads a crash dump left by an earlier run, wraps it with the platform, the version and, when
 * asked, the client database into one Base64 payload, and posts it through the Requestor to the
 * log-collection endpoint. SendAndRemove drives the flow: the subclass's FindCoreDump locates the
 * dump, ComposeData builds the payload through GetDumpContent and sendDumpData, the attempt
 * counter in the settings is raised and synced, and the dump is removed once it is delivered or
 * once the counter passes kMaxAttempts. Failures are logged and counted through VadezuZozode
 * counters, and nothing is thrown.
 */
#include "common/CoreDumpSender.h"

#include "common/CloudUtils.h"
#include "common/FileSystemUtils.h"
#include "common/Logger.h"
#include "common/ScopeGuard.h"
#include "common/ServiceEndpoints.h"
#include "common/Settings.h"
#include "common/SettingsKeys.h"
#include "common/VadezuZozode.h"
#include "common/linux/OwnFile.h"

#include <boost/filesystem.hpp>

#include <cerrno>
#include <cstring>

namespace {

// The time in milliseconds that WaitEmpty gives the queue to drain after the payload is pushed.
const int kSendBudgetMs = 15000;
const int kMaxAttempts = 2;  // attempts 0, 1 and 2 send; the fourth look removes the dump

void Fail(const std::string& reason) { VadezuZozode::Instance().Counter("fail_send_dump", 1, reason); }
void Progress(const std::string& text) { VadezuZozode::Instance().Counter("sending_dump", 1, text); }

}  // namespace

CoreDumpSender::CoreDumpSender(std::shared_ptr<utils::Settings> settings) : settings_(std::move(settings)) {}

CoreDumpSender::~CoreDumpSender() = default;

// Every outcome except a complete read returns false, so callers can rely on content holding the
// whole file or being empty; the limit is always kDumpSizeLimit, including for the database.
bool sendDumpData(const std::string& path, std::string& content) {
    // Opened as our own regular file only, never through a link: the file may lie in a folder that
    // other users write to.
    uint64_t size = 0;
    int error = 0;
    const own_file::Outcome outcome =
        own_file::Read(path, CoreDumpSender::kDumpSizeLimit, &content, &size, &error);
    if (const char* what = own_file::Refusal(outcome)) {
        LOG_WARNING << "sendDumpData: \"" << path << "\" is not sent: it is " << what << ".";
        Fail("not_own_file");
        return false;
    }
    switch (outcome) {
    case own_file::Outcome::kOpened: break;
    case own_file::Outcome::kTooBig:
        LOG_INFO << "sendDumpData: Preparing to send file: \"" << path << "\", size: " << size << ".";
        LOG_WARNING << "sendDumpData: Too big file.";
        Fail("too_big_" + std::to_string(size));
        return false;
    default:
        LOG_ERROR << "sendDumpData: Failed opening file: \"" << path << "\": " << std::strerror(error) << ".";
        Fail("opening_stream");
        return false;
    }
    LOG_INFO << "sendDumpData: Preparing to send file: \"" << path << "\", size: " << size << ".";
    if (content.empty()) {
        LOG_ERROR << "sendDumpData: File empty.";
        Fail("size_is_eq_0");
        return false;
    }
    // If fewer or more bytes were read than the size reported, the content is cleared so that no
    // partial file is ever encoded.
    if (content.size() != size) {
        LOG_ERROR << "sendDumpData: Failed reading file: \"" << path << "\", size: " << size << ".";
        Fail("invalid_stream");
        content.clear();
        return false;
    }
    return true;
}

// Adds a second counter on top of the specific reason that sendDumpData already counted.
bool CoreDumpSender::GetDumpContent(const std::string& path, std::string& content) {
    if (sendDumpData(path, content)) return true;
    Fail("getting_dump_content");
    return false;
}

bool CoreDumpSender::FileExists(const std::string& path) {
    boost::system::error_code error;
    const boost::filesystem::file_status status = boost::filesystem::status(path, error);
    // A missing file or a missing parent folder counts as "no dump", not as an error; any other
    // status error is counted as a failure, and both cases return false.
    const bool missing = status.type() == boost::filesystem::file_not_found ||
                         error == boost::system::errc::no_such_file_or_directory ||
                         error == boost::system::errc::not_a_directory;
    if (error && !missing) {
        Fail("checking_if_dump_exists");
        LOG_ERROR << "Failed to check if file exists. Error message: " << error.message() << ".";
        return false;
    }
    if (missing || !boost::filesystem::exists(status)) {
        LOG_INFO << "No dump file with path \"" << path << "\" found.";
        return false;
    }
    return true;
}

// Appends to the payload rather than replacing it, giving
// "|V3_STARTDUMPDATA|platform|version|<dump>|<database>|ENDDUMPDATA|". A database that is too big
// or unreadable leaves its field empty but still succeeds; an unknown database size fails the
// whole payload.
bool CoreDumpSender::ComposeData(const std::string& platform, const std::string& version, const std::string& dbFolder,
                                 const std::string& dumpPath, std::string& payload) {
    payload += "|V3_STARTDUMPDATA|" + platform + "|" + version + "|";
    std::string dump;
    if (!GetDumpContent(dumpPath, dump)) {
        LOG_WARNING << "Composing data to send: " << "Failed to get core dump content.";
        return false;
    }
    payload += Base64Encode(dump);
    payload += "|";
    if (!dbFolder.empty()) {
        std::string database_path = dbFolder;
        AppendPathComponent(database_path, kDatabaseFileName);
        LOG_INFO << "Reading db content...";
        VadezuZozode::Instance().Counter("reading_db_content", 1, "");
        boost::system::error_code error;
        const uintmax_t size = boost::filesystem::file_size(database_path, error);
        if (error) {
            LOG_ERROR << "Failed to find out db file size.";
            return false;
        }
        // Sizes are sent in KiB: a 30 MiB file (31457280 bytes) gives db_size_30720.
        Progress("db_size_" + std::to_string(size >> 10));
        std::string database;
        // The comparison is strict, so a database of exactly 30 MiB is left out.
        if (size < database_size_limit_ && sendDumpData(database_path, database)) payload += Base64Encode(database);
    }
    payload += "|ENDDUMPDATA|";
    return true;
}

void CoreDumpSender::SendAndRemove(std::shared_ptr<URLProcessorFactory> factory, std::string platform,
                                   std::string version, std::string dbFolder) {
    LOG_INFO << "Trying to send core dump file...";
    if (!settings_) {
        LOG_WARNING << "Config file not found.";
        return;
    }
    std::string dump_path;
    if (!FindCoreDump(dump_path)) {
        LOG_INFO << "Dump file not found.";
        return;
    }
    std::string payload;
    if (!ComposeData(platform, version, dbFolder, dump_path, payload)) {
        LOG_WARNING << "Failed to compose data to send";
        return;
    }
    // Traced across runs: the stored values 0, 1 and 2 each lead to a send and are raised to 1, 2
    // and 3; on the next run 3 > 2, so the dump is removed and the counter is reset to 0.
    const int attempt = settings_->Value(SettingsKeys::kSendingCrashDumpAttempt, 0).toInt();
    if (attempt > kMaxAttempts) {
        if (!RemovePath(dump_path)) {
            Fail("remove_core_dump_1");
            LOG_ERROR << "Failed to remove core file.";
        }
        settings_->SetValue(SettingsKeys::kSendingCrashDumpAttempt, 0);
        settings_->Sync();
        Progress("removing_after_3_attempts");
        LOG_WARNING << "Removing core file after 3rd attempt.";
        return;
    }

    Progress("attemt_" + std::to_string(attempt));
    // Counted before the sending: a sending that crashes the program again still counts.
    settings_->SetValue(SettingsKeys::kSendingCrashDumpAttempt, attempt + 1);
    settings_->Sync();
    if (!requestor_.Start(factory, 0, 0)) {
        LOG_ERROR << "Sending core dump: " << "Failed to open sender.";
        Fail("opening_sender");
        return;
    }
    // From here, every return stops the requestor.
    ScopeGuard stop([this] { requestor_.Stop(); });
    // Compared after the wait, so that only this payload's delivery counts.
    const size_t delivered_before = requestor_.Delivered();
    requestor_.Push(ServiceEndpoints::Logpost(), payload, true);
    boost::system::error_code error;
    const uintmax_t dump_size = boost::filesystem::file_size(dump_path, error);
    // Reported as 0 when the size cannot be read.
    Progress("core_size_" + std::to_string(error ? 0 : dump_size >> 10));
    // On a timeout the dump stays on disk and the raised counter stays stored, so the next run
    // tries again.
    if (!requestor_.WaitEmpty(kSendBudgetMs)) {
        LOG_ERROR << "Sending core dump: " << "Timeout sending dump file.";
        Fail("timeout");
        return;
    }
    // The queue empties whatever the server answered: only a delivered dump counts as sent.
    if (requestor_.Delivered() == delivered_before) {
        LOG_ERROR << "Sending core dump: " << "The server did not take the dump file.";
        Fail("not_delivered");
        return;
    }
    LOG_INFO << "Sending core dump: " << "Dump sent.";
    VadezuZozode::Instance().Counter("dump_sent", 1, "");
    // The counter is reset before the removal, so the next dump starts again from attempt 0.
    settings_->SetValue(SettingsKeys::kSendingCrashDumpAttempt, 0);
    settings_->Sync();
    if (!RemovePath(dump_path)) {
        LOG_ERROR << "Failed to remove core dump";
        Fail("remove_core_dump_2");
    }
}
