/*
 * Drives SynchronizerBasic::CopyFile between two in-memory FakeFileSystem objects and checks the
 * calls each side receives, the bytes that arrive, the progress reports and the TimeTracker
 * metrics. Copy holds the caller's mutex locked around the call, and every fake call checks that
 * the mutex is free, so CopyFile must release it around file-system work and hold it again on
 * return. The destination is opened first and reports how much it already holds, and the source is
 * opened at that offset. Data then moves in 65536-byte reads and writes before both sides are
 * closed. In the failure cases shown, no metrics are recorded.
 */
#include "common/SynchronizerBasic.h"
#include "common/TimeTracker.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

using testsupport::LogCapture;

namespace {

// An in-memory file system that records the calls it gets and can be told to fail one of them.
class FakeFileSystem : public FileSystem {
public:
    std::string content;          // source side: what is read; destination side: what was written
    uint64_t start_offset = 0;    // what CreateFile/ReplaceFile report
    int fail_read_at = -1;        // index of the Read call that fails
    int fail_write_at = -1;
    Result close_result = Succeeded;
    Result open_result = Succeeded;
    // UINT64_MAX means Read reports the full buffer size as read; any other value is reported as
    // the count instead, which lets a read claim zero bytes.
    uint64_t read_count_override = UINT64_MAX;
    std::vector<std::string> calls;
    // Note takes this mutex and releases it again on each call when it is set.
    boost::mutex* caller_lock = nullptr;

    void Resume() override {}
    void Stop() override {}
    // Operations outside the copy path just return Fatal.
    Result GetChanges(std::queue<Change>*) override { return Fatal; }
    Result Write(const StreamBuffer& data) override {
        Note("Write " + std::to_string(data.size));
        // The post-increment compares this call's zero-based index, so fail_write_at = 1 fails the
        // second Write after the first chunk was appended.
        if (writes_++ == fail_write_at) return Failed;
        content.append(data.data, data.size);
        return Succeeded;
    }
    Result CloseFile(const RevisionGetter&, const RevisionSetter&, FileInfo*) override {
        Note("CloseFile");
        return close_result;
    }
    Result CreateFolder(const RevisionGetter&, const RevisionSetter&, StringT) override { return Fatal; }
    Result DeleteFile(const Revision&, StringT) override { return Fatal; }
    Result DeleteFolder(const Revision&, StringT) override { return Fatal; }
    Result CreateFile(const Revision&, StringT path, const FileInfo& info, uint64_t size, int64_t mtime,
                      uint64_t* start, bool auto_rename) override {
        // The note records the size, the mtime, the auto-rename flag and the first two hex digits
        // of the hash, so the expected strings check each argument CopyFile passes.
        Note("CreateFile " + path.str() + " " + std::to_string(size) + " " + std::to_string(mtime) +
             (auto_rename ? " rename" : "") + " " + info.hash.ToHexString().substr(0, 2));
        *start = start_offset;
        return open_result;
    }
    Result OpenFile(StringT path, uint64_t offset, uint64_t size) override {
        Note("OpenFile " + path.str() + " " + std::to_string(offset) + " " + std::to_string(size));
        // Reads start at the requested offset, so a resumed copy reads from the middle of content.
        position_ = offset;
        return open_result;
    }
    Result OpenFileForHash(StringT) override { return Fatal; }
    Result UpdateFolder(StringT) override { return Fatal; }
    Result ReplaceFile(const Revision&, StringT path, const FileInfo&, uint64_t size, int64_t, uint64_t* start) override {
        Note("ReplaceFile " + path.str() + " " + std::to_string(size));
        *start = start_offset;
        return open_result;
    }
    Result Read(const StreamBuffer& buffer, uint64_t* count) override {
        Note("Read " + std::to_string(buffer.size));
        if (reads_++ == fail_read_at) return Failed;
        // Copies buffer.size bytes from content, so each test sizes content to cover every byte
        // requested.
        std::memcpy(buffer.data, content.data() + position_, buffer.size);
        position_ += buffer.size;
        *count = read_count_override != UINT64_MAX ? read_count_override : buffer.size;
        return Succeeded;
    }
    Result GetInode(const std::string&, uint64_t*) override { return Fatal; }
    Result Rename(const Revision&, const std::string&, const Revision&, const std::string&) override { return Fatal; }
    Result HashStep(int*) override { return Fatal; }
    Result ListFolder(int*, std::string*, bool*, uint64_t*, int64_t*, uint64_t*, bool*) override { return Fatal; }

private:
    void Note(const std::string& call) {
        // Every file-system call must run with the caller's lock released.
        if (caller_lock) {
            // Taking the lock and releasing it at once shows that the mutex was free when the call
            // ran.
            EXPECT_TRUE(caller_lock->try_lock()) << call << " ran under the caller's lock";
            caller_lock->unlock();
        }
        calls.push_back(call);
    }
    uint64_t position_ = 0;
    int reads_ = 0;
    int writes_ = 0;
};

// Bundles both sides, the caller's mutex, the tracker and the progress reports; Run performs one
// CopyFile with fixed paths and the hint "hint".
struct Copy {
    FakeFileSystem source, destination;
    boost::mutex lock;
    TimeTracker tracker;
    std::vector<unsigned> progress;
    FileSystem::Result Run(uint64_t size, int direction = 0, bool create = true) {
        source.caller_lock = &lock;
        destination.caller_lock = &lock;
        // The mtime 1600000000 and the default hash's leading "00" reappear in the destination's
        // CreateFile note.
        FileSystem::FileInfo info(Hash(), 7, size, 1600000000);
        // The lock is held when CopyFile starts, so every fake call and the check after the call
        // test how CopyFile handles it.
        boost::mutex::scoped_lock held(lock);
        auto result = SynchronizerBasic::CopyFile(
            lock, "src.png", source, info, nullptr, "Screenshots/dst.png", destination, create, std::string("hint"),
            nullptr, [this](StringT hint, StringT path, unsigned percent) {
                EXPECT_EQ(hint.str(), "hint");
                EXPECT_EQ(path.str(), "src.png");
                progress.push_back(percent);
            },
            &tracker, direction, true);
        EXPECT_FALSE(lock.try_lock()) << "the caller's lock is not held on return";
        return result;
    }
};

// Position-dependent bytes, i * 7 wrapped to a byte, so the destination's content can be compared
// with the source's.
std::string Content(size_t size) {
    std::string s(size, 0);
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 7);
    return s;
}

}  // namespace

