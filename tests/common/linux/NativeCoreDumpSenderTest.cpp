/*
 * Tests NativeCoreDumpSender: finding a dump, reading it within a size limit, composing the upload
 * payload and posting it to a local test service that records requests. The sender looks first at
 * a crash report in a crash folder, redirected here into a temporary home, then at a "core" file
 * in the home folder. A send counts attempts in the settings and removes the dump once it is
 * delivered or after three attempts, raising counters for each outcome. One test makes files the
 * sender must refuse, such as links, FIFOs, files of another user and oversized cores, and checks
 * that none of them is read or sent.
 */
#include "common/CloudUtils.h"
#include "common/FileSystemUtils.h"
#include "common/Settings.h"
#include "common/SettingsKeys.h"
#include "common/linux/NativeCoreDumpSender.h"
#include "tests/support/ServiceFixture.h"

#include <QJsonObject>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <string>

using testsupport::LogCapture;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

// A file of `size` bytes that takes no room on the disk: zeros, with a mark at the end.
void WriteSparse(const std::string& path, uint64_t size) {
    // Seeking past the end and writing one byte leaves a hole, so even a file over the dump limit
    // takes almost no disk space. size must be at least 1; callers here make empty files with
    // WriteFile instead.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.seekp(static_cast<std::streamoff>(size - 1));
    out.put('!');
}

class NativeCoreDumpSenderTest : public testsupport::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        standin_.ExportServiceRoot(false);
        // A settings store of its own for these tests; the attempt counter lives in it.
        settings_ = std::make_shared<utils::Settings>(QSettings::UserScope, "Talvex", "CoreDumpTest");
        sender_ = std::make_unique<NativeCoreDumpSender>(settings_);
        crash_folder_ = home_.Root() + "/crash/";
        ASSERT_TRUE(CreateDirectories(crash_folder_, true));
        // Points the sender at the temporary crash folder instead of its default, which the next
        // test shows to be under /var/crash.
        sender_->SetCrashFolder(crash_folder_);
    }

    // The home core is a file named "core" directly in the home folder.
    std::string HomeCore() const { return home_.Home() + "/core"; }
    int Attempts() { return settings_->Value(SettingsKeys::kSendingCrashDumpAttempt, 0).toInt(); }
    static bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

    testsupport::TempHome home_;
    std::shared_ptr<utils::Settings> settings_;
    std::unique_ptr<NativeCoreDumpSender> sender_;
    std::string crash_folder_;
};

TEST_F(NativeCoreDumpSenderTest, TheCrashReportIsNamedAfterTheInstalledProgramAndTheUserId) {
    const std::string path = sender_->CrashReportPath();
    // The name starts right after the folder with an underscore and holds no further '/', so the
    // report sits directly in the crash folder.
    EXPECT_EQ(path.rfind(crash_folder_ + "_", 0), 0u) << path;
    EXPECT_EQ(path.find('/', crash_folder_.size()), std::string::npos) << path;
    // The ending holds the installed program's name after "_bin_", then the real user id and
    // ".crash"; for uid 1000 it ends in ".1000.crash".
    const std::string ending = "_bin_talvex-dudaruvovivo." + std::to_string(getuid()) + ".crash";
    EXPECT_EQ(path.substr(path.size() - ending.size()), ending);
    NativeCoreDumpSender plain(settings_);
    // Without SetCrashFolder the report is looked for under /var/crash.
    EXPECT_EQ(plain.CrashReportPath().rfind("/var/crash/_", 0), 0u);
}

