/*
 * Tests the file helpers of image_loader_native inside a temporary home. For the private folder, a
 * missing one is created 0700 whatever the umask, and a folder that is a link, a file, open to
 * others or another user's is replaced by a fresh sibling with a reason. For files, a new file is
 * written exclusively with mode 0600 and removed when a write fails, renames never replace, and
 * whole-file reads refuse links and folders. A write function can be swapped in for tests; the
 * fixture resets it after each test so a failing stub does not reach the next one.
 */
#include "common/linux/ImageLoaderNative.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <functional>
#include <string>
#include <vector>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace image_loader_native;
using testsupport::ReadFile;
using testsupport::TempHome;
using testsupport::WriteFile;

namespace {

// Keeps only the permission and setuid/setgid/sticky bits so results compare to 0700 or 0600;
// lstat makes a link report itself, and the zeroed st makes a missing path fail the expectation
// and yield 0.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// lstat counts a dangling link as existing.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Restores the umask at scope end.
struct UmaskScope {
    // umask is process-wide, so the old mask it returns is restored at scope end; otherwise later
    // tests would make files under the test's mask.
    explicit UmaskScope(mode_t mask) : old(::umask(mask)) {}
    ~UmaskScope() { ::umask(old); }
    mode_t old;
};

class ImageLoaderNativeTest : public ::testing::Test {
protected:
    void TearDown() override { SetWriteFunctionForTest(nullptr); }

    std::string Base() const { return home_.TmpDir(); }
    std::string Usual() const { return home_.TmpDir() + "/RurozUdirazoderuz"; }

