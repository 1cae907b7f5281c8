/*
 * Exercises LocalFileSystem on a fresh temporary folder per test, which holds a "root" the object
 * is opened on and a sibling "outside" folder that no path may reach. Each test drives one of the
 * object's call sequences and checks both the returned Result and the files left on disk. One
 * sequence is CreateFile or ReplaceFile, then Write, then CloseFile. Another is OpenFileForHash,
 * then HashStep until progress 10000, then CloseFile. After a failed or stopped operation the
 * tests check that GetMode is back at kOpen and that no ".cloud_temp" file is left behind.
 */
#include "common/linux/LocalFileSystem.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

using testsupport::LogCapture;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

namespace fs = boost::filesystem;

class LocalFileSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X's in place, so the array must be writable; afterwards pattern
        // holds the path of the folder it made.
        char pattern[] = "/tmp/localfs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base_ = pattern;
        root_ = base_ + "/root";
        outside_ = base_ + "/outside";
        fs::create_directories(root_);
        fs::create_directories(outside_);
        // Both flags are false here; the watch tests show that the second turns change watching on
        // and the third forbids '!' in names.
        ASSERT_TRUE(lfs_.Open(root_, false, false));
        // Test files get an mtime at or near now; with the check on, opening them could return
        // TooEarlyToProcess, as RecentChangesAreRefusedOnlyWhenAsked shows.
        lfs_.SetCheckRecentChanges(false);
    }
    void TearDown() override {
        lfs_.Close();
        fs::remove_all(base_);
    }

    std::string In(const std::string& rel) const { return root_ + "/" + rel; }
    static void SetMtime(const std::string& path, time_t t) {
        // utimbuf holds the access time, then the modification time; both are set to t.
        utimbuf times{t, t};
        ASSERT_EQ(utime(path.c_str(), &times), 0);
    }
    // symlink_status does not follow links, so even a dangling link named .cloud_temp counts as
    // left over.
    bool TempLeft() const { return fs::exists(fs::symlink_status(In(".cloud_temp"))); }

    // Runs a whole create or replace: open with the declared size, one Write of all the content,
    // then CloseFile. It returns the first Result that is not Succeeded, so a content shorter than
    // declared fails at the close.
    FileSystem::Result WriteWhole(const std::string& rel, const std::string& content, uint64_t declared, bool replace,
                                  int64_t mtime = 1600000000) {
        // Starts nonzero so the check below proves that CreateFile or ReplaceFile wrote the start
        // offset 0.
        uint64_t start = 99;
        FileSystem::FileInfo info;
        auto r = replace ? lfs_.ReplaceFile(Revision(), rel, info, declared, mtime, &start)
                         : lfs_.CreateFile(Revision(), rel, info, declared, mtime, &start, false);
        if (r != FileSystem::Succeeded) return r;
        EXPECT_EQ(start, 0u);
        // Copied because StreamBuffer takes a non-const pointer into the data.
        std::string copy = content;
        StreamBuffer buffer{&copy[0], copy.size()};
        // Empty content skips Write, so a zero-byte file goes straight from open to CloseFile.
        if (!copy.empty()) {
            r = lfs_.Write(buffer);
            if (r != FileSystem::Succeeded) return r;
        }
        FileSystem::FileInfo out;
        return lfs_.CloseFile(nullptr, nullptr, &out);
    }

    // Hashes a file in the order the object needs: HashStep is repeated until it reports 10000,
    // the full mark of its progress scale. Only then does CloseFile hand back the hash, size,
    // mtime and inode. When steps is given, it receives every progress value reported.
    FileSystem::FileInfo HashOf(const std::string& rel, std::vector<int>* steps = nullptr) {
        EXPECT_EQ(lfs_.OpenFileForHash(rel), FileSystem::Succeeded);
        int progress = 0;
        while (progress != 10000) {
            EXPECT_EQ(lfs_.HashStep(&progress), FileSystem::Succeeded);
            if (steps) steps->push_back(progress);
        }
        FileSystem::FileInfo info;
        EXPECT_EQ(lfs_.CloseFile(nullptr, nullptr, &info), FileSystem::Succeeded);
        return info;
    }

    std::string base_, root_, outside_;
    LocalFileSystem lfs_;
};