// 2 * 65536 + 10 bytes gives two full chunks and a 10-byte tail. After 4294967295, the progress
// values 0, 49 and 99 match offset * 100 / 131082, truncated, at offsets 0, 65536 and 131072, the
// start of each chunk. Direction 0 names the metrics local to remote.
TEST(SynchronizerBasic, CopiesInChunksAndMergesMetricsOnSuccess) {
    Copy copy;
    const size_t size = 2 * 65536 + 10;
    copy.source.content = Content(size);
    ASSERT_EQ(copy.Run(size), FileSystem::Succeeded);
    EXPECT_EQ(copy.destination.content, copy.source.content);
    EXPECT_EQ(copy.source.calls, (std::vector<std::string>{"OpenFile src.png 0 131082", "Read 65536", "Read 65536",
                                                            "Read 10", "CloseFile"}));
    EXPECT_EQ(copy.destination.calls,
              (std::vector<std::string>{"CreateFile Screenshots/dst.png 131082 1600000000 rename 00", "Write 65536",
                                        "Write 65536", "Write 10", "CloseFile"}));
    EXPECT_EQ(copy.progress, (std::vector<unsigned>{4294967295u, 0, 49, 99}));
    const auto& m = copy.tracker.Metrics();
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(m.at("openning_file_for_copy_files_per_sec_in_local").amount, 1);
    EXPECT_EQ(m.at("openning_file_for_copy_files_per_sec_in_remote").amount, 1);
    EXPECT_EQ(m.at("copying_file_bytes_per_sec_from_local_to_remote").amount, size);
    EXPECT_EQ(m.at("closing_file_for_copy_files_per_sec_in_remote").amount, 1);
    EXPECT_EQ(m.at("closing_file_for_copy_files_per_sec_in_local").amount, 1);
}

// When start_offset equals the size, ReplaceFile (create is false) and CloseFile are the
// destination's only calls and the source is never opened. Progress gets only the first report,
// and an empty file takes the same path.
TEST(SynchronizerBasic, ADestinationThatHoldsEverythingNeverOpensTheSource) {
    for (uint64_t size : {0u, 5000u}) {
        Copy copy;
        copy.destination.start_offset = size;
        ASSERT_EQ(copy.Run(size, 1, false), FileSystem::Succeeded);
        EXPECT_TRUE(copy.source.calls.empty());
        EXPECT_EQ(copy.destination.calls,
                  (std::vector<std::string>{"ReplaceFile Screenshots/dst.png " + std::to_string(size), "CloseFile"}));
        EXPECT_EQ(copy.progress, (std::vector<unsigned>{4294967295u}));
        EXPECT_EQ(copy.tracker.Metrics().count("closing_file_for_copy_files_per_sec_in_remote"), 1u);
    }
}