    TempHome home_;
};

TEST_F(ImageLoaderNativeTest, MissingFolderIsCreatedPrivateWhateverTheUmask) {
    // With umask 0 nothing is masked off, so the 0700 must come from the code itself and not from
    // the umask.
    UmaskScope mask(0);
    // Both outputs start at the opposite of the expected value, so the test sees that the call
    // writes them.
    bool fresh = true;
    std::string reason = "stale";
    EXPECT_EQ(PreparePrivateFolder(Base(), "RurozUdirazoderuz", &fresh, &reason), Usual());
    EXPECT_FALSE(fresh);
    EXPECT_EQ(reason, "");
    EXPECT_EQ(ModeOf(Usual()), 0700u);
    // A second opening finds it and keeps it.
    EXPECT_EQ(PreparePrivateFolder(Base(), "RurozUdirazoderuz", &fresh, &reason), Usual());
    EXPECT_FALSE(fresh);
}

TEST_F(ImageLoaderNativeTest, MissingBaseIsCreatedToo) {
    // Three levels of the base are missing and must all be made.
    const std::string base = home_.Root() + "/no/such/tmp";
    bool fresh = true;
    std::string reason;
    EXPECT_EQ(PreparePrivateFolder(base, "RurozUdirazoderuz", &fresh, &reason), base + "/RurozUdirazoderuz");
    EXPECT_FALSE(fresh);
    EXPECT_EQ(ModeOf(base + "/RurozUdirazoderuz"), 0700u);
}

TEST_F(ImageLoaderNativeTest, UnsafeFolderIsReplacedByAFreshPrivateOne) {
    struct Case {
        const char* what;
        std::function<void(const std::string& usual, const std::string& elsewhere)> make;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"link to a folder",
         [](const std::string& usual, const std::string& elsewhere) {
             ::mkdir(elsewhere.c_str(), 0700);
             ASSERT_EQ(::symlink(elsewhere.c_str(), usual.c_str()), 0);
         },
         "it is a symbolic link"},
        {"dangling link",
         [](const std::string& usual, const std::string& elsewhere) {
             ASSERT_EQ(::symlink(elsewhere.c_str(), usual.c_str()), 0);
         },
         "it is a symbolic link"},
        {"open to others",
         [](const std::string& usual, const std::string&) {
             ::mkdir(usual.c_str(), 0700);
             ::chmod(usual.c_str(), 0777);
         },
         "its mode is 0777, not 0700"},
        {"a file", [](const std::string& usual, const std::string&) { WriteFile(usual, "x"); }, "it is not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string elsewhere = home_.Root() + "/elsewhere";
        // Each case builds its own trap at the usual path; the cleanup at the end of the loop
        // removes it before the next case.
        c.make(Usual(), elsewhere);
        bool fresh = false;
        std::string reason;
        const std::string folder = PreparePrivateFolder(Base(), "RurozUdirazoderuz", &fresh, &reason);
        EXPECT_TRUE(fresh);
        EXPECT_EQ(reason, c.reason);
        // The fresh folder must start with the usual path and a dash, then add exactly six more
        // characters: 1 + 6 = 7.
        EXPECT_EQ(folder.rfind(Usual() + "-", 0), 0u) << folder;
        EXPECT_EQ(folder.size(), Usual().size() + 7);
        EXPECT_EQ(ModeOf(folder), 0700u);
        // Nothing was made through the link.
        EXPECT_FALSE(Exists(elsewhere + "/RurozUdirazoderuz"));
        testsupport::RunCommand({"rm", "-rf", Usual(), folder, elsewhere});
    }
}

TEST_F(ImageLoaderNativeTest, FolderOfAnotherUserIsNotUsed) {
    // Giving the folder to uid 65534, which the reason quotes, needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
    ASSERT_EQ(::mkdir(Usual().c_str(), 0700), 0);
    ASSERT_EQ(::chown(Usual().c_str(), 65534, 65534), 0);
    bool fresh = false;
    std::string reason;
    const std::string folder = PreparePrivateFolder(Base(), "RurozUdirazoderuz", &fresh, &reason);
    EXPECT_TRUE(fresh);
    EXPECT_EQ(reason, "it belongs to another user (uid 65534)");
    EXPECT_NE(folder, Usual());
}

TEST_F(ImageLoaderNativeTest, NoFolderAtAllGivesEmptyAndSaysWhy) {
    // A base that is a file: nothing can be made under it, not even by root.
    const std::string base = home_.Root() + "/not-a-folder";
    WriteFile(base, "x");
    bool fresh = false;
    std::string reason;
    EXPECT_EQ(PreparePrivateFolder(base, "RurozUdirazoderuz", &fresh, &reason), "");
    // The reason must name both failures: the usual folder and then the fresh one.
    EXPECT_NE(reason.find("cannot be created"), std::string::npos) << reason;
    EXPECT_NE(reason.find("cannot be made either"), std::string::npos) << reason;
}

TEST_F(ImageLoaderNativeTest, NewFileIsPrivateAndComplete) {
    // Again umask 0, so the 0600 mode cannot come from the umask.
    UmaskScope mask(0);
    const std::string path = Base() + "/0.png";
    const std::string content(300000, 'p');
    const WriteOutcome outcome = WriteNewFile(path, content.data(), content.size());
    EXPECT_EQ(outcome.stage, WriteOutcome::kWritten);
    EXPECT_EQ(ReadFile(path), content);
    EXPECT_EQ(ModeOf(path), 0600u);
}

TEST_F(ImageLoaderNativeTest, TakenNameIsLeftAlone) {
    const std::string taken = Base() + "/0.png";
    WriteFile(taken, "old");
    // A taken name gives kExists, and the file keeps its old content.
    EXPECT_EQ(WriteNewFile(taken, "new", 3).stage, WriteOutcome::kExists);
    EXPECT_EQ(ReadFile(taken), "old");

    // A link at the name is never followed, dangling or not.
    const std::string target = home_.Root() + "/victim";
    const std::string link = Base() + "/1.png";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // First with the link dangling, the target must not be created; then, with the target present,
    // it must not be written.
    EXPECT_EQ(WriteNewFile(link, "new", 3).stage, WriteOutcome::kExists);
    EXPECT_FALSE(Exists(target));
    WriteFile(target, "victim");
    EXPECT_EQ(WriteNewFile(link, "new", 3).stage, WriteOutcome::kExists);
    EXPECT_EQ(ReadFile(target), "victim");
}

TEST_F(ImageLoaderNativeTest, CreateFailureIsReportedWithErrno) {
    const WriteOutcome outcome = WriteNewFile(Base() + "/missing/0.png", "x", 1);
    EXPECT_EQ(outcome.stage, WriteOutcome::kCreateFailed);
    // Creation fails because the parent folder is missing, and the outcome carries errno ENOENT.
    EXPECT_EQ(outcome.error, ENOENT);
}

TEST_F(ImageLoaderNativeTest, FailedWriteRemovesThePartlyWrittenFile) {
    for (const int error : {ENOSPC, EIO}) {
        SCOPED_TRACE(error);
        // These are static so the lambda below can read them without capturing anything; they are
        // reset on each pass of the loop.
        static int s_error;
        static int s_calls;
        s_error = error;
        s_calls = 0;
        // The first chunk goes through, the second fails: a real partial file.
        SetWriteFunctionForTest([](int fd, const void* data, size_t size) -> ssize_t {
            // Of the 100000 bytes, at most 4096 land on the first call; every later call fails
            // with the chosen errno.
            if (s_calls++ == 0) return ::write(fd, data, size < 4096 ? size : 4096);
            errno = s_error;
            return -1;
        });
        const std::string path = Base() + "/0.png";
        const std::string content(100000, 'x');
        const WriteOutcome outcome = WriteNewFile(path, content.data(), content.size());
        EXPECT_EQ(outcome.stage, WriteOutcome::kWriteFailed);
        EXPECT_EQ(outcome.error, error);
        // The partly written file must be gone after the failure.
        EXPECT_FALSE(Exists(path));
    }
}

// A real full disk: a tiny tmpfs in a mount namespace of this test's own.
TEST_F(ImageLoaderNativeTest, RealFullDiskIsNoSpaceAndLeavesNothing) {
    const std::string mount_point = home_.Root() + "/small";
    ASSERT_EQ(::mkdir(mount_point.c_str(), 0700), 0);
    // A private mount namespace with / made recursively private keeps the tmpfs from showing
    // outside this process; this needs privileges, so the test is skipped where any step fails.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "no private tmpfs here: " << std::strerror(errno);
    }
    const std::string path = mount_point + "/0.png";
    // 1 MiB cannot fit in the 64k tmpfs, so a write must fail with ENOSPC.
    const std::string content(1 << 20, 'x');
    const WriteOutcome outcome = WriteNewFile(path, content.data(), content.size());
    EXPECT_EQ(outcome.stage, WriteOutcome::kWriteFailed);
    EXPECT_EQ(outcome.error, ENOSPC);
    EXPECT_FALSE(Exists(path));
    ::umount(mount_point.c_str());
}

