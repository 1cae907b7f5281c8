#include "common/DispatcherClientImpl.h"
#include "common/RemoteFileSystem.h"
#include "common/SynchronizerBasic.h"
#include "common/TimeTracker.h"
#include "common/ScopeGuard.h"
#include "common/URLProcessorFactoryImpl.h"
#include "common/URLProcessorImpl.h"
#include "common/VadezuZozode.h"
#include "common/linux/LocalFileSystem.h"
#include "tests/support/RemoteStorageFixture.h"
#include "tests/support/Slowdown.h"
#include "tests/support/StandIn.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <boost/filesystem.hpp>

#include <functional>
#include <future>
#include <queue>
#include <thread>

using testsupport::LogCapture;
using testsupport::RecordingCounterSender;
using testsupport::StandIn;

namespace {

// Account whose stored files Files() asks for, and in which the snapshot test creates folders
// through the control side.
const char kEmail[] = "demo@talvex.test";

using testsupport::Pattern;

// Builds the hash the uploader is expected to report for `content`. Content no longer than
// Hash::kSize is not hashed: its bytes are put into the hash as they are. Longer content goes
// through ContentHasher in the order Init, Update, Finish, and Finish is given the total length as
// well.
Hash DigestOf(const std::string& content) {
    Hash h;
    if (content.size() <= Hash::kSize) {
        h.SetBytes(content.data(), content.size(), 0);
        return h;
    }
    ContentHasher hasher;
    hasher.Init();
    hasher.Update(content.data(), content.size());
    hasher.Finish(content.size(), &h);
    return h;
}

// QJsonDocument::fromJson gives a null document for text that does not parse, and object() of such
// a document is empty. So an empty or broken answer reads as an empty object, not as an error.
QJsonObject Json(const std::string& text) { return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object(); }

class RemoteFileSystemTest : public testsupport::RemoteStorageFixture {
protected:
    QJsonObject Files() const {
        std::string answer;
        testsupport::RawHttp(standin_.Port(), "GET", std::string("/_control/files?email=") + kEmail, "", &answer);
        return Json(answer);
    }
    // The stored entry of a path, or an empty object.
    QJsonObject Stored(const std::string& path) const {
        // A linear scan that returns the first entry whose path matches exactly. A name the
        // service auto-renamed must be given with its space and parentheses, for example
        // "Screenshots/a (1).png".
        for (const auto& item : Files().value("files").toArray()) {
            const QJsonObject o = item.toObject();
            if (o.value("path").toString().toStdString() == path) return o;
        }
        return QJsonObject();
    }
    std::string Get(const std::string& url) const {
        const std::string root = standin_.HttpRoot();
        EXPECT_EQ(url.compare(0, root.size(), root), 0) << url;
        std::string body;
        EXPECT_EQ(testsupport::RawHttp(standin_.Port(), "GET", url.substr(root.size()), "", &body), 200) << url;
        return body;
    }

    // Uploads `content` as `path` through the copier, as the upload worker does.
    FileSystem::Result Upload(const std::string& path, const std::string& content, bool auto_rename = false) {
        FileSystem::FileInfo info;
        const FileSystem::Result result = UploadThroughCopier(path, content, auto_rename, &info);
        // Runs whatever the result, so every upload, failed ones included, also checks the hash
        // the copier reported against DigestOf of the same content.
        EXPECT_EQ(info.hash, DigestOf(content));
        return result;
    }

    // Runs `run` and tells whether it ended within `limit_ms`; one that did not is stopped.
    bool EndsWithin(const std::function<FileSystem::Result()>& run, int limit_ms, FileSystem::Result* result) {
        // std::launch::async runs `run` on a thread of its own, so the wait below can time out. On
        // a timeout remote_.Stop() ends the call, so get() returns instead of blocking for ever.
        // Resume() comes only after get(), so the run is not resumed before it has stopped and
        // later calls in the same test work again.
        auto done = std::async(std::launch::async, run);
        const bool in_time = done.wait_for(std::chrono::milliseconds(limit_ms)) == std::future_status::ready;
        if (!in_time) remote_.Stop();
        *result = done.get();
        if (!in_time) remote_.Resume();
        return in_time;
    }

    // Keeps only the PUTs, in the order they were recorded. GET requests to /upload/info/ also
    // match the prefix and are dropped here.
    std::vector<QJsonObject> Puts() const {
        std::vector<QJsonObject> out;
        for (const auto& r : standin_.RequestsTo("/upload/"))
            if (r.value("method").toString() == "PUT") out.push_back(r);
        return out;
    }
};

}  // namespace

// Every path is relative to the account root, and a Revision() with no value is accepted for
// rename and delete.
TEST_F(RemoteFileSystemTest, CreatesAFolderTreeAndTellsMissingParentsFromExistingFolders) {
    EXPECT_EQ(remote_.CreateFolder(getter_, nullptr, std::string("Screenshots")), FileSystem::Succeeded);
    EXPECT_EQ(remote_.GetLastCommandStatus(), 0);
    EXPECT_EQ(remote_.CreateFolder(getter_, nullptr, std::string("Screenshots/2026")), FileSystem::Succeeded);
    EXPECT_EQ(Stored("Screenshots/2026").value("type").toString(), "dir");

    // A folder that already exists and a parent that is missing are both Fatal. Only the last
    // command status tells them apart: 4 for the first case, 1 for the second.
    EXPECT_EQ(remote_.CreateFolder(getter_, nullptr, std::string("Screenshots")), FileSystem::Fatal);
    EXPECT_EQ(remote_.GetLastCommandStatus(), 4);
    EXPECT_EQ(remote_.CreateFolder(getter_, nullptr, std::string("Missing/child")), FileSystem::Fatal);
    EXPECT_EQ(remote_.GetLastCommandStatus(), 1);
    // Broken here does not block later calls: the next two calls reach the service again.
    EXPECT_TRUE(remote_.IsBroken());

    // A setter that cannot record the new revision fails the operation.
    LogCapture log;
    EXPECT_EQ(remote_.CreateFolder(getter_, [] { return false; }, std::string("Other")), FileSystem::Fatal);
    EXPECT_TRUE(log.Contains("Rev setter failed."));

    // Renaming "Other" succeeds, so the folder was made on the service even though the setter's
    // failure made CreateFolder Fatal.
    EXPECT_EQ(remote_.Rename(Revision(), "Other", Revision(), "Renamed"), FileSystem::Succeeded);
    EXPECT_EQ(remote_.DeleteFolder(Revision(), std::string("Renamed")), FileSystem::Succeeded);
    EXPECT_TRUE(Stored("Renamed").isEmpty());
}

