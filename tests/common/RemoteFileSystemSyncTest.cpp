#include "common/DispatcherClientImpl.h"
#include "common/RemoteFileSystem.h"
#include "common/SynchronizerBasic.h"
#include "common/TimeTracker.h"
#include "common/URLProcessorFactoryImpl.h"
#include "common/VadezuZozode.h"
#include "common/linux/LocalFileSystem.h"
#include "tests/support/RemoteStorageFixture.h"
#include "tests/support/StandIn.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <boost/filesystem.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <new>

using testsupport::LogCapture;
using testsupport::RecordingCounterSender;
using testsupport::StandIn;
using Change = FileSystem::Change;

// Bytes handed out by operator new while counting is on: what a call allocates in all.
namespace {
// Atomic because operator new may run on any thread. Only the sum matters, so the relaxed order
// imposes no ordering on other memory.
std::atomic<bool> g_counting{false};
std::atomic<size_t> g_allocated{0};
}  // namespace

// Every plain allocation passes through here. A zero-size request asks malloc for one byte so that
// a usable non-null pointer comes back, and a malloc failure throws bad_alloc.
void* operator new(size_t size) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocated.fetch_add(size, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// The array and sized forms share the same malloc and free pair, so whatever any new form hands
// out is released by free.
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using testsupport::Pattern;

// Empties the queue into a vector, oldest first.
std::vector<Change> Drain(std::queue<Change>& q) {
    std::vector<Change> out;
    for (; !q.empty(); q.pop()) out.push_back(q.front());
    return out;
}

class RemoteFileSystemSyncTest : public testsupport::RemoteStorageFixture {
protected:
    // An ASSERT in a void helper returns from the helper only; the calling test goes on, but it is
    // marked failed.
    void Upload(const std::string& path, const std::string& content) {
        FileSystem::FileInfo info;
        ASSERT_EQ(UploadThroughCopier(path, content, false, &info), FileSystem::Succeeded);
    }

    // Downloads a whole file into the local folder the way a sync engine copies it: the local target
    // is committed only when the download's close succeeded.
    FileSystem::Result Download(const std::string& path, size_t size, std::string* content) {
        // The remote file is opened for the whole range from 0 to size before the local target is
        // created, so a failed open leaves nothing behind locally.
        FileSystem::Result opened = remote_.OpenFile(path, 0, size);
        if (opened != FileSystem::Succeeded) return opened;
        uint64_t offset = 0;
        // The local target is always down.bin in the local root, so every call writes the same
        // file.
        EXPECT_EQ(local_.CreateFile(Revision(), std::string("down.bin"), FileSystem::FileInfo(), size, 0, &offset,
                                    false),
                  FileSystem::Succeeded);
        content->clear();
        // Reads in chunks of 4 KiB until size bytes have arrived. If a Read fails, the local copy
        // is closed without committing and that failure is returned.
        while (content->size() < size) {
            char chunk[4096];
            uint64_t count = 0;
            const FileSystem::Result read = remote_.Read(StreamBuffer{chunk, sizeof chunk}, &count);
            if (read != FileSystem::Succeeded) {
                local_.Close();
                return read;
            }
            content->append(chunk, count);
            EXPECT_EQ(local_.Write(StreamBuffer{chunk, count}), FileSystem::Succeeded);
        }
        // The remote close is where the content is checked against its tag, so the local file is
        // committed only after it succeeds.
        const FileSystem::Result closed = remote_.CloseFile(nullptr, nullptr, nullptr);
        if (closed != FileSystem::Succeeded) {
            local_.Close();  // the half-way local copy is dropped, never renamed into place
            return closed;
        }
        FileSystem::FileInfo info;
        // Closes the local file with a revision getter and a check that always answers true, which
        // puts down.bin in place.
        EXPECT_EQ(local_.CloseFile([] { return Revision(); }, [] { return true; }, &info), FileSystem::Succeeded);
        return closed;
    }
};

}  // namespace