TEST_F(NativeCoreDumpSenderTest, FindsTheCrashReportFirstThenAHomeCoreOfThisProgram) {
    struct Case {
        const char* what;
        bool crash_report;
        const char* home_core;  // content, or none
        std::string found;      // "crash", "home" or ""
    };
    const std::string marker = MakeUniqueMarker();
    // The crash report wins over a home core. A home core is taken only if its content holds the
    // string given in these cases, so the other program's core is not found.
    const Case cases[] = {
        {"nothing", false, nullptr, ""},
        {"a crash report", true, nullptr, "crash"},
        {"both", true, "core with DERAV_URIZAZ_ARIVIV_IVEDUV inside", "crash"},
        {"a home core of this program", false, "core with DERAV_URIZAZ_ARIVIV_IVEDUV inside", "home"},
        {"a home core of another program", false, "core of something else", ""},
    };
    for (const Case& c : cases) {
        // Both places are cleared first, so each case sees only the files it makes.
        unlink(sender_->CrashReportPath().c_str());
        unlink(HomeCore().c_str());
        if (c.crash_report) WriteFile(sender_->CrashReportPath(), "report");
        if (c.home_core) WriteFile(HomeCore(), c.home_core);
        LogCapture log;
        std::string path;
        const bool found = sender_->FindCoreDump(path);
        EXPECT_EQ(found, !c.found.empty()) << c.what;
        const std::string expected = c.found == "crash" ? sender_->CrashReportPath() : c.found == "home" ? HomeCore() : "";
        if (found) {
            EXPECT_EQ(path, expected) << c.what;
        }
        // The log line appears exactly when nothing is found.
        EXPECT_EQ(log.Contains("No core dump file found"), c.found.empty()) << c.what;
    }
}

TEST_F(NativeCoreDumpSenderTest, ReadsADumpUpToTheLimitAndNoByteMore) {
    const std::string path = home_.Root() + "/dump";
    struct Case {
        uint64_t size;  // 0: an empty file; none at all for the last
        bool read;
        std::string reason;
    };
    // The limit itself is accepted and one byte more is refused. The reason names that size,
    // 104857601, so the limit is 104857600 bytes. An empty file is refused with a reason of its
    // own.
    const Case cases[] = {
        {CoreDumpSender::kDumpSizeLimit - 1, true, ""},
        {CoreDumpSender::kDumpSizeLimit, true, ""},
        {CoreDumpSender::kDumpSizeLimit + 1, false, "too_big_104857601"},
        {0, false, "size_is_eq_0"},
    };
    for (const Case& c : cases) {
        if (c.size)
            WriteSparse(path, c.size);
        else
            WriteFile(path, "");
        // A new recorder for each case, so Has sees only this case's counters.
        counters_ = testsupport::RecordingCounterSender::Install();
        std::string content;
        EXPECT_EQ(sender_->GetDumpContent(path, content), c.read) << c.size;
        if (c.read) {
            EXPECT_EQ(content.size(), c.size);
            // The mark WriteSparse puts at the end shows that the read reached the last byte.
            EXPECT_EQ(content.back(), '!');
            EXPECT_TRUE(counters_->Counters().empty());
        } else {
            EXPECT_TRUE(counters_->Has("fail_send_dump", c.reason)) << c.size;
            EXPECT_TRUE(counters_->Has("fail_send_dump", "getting_dump_content"));
        }
    }
    unlink(path.c_str());
    std::string content;
    // Once the file is gone the stream cannot be opened, which has a counter of its own.
    EXPECT_FALSE(sender_->GetDumpContent(path, content));
    EXPECT_TRUE(counters_->Has("fail_send_dump", "opening_stream"));
}