TEST_F(RemoteFileSystemTest, ReadsDiskUsage) {
    ASSERT_EQ(Upload("a.bin", Pattern(1000, 1)), FileSystem::Succeeded);
    uint64_t total = 0, used = 0;
    ASSERT_EQ(remote_.GetTotalSize(&total, &used), FileSystem::Succeeded);
    EXPECT_EQ(total, 10737418240ull);
    EXPECT_EQ(used, 1000u);
    // Null outputs are allowed; the call then only checks that the service answers.
    EXPECT_EQ(remote_.GetTotalSize(nullptr, nullptr), FileSystem::Succeeded);

    ASSERT_TRUE(standin_.Control("{\"set\": {\"total_bytes\": 0}}"));
    LogCapture log;
    // The sentinel 7 shows that a refused answer leaves both outputs as they were, instead of
    // zeroing them.
    total = used = 7;
    EXPECT_EQ(remote_.GetTotalSize(&total, &used), FileSystem::Fatal);
    EXPECT_TRUE(log.Contains("Invalid total size received."));
    EXPECT_TRUE(remote_.IsBroken());
    EXPECT_EQ(total, 7u);
    EXPECT_EQ(used, 7u);
}

TEST_F(RemoteFileSystemTest, ATwentyByteFileTravelsWithoutHttpUpload) {
    const std::string content = "twenty bytes exactly";
    ASSERT_EQ(content.size(), 20u);
    ASSERT_EQ(Upload("small.txt", content), FileSystem::Succeeded);
    // The content travels with its registration: one storage command and no request at all under
    // /upload/.
    EXPECT_TRUE(standin_.RequestsTo("/upload/").empty());
    EXPECT_EQ(standin_.RequestsTo("/storage/command").size(), 1u);
    EXPECT_EQ(Stored("small.txt").value("size").toInt(), 20);
    EXPECT_TRUE(counters_->Has("up_succeeded"));
    ASSERT_FALSE(counters_->SentParams().empty());
    // The first parameter of the last counter sent is the uploaded path.
    EXPECT_EQ(counters_->SentParams().back().at(0).second, "small.txt");
}

TEST_F(RemoteFileSystemTest, UploadsByHashAndSendsKnownContentNoMore) {
    const std::string content = Pattern(300000, 2);
    LogCapture log;
    // The register fails because the parent is missing, with status 1 as in the folder test. The
    // content, however, can already be on the service.
    ASSERT_EQ(Upload("Screenshots/a.png", content), FileSystem::Fatal) << "the folder does not exist yet";
    EXPECT_EQ(remote_.GetLastCommandStatus(), 1);
    ASSERT_EQ(remote_.CreateFolder(getter_, nullptr, std::string("Screenshots")), FileSystem::Succeeded);
    ASSERT_EQ(Upload("Screenshots/a.png", content), FileSystem::Succeeded);
    EXPECT_TRUE(log.Contains("Started from the beginning."));
    EXPECT_EQ(Stored("Screenshots/a.png").value("hash").toString().toStdString(), DigestOf(content).ToHexString());
    // One PUT across both attempts, with a body of all 300000 bytes, so the whole content went up
    // in that single PUT.
    ASSERT_EQ(Puts().size(), 1u) << "the content went up once, the failed registration cost no second PUT";
    EXPECT_EQ(Puts()[0].value("req_body").toInt(), 300000);
    EXPECT_TRUE(counters_->Has("up_began"));

    LogCapture again;
    // The same content under a new name is found by its hash: "Already exists." is logged, the
    // up_ignored counter is sent and no PUT follows, yet the new path is stored with the full
    // size.
    ASSERT_EQ(Upload("Screenshots/b.png", content), FileSystem::Succeeded);
    EXPECT_TRUE(again.Contains("Already exists."));
    EXPECT_EQ(Puts().size(), 1u);
    EXPECT_TRUE(counters_->Has("up_ignored"));
    EXPECT_EQ(Stored("Screenshots/b.png").value("size").toInt(), 300000);

    // Auto-rename: the name is taken by other content, the service picks a free one.
    ASSERT_EQ(Upload("Screenshots/a.png", Pattern(5000, 3), true), FileSystem::Succeeded);
    // find is used rather than equality because the returned name may carry more than the file
    // name.
    EXPECT_EQ(remote_.GetAutoRenamedName().find("a (1).png") != std::string::npos, true)
        << remote_.GetAutoRenamedName();
    EXPECT_FALSE(Stored("Screenshots/a (1).png").isEmpty());
}

TEST_F(RemoteFileSystemTest, SizeLimitBelowTheFileRefusesIt) {
    const std::string content = Pattern(5000, 4);
    ASSERT_TRUE(standin_.Control("{\"set\": {\"upload_limit\": 4999}}"));
    // 5000 bytes against a limit of 4999 is refused before any PUT. The counter's name carries the
    // limit and its parameter is size and path: "5000.big.bin".
    EXPECT_EQ(Upload("big.bin", content), FileSystem::TooLargeFile);
    EXPECT_TRUE(Puts().empty());
    EXPECT_TRUE(counters_->Has("block_limit_4999", "5000.big.bin"));
    EXPECT_TRUE(Stored("big.bin").isEmpty());

    // A limit equal to the file size is accepted, so the check is size > limit.
    ASSERT_TRUE(standin_.Control("{\"set\": {\"upload_limit\": 5000}}"));
    EXPECT_EQ(Upload("big.bin", content), FileSystem::Succeeded);
}

