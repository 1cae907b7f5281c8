/*
 * Checks the file lock that keeps a second program instance out. A second checker on the same path
 * reports locked until the first is destroyed. The file is created with mode 0600, and a leftover
 * file blocks nobody. A symlink or a directory at the path leaves the checker unopened.
 */
#include "common/linux/SingleInstanceChecker.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace {

class SingleInstanceCheckerTest : public ::testing::Test {
protected:
    testsupport::TempHome home_;
    std::string path_ = home_.Home() + "/.Dudaruvovivo-tester1";
};

TEST_F(SingleInstanceCheckerTest, OnlyOneHolderAtATimeAndTheLockGoesWithTheHolder) {
    auto first = std::make_unique<SingleInstanceChecker>(path_);
    ASSERT_TRUE(first->IsOpened());
    EXPECT_FALSE(first->IsLocked());

    SingleInstanceChecker second(path_);
    ASSERT_TRUE(second.IsOpened());
    EXPECT_TRUE(second.IsLocked());
    // Asking again gives the same answer.
    EXPECT_TRUE(second.IsLocked());

    first.reset();
    EXPECT_FALSE(second.IsLocked());
}

TEST_F(SingleInstanceCheckerTest, CreatesAPrivateFileAndReusesAStaleOne) {
    // With a zero umask, the 0600 seen below comes from the checker itself.
    const mode_t old_umask = ::umask(0);
    { SingleInstanceChecker checker(path_); }
    ::umask(old_umask);
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The file left behind by an earlier run blocks nobody.
    SingleInstanceChecker again(path_);
    EXPECT_FALSE(again.IsLocked());
}

TEST_F(SingleInstanceCheckerTest, ALinkOrAFolderAtThePathIsReportedAsAnUnopenableLockFile) {
    const std::string target = home_.Home() + "/elsewhere";
    ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
    {
        testsupport::LogCapture log;
        SingleInstanceChecker checker(path_);
        EXPECT_FALSE(checker.IsOpened());
        // A checker that could not open its file still reports locked.
        EXPECT_TRUE(checker.IsLocked());
        EXPECT_TRUE(log.Contains("Could not open lockfile"));
        EXPECT_NE(::access(target.c_str(), F_OK), 0) << "the link must not be followed";
    }
    ::unlink(path_.c_str());
    ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
    SingleInstanceChecker folder(path_);
    EXPECT_FALSE(folder.IsOpened());
    EXPECT_FALSE(folder.OpenError().empty());
}

}  // namespace