TEST_F(NativeCoreDumpSenderTest, ThePayloadCarriesTheDatabaseOnlyBelowItsLimit) {
    const std::string dump = home_.Root() + "/dump";
    WriteFile(dump, std::string("core\0data", 9));
    const std::string folder = home_.Root() + "/db";
    ASSERT_TRUE(CreateDirectories(folder, true));
    const std::string database = folder + "/.cloud.db";
    // Fields are split by '|': the tag, the platform, the version, the dump in Base64, then the
    // database in Base64 or nothing, then the end tag.
    const std::string head = "|V3_STARTDUMPDATA|LINUX|1.2|" + Base64Encode(std::string("core\0data", 9)) + "|";

    // No folder: no database field and no size count.
    std::string payload;
    // An empty folder argument means no database is looked for.
    ASSERT_TRUE(sender_->ComposeData("LINUX", "1.2", "", dump, payload));
    EXPECT_EQ(payload, head + "|ENDDUMPDATA|");
    EXPECT_FALSE(counters_->Has("reading_db_content"));

    WriteFile(database, "db");
    payload.clear();
    ASSERT_TRUE(sender_->ComposeData("LINUX", "1.2", folder, dump, payload));
    EXPECT_EQ(payload, head + Base64Encode("db") + "|ENDDUMPDATA|");
    EXPECT_TRUE(counters_->Has("sending_dump", "db_size_0"));

    WriteSparse(database, CoreDumpSender::kDatabaseSizeLimit - 1);
    payload.clear();
    ASSERT_TRUE(sender_->ComposeData("LINUX", "1.2", folder, dump, payload));
    // 30719 bytes encode to (30719 + 2) / 3 * 4 = 40960 Base64 characters, and 13 is the length of
    // "|ENDDUMPDATA|".
    EXPECT_EQ(payload.size(), head.size() + (CoreDumpSender::kDatabaseSizeLimit - 1 + 2) / 3 * 4 + 13);
    EXPECT_TRUE(counters_->Has("sending_dump", "db_size_30719"));

    // At the limit, 30720 bytes, and above it, the database field is left empty but the payload is
    // still built.
    for (uint64_t size : {uint64_t{CoreDumpSender::kDatabaseSizeLimit}, uint64_t{CoreDumpSender::kDatabaseSizeLimit} + 1}) {
        WriteSparse(database, size);
        payload.clear();
        ASSERT_TRUE(sender_->ComposeData("LINUX", "1.2", folder, dump, payload));
        EXPECT_EQ(payload, head + "|ENDDUMPDATA|") << size;
    }

    // A folder without the database file: no payload end.
    unlink(database.c_str());
    LogCapture log;
    payload.clear();
    // A folder is given but holds no database, so composing fails and no end tag is written.
    EXPECT_FALSE(sender_->ComposeData("LINUX", "1.2", folder, dump, payload));
    EXPECT_TRUE(log.Contains("Failed to find out db file size."));
    EXPECT_EQ(payload.find("ENDDUMPDATA"), std::string::npos);
}

TEST_F(NativeCoreDumpSenderTest, ADeliveredDumpIsRemovedAndTheAttemptsStartAgain) {
    WriteFile(sender_->CrashReportPath(), "crash report bytes");
    settings_->SetValue(SettingsKeys::kSendingCrashDumpAttempt, 2);
    // The sender finds the crash report and posts it; on success it deletes the report and resets
    // the attempt count.
    sender_->Send(factory_, "16.08.0035", "");
    // The stand-in logs a request just after answering it.
    ASSERT_TRUE(standin_.WaitForRequests("/logpost/v1/log/", 1));
    const auto posts = standin_.RequestsTo("/logpost/v1/log/");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].value("path").toString(), "/logpost/v1/log/");
    EXPECT_EQ(posts[0].value("dump_platform").toString(), "LINUX");
    EXPECT_EQ(posts[0].value("dump_version").toString(), "16.08.0035");
    // The service stores the uploaded file and reports its path, so its bytes can be compared with
    // the report's.
    EXPECT_EQ(ReadFile(posts[0].value("dump_file").toString().toStdString()), "crash report bytes");
    EXPECT_FALSE(Exists(sender_->CrashReportPath()));
    EXPECT_EQ(Attempts(), 0);
    // The counter names the attempt count held before this send, 2.
    EXPECT_TRUE(counters_->Has("sending_dump", "attemt_2"));
    EXPECT_TRUE(counters_->Has("dump_sent"));
}

TEST_F(NativeCoreDumpSenderTest, ADumpTheServerRefusedStaysWithItsAttemptCounted) {
    // Every request under /logpost/ is answered with status 500.
    ASSERT_TRUE(standin_.AddFault("{\"prefix\": \"/logpost/\", \"status\": 500}"));
    WriteFile(HomeCore(), "core " + MakeUniqueMarker());
    LogCapture log;
    sender_->Send(factory_, "16.08.0035", "");
    EXPECT_TRUE(standin_.WaitForRequests("/logpost/v1/log/", 1));
    EXPECT_TRUE(Exists(HomeCore()));
    // The count goes from 0 to 1, and the core stays for a later try.
    EXPECT_EQ(Attempts(), 1);
    EXPECT_FALSE(counters_->Has("dump_sent"));
    EXPECT_TRUE(counters_->Has("fail_send_dump", "not_delivered"));
    EXPECT_FALSE(log.Contains("Dump sent."));
}