TEST_F(RemoteFileSystemTest, ADroppedUploadResumesWithOnlyTheRemainder) {
    const size_t size = 3 * 1024 * 1024;
    const std::string content = Pattern(size, 5);
    // The first PUT is cut after 1000000 bytes of the 3 MiB body, and only once, so the retry goes
    // through.
    ASSERT_TRUE(standin_.AddFault("{\"prefix\": \"/upload/\", \"method\": \"PUT\", \"drop_after\": 1000000, "
                                  "\"times\": 1}"));
    EXPECT_EQ(Upload("r.bin", content), FileSystem::Failed);
    EXPECT_TRUE(Stored("r.bin").isEmpty()) << "nothing registered after a failed upload";
    ASSERT_TRUE(standin_.WaitForRequests("/upload/", 2));
    const auto first = Puts();
    ASSERT_EQ(first.size(), 1u);
    const int kept = first[0].value("kept").toInt();
    ASSERT_GT(kept, 0);
    ASSERT_LT(kept, static_cast<int>(size));

    LogCapture log;
    // The retry starts at the offset the service kept. For example, if 1000000 bytes were kept,
    // the second PUT goes to /upload/resume/<hash> with from=1000000 and carries 3145728 - 1000000
    // = 2145728 bytes.
    ASSERT_EQ(Upload("r.bin", content), FileSystem::Succeeded);
    EXPECT_TRUE(log.Contains("Started from position " + std::to_string(kept)));
    const auto puts = Puts();
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(puts[1].value("path").toString().toStdString(), "/upload/resume/" + DigestOf(content).ToHexString());
    EXPECT_EQ(puts[1].value("from").toInt(), kept);
    EXPECT_EQ(puts[1].value("req_body").toInt(), static_cast<int>(size) - kept);
    EXPECT_TRUE(puts[1].value("verified").toBool());
    EXPECT_EQ(Stored("r.bin").value("size").toInt(), static_cast<int>(size));
    EXPECT_TRUE(counters_->Has("up_resumed"));
}

TEST_F(RemoteFileSystemTest, ResumeOffersFromElsewhereAreNotFollowed) {
    const size_t size = 200000;
    const std::string content = Pattern(size, 6);
    const std::string hex = DigestOf(content).ToHexString();
    struct Case {
        const char* what;
        std::string body;
    };
    const std::string root = standin_.HttpRoot();
    // Each body is a resume offer returned from /upload/info/. The URL is on another host, uses
    // https while the client speaks http, offers a part larger than the 200000-byte file, gives a
    // part size that is not a plain integer, or has no URL at all. The doubled backslashes become
    // \r\n escapes inside the fault JSON.
    const Case cases[] = {
        {"foreign host", "url:http://upload.example/upload/resume\\r\\npart_size:100\\r\\n"},
        {"other scheme", "url:" + standin_.HttpsRoot() + "/upload/resume\\r\\npart_size:100\\r\\n"},
        {"part larger than the file", "url:" + root + "/upload/resume\\r\\npart_size:200001\\r\\n"},
        {"part not a number", "url:" + root + "/upload/resume\\r\\npart_size:1e3\\r\\n"},
        {"part without url", "part_size:100\\r\\n"},
    };
    size_t puts = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(standin_.ClearFaults());
        // The upload limit header is set to a large value, so the only thing wrong with the answer
        // is the offer.
        ASSERT_TRUE(standin_.AddFault("{\"prefix\": \"/upload/info/\", \"body\": \"" + c.body +
                                      "\", \"headers\": {\"X-UPLOAD-LIMIT\": \"1073741824\"}, \"times\": 1}"));
        LogCapture log;
        // A name of its own each time: a create answers "exists" for a name already taken.
        ++puts;
        EXPECT_EQ(Upload("f" + std::to_string(puts) + ".bin", content), FileSystem::Succeeded) << c.what;
        EXPECT_TRUE(log.Contains("Resume offer refused, uploading the whole file.")) << c.what;
        // Each case adds exactly one PUT, so after n cases there are n. The latest goes to the
        // whole-file path /upload/<hash> with all 200000 bytes.
        ASSERT_EQ(Puts().size(), puts) << c.what;
        EXPECT_EQ(Puts().back().value("path").toString().toStdString(), "/upload/" + hex) << c.what;
        EXPECT_EQ(Puts().back().value("req_body").toInt(), static_cast<int>(size)) << c.what;
    }
}