TEST_F(RemoteFileSystemSyncTest, SnapshotFirstThenHistoryOfEveryChange) {
    Upload("a.bin", Pattern(100, 1));
    ASSERT_EQ(remote_.CreateFolder(getter_, nullptr, std::string("d")), FileSystem::Succeeded);
    Upload("d/b.bin", Pattern(50, 2));

    std::queue<Change> q;
    // The first GetChanges yields the whole snapshot: a record for each entry, a folder before its
    // contents, followed by three closing records with empty paths.
    ASSERT_EQ(remote_.GetChanges(&q), FileSystem::Succeeded);
    std::vector<Change> snapshot = Drain(q);
    std::vector<std::pair<int, std::string>> got;
    for (const Change& c : snapshot) got.emplace_back(c.kind, c.path.str());
    const std::vector<std::pair<int, std::string>> want = {
        {4, ""}, {0, "a.bin"}, {4, "d"}, {0, "d/b.bin"}, {13, ""}, {12, ""}, {11, ""}};
    EXPECT_EQ(got, want);
    ASSERT_EQ(remote_.GetKnownTrees().size(), 1u);
    // After the snapshot exactly one tree is known, and its recorded number equals the revision of
    // the snapshot's last record.
    const uint64_t known = remote_.GetKnownTrees().begin()->second;
    EXPECT_EQ(snapshot.back().revision, known);
    EXPECT_EQ(snapshot[1].size, 100u);

    // Three changes after the snapshot: a create, a rename into d, and a delete.
    Upload("c.bin", Pattern(30, 3));
    ASSERT_EQ(remote_.Rename(Revision(), "a.bin", Revision(), "d/a.bin"), FileSystem::Succeeded);
    ASSERT_EQ(remote_.DeleteFile(Revision(), std::string("c.bin")), FileSystem::Succeeded);
    // The second GetChanges returns only the history since the snapshot, in the order the changes
    // were made.
    ASSERT_EQ(remote_.GetChanges(&q), FileSystem::Succeeded);
    std::vector<Change> history = Drain(q);
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0].kind, FileSystem::FileCreated);
    EXPECT_EQ(history[0].path, "c.bin");
    EXPECT_EQ(history[0].size, 30u);
    EXPECT_EQ(history[1].kind, 10);
    EXPECT_EQ(history[1].path, "a.bin");
    EXPECT_EQ(history[1].new_path, "d/a.bin");
    EXPECT_EQ(history[2].kind, FileSystem::FileDeleted);
    // Each history record carries the next sequence number (known + 1, known + 2, known + 3), and
    // the known tree then stands at known + 3.
    for (size_t i = 0; i < history.size(); ++i) {
        EXPECT_TRUE(history[i].from_history);
        EXPECT_EQ(history[i].sequence, known + 1 + i);
    }
    EXPECT_EQ(remote_.GetKnownTrees().begin()->second, known + 3);
}

TEST_F(RemoteFileSystemSyncTest, ANestedTreeQueryLeavesTheSnapshotWhereItWas) {
    Upload("a.bin", Pattern(100, 1));
    ASSERT_TRUE(standin_.Control("{\"set\": {\"mount_point\": \"m\", \"tree_info_flags\": 2}}"));
    std::queue<Change> q;
    // With false, ReadPathChanges reads a snapshot without recording any known tree, as the end of
    // this test checks.
    ASSERT_EQ(remote_.ReadPathChanges(&q, false), FileSystem::Succeeded);
    std::vector<Change> changes = Drain(q);
    ASSERT_EQ(changes.size(), 8u);  // "/", m, m's mount record, a.bin, 13, 12, 11 root, 11 mounted
    EXPECT_EQ(changes[2].kind, 18);
    EXPECT_EQ(changes[2].tree_flag, 1);
    EXPECT_EQ(changes[2].extra_sequence, 42u);
    EXPECT_EQ(changes[3].path, "a.bin");
    EXPECT_EQ(changes[3].size, 100u);
    // The two trees' closing records come in tree-id order, and the root's id is random.
    const Change& mounted = changes[6].path == "m" ? changes[6] : changes[7];
    EXPECT_EQ(mounted.kind, 11);
    EXPECT_EQ(mounted.path, "m");
    EXPECT_EQ(mounted.revision, 3u);
    EXPECT_TRUE(remote_.GetKnownTrees().empty());
    bool asked = false;
    // Producing the mount record required a tree_info command to the service.
    for (const auto& r : standin_.RequestsTo("/storage/command"))
        asked = asked || r.value("op").toString() == "tree_info";
    EXPECT_TRUE(asked);
}