TEST_F(ImageLoaderNativeTest, RenameNeverReplaces) {
    const std::string from = Base() + "/0.png";
    const std::string to = home_.Home() + "/kept.png";
    WriteFile(from, "shot");
    WriteFile(to, "earlier");
    // The helper returns an errno value, 0 on success; on EEXIST both files keep their content.
    EXPECT_EQ(RenameNoReplace(from, to), EEXIST);
    EXPECT_EQ(ReadFile(to), "earlier");
    EXPECT_EQ(ReadFile(from), "shot");

    const std::string free_name = home_.Home() + "/kept (1).png";
    EXPECT_EQ(RenameNoReplace(from, free_name), 0);
    EXPECT_EQ(ReadFile(free_name), "shot");
    EXPECT_FALSE(Exists(from));
}

TEST_F(ImageLoaderNativeTest, ReadWholeFileRefusesLinksAndFolders) {
    const std::string file = Base() + "/a.png";
    WriteFile(file, std::string(200000, 'a'));
    std::string content;
    EXPECT_EQ(ReadWholeFile(file, &content), 0);
    EXPECT_EQ(content.size(), 200000u);

    const std::string link = Base() + "/b.png";
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    // A link gives ELOOP, a folder gives EINVAL and a missing path gives ENOENT, while a plain
    // file read in full gives 0.
    EXPECT_EQ(ReadWholeFile(link, &content), ELOOP);
    EXPECT_EQ(ReadWholeFile(Base(), &content), EINVAL);
    EXPECT_EQ(ReadWholeFile(Base() + "/none", &content), ENOENT);
}

}  // namespace