TEST_F(RemoteFileSystemTest, PublishesAndTheShortLinkServesTheBytes) {
    const std::string content = Pattern(70000, 7);
    ASSERT_EQ(remote_.CreateFolder(getter_, nullptr, std::string("Screenshots")), FileSystem::Succeeded);
    ASSERT_EQ(Upload("Screenshots/shot 1.png", content), FileSystem::Succeeded);
    std::string link = "untouched";
    // The link is an output that is overwritten only on success; "untouched" makes a failure
    // visible.
    ASSERT_EQ(remote_.PublishLink(std::string("Screenshots/shot 1.png"), &link, RemoteFileSystem::kShortLink),
              FileSystem::Succeeded);
    const std::string base = standin_.HttpRoot() + "/s/";
    ASSERT_EQ(link.compare(0, base.size(), base), 0) << link;
    EXPECT_EQ(Get(link), content);

    std::string full;
    ASSERT_EQ(remote_.PublishLink(std::string("Screenshots/shot 1.png"), &full, RemoteFileSystem::kFullLink),
              FileSystem::Succeeded);
    // The full form is HttpRoot + "/public/" + the id taken from the short link, so both forms
    // name the same file.
    EXPECT_EQ(full, standin_.HttpRoot() + "/public/" + link.substr(base.size())) << "both forms use the short id";

    // Short ids with characters outside the kept set come back percent-encoded.
    ASSERT_TRUE(standin_.Control("{\"set\": {\"link_id_style\": \"special\"}}"));
    ASSERT_EQ(Upload("x.png", Pattern(100, 8)), FileSystem::Succeeded);
    ASSERT_EQ(remote_.PublishLink(std::string("x.png"), &link, RemoteFileSystem::kShortLink), FileSystem::Succeeded);
    EXPECT_NE(link.find("%20"), std::string::npos) << link;
    EXPECT_EQ(Get(link), Pattern(100, 8));

    ASSERT_TRUE(standin_.Control("{\"set\": {\"link_limit\": 0}}"));
    ASSERT_EQ(Upload("y.png", Pattern(100, 9)), FileSystem::Succeeded);
    link = "untouched";
    LogCapture log;
    // A link limit of 0 makes the publish fail with PublicLinkLimit and leaves `link` as it was.
    EXPECT_EQ(remote_.PublishLink(std::string("y.png"), &link, RemoteFileSystem::kShortLink),
              FileSystem::PublicLinkLimit);
    EXPECT_EQ(link, "untouched");
    EXPECT_TRUE(log.Contains("Public link limit."));
}

// A storage command or a publish step answered late on a kept connection has been acted on by the
// service already: it goes once, the cloud holds one file, and the link names that file.
TEST_F(RemoteFileSystemTest, CommandsAndPublishAnsweredLateOnAKeptConnectionGoOnce) {
    // The first upload opens a connection that the next request can reuse, and gives the number of
    // storage commands one upload sends.
    ASSERT_EQ(Upload("first.png", Pattern(3000, 1), true), FileSystem::Succeeded);
    const size_t commands_per_upload = standin_.RequestsTo("/storage/command").size();
    ASSERT_GT(commands_per_upload, 0u);
    // Only a storage command on a reused connection is answered, and it is answered 7 s late.
    ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/storage/command", "reused": true, "late_ms": 7000, "times": 1})"));
    LogCapture log;
    const std::string content = Pattern(5000, 2);
    ASSERT_EQ(Upload("shot.png", content, true), FileSystem::Succeeded) << log.Text();
    std::vector<QJsonObject> commands = standin_.RequestsTo("/storage/command");
    // Exactly twice the commands of one upload and exactly one carrying the fault: the late
    // command was not sent a second time.
    ASSERT_EQ(commands.size(), 2 * commands_per_upload);
    EXPECT_EQ(std::count_if(commands.begin(), commands.end(), [](const QJsonObject& c) { return c.contains("fault"); }),
              1);
    EXPECT_FALSE(Stored("shot.png").isEmpty());
    // With auto-rename on, a register sent twice would have stored the file again under "shot
    // (1).png".
    EXPECT_TRUE(Stored("shot (1).png").isEmpty()) << "the command ran twice";

    ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/publish/", "reused": true, "late_ms": 6000, "times": 1})"));
    std::string link;
    // The publish is answered 6 s late on a reused connection, and the link still comes back from
    // a single publish request.
    ASSERT_EQ(remote_.PublishLink(std::string("shot.png"), &link, RemoteFileSystem::kShortLink),
              FileSystem::Succeeded)
        << log.Text();
    const std::vector<QJsonObject> publishes = standin_.RequestsTo("/publish/");
    ASSERT_EQ(publishes.size(), 1u);
    EXPECT_TRUE(publishes[0].contains("fault"));
    EXPECT_EQ(Get(link), content);
    EXPECT_TRUE(Stored("shot (1).png").isEmpty());
}

// A publish answer that takes 25 s (a slow service, not a gone one) links.
TEST_F(RemoteFileSystemTest, APublishAnswer25SecondsLateLinks) {
    const std::string content = Pattern(4000, 5);
    ASSERT_EQ(Upload("late.png", content), FileSystem::Succeeded);
    // One publish request delayed by 25 s, and not repeated: the link must come from that one
    // answer.
    ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/publish/", "late_ms": 25000, "times": 1})"));
    LogCapture log;
    std::string link;
    ASSERT_EQ(remote_.PublishLink(std::string("late.png"), &link, RemoteFileSystem::kShortLink),
              FileSystem::Succeeded)
        << log.Text();
    EXPECT_EQ(standin_.RequestsTo("/publish/").size(), 1u);
    EXPECT_EQ(Get(link), content);
}

// A kept connection the server resets when an upload arrives on it (it closed the connection as
// idle while the request was on its way): libcurl sends the request again on a new connection,
// its body rewound from the start, and the upload completes at once.
TEST_F(RemoteFileSystemTest, AnUploadMetByAResetOnAKeptConnectionGoesAgainWithItsWholeBody) {
    ASSERT_EQ(Upload("first.png", Pattern(3000, 1)), FileSystem::Succeeded);
    // The first PUT on a reused connection is reset; `times` 1 lets the new connection through.
    ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/upload/", "method": "PUT", "reused": true, "reset": true, "times": 1})"));
    const std::string content = Pattern(300000, 6);
    LogCapture log;
    ASSERT_EQ(Upload("reset.png", content), FileSystem::Succeeded) << log.Text();
    EXPECT_EQ(Stored("reset.png").value("size").toInt(), 300000);
    const std::vector<QJsonObject> puts = Puts();
    // The second PUT hit the reset; the third is answered below 300, so the upload finished with
    // no call from the copier again.
    ASSERT_EQ(puts.size(), 3u);  // the first file's, the reset one and its answered copy
    EXPECT_TRUE(puts[1].contains("fault"));
    EXPECT_LT(puts[2].value("status").toInt(), 300);
    // The retry inside libcurl is invisible to the caller: this result code never reaches the log.
    EXPECT_FALSE(log.Contains("result=65")) << log.Text();
}

