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

#include <chrono>
#include <future>

using testsupport::LogCapture;
using testsupport::RecordingCounterSender;
using testsupport::StandIn;
using Change = FileSystem::Change;

namespace {

using testsupport::Pattern;

std::vector<Change> Drain(std::queue<Change>& q) {
    std::vector<Change> out;
    for (; !q.empty(); q.pop()) out.push_back(q.front());
    return out;
}

class RemoteFileSystemSyncTest : public testsupport::RemoteStorageFixture {
protected:
    void Upload(const std::string& path, const std::string& content) {
        FileSystem::FileInfo info;
        ASSERT_EQ(UploadThroughCopier(path, content, false, &info), FileSystem::Succeeded);
    }

    // Downloads a whole file into the local folder the way a sync engine copies it: the local target
    // is committed only when the download's close succeeded.
    FileSystem::Result Download(const std::string& path, size_t size, std::string* content) {
        FileSystem::Result opened = remote_.OpenFile(path, 0, size);
        if (opened != FileSystem::Succeeded) return opened;
        uint64_t offset = 0;
        EXPECT_EQ(local_.CreateFile(Revision(), std::string("down.bin"), FileSystem::FileInfo(), size, 0, &offset,
                                    false),
                  FileSystem::Succeeded);
        content->clear();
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
        const FileSystem::Result closed = remote_.CloseFile(nullptr, nullptr, nullptr);
        if (closed != FileSystem::Succeeded) {
            local_.Close();  // the half-way local copy is dropped, never renamed into place
            return closed;
        }
        FileSystem::FileInfo info;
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
    ASSERT_EQ(remote_.GetChanges(&q), FileSystem::Succeeded);
    std::vector<Change> snapshot = Drain(q);
    std::vector<std::pair<int, std::string>> got;
    for (const Change& c : snapshot) got.emplace_back(c.kind, c.path);
    const std::vector<std::pair<int, std::string>> want = {
        {4, ""}, {0, "a.bin"}, {4, "d"}, {0, "d/b.bin"}, {13, ""}, {12, ""}, {11, ""}};
    EXPECT_EQ(got, want);
    ASSERT_EQ(remote_.GetKnownTrees().size(), 1u);
    const uint64_t known = remote_.GetKnownTrees().begin()->second;
    EXPECT_EQ(snapshot.back().revision, known);
    EXPECT_EQ(snapshot[1].size, 100u);

    Upload("c.bin", Pattern(30, 3));
    ASSERT_EQ(remote_.Rename(Revision(), "a.bin", Revision(), "d/a.bin"), FileSystem::Succeeded);
    ASSERT_EQ(remote_.DeleteFile(Revision(), std::string("c.bin")), FileSystem::Succeeded);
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
    for (const auto& r : standin_.RequestsTo("/storage/command"))
        asked = asked || r.value("op").toString() == "tree_info";
    EXPECT_TRUE(asked);
}

TEST_F(RemoteFileSystemSyncTest, StopEndsTheWaitForChanges) {
    std::queue<Change> q;
    ASSERT_EQ(remote_.GetChanges(&q), FileSystem::Succeeded);  // the snapshot
    Drain(q);
    auto waiting = std::async(std::launch::async, [&] { return remote_.GetChanges(&q); });
    // Nothing changes, so the feed polls; the poll interval is far longer than this.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    remote_.Stop();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), FileSystem::Stopped);
}

TEST_F(RemoteFileSystemSyncTest, RevisionsProbeAndLostFiles) {
    ASSERT_EQ(remote_.CreateFolder(getter_, nullptr, std::string("d")), FileSystem::Succeeded);
    Upload("f.bin", Pattern(40, 4));
    std::vector<Revision> revisions;
    ASSERT_EQ(remote_.GetRevisions(&revisions), FileSystem::Succeeded);
    ASSERT_EQ(revisions.size(), 1u);
    EXPECT_GE(revisions[0].GetNumber(), 3u);

    struct Probe {
        const char* path;
        bool exists;
    };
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
    EXPECT_EQ(got, content);
    EXPECT_TRUE(counters_->Has("down_succeeded"));
    EXPECT_EQ(testsupport::ReadFile(local_root_ + "/down.bin"), content);
    const auto gets = standin_.RequestsTo("/download/dir%20x/%C3%A4%20b.bin");
    ASSERT_EQ(gets.size(), 1u);

    struct Case {
        const char* etag;
        FileSystem::Result result;
    };
    for (const Case& c : {Case{"wrong", FileSystem::Failed}, Case{"none", FileSystem::Failed}}) {
        boost::filesystem::remove(local_root_ + "/down.bin");
        ASSERT_TRUE(standin_.Control(std::string("{\"set\": {\"etag\": \"") + c.etag + "\"}}"));
        LogCapture log;
        EXPECT_EQ(Download("dir x/ä b.bin", content.size(), &got), c.result) << c.etag;
        EXPECT_TRUE(log.Contains("Invalid file content received: \"dir x/ä b.bin\"")) << c.etag;
        EXPECT_TRUE(counters_->Has("invalid_data_received")) << c.etag;
        EXPECT_FALSE(boost::filesystem::exists(local_root_ + "/down.bin")) << c.etag;
        ASSERT_TRUE(local_.Open(local_root_, false, false));
    }
}

TEST_F(RemoteFileSystemSyncTest, ARangeAndAMissingFile) {
    const std::string content = Pattern(1000, 6);
    Upload("r.bin", content);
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
    EXPECT_EQ(gets[0].value("served_range").toVariant().toList().value(0).toInt(), 100);
    EXPECT_EQ(gets[0].value("served_range").toVariant().toList().value(1).toInt(), 999);

    LogCapture log;
    ASSERT_EQ(remote_.OpenFile(std::string("nothing.bin"), 0, 10), FileSystem::Succeeded);
    EXPECT_EQ(remote_.Read(StreamBuffer{chunk, sizeof chunk}, &count), FileSystem::Fatal);
    EXPECT_TRUE(remote_.IsBroken());
    EXPECT_TRUE(counters_->Has("file_body_cannot_be_read"));
    EXPECT_TRUE(log.Contains("File not found; file body cannot be read; possible server side conflict."));
}