TEST_F(RemoteFileSystemSyncTest, StopEndsTheWaitForChanges) {
    std::queue<Change> q;
    ASSERT_EQ(remote_.GetChanges(&q), FileSystem::Succeeded);  // the snapshot
    Drain(q);
    // GetChanges on another thread, after the snapshot, waits for history that never comes.
    auto waiting = std::async(std::launch::async, [&] { return remote_.GetChanges(&q); });
    // Nothing changes, so the feed polls; the poll interval is far longer than this.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // Stop must wake that wait, which then returns Stopped within 3 s.
    remote_.Stop();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), FileSystem::Stopped);
}

TEST_F(RemoteFileSystemSyncTest, RevisionsProbeAndLostFiles) {
    ASSERT_EQ(remote_.CreateFolder(getter_, nullptr, std::string("d")), FileSystem::Succeeded);
    Upload("f.bin", Pattern(40, 4));
    std::vector<Revision> revisions;
    // There is a single revision, and its number is at least 3 after the folder and the upload.
    ASSERT_EQ(remote_.GetRevisions(&revisions), FileSystem::Succeeded);
    ASSERT_EQ(revisions.size(), 1u);
    EXPECT_GE(revisions[0].GetNumber(), 3u);

    struct Probe {
        const char* path;
        bool exists;
    };
    // ProbePath reports true only for the folder d; the file and the missing path both report
    // false. out starts at the opposite of the expected value, so a call that leaves it untouched
    // fails the check.
    for (const Probe& p : {Probe{"d", true}, Probe{"f.bin", false}, Probe{"missing", false}}) {
        bool out = !p.exists;
        EXPECT_EQ(remote_.ProbePath(p.path, &out), FileSystem::Succeeded) << p.path;
        EXPECT_EQ(out, p.exists) << p.path;
    }

    std::vector<RemoteFileSystem::LostFileInfo> lost;
    ASSERT_EQ(remote_.GetLostFiles(&lost), FileSystem::Succeeded);
    EXPECT_TRUE(lost.empty());
    ASSERT_TRUE(standin_.Control("{\"set\": {\"lost_files\": 2}}"));
    ASSERT_EQ(remote_.GetLostFiles(&lost), FileSystem::Succeeded);
    ASSERT_EQ(lost.size(), 2u);
    EXPECT_EQ(lost[0].path, "lost/0.png");
    EXPECT_EQ(lost[1].path, "lost/1.png");  // the padding of the first entry was skipped
    EXPECT_EQ(lost[1].number, 1u);
    EXPECT_EQ(lost[1].hash[0], 2);
}