// Digests a whole string in one Update; Finish also takes the length, so the result matches what
// HashStep builds chunk by chunk for files bigger than 20 bytes.
Hash ContentDigest(const std::string& content) {
    ContentHasher hasher;
    hasher.Init();
    hasher.Update(content.data(), content.size());
    Hash h;
    hasher.Finish(content.size(), &h);
    return h;
}

}  // namespace

TEST_F(LocalFileSystemTest, SmallFilesAreTheirOwnHashLargerOnesTheDigest) {
    // 20 and 21 straddle the bound: up to 20 bytes the hash holds the content bytes themselves,
    // and from 21 bytes on it is the digest.
    for (size_t size : {0, 5, 20, 21}) {
        std::string content;
        for (size_t i = 0; i < size; ++i) content.push_back(static_cast<char>('a' + i % 26));
        WriteFile(In("f"), content);
        SetMtime(In("f"), 1500000000);
        FileSystem::FileInfo info = HashOf("f");
        Hash expected;
        if (size <= 20) {
            expected.SetBytes(content.data(), content.size(), 0);
        } else {
            expected = ContentDigest(content);
        }
        EXPECT_EQ(info.hash, expected) << size;
        EXPECT_EQ(info.size, size);
        EXPECT_EQ(info.mtime, 1500000000);
        EXPECT_NE(info.inode, 0u);
        // Hashing to the end and closing returns the object to kOpen, ready for the next round of
        // the loop.
        EXPECT_EQ(lfs_.GetMode(), LocalFileSystem::kOpen);
    }
}

TEST_F(LocalFileSystemTest, HashStepsReportProgressPerChunk) {
    // Three full 65536-byte chunks plus a 100-byte tail, 196708 bytes in all.
    const size_t size = 3 * 65536 + 100;
    std::string content(size, 'x');
    // A single 'y' in the first chunk makes the content uneven, so the digest check covers more
    // than the length.
    content[12345] = 'y';
    WriteFile(In("big"), content);
    std::vector<int> steps;
    FileSystem::FileInfo info = HashOf("big", &steps);
    // Progress is bytes done times 10000 over the size, rounded down: 65536 gives 3331, 131072
    // gives 6663 and 196608 gives 9994. The tail step then reports 10000, four steps in all.
    const std::vector<int> expected = {
        static_cast<int>(65536ull * 10000 / size), static_cast<int>(2 * 65536ull * 10000 / size),
        static_cast<int>(3 * 65536ull * 10000 / size), 10000};
    EXPECT_EQ(steps, expected);
    EXPECT_EQ(info.hash, ContentDigest(content));
}