TEST_F(RemoteFileSystemTest, PublicLinkBaseThatIsNoWebAddressIsRefused) {
    ASSERT_EQ(Upload("p.png", Pattern(100, 3)), FileSystem::Succeeded);
    // Each base has a scheme other than http or https, and is served as the dispatcher's answer
    // for public links.
    for (const char* base : {"javascript:alert(1)//", "file:///tmp/", "data:text/html,x", "ftp://127.0.0.1/s/"}) {
        SCOPED_TRACE(base);
        ASSERT_TRUE(standin_.AddFault(std::string("{\"prefix\": \"/dispatcher/s\", \"times\": 1, \"body\": \"") +
                                      base + " 127.0.0.1 5\\r\\n\"}"));
        LogCapture log;
        std::string link = "untouched";
        // The base is refused before any publish request goes out, the link is left as it was, and
        // the result is Failed.
        EXPECT_EQ(remote_.PublishLink(std::string("p.png"), &link, RemoteFileSystem::kShortLink), FileSystem::Failed);
        EXPECT_EQ(link, "untouched");
        EXPECT_TRUE(log.Contains("Public link address refused")) << log.Text();
    }
    // No publish request was made for any of the four refused bases.
    EXPECT_TRUE(standin_.RequestsTo("/publish/").empty());
    // The refused address is not kept: the next publish asks discovery again and gets a link.
    std::string link;
    EXPECT_EQ(remote_.PublishLink(std::string("p.png"), &link, RemoteFileSystem::kShortLink), FileSystem::Succeeded);
    EXPECT_EQ(link.rfind(standin_.HttpRoot() + "/s/", 0), 0u) << link;
}

TEST_F(RemoteFileSystemTest, HostileAndBrokenAnswersGiveResults) {
    struct Case {
        const char* what;
        std::string fault;
        FileSystem::Result result;
        const char* log;
    };
    // Each row pairs one bad answer to a storage command with the result and the log line it must
    // give. Server errors and a dropped connection give Failed, 403 gives Forbidden, the 250
    // status gives Outdated, and a 404 or a body that does not decode gives Fatal.
    const Case cases[] = {
        {"truncated reply", "\"body_hex\": \"00ac\"", FileSystem::Fatal, "Failed decode param index: 0."},
        {"half a reply", "\"malformed\": true", FileSystem::Fatal, "Invalid command sequence received."},
        {"overlong varint", "\"body_hex\": \"0080808080808080808080800001\"", FileSystem::Fatal,
         "Failed decode param index: 0."},
        {"empty 200 body", "\"body\": \"\"", FileSystem::Fatal, "Invalid response received."},
        {"status 250", "\"body_hex\": \"fa\"", FileSystem::Outdated, "Outdated."},
        {"403", "\"status\": 403", FileSystem::Forbidden, "Forbidden."},
        {"500", "\"status\": 500", FileSystem::Failed, "Failed."},
        {"404", "\"status\": 404", FileSystem::Fatal, "Invalid response code."},
        {"dropped connection", "\"drop_after\": 0", FileSystem::Failed, "Failed."},
    };
    // Faults are cleared before each row, so each row's one-time fault is the only one in force.
    for (const auto& c : cases) {
        ASSERT_TRUE(standin_.ClearFaults());
        ASSERT_TRUE(standin_.AddFault("{\"prefix\": \"/storage/command\", " + c.fault + ", \"times\": 1}"));
        LogCapture log;
        uint64_t total = 0;
        EXPECT_EQ(remote_.GetTotalSize(&total, nullptr), c.result) << c.what;
        EXPECT_TRUE(log.Contains(c.log)) << c.what << "\n" << log.Text();
    }
    ASSERT_TRUE(standin_.ClearFaults());
    uint64_t total = 0;
    // With no fault left the same call succeeds, so none of the bad answers left remote_ unable to
    // work.
    EXPECT_EQ(remote_.GetTotalSize(&total, nullptr), FileSystem::Succeeded);

    // A publishing answer whose name claims four billion bytes.
    ASSERT_EQ(Upload("p.png", Pattern(100, 9)), FileSystem::Succeeded);
    ASSERT_TRUE(standin_.AddFault("{\"prefix\": \"/publish/\", \"body_hex\": \"ffffffff0f41\", \"times\": 1}"));
    std::string link = "untouched";
    // Both the oversized length and the dropped connection give Failed and keep `link` unchanged;
    // a 403 gives Forbidden.
    EXPECT_EQ(remote_.PublishLink(std::string("p.png"), &link, RemoteFileSystem::kShortLink), FileSystem::Failed);
    EXPECT_EQ(link, "untouched");
    ASSERT_TRUE(standin_.AddFault("{\"prefix\": \"/publish/\", \"drop_after\": 0, \"times\": 1}"));
    EXPECT_EQ(remote_.PublishLink(std::string("p.png"), &link, RemoteFileSystem::kShortLink), FileSystem::Failed);
    ASSERT_TRUE(standin_.AddFault("{\"prefix\": \"/publish/\", \"status\": 403, \"times\": 1}"));
    EXPECT_EQ(remote_.PublishLink(std::string("p.png"), &link, RemoteFileSystem::kShortLink),
              FileSystem::Forbidden);

    // Upload information: refused access, server errors and dropped connections.
    const Case info_cases[] = {
        {"info 403", "\"status\": 403", FileSystem::Forbidden, "Forbidden."},
        {"info 503", "\"status\": 503", FileSystem::Failed, "Failed."},
        {"info 451", "\"status\": 451", FileSystem::Blocked, "Blocked."},
        {"info dropped", "\"drop_after\": 0", FileSystem::Failed, "Failed."},
    };
    // A bad upload-information answer ends the upload before anything is registered, whatever the
    // result code.
    for (const auto& c : info_cases) {
        ASSERT_TRUE(standin_.ClearFaults());
        ASSERT_TRUE(standin_.AddFault("{\"prefix\": \"/upload/info/\", " + c.fault + ", \"times\": 1}"));
        LogCapture log;
        EXPECT_EQ(Upload("u.bin", Pattern(1000, 10)), c.result) << c.what;
        EXPECT_TRUE(log.Contains(c.log)) << c.what;
        EXPECT_TRUE(Stored("u.bin").isEmpty()) << c.what;
    }
}