TEST_F(NativeCoreDumpSenderTest, AfterThreeAttemptsTheDumpIsRemovedUnsent) {
    WriteFile(sender_->CrashReportPath(), "crash report bytes");
    // With 3 attempts already made, the dump is deleted without any request and the count is
    // reset.
    settings_->SetValue(SettingsKeys::kSendingCrashDumpAttempt, 3);
    LogCapture log;
    sender_->Send(factory_, "16.08.0035", "");
    EXPECT_TRUE(standin_.RequestsTo("/logpost/v1/log/").empty());
    EXPECT_FALSE(Exists(sender_->CrashReportPath()));
    EXPECT_EQ(Attempts(), 0);
    EXPECT_TRUE(counters_->Has("sending_dump", "removing_after_3_attempts"));
    EXPECT_TRUE(log.Contains("Removing core file after 3rd attempt."));
}

TEST_F(NativeCoreDumpSenderTest, NothingIsLookedForWithoutSettingsAndNothingSentWithoutADump) {
    WriteFile(sender_->CrashReportPath(), "crash report bytes");
    // Without settings the sender stops before looking for a dump, even though a crash report is
    // present.
    NativeCoreDumpSender without(nullptr);
    without.SetCrashFolder(crash_folder_);
    LogCapture log;
    without.Send(factory_, "1", "");
    EXPECT_TRUE(log.Contains("Config file not found."));
    EXPECT_FALSE(log.Contains("No dump file with path"));
    unlink(sender_->CrashReportPath().c_str());
    // With settings but no dump, nothing is sent and the count stays 0.
    sender_->Send(factory_, "1", "");
    EXPECT_TRUE(log.Contains("Dump file not found."));
    EXPECT_TRUE(standin_.RequestsTo("/logpost/v1/log/").empty());
    EXPECT_EQ(Attempts(), 0);
}