TEST_F(RemoteFileSystemSyncTest, DownloadChecksTheContentAgainstItsTag) {
    const std::string content = Pattern(1000, 5);
    ASSERT_EQ(remote_.CreateFolder(getter_, nullptr, std::string("dir x")), FileSystem::Succeeded);
    Upload("dir x/ä b.bin", content);
    std::string got;
    ASSERT_EQ(Download("dir x/ä b.bin", content.size(), &got), FileSystem::Succeeded);
    // The space and the non-ASCII letter in the name reach the service percent-encoded as UTF-8,
    // and a single GET fetches the whole file.
    EXPECT_EQ(got, content);
    EXPECT_TRUE(counters_->Has("down_succeeded"));
    EXPECT_EQ(testsupport::ReadFile(local_root_ + "/down.bin"), content);
    const auto gets = standin_.RequestsTo("/download/dir%20x/%C3%A4%20b.bin");
    ASSERT_EQ(gets.size(), 1u);

    // The tag as HTTP quotes entity tags is the same tag.
    boost::filesystem::remove(local_root_ + "/down.bin");
    ASSERT_TRUE(standin_.Control("{\"set\": {\"etag\": \"quoted\"}}"));
    // A fresh recorder, so the counters checked below come from this download alone.
    counters_ = RecordingCounterSender::Install();
    got.clear();
    ASSERT_EQ(Download("dir x/ä b.bin", content.size(), &got), FileSystem::Succeeded);
    EXPECT_EQ(got, content);
    EXPECT_TRUE(counters_->Has("down_succeeded"));
    EXPECT_FALSE(counters_->Has("invalid_data_received"));

    struct Case {
        const char* etag;
        FileSystem::Result result;
    };
    // A wrong tag, or none at all, fails the download at the close. The failure is logged and
    // counted, and the local copy is never put in place.
    for (const Case& c : {Case{"wrong", FileSystem::Failed}, Case{"none", FileSystem::Failed}}) {
        boost::filesystem::remove(local_root_ + "/down.bin");
        ASSERT_TRUE(standin_.Control(std::string("{\"set\": {\"etag\": \"") + c.etag + "\"}}"));
        LogCapture log;
        EXPECT_EQ(Download("dir x/ä b.bin", content.size(), &got), c.result) << c.etag;
        EXPECT_TRUE(log.Contains("Invalid file content received: \"dir x/ä b.bin\"")) << c.etag;
        EXPECT_TRUE(counters_->Has("invalid_data_received")) << c.etag;
        EXPECT_FALSE(boost::filesystem::exists(local_root_ + "/down.bin")) << c.etag;
        // Opens the local root again before the next case.
        ASSERT_TRUE(local_.Open(local_root_, false, false));
    }
}

TEST_F(RemoteFileSystemSyncTest, ARangeAndAMissingFile) {
    const std::string content = Pattern(1000, 6);
    Upload("r.bin", content);
    // Opening at offset 100 with size 1000 asks for bytes 100 through 999, which the service
    // serves as a single range.
    ASSERT_EQ(remote_.OpenFile(std::string("r.bin"), 100, 1000), FileSystem::Succeeded);
    std::string got;
    char chunk[4096];
    uint64_t count = 0;
    while (got.size() < 900 && remote_.Read(StreamBuffer{chunk, sizeof chunk}, &count) == FileSystem::Succeeded)
        got.append(chunk, count);
    EXPECT_EQ(got, content.substr(100));
    remote_.CloseFile(nullptr, nullptr, nullptr);
    const auto gets = standin_.RequestsTo("/download/r.bin");
    ASSERT_EQ(gets.size(), 1u);
    // served_range holds the first and last byte served, both inclusive: 100 and 999, which is 900
    // bytes.
    EXPECT_EQ(gets[0].value("served_range").toVariant().toList().value(0).toInt(), 100);
    EXPECT_EQ(gets[0].value("served_range").toVariant().toList().value(1).toInt(), 999);

    LogCapture log;
    // Opening a missing file succeeds; the missing file only shows at the first Read, which is
    // Fatal and marks the file system broken.
    ASSERT_EQ(remote_.OpenFile(std::string("nothing.bin"), 0, 10), FileSystem::Succeeded);
    EXPECT_EQ(remote_.Read(StreamBuffer{chunk, sizeof chunk}, &count), FileSystem::Fatal);
    EXPECT_TRUE(remote_.IsBroken());
    EXPECT_TRUE(counters_->Has("file_body_cannot_be_read"));
    EXPECT_TRUE(log.Contains("File not found; file body cannot be read; possible server side conflict."));
}