// An answer that has begun and then drips is cut: by the rate floor over a stall window, whatever
// its cap, and by the bound its cap gives from its first byte. Both windows are shortened here.
TEST_F(RemoteFileSystemTest, AnAnswerThatDripsForEverIsCutByItsRateFloorOrItsBound) {
    ASSERT_EQ(Upload("p.png", Pattern(100, 9)), FileSystem::Succeeded);
    // The limits are process-wide statics. The guard puts back the 30 s stall window and the
    // default bound rate even when an ASSERT leaves the test early.
    ScopeGuard restore([] {
        URLProcessorImpl::SetStallLimit(std::chrono::seconds(30));
        URLProcessorImpl::SetAnswerBoundRate(URLProcessorImpl::kDefaultAnswerBoundBytesPerSecond);
    });
    struct Case {
        const char* what;
        const char* prefix;
        std::function<FileSystem::Result()> run;
    };
    std::string link;
    // `link` is captured by reference because the publish writes into it.
    const Case cases[] = {
        {"storage command", "/storage/command", [this] { return remote_.GetTotalSize(nullptr, nullptr); }},
        {"upload information", "/upload/info/", [this] { return Upload("d.bin", Pattern(1000, 13)); }},
        {"publish", "/publish/",
         [this, &link] { return remote_.PublishLink(std::string("p.png"), &link, RemoteFileSystem::kShortLink); }},
    };
    // A byte every 5 ms (200 B/s) after the first, for ever.
    const auto drip = [this](const Case& c, const std::string& cut) {
        // An ASSERT inside this lambda returns from the lambda only. The watchdog reports a call
        // that neither the floor nor the bound ends within 60 s.
        ASSERT_TRUE(standin_.ClearFaults());
        ASSERT_TRUE(standin_.AddFault(std::string("{\"prefix\": \"") + c.prefix +
                                      "\", \"endless\": true, \"trickle_ms\": 5, \"times\": 1}"));
        LogCapture log;
        testsupport::Watchdog watchdog(std::string("a dripping answer to the ") + c.what, 60000);
        EXPECT_EQ(c.run(), FileSystem::Failed) << c.what;
        EXPECT_TRUE(log.Contains(cut)) << c.what << "\n" << log.Text();
    };
    // Under the floor of 1 KiB/s, the stall window shortened to 700 ms, the cap's bound far away.
    URLProcessorImpl::SetStallLimit(std::chrono::milliseconds(testsupport::Scaled(700)));
    // 200 B/s is below the floor, and the 700 ms window is much shorter than the bound, so every
    // case is cut as too slow.
    for (const auto& c : cases) drip(c, "The answer came too slowly.");
    // The answers of 64 KiB at most (upload information, publish) must be whole well within
    // 700 ms of their first byte at this bound rate; the floor's window is back to 30 s.
    URLProcessorImpl::SetStallLimit(std::chrono::seconds(30));
    // The bound rate becomes kMaxServiceAnswer * 1000 / Scaled(700) bytes per second, so a capped
    // answer must be whole within Scaled(700) ms. With a 65536-byte cap and no scaling that is
    // 65536000 / 700 = 93622 B/s. The 30 s stall window no longer comes first.
    URLProcessorImpl::SetAnswerBoundRate(RemoteFileSystem::kMaxServiceAnswer * 1000 /
                                         static_cast<uint64_t>(testsupport::Scaled(700)));
    // The storage command is left out of the bound phase; only the upload-information and publish
    // answers are dripped again.
    for (const auto& c : cases)
        if (std::string(c.prefix) != "/storage/command")
            drip(c, "The answer did not come whole in time after its first byte.");
    ASSERT_TRUE(standin_.ClearFaults());
    // Once the faults are cleared a storage command works again, so the cut answers left no stuck
    // state behind.
    EXPECT_EQ(remote_.GetTotalSize(nullptr, nullptr), FileSystem::Succeeded);
}