// What another user can leave where the sender looks: none of it is read or sent as our dump.
TEST_F(NativeCoreDumpSenderTest, OnlyARegularFileOfOursIsEverReadOrSent) {
    const std::string marker = MakeUniqueMarker();
    // A file of ours the sender must never send: the settings with their tokens.
    const std::string secrets = home_.Root() + "/settings.conf";
    WriteFile(secrets, "refresh_token=secret " + marker);
    struct Case {
        const char* what;
        std::string path;                  // the crash report or the home core
        std::function<bool()> make;        // false: cannot be made here (not root)
        const char* told;                  // what the log lines call it; none: refused for its size
    };
    const std::string report = sender_->CrashReportPath();
    // Hard links are refused even though the file is ours: having more than one name is enough.
    // The owner 65534 stands apart from the running user; chown to another owner needs the right
    // to change owners, and without it that case is skipped. The marker in the oversized core is
    // written at the end through ate, past kDumpSizeLimit, where only a read beyond the limit
    // would reach it.
    const Case cases[] = {
        {"a crash report that links to our settings", report,
         [&] { return symlink(secrets.c_str(), report.c_str()) == 0; }, "a symbolic link"},
        {"a home core that links to our settings", HomeCore(),
         [&] { return symlink(secrets.c_str(), HomeCore().c_str()) == 0; }, "a symbolic link"},
        // The crash folder is shared: where hard links are not protected anyone may link our own
        // settings there under the report's name, and the file then is ours in every other way.
        {"a crash report hard-linked to our settings", report,
         [&] { return link(secrets.c_str(), report.c_str()) == 0; }, "a file with more than one name (a hard link)"},
        {"a home core hard-linked to our settings", HomeCore(),
         [&] { return link(secrets.c_str(), HomeCore().c_str()) == 0; }, "a file with more than one name (a hard link)"},
        {"a FIFO as crash report", report, [&] { return mkfifo(report.c_str(), 0666) == 0; }, "no regular file"},
        {"a FIFO as home core", HomeCore(), [&] { return mkfifo(HomeCore().c_str(), 0666) == 0; }, "no regular file"},
        {"another user's crash report", report,
         [&] {
             WriteFile(report, "someone else's bytes");
             return chown(report.c_str(), 65534, 65534) == 0;
         },
         "a file of another user"},
        {"another user's home core", HomeCore(),
         [&] {
             WriteFile(HomeCore(), "core " + marker);
             return chown(HomeCore().c_str(), 65534, 65534) == 0;
         },
         "a file of another user"},
        // Larger than could ever be sent, the marker past the limit: no read to its end.
        {"a home core past the limit", HomeCore(),
         [&] {
             WriteSparse(HomeCore(), CoreDumpSender::kDumpSizeLimit + 4096);
             std::ofstream(HomeCore(), std::ios::binary | std::ios::in | std::ios::out | std::ios::ate) << marker;
             return true;
         },
         nullptr},
    };
    for (const Case& c : cases) {
        unlink(report.c_str());
        unlink(HomeCore().c_str());
        // A case the current user cannot set up is reported and skipped rather than failed.
        if (!c.make()) {
            std::cout << "[ SKIPPED ] " << c.what << ": cannot be made by this user\n";
            continue;
        }
        // Fresh counters and log for each case, so each case's messages are checked on their own.
        counters_ = testsupport::RecordingCounterSender::Install();
        LogCapture log;
        // A reader blocked in open() on a FIFO is let go by a writer, so a fault ends the test
        // instead of hanging it.
        auto found = std::async(std::launch::async, [&] {
            std::string path, content;
            const bool any = sender_->FindCoreDump(path);
            return std::make_pair(any, sender_->GetDumpContent(c.path, content));
        });
        // Past 30 seconds the sender is taken to be blocked.
        if (found.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << c.what << ": the sender blocked";
            // Opening the FIFO for writing without blocking releases a reader stuck in open();
            // this is retried for up to ten seconds, 100 tries of 100 ms.
            for (int i = 0; i < 100 && found.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; ++i) {
                const int writer = open(c.path.c_str(), O_WRONLY | O_NONBLOCK);
                if (writer >= 0) close(writer);
            }
            continue;
        }
        const auto result = found.get();
        // Neither the search nor the direct read may accept the file.
        EXPECT_FALSE(result.first) << c.what;
        EXPECT_FALSE(result.second) << c.what;
        // The log says what the file is, in the search and in the reading.
        const std::string quoted = "\"" + c.path + "\"";
        if (c.told) {
            EXPECT_TRUE(log.Contains("Dump file " + quoted + " is not used: it is " + c.told + "."))
                << c.what << "\n" << log.Text();
            EXPECT_TRUE(log.Contains("sendDumpData: " + quoted + " is not sent: it is " + c.told + "."))
                << c.what << "\n" << log.Text();
        } else {
            EXPECT_TRUE(log.Contains("sendDumpData: Too big file.")) << c.what << "\n" << log.Text();
        }
        // A full send after the refusals must post nothing.
        sender_->Send(factory_, "1", "");
        EXPECT_TRUE(standin_.RequestsTo("/logpost/v1/log/").empty()) << c.what;
    }
    // Removed so that later tests find no link, FIFO or foreign file in these places.
    unlink(report.c_str());
    unlink(HomeCore().c_str());
}

TEST_F(NativeCoreDumpSenderTest, TheProcessMayLeaveACoreFile) {
    struct rlimit limit {};
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &limit), 0);
    // The soft limit can be raised freely only when the hard limit is unlimited; otherwise only
    // dumpability is checked.
    if (limit.rlim_max == RLIM_INFINITY) {
        // Before the raise, the soft limit is expected to equal kDumpSizeLimit.
        EXPECT_EQ(limit.rlim_cur, CoreDumpSender::kDumpSizeLimit);
        sender_->RaiseCoreLimit();
        ASSERT_EQ(getrlimit(RLIMIT_CORE, &limit), 0);
        EXPECT_EQ(limit.rlim_cur, NativeCoreDumpSender::kRaisedCoreLimit);
    }
    // PR_GET_DUMPABLE returns 1 when the kernel may write a core for this process.
    EXPECT_EQ(prctl(PR_GET_DUMPABLE), 1);
}

}  // namespace