TEST_F(RemoteFileSystemSyncTest, ReadTellsHowTheAnswerEndedAndLeavesTheCountingToTheClose) {
    const std::string content = Pattern(1000, 8);
    Upload("t.bin", content);
    char chunk[4096];
    uint64_t count = 0;

    // An answer shorter than asked for: Read says so, and the close still checks what came.
    ASSERT_EQ(remote_.OpenFile(std::string("t.bin"), 0, 2000), FileSystem::Succeeded);
    std::string got;
    FileSystem::Result read = FileSystem::Succeeded;
    {
        LogCapture log;
        // Read goes on while it returns Succeeded. The answer ends after 1000 of the 2000 bytes
        // asked for, so the last call returns Failed.
        while ((read = remote_.Read(StreamBuffer{chunk, sizeof chunk}, &count)) == FileSystem::Succeeded)
            got.append(chunk, count);
        EXPECT_EQ(read, FileSystem::Failed);
        EXPECT_TRUE(log.Contains("Finished."));
    }
    EXPECT_EQ(got, content);
    // Read counts no outcome; the close counts the success after checking what arrived.
    EXPECT_FALSE(counters_->Has("down_failed"));
    EXPECT_FALSE(counters_->Has("down_succeeded"));
    EXPECT_EQ(remote_.CloseFile(nullptr, nullptr, nullptr), FileSystem::Succeeded);
    EXPECT_TRUE(counters_->Has("down_succeeded"));

    struct Case {
        int status;
        FileSystem::Result result;
        const char* line;
    };
    // Whatever the status, the outcome is logged, nothing is counted as down_failed, and the open
    // mode stays kOpen, so the caller is still expected to close the file.
    const Case cases[] = {
        {201, FileSystem::Fatal, "Invalid response code."},
        {250, FileSystem::Fatal, "Invalid response code."},
        {429, FileSystem::Fatal, "Invalid response code."},
        {500, FileSystem::Failed, "Failed."},
        {451, FileSystem::Blocked, "Blocked."},
        {404, FileSystem::Fatal, "File not found; file body cannot be read; possible server side conflict."},
    };
    for (const Case& c : cases) {
        // Each case clears earlier faults and makes every download answer with its status.
        ASSERT_TRUE(standin_.Control("{\"clear_faults\": true, \"add_fault\": {\"prefix\": \"/download/\", \"status\": " +
                                     std::to_string(c.status) + "}}"));
        // A fresh recorder for each case, so down_failed is checked for that status alone.
        counters_ = RecordingCounterSender::Install();
        LogCapture log;
        ASSERT_EQ(remote_.OpenFile(std::string("t.bin"), 0, 1000), FileSystem::Succeeded) << c.status;
        EXPECT_EQ(remote_.Read(StreamBuffer{chunk, sizeof chunk}, &count), c.result) << c.status;
        EXPECT_TRUE(log.Contains(c.line)) << c.status;
        EXPECT_FALSE(counters_->Has("down_failed")) << c.status;
        EXPECT_EQ(remote_.GetOpenMode(), RemoteFileSystem::kOpen) << c.status;
    }
}

TEST_F(RemoteFileSystemSyncTest, ADownloadThatReadEndedLeavesNothingToTheNextFile) {
    const std::string content = Pattern(1000, 9);
    Upload("r.bin", content);
    // Reads past the end of "r.bin", so that Read ends and closes the download itself; the
    // caller then does not close it, as the copier does after a failed Read.
    auto end_a_download = [&] {
        ASSERT_EQ(remote_.OpenFile(std::string("r.bin"), 0, 2000), FileSystem::Succeeded);
        char chunk[4096];
        uint64_t count = 0;
        while (remote_.Read(StreamBuffer{chunk, sizeof chunk}, &count) == FileSystem::Succeeded) {
        }
        // Even after Read has ended the download itself, the open mode still reads kOpen.
        ASSERT_EQ(remote_.GetOpenMode(), RemoteFileSystem::kOpen);
    };
    std::string got;
    FileSystem::FileInfo info;

    // The next upload is finished and registered, not answered with the download's outcome.
    end_a_download();
    const std::string created = Pattern(3000, 10);
    // An upload after an ended download must finish and register the file, and reading it back
    // checks its content.
    ASSERT_EQ(UploadThroughCopier("after.bin", created, false, &info), FileSystem::Succeeded);
    ASSERT_EQ(Download("after.bin", created.size(), &got), FileSystem::Succeeded);
    EXPECT_EQ(got, created);

    end_a_download();
    const std::string replaced = Pattern(2500, 11);
    // The same check for an upload that replaces the file uploaded just before.
    ASSERT_EQ(UploadThroughCopier("after.bin", replaced, false, &info, false), FileSystem::Succeeded);
    ASSERT_EQ(Download("after.bin", replaced.size(), &got), FileSystem::Succeeded);
    EXPECT_EQ(got, replaced);

    end_a_download();
    // Opening for a hash after an ended download also closes with success.
    ASSERT_EQ(remote_.OpenFileForHash(std::string("r.bin")), FileSystem::Succeeded);
    EXPECT_EQ(remote_.CloseFile(nullptr, nullptr, nullptr), FileSystem::Succeeded);

    end_a_download();
    // Closing and reopening the file system after an ended download leaves no file open, so
    // CloseFile fails and logs that.
    remote_.Close();
    ASSERT_TRUE(remote_.Open(factory_, dispatcher_.get(), {}, false));
    remote_.SetToken(AccessToken());
    {
        LogCapture log;
        EXPECT_EQ(remote_.CloseFile(nullptr, nullptr, nullptr), FileSystem::Failed);
        EXPECT_TRUE(log.Contains("No file is open."));
    }
}