// Each storage command's reply is capped by what the command can carry, and the cap bounds how
// long the reply may take from its first byte. A register, a new folder or the disk usage answer
// in a few hundred bytes: a reply that keeps coming at 1.2 KiB/s (above the rate floor) is cut by
// the bound of 64 KiB, about 4 s, where the snapshot's cap would give it 17 minutes. The snapshot,
// which grows with the storage, keeps its cap: read at 100 B/s it comes whole.
TEST_F(RemoteFileSystemTest, EachCommandsReplyIsBoundByWhatTheCommandCarries) {
    struct Case {
        const char* what;
        std::function<FileSystem::Result()> run;
    };
    // Each case sends one storage command whose answer the fault drips for ever.
    const Case cases[] = {
        {"register", [this] { return Upload("drip.png", Pattern(3000, 21), true); }},
        {"create folder", [this] { return remote_.CreateFolder(getter_, nullptr, std::string("Drip")); }},
        {"disk usage", [this] { return remote_.GetTotalSize(nullptr, nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(standin_.ClearFaults());
        ASSERT_TRUE(
            standin_.AddFault(R"({"prefix": "/storage/command", "endless": true, "rate_bps": 1229, "times": 1})"));
        LogCapture log;
        FileSystem::Result result = FileSystem::Succeeded;
        // The 30 s limit is the test's own guard: a run that reaches it is stopped through
        // EndsWithin and counted as a failure.
        EXPECT_TRUE(EndsWithin(c.run, testsupport::Scaled(30000), &result)) << "still reading after 30 s";
        EXPECT_NE(result, FileSystem::Succeeded);
        EXPECT_TRUE(log.Contains("The answer did not come whole in time after its first byte.")) << log.Text();
    }
    // The service carried out what the drips said: the folder and the file are there.
    EXPECT_FALSE(Stored("Drip").isEmpty());
    EXPECT_FALSE(Stored("drip.png").isEmpty());

    ASSERT_TRUE(standin_.ClearFaults());
    // Twelve folders with long names made through the control side make the snapshot reply larger
    // than any small command's reply.
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(standin_.Control(std::string("{\"mkdir\": {\"email\": \"") + kEmail +
                                     "\", \"path\": \"A folder of the snapshot with a longer name " +
                                     std::to_string(i) + "\"}}"));
    }
    ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/storage/command", "rate_bps": 100, "times": 1})"));
    std::queue<FileSystem::Change> changes;
    FileSystem::Result result = FileSystem::Failed;
    LogCapture log;
    // The answer is only slowed to 100 B/s and is not endless, so it must come whole within the 60
    // s guard.
    ASSERT_TRUE(EndsWithin([&] { return static_cast<FileSystem::Result>(remote_.ReadPathChanges(&changes, false)); },
                           testsupport::Scaled(60000), &result));
    EXPECT_EQ(result, FileSystem::Succeeded) << log.Text();
    EXPECT_GE(changes.size(), 12u);
    const std::vector<QJsonObject> commands = standin_.RequestsTo("/storage/command");
    const auto snapshot = std::find_if(commands.rbegin(), commands.rend(),
                                       [](const QJsonObject& r) { return r.contains("fault"); });
    ASSERT_NE(snapshot, commands.rend());
    // The last faulted command is the snapshot, so the slowed reply belonged to "readpath".
    EXPECT_EQ(snapshot->value("op").toString().toStdString(), "readpath");
    // Well past the bound a small command's reply gets at 100 B/s.
    EXPECT_GT(snapshot->value("resp_body").toInt(), 600);
}

// A reply's cap is the largest reply taken: one of exactly the cap is read whole, one byte more is
// refused. The disk usage reply is padded after its two numbers (its reader takes what it needs);
// the snapshot's cap is met with filler, whose status byte is no status, so only the refusal tells.
TEST_F(RemoteFileSystemTest, AReplyOfExactlyItsCapIsTakenAndOneByteMoreIsRefused) {
    const size_t small = RemoteFileSystem::kMaxSmallCommandReply;
    for (size_t size : {small, small + 1}) {
        SCOPED_TRACE(size);
        // Status 0, 5 bytes used of 10, then zeros up to `size`.
        const std::string hex = "00050a" + std::string((size - 3) * 2, '0');
        ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/storage/command", "times": 1, "body_hex": ")" + hex + "\"}"));
        LogCapture log;
        uint64_t total = 0, used = 0;
        const FileSystem::Result result = remote_.GetTotalSize(&total, &used);
        ASSERT_EQ(standin_.RequestsTo("/storage/command").back().value("resp_body").toInt(), static_cast<int>(size));
        const bool refused = log.Contains("Answer larger than " + std::to_string(small) + " bytes refused.");
        if (size == small) {
            EXPECT_EQ(result, FileSystem::Succeeded) << log.Text();
            EXPECT_EQ(used, 5u);
            EXPECT_EQ(total, 10u);
            EXPECT_FALSE(refused);
        } else {
            EXPECT_EQ(result, FileSystem::Fatal);
            EXPECT_TRUE(refused) << log.Text();
        }
    }
    const size_t large = RemoteFileSystem::kMaxCommandReply;
    for (size_t size : {large, large + 1}) {
        SCOPED_TRACE(size);
        ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/storage/command", "times": 1, "filler_bytes": )" +
                                      std::to_string(size) + "}"));
        LogCapture log;
        std::queue<FileSystem::Change> changes;
        // The filler is no valid snapshot, so the call fails at either size; only the refusal line
        // says which size went over the cap.
        EXPECT_NE(remote_.ReadPathChanges(&changes, false), FileSystem::Succeeded);
        EXPECT_EQ(log.Contains("Answer larger than " + std::to_string(large) + " bytes refused."), size > large)
            << log.Text();
    }
}

TEST_F(RemoteFileSystemTest, AFailedPutNeverRegistersAPartialFile) {
    const std::string content = Pattern(400000, 11);
    // The first PUT answers 500, and no storage command is sent in the whole test, so nothing was
    // registered for the failed upload.
    ASSERT_TRUE(standin_.AddFault("{\"prefix\": \"/upload/\", \"method\": \"PUT\", \"status\": 500, \"times\": 1}"));
    EXPECT_EQ(Upload("p.bin", content), FileSystem::Failed);
    EXPECT_TRUE(Stored("p.bin").isEmpty());
    // The failed upload leaves the file open, which is why CloseFile is called next.
    EXPECT_EQ(remote_.GetOpenMode(), RemoteFileSystem::kOpen);
    // Closing after the failed write does not register anything either.
    LogCapture log;
    EXPECT_EQ(remote_.CloseFile(getter_, nullptr, nullptr), FileSystem::Failed);
    EXPECT_TRUE(Stored("p.bin").isEmpty());
    EXPECT_TRUE(standin_.RequestsTo("/storage/command").empty());

    // A source that fails halfway: the destination is closed without its missing bytes.
    uint64_t start = 1;
    FileSystem::FileInfo info(DigestOf(content), 0, content.size(), 0);
    ASSERT_EQ(remote_.CreateFile(Revision(), std::string("q.bin"), info, content.size(), 0, &start, false),
              FileSystem::Succeeded);
    ASSERT_EQ(start, 0u);
    std::string half = content.substr(0, 65536);
    // Only 65536 of the 400000 announced bytes are written before the close.
    ASSERT_EQ(remote_.Write(StreamBuffer{&half[0], half.size()}), FileSystem::Succeeded);
    EXPECT_EQ(remote_.CloseFile(getter_, nullptr, nullptr), FileSystem::Failed);
    EXPECT_TRUE(Stored("q.bin").isEmpty());
    EXPECT_TRUE(standin_.RequestsTo("/storage/command").empty());
}

