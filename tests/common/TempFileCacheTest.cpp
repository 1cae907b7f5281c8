/*
 * Tests TempFileCache, which keeps temporary files in one folder under names built from a content
 * hash and a full size, and the inode probe of LocalBaseFileSystem. Each test gets a fresh folder
 * from mkdtemp that TearDown removes with everything in it. Init scans the folder and keeps only
 * files whose name parses and whose length does not exceed the size in the name; AcquirePath and
 * Acquire register an entry, AddSize and GetSize track the bytes present, and Remove deletes the
 * file and the entry.
 */
#include "common/LocalBaseFileSystem.h"
#include "common/TempFileCache.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

using testsupport::LogCapture;

namespace {

// A Hash whose kSize bytes all equal fill, so different fills give different digests.
Hash Digest(int fill) {
    Hash h;
    std::string bytes(Hash::kSize, static_cast<char>(fill));
    h.SetBytes(bytes.data(), bytes.size(), 0);
    return h;
}

class TempFileCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so the array then holds the created folder's path.
        char pattern[] = "/tmp/tempcache-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { boost::filesystem::remove_all(folder_); }
    std::string folder_;
};

}  // namespace

TEST_F(TempFileCacheTest, Names) {
    const std::string empty = TempFileCache::MakeName(Hash(), 0);
    EXPECT_EQ(empty, ".cloud_temp_0000000000000000000000000000000000000000_0");
    // Preset to 9 so the check below shows ParseName writes the size.
    uint64_t size = 9;
    EXPECT_TRUE(TempFileCache::ParseName(empty, nullptr, &size));
    EXPECT_EQ(size, 0u);
    // A real digest with size zero is rejected.
    EXPECT_FALSE(TempFileCache::ParseName(TempFileCache::MakeName(Digest(0x11), 0), nullptr, &size));
    // The first 53 characters are the 12 of ".cloud_temp_", the 40 of the digest and the "_"
    // before the size, so this name has no size left and fails.
    EXPECT_FALSE(TempFileCache::ParseName(empty.substr(0, 53), nullptr, &size));
    Hash digest;
    // The digest and the size both come back unchanged from MakeName through ParseName.
    ASSERT_TRUE(TempFileCache::ParseName(TempFileCache::MakeName(Digest(0xAB), 1234), &digest, &size));
    EXPECT_EQ(digest, Digest(0xAB));
    EXPECT_EQ(size, 1234u);
}

// 40 bytes fit a full size of 100 and stay, 150 bytes exceed it and are deleted, a name that
// cannot be parsed is deleted with a log line, and the bare ".cloud_temp" goes too, while an
// unrelated file is left alone. GetFiles maps each kept digest to its full size, not to the bytes
// present.
TEST_F(TempFileCacheTest, InitKeepsWhatFitsAndDropsTheRest) {
    const std::string fits = TempFileCache::MakeName(Digest(0x11), 100);
    const std::string too_big = TempFileCache::MakeName(Digest(0x22), 100);
    const std::string bad = ".cloud_temp_short_1";
    testsupport::WriteFile(folder_ + "/" + fits, std::string(40, 'x'));
    testsupport::WriteFile(folder_ + "/" + too_big, std::string(150, 'x'));
    testsupport::WriteFile(folder_ + "/" + bad, "x");
    testsupport::WriteFile(folder_ + "/other.txt", "kept");
    testsupport::WriteFile(folder_ + "/.cloud_temp", "old format");
    LogCapture log;
    TempFileCache cache;
    ASSERT_TRUE(cache.Init(folder_));
    EXPECT_EQ(cache.GetSize(Digest(0x11), 100), 40u);
    EXPECT_EQ(cache.GetSize(Digest(0x22), 100), 0u);
    EXPECT_FALSE(boost::filesystem::exists(folder_ + "/" + too_big));
    EXPECT_FALSE(boost::filesystem::exists(folder_ + "/" + bad));
    EXPECT_FALSE(boost::filesystem::exists(folder_ + "/.cloud_temp"));
    EXPECT_TRUE(boost::filesystem::exists(folder_ + "/other.txt"));
    EXPECT_TRUE(log.Contains("Failed to parse full size from cache file name: \"" + bad + "\"."));
    EXPECT_EQ(cache.GetFiles(), (std::map<Hash, uint64_t>{{Digest(0x11), 100}}));
    // Init fails on a folder that does not exist.
    EXPECT_FALSE(cache.Init(folder_ + "/missing"));
}

// existed and present are preset to the opposite of what is expected, so each call has to write
// them.
TEST_F(TempFileCacheTest, AcquireAddAndRemove) {
    TempFileCache cache;
    ASSERT_TRUE(cache.Init(folder_));
    bool existed = true;
    uint64_t present = 9;
    const std::string path = cache.AcquirePath(Digest(3), 50, &existed, &present);
    EXPECT_EQ(path, folder_ + "/" + TempFileCache::MakeName(Digest(3), 50));
    EXPECT_FALSE(existed);
    EXPECT_EQ(present, 0u);
    // AcquirePath already registered the entry, so this Acquire finds it existing but still with 0
    // bytes.
    cache.Acquire(Digest(3), 50, &existed, &present);
    EXPECT_TRUE(existed);
    EXPECT_EQ(present, 0u);
    cache.AddSize(Digest(3), 50, 10);
    EXPECT_EQ(cache.GetSize(Digest(3), 50), 10u);
    testsupport::WriteFile(path, std::string(10, 'y'));
    // The file was written by hand after AddSize; Remove deletes it and reports success.
    EXPECT_TRUE(cache.Remove(Digest(3), 50));
    EXPECT_FALSE(boost::filesystem::exists(path));
    LogCapture log;
    // A second Remove finds no entry, returns false and logs.
    EXPECT_FALSE(cache.Remove(Digest(3), 50));
    EXPECT_TRUE(log.Contains("Cache file " + TempFileCache::MakeName(Digest(3), 50) + " is not existed."));
}

// The probe must leave no file behind in the checked folder.
TEST_F(TempFileCacheTest, InodeProbeLeavesNothingBehind) {
    LogCapture log;
    bool supported = false;
    ASSERT_EQ(LocalBaseFileSystem::IsInodeSupported(folder_, &supported), FileSystem::Succeeded);
    EXPECT_TRUE(supported);
    EXPECT_TRUE(log.Contains("Inodes are supported."));
    EXPECT_TRUE(boost::filesystem::is_empty(folder_));

    // Preset to true: on a missing folder the result is Fatal and the flag is left as it was.
    supported = true;
    EXPECT_EQ(LocalBaseFileSystem::IsInodeSupported(folder_ + "/missing", &supported), FileSystem::Fatal);
    EXPECT_TRUE(supported);  // undecided: left as it was
}