TEST_F(RemoteFileSystemSyncTest, ASnapshotPastTheReplyLimitIsRefused) {
    // Made-up files of 200-byte names, enough for a snapshot past the limit of every reply.
    const int files = static_cast<int>(RemoteFileSystem::kMaxCommandReply / 200) + 4000;
    ASSERT_TRUE(standin_.Control("{\"set\": {\"snapshot_filler\": " + std::to_string(files) + "}}"));
    Upload("a.bin", Pattern(100, 1));
    std::queue<Change> q;
    LogCapture log;
    // A refused answer leaves the queue empty and records no known tree.
    EXPECT_NE(remote_.ReadPathChanges(&q, true), FileSystem::Succeeded);
    EXPECT_TRUE(log.Contains("Answer larger than 16777216 bytes refused.")) << log.Text();
    // The snapshot's own line, not the line that may follow it once the refused answer's
    // connection is gone ({"path", "write_error"}).
    auto commands = standin_.RequestsTo("/storage/command");
    while (!commands.empty() && !commands.back().contains("resp_body")) commands.pop_back();
    ASSERT_FALSE(commands.empty());
    EXPECT_GT(commands.back().value("resp_body").toDouble(), static_cast<double>(RemoteFileSystem::kMaxCommandReply));
    EXPECT_TRUE(q.empty());
    EXPECT_TRUE(remote_.GetKnownTrees().empty());
}

TEST_F(RemoteFileSystemSyncTest, MountPointsDoNotCopyTheRestOfTheSnapshot) {
    // Many mount points at the start of a snapshot of about 2 MB: each asks for its tree's access
    // mode while the rest of the snapshot waits.
    const int mount_points = 64;
    ASSERT_TRUE(standin_.Control("{\"set\": {\"mount_point\": \"m\", \"mount_point_count\": " +
                                 std::to_string(mount_points) + ", \"snapshot_filler\": 9000, \"tree_info_flags\": 2}}"));
    std::queue<Change> q;
    // Counting covers only the ReadPathChanges call, though any thread allocating meanwhile adds
    // to the total as well.
    g_allocated = 0;
    g_counting = true;
    const int result = remote_.ReadPathChanges(&q, false);
    g_counting = false;
    ASSERT_EQ(result, FileSystem::Succeeded);
    const double reply = standin_.RequestsTo("/storage/command").front().value("resp_body").toDouble();
    // 9000 filler names of 200 bytes each make the reply larger than 1.8 MB.
    ASSERT_GT(reply, 9000 * 200.0);
    int mounts = 0;
    for (; !q.empty(); q.pop())
        if (q.front().kind == 18) {
            ++mounts;
            EXPECT_EQ(q.front().tree_flag, 1);
        }
    EXPECT_EQ(mounts, mount_points);
    // The reply, its records and the small tree answers (about 9 times the reply), not a copy of
    // the rest per mount point (about 70 times).
    EXPECT_LT(static_cast<double>(g_allocated.load()), 30 * reply) << "bytes allocated: " << g_allocated.load();
}