// A register that never went out (the lookup of the storage's address failed) has failed, and
// nothing is left of the reply of the command before it: it is not taken for a broken answer, and
// no look for a register that may have been carried out follows.
TEST_F(RemoteFileSystemTest, ARegisterWhoseLookupFailsHasSimplyFailed) {
    ASSERT_EQ(Upload("first.txt", "twenty bytes exactly"), FileSystem::Succeeded);
    // Drops the cached storage address, so the next register must ask the dispatcher again, and
    // every lookup fails because the fault has no `times` limit.
    dispatcher_->Invalidate(DispatcherClient::Zediv);
    ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/dispatcher/m", "status": 500})"));
    LogCapture log;
    // Twenty bytes like the first file, so like it this upload needs only a register.
    EXPECT_EQ(Upload("second.txt", "twenty other bytes.."), FileSystem::Failed) << log.Text();
    EXPECT_TRUE(log.Contains("Dispatcher failed.")) << log.Text();
    EXPECT_FALSE(log.Contains("no storage reply")) << log.Text();
    EXPECT_FALSE(remote_.RegisterAnswerLost());
    // The only storage command is the first upload's, so the second register never reached the
    // service.
    EXPECT_EQ(standin_.RequestsTo("/storage/command").size(), 1u);
}

TEST_F(RemoteFileSystemTest, StopEndsCommandsUntilResume) {
    // Held without an answer: only the Stop can end the command.
    ASSERT_TRUE(standin_.AddFault("{\"prefix\": \"/storage/command\", \"hold\": true, \"times\": 1}"));
    std::thread stopper([this] {
        if (standin_.WaitForRequests("/storage/command", 1, 30000)) remote_.Stop();
    });
    {
        testsupport::Watchdog watchdog("a storage command held until Stop", 60000);
        EXPECT_EQ(remote_.GetTotalSize(nullptr, nullptr), FileSystem::Stopped);
    }
    stopper.join();
    // After Stop every call returns Stopped at once, until Resume is called.
    EXPECT_EQ(remote_.CreateFolder(getter_, nullptr, std::string("x")), FileSystem::Stopped);
    remote_.Resume();
    EXPECT_EQ(remote_.CreateFolder(getter_, nullptr, std::string("x")), FileSystem::Succeeded);
}

TEST_F(RemoteFileSystemTest, WithoutATokenEverythingIsForbidden) {
    // With an empty token the service refuses folder creation and the upload information step. The
    // upinfo_failed counter shows that the upload stopped at that step.
    remote_.SetToken("");
    EXPECT_EQ(remote_.CreateFolder(getter_, nullptr, std::string("x")), FileSystem::Forbidden);
    EXPECT_EQ(Upload("u.bin", Pattern(1000, 12)), FileSystem::Forbidden);
    EXPECT_TRUE(counters_->Has("upinfo_failed"));
}

TEST_F(RemoteFileSystemTest, WorksOverTlsWithTheServiceCertificateTrusted) {
    setenv("TALVEX_CA_FILE", standin_.CaFile().c_str(), 1);
    auto tls_dispatcher = std::make_shared<DispatcherClientImpl>();
    ASSERT_TRUE(tls_dispatcher->Init(factory_, standin_.HttpsRoot() + "/dispatcher/"));
    std::mutex lock;
    // A file system of its own on the https dispatcher, with its own mutex. It is opened, given a
    // token and closed here, apart from the fixture's remote_.
    RemoteFileSystem tls(&lock);
    ASSERT_TRUE(tls.Open(factory_, tls_dispatcher.get(), {}, false));
    tls.SetToken(AccessToken());
    EXPECT_EQ(tls.CreateFolder(getter_, nullptr, std::string("Secure")), FileSystem::Succeeded);

    const std::string content = Pattern(150000, 13);
    uint64_t start = 1;
    std::string copy = content;
    // The write goes through CreateFile, Write and CloseFile by hand, in that order, without the
    // copier; start must come back 0.
    ASSERT_EQ(tls.CreateFile(Revision(), std::string("Secure/t.png"), FileSystem::FileInfo(DigestOf(content), 0,
                                                                                           content.size(), 0),
                             content.size(), 0, &start, false),
              FileSystem::Succeeded);
    ASSERT_EQ(start, 0u);
    ASSERT_EQ(tls.Write(StreamBuffer{&copy[0], copy.size()}), FileSystem::Succeeded);
    ASSERT_EQ(tls.CloseFile(getter_, nullptr, nullptr), FileSystem::Succeeded);
    std::string link;
    ASSERT_EQ(tls.PublishLink(std::string("Secure/t.png"), &link, RemoteFileSystem::kShortLink),
              FileSystem::Succeeded);
    // The public link is built on the https root, like the requests.
    EXPECT_EQ(link.compare(0, standin_.HttpsRoot().size(), standin_.HttpsRoot()), 0) << link;
    // Everything the file system asked went over TLS (the test's own token request is plain).
    size_t seen = 0;
    for (const char* prefix : {"/dispatcher/", "/storage/", "/upload/", "/publish/"}) {
        for (const auto& r : standin_.RequestsTo(prefix)) {
            ++seen;
            EXPECT_EQ(r.value("scheme").toString(), "https") << r.value("path").toString().toStdString();
        }
    }
    // Every request recorded under these prefixes must be https, and at least seven must have been
    // seen, so the loop cannot pass on an empty log.
    EXPECT_GE(seen, 7u);
    // The file system is closed before the dispatcher it was opened with, and the variable is
    // cleared last so later tests use plain connections.
    tls.Close();
    tls_dispatcher->Close();
    unsetenv("TALVEX_CA_FILE");
}