// The source opens at 131072 with an end of 131372 and reads only the 300-byte tail. The
// destination's content starts empty, so it holds just those bytes, and 131072 * 100 / 131372
// truncates to 99.
TEST(SynchronizerBasic, AResumedCopyReadsOnlyTheRemainder) {
    Copy copy;
    const size_t size = 2 * 65536 + 300;
    copy.source.content = Content(size);
    copy.destination.start_offset = 2 * 65536;
    ASSERT_EQ(copy.Run(size), FileSystem::Succeeded);
    EXPECT_EQ(copy.source.calls,
              (std::vector<std::string>{"OpenFile src.png 131072 131372", "Read 300", "CloseFile"}));
    EXPECT_EQ(copy.destination.content, copy.source.content.substr(2 * 65536));
    EXPECT_EQ(copy.progress, (std::vector<unsigned>{4294967295u, 99}));
}

// fail_read_at = 1 fails the second Read. The failing source gets no CloseFile while the
// destination is closed, and no metrics are recorded.
TEST(SynchronizerBasic, FailuresCloseOnlyTheOtherSideAndKeepMetricsOut) {
    const size_t size = 3 * 65536;
    {
        Copy copy;
        copy.source.content = Content(size);
        copy.source.fail_read_at = 1;
        EXPECT_EQ(copy.Run(size), FileSystem::Failed);
        EXPECT_EQ(copy.source.calls.back(), "Read 65536");
        EXPECT_EQ(copy.destination.calls.back(), "CloseFile");
        EXPECT_TRUE(copy.tracker.Metrics().empty());
    }
    {
        Copy copy;
        copy.source.content = Content(size);
        copy.destination.fail_write_at = 1;
        EXPECT_EQ(copy.Run(size), FileSystem::Failed);
        EXPECT_EQ(copy.destination.calls.back(), "Write 65536");
        EXPECT_EQ(copy.source.calls.back(), "CloseFile");
    }
    {
        Copy copy;
        // A refused destination open is returned as is, and the source is never touched.
        copy.destination.open_result = FileSystem::TooLargeFile;
        EXPECT_EQ(copy.Run(size), FileSystem::TooLargeFile);
        EXPECT_EQ(copy.destination.calls.size(), 1u);
        EXPECT_TRUE(copy.source.calls.empty());
    }
    {
        Copy copy;
        // A failed source open still closes the destination that was already opened.
        copy.source.open_result = FileSystem::Failed;
        EXPECT_EQ(copy.Run(size), FileSystem::Failed);
        EXPECT_EQ(copy.destination.calls.back(), "CloseFile");
    }
    {
        // The source's close result wins; the destination is still closed.
        Copy copy;
        copy.source.content = Content(10);
        copy.source.close_result = FileSystem::Stopped;
        copy.destination.close_result = FileSystem::Failed;
        EXPECT_EQ(copy.Run(10), FileSystem::Stopped);
        EXPECT_EQ(copy.destination.calls.back(), "CloseFile");
        EXPECT_TRUE(copy.tracker.Metrics().empty());
    }
    {
        Copy copy;
        // With the destination already holding all 10 bytes, its close result alone decides the
        // outcome, and no metrics are recorded.
        copy.destination.close_result = FileSystem::Forbidden;
        copy.destination.start_offset = 10;
        EXPECT_EQ(copy.Run(10), FileSystem::Forbidden);
        EXPECT_TRUE(copy.tracker.Metrics().empty());
    }
}

// A destination claiming 11 bytes of a 10-byte file ends the copy with Fatal before the source is
// opened. A read reporting 0 bytes ends it with Fatal after both sides are closed.
TEST(SynchronizerBasic, ImpossibleAnswersEndTheCopyInsteadOfLooping) {
    {
        LogCapture log;
        Copy copy;
        copy.destination.start_offset = 11;
        EXPECT_EQ(copy.Run(10), FileSystem::Fatal);
        EXPECT_TRUE(copy.source.calls.empty());
        EXPECT_EQ(copy.destination.calls.back(), "CloseFile");
    }
    {
        Copy copy;
        copy.source.content = Content(100);
        copy.source.read_count_override = 0;
        EXPECT_EQ(copy.Run(100), FileSystem::Fatal);
        EXPECT_EQ(copy.source.calls.back(), "CloseFile");
        EXPECT_EQ(copy.destination.calls.back(), "CloseFile");
    }
}

// Direction 2 is logged as unknown and names both ends "unknown" in the metric. DirectionNames(1)
// gives remote then local, the reverse of direction 0's naming.
TEST(SynchronizerBasic, UnknownDirectionNamesMetricsUnknown) {
    LogCapture log;
    Copy copy;
    copy.source.content = Content(10);
    ASSERT_EQ(copy.Run(10, 2), FileSystem::Succeeded);
    EXPECT_TRUE(log.Contains("Unknown direction: 2."));
    EXPECT_EQ(copy.tracker.Metrics().count("copying_file_bytes_per_sec_from_unknown_to_unknown"), 1u);
    EXPECT_EQ(SynchronizerBasic::DirectionNames(1), std::make_pair(std::string("remote"), std::string("local")));
}