TEST_F(LocalFileSystemTest, CreateReplaceAndTheirFailuresLeaveNoTemporaryFile) {
    // The declared size 5 matches "hello", so the create completes; the file takes the mtime
    // passed in, 1600000000 by default.
    ASSERT_EQ(WriteWhole("new.png", "hello", 5, false), FileSystem::Succeeded);
    EXPECT_EQ(ReadFile(In("new.png")), "hello");
    struct stat st {};
    ASSERT_EQ(stat(In("new.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1600000000);
    EXPECT_FALSE(TempLeft());

    {
        LogCapture log;
        // Declared 5 but only 3 bytes written: CloseFile fails, and neither the target nor the
        // temporary file is left.
        EXPECT_EQ(WriteWhole("short.png", "abc", 5, false), FileSystem::Failed);
        EXPECT_TRUE(log.Contains("Failed to create file \"short.png\", not all the data was written."));
        EXPECT_FALSE(fs::exists(In("short.png")));
        EXPECT_FALSE(TempLeft());
    }

    ASSERT_EQ(WriteWhole("new.png", "replaced", 8, true), FileSystem::Succeeded);
    EXPECT_EQ(ReadFile(In("new.png")), "replaced");
    {
        LogCapture log;
        // A short replacement keeps the old content.
        EXPECT_EQ(WriteWhole("new.png", "x", 3, true), FileSystem::Failed);
        EXPECT_TRUE(log.Contains("Failed to replace file \"new.png\", not all the data was written."));
        EXPECT_EQ(ReadFile(In("new.png")), "replaced");
        EXPECT_FALSE(TempLeft());
    }
    {
        LogCapture log;
        // Replacing a file that is not there is a Conflict, not a create.
        EXPECT_EQ(WriteWhole("gone.png", "abc", 3, true), FileSystem::Conflict);
        EXPECT_TRUE(log.Contains("Conflict replacing file \"gone.png\""));
        EXPECT_FALSE(fs::exists(In("gone.png")));
        EXPECT_FALSE(TempLeft());
    }
    {
        LogCapture log;
        // A missing parent folder is a Conflict as well.
        EXPECT_EQ(WriteWhole("nofolder/a.png", "abc", 3, false), FileSystem::Conflict);
        EXPECT_TRUE(log.Contains("Conflict creating file \"nofolder/a.png\""));
        EXPECT_FALSE(TempLeft());
    }
}

TEST_F(LocalFileSystemTest, StopEndsWritesAndReadsAndResumeAllowsThemAgain) {
    uint64_t start = 0;
    // Opens a create that Stop then interrupts before any data arrives.
    ASSERT_EQ(lfs_.CreateFile(Revision(), std::string("s.png"), {}, 3, 0, &start, false), FileSystem::Succeeded);
    lfs_.Stop();
    std::string data = "abc";
    // A Write after Stop returns Stopped and ends the create: the mode is back at kOpen and the
    // temporary file is gone.
    EXPECT_EQ(lfs_.Write(StreamBuffer{&data[0], 3}), FileSystem::Stopped);
    EXPECT_EQ(lfs_.GetMode(), LocalFileSystem::kOpen);
    EXPECT_FALSE(TempLeft());
    // While stopped, new operations are refused with Stopped as well.
    EXPECT_EQ(lfs_.OpenFileForHash(std::string("s.png")), FileSystem::Stopped);
    lfs_.Resume();
    // After Resume the same name can be created, so the stopped create left nothing in the way.
    EXPECT_EQ(WriteWhole("s.png", "abc", 3, false), FileSystem::Succeeded);
}

TEST_F(LocalFileSystemTest, ReadsFromAnOffsetAndFailsPastTheEnd) {
    WriteFile(In("r"), "0123456789");
    // Reading starts at offset 4 of the ten-byte file.
    ASSERT_EQ(lfs_.OpenFile(std::string("r"), 4, 10), FileSystem::Succeeded);
    char buf[4];
    uint64_t count = 0;
    ASSERT_EQ(lfs_.Read(StreamBuffer{buf, 4}, &count), FileSystem::Succeeded);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(std::string(buf, 4), "4567");
    LogCapture log;
    // Only bytes 8 and 9 remain, so a four-byte read fails; the failure also puts the mode back at
    // kOpen.
    EXPECT_EQ(lfs_.Read(StreamBuffer{buf, 4}, &count), FileSystem::Failed);
    EXPECT_TRUE(log.Contains("Failed to read file \"r\"."));
    EXPECT_EQ(lfs_.GetMode(), LocalFileSystem::kOpen);
}

TEST_F(LocalFileSystemTest, RecentChangesAreRefusedOnlyWhenAsked) {
    WriteFile(In("recent"), "x");
    // The mtime is judged against the current time, so the cases are given relative to now.
    const time_t now = time(nullptr);
    lfs_.SetCheckRecentChanges(true);
    struct Case {
        time_t mtime;
        FileSystem::Result result;
    };
    // 0 and 3 seconds old are refused, 7 seconds old is accepted, and a time 100 seconds ahead is
    // accepted too.
    const Case cases[] = {{now, FileSystem::TooEarlyToProcess},
                          {now - 3, FileSystem::TooEarlyToProcess},
                          {now - 7, FileSystem::Succeeded},
                          {now + 100, FileSystem::Succeeded}};
    for (const auto& c : cases) {
        SetMtime(In("recent"), c.mtime);
        EXPECT_EQ(lfs_.OpenFile(std::string("recent"), 0, 1), c.result) << (c.mtime - now);
        // A refused open leaves no file open; an accepted one must be closed before the next case
        // can open.
        if (c.result == FileSystem::TooEarlyToProcess) {
            EXPECT_EQ(lfs_.GetMode(), LocalFileSystem::kOpen);
        } else {
            FileSystem::FileInfo info;
            EXPECT_EQ(lfs_.CloseFile(nullptr, nullptr, &info), FileSystem::Succeeded);
        }
    }
    lfs_.SetCheckRecentChanges(false);
    SetMtime(In("recent"), now);
    EXPECT_EQ(lfs_.OpenFile(std::string("recent"), 0, 1), FileSystem::Succeeded);
}

TEST_F(LocalFileSystemTest, FoldersDeletionRenameAndInodes) {
    EXPECT_EQ(lfs_.CreateFolder(nullptr, nullptr, std::string("d")), FileSystem::Succeeded);
    // Creating a folder that already exists succeeds.
    EXPECT_EQ(lfs_.CreateFolder(nullptr, nullptr, std::string("d")), FileSystem::Succeeded);
    WriteFile(In("file"), "x");
    EXPECT_EQ(lfs_.CreateFolder(nullptr, nullptr, std::string("file")), FileSystem::Conflict);
    EXPECT_EQ(lfs_.CreateFolder(nullptr, nullptr, std::string("missing/child")), FileSystem::Conflict);

    // Deleting a file that is not there succeeds.
    EXPECT_EQ(lfs_.DeleteFile(Revision(), std::string("never-there")), FileSystem::Succeeded);
    EXPECT_EQ(lfs_.DeleteFile(Revision(), std::string("file")), FileSystem::Succeeded);
    EXPECT_FALSE(fs::exists(In("file")));

    WriteFile(In("d/a"), "a");
    // A folder that still holds a file is not deleted.
    EXPECT_EQ(lfs_.DeleteFolder(Revision(), std::string("d")), FileSystem::Failed);
    EXPECT_EQ(lfs_.Rename(Revision(), "d/a", Revision(), "b"), FileSystem::Succeeded);
    EXPECT_EQ(ReadFile(In("b")), "a");
    EXPECT_EQ(lfs_.DeleteFolder(Revision(), std::string("d")), FileSystem::Succeeded);
    // The source folder is gone, so the rename is a Conflict.
    EXPECT_EQ(lfs_.Rename(Revision(), "d/a", Revision(), "c"), FileSystem::Conflict);

    uint64_t inode = 1;
    EXPECT_EQ(lfs_.GetInode("b", &inode), FileSystem::Succeeded);
    EXPECT_NE(inode, 0u);
    LogCapture log;
    // A missing path is not an error: the inode comes back 0, and only a log line records it.
    EXPECT_EQ(lfs_.GetInode("nothing", &inode), FileSystem::Succeeded);
    EXPECT_EQ(inode, 0u);
    EXPECT_TRUE(log.Contains("Failed to GetInode. Inode is null for \"nothing\"."));
}

TEST_F(LocalFileSystemTest, OpenRemovesALeftOverTemporaryFile) {
    // Closed first so that the stale file is made while the root is not open; Open must then
    // remove it.
    lfs_.Close();
    WriteFile(In(".cloud_temp"), "stale");
    ASSERT_TRUE(lfs_.Open(root_, false, false));
    EXPECT_FALSE(TempLeft());
}

TEST_F(LocalFileSystemTest, PathsCannotLeaveTheRoot) {
    WriteFile(outside_ + "/secret", "secret");
    // out links to the outside folder, secretlink links straight to the file there, and innerlink,
    // below, links to a folder within the root.
    ASSERT_EQ(symlink(outside_.c_str(), In("out").c_str()), 0);
    ASSERT_EQ((symlink((outside_ + "/secret").c_str(), In("secretlink").c_str())), 0);
    fs::create_directories(In("inner"));
    WriteFile(In("inner/ok"), "ok");
    ASSERT_EQ(symlink(In("inner").c_str(), In("innerlink").c_str()), 0);
    // Seen from root/inner, "../.." is the base folder, so inner/up/outside/secret reaches the
    // outside file through a link.
    ASSERT_EQ(symlink("../..", In("inner/up").c_str()), 0);

    struct Case {
        std::string path;
        FileSystem::Result result;
    };
    // Paths that leave the root by name are BadName: an absolute path, "..", or an embedded NUL
    // kept by giving the length 7 for "inner", NUL, "x". Paths that leave it only through a link
    // are NotPermittedSymlink, even when the last parts do not exist, as in out/newfolder/x.
    const Case cases[] = {
        {outside_ + "/secret", FileSystem::BadName},
        {"../outside/secret", FileSystem::BadName},
        {"inner/../../outside/secret", FileSystem::BadName},
        {std::string("inner\0x", 7), FileSystem::BadName},
        {"out/secret", FileSystem::NotPermittedSymlink},
        {"secretlink", FileSystem::NotPermittedSymlink},
        {"inner/up/outside/secret", FileSystem::NotPermittedSymlink},
        {"out/newfolder/x", FileSystem::NotPermittedSymlink},
    };
    // Every operation gives the same answer for a path, and none leaves a file open behind it.
    for (const auto& c : cases) {
        uint64_t start = 0, inode = 0;
        EXPECT_EQ(lfs_.OpenFile(c.path, 0, 6), c.result) << c.path;
        EXPECT_EQ(lfs_.OpenFileForHash(c.path), c.result) << c.path;
        EXPECT_EQ(lfs_.CreateFile(Revision(), c.path, {}, 1, 0, &start, false), c.result) << c.path;
        EXPECT_EQ(lfs_.ReplaceFile(Revision(), c.path, {}, 1, 0, &start), c.result) << c.path;
        EXPECT_EQ(lfs_.CreateFolder(nullptr, nullptr, c.path), c.result) << c.path;
        EXPECT_EQ(lfs_.DeleteFile(Revision(), c.path), c.result) << c.path;
        EXPECT_EQ(lfs_.DeleteFolder(Revision(), c.path), c.result) << c.path;
        // Here the path is the rename's target, so only the destination is at fault.
        EXPECT_EQ(lfs_.Rename(Revision(), "inner/ok", Revision(), c.path), c.result) << c.path;
        EXPECT_EQ(lfs_.GetInode(c.path, &inode), c.result) << c.path;
        EXPECT_EQ(lfs_.GetMode(), LocalFileSystem::kOpen) << c.path;
    }
    // Nothing outside the root was changed or made, and the refused renames left inner/ok in
    // place.
    EXPECT_EQ(ReadFile(outside_ + "/secret"), "secret");
    EXPECT_FALSE(fs::exists(outside_ + "/newfolder"));
    EXPECT_TRUE(fs::exists(In("inner/ok")));

    // A link that stays inside the root is followed.
    EXPECT_EQ(HashOf("innerlink/ok").size, 2u);
    // Writing through the inside link lands in the folder the link points to.
    EXPECT_EQ(WriteWhole("innerlink/new", "n", 1, false), FileSystem::Succeeded);
    EXPECT_EQ(ReadFile(In("inner/new")), "n");
}
