/*
 * Tests the path helpers and filesystem wrappers: pure string functions that join, split and
 * normalise paths, and operations on a temporary home that report failures through a log line and
 * an optional error code. The string tests pin down exact slash handling with case tables. The
 * filesystem tests pair each success with a silent log and each failure with a message naming the
 * error and the paths involved. One test races eight threads creating the same deep folder, and
 * another places a search pattern across a 65536-byte offset in a large file.
 */
#include "common/FileSystemUtils.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>
#include <unistd.h>

#include <boost/system/error_code.hpp>

using testsupport::LogCapture;

namespace {

// True only when stat succeeds and reports a directory, so a missing path and a regular file both
// give false.
bool IsDir(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

TEST(PathJoins, JoinAndAppendInsertOneSlashOnlyWhereNeeded) {
    struct Case {
        std::string base, part, expected;
    };
    // Only the seam between base and part matters: one slash is added when neither side has it,
    // none when one side has it, both are kept when both have one (a//b), and an empty side
    // returns the other unchanged.
    const Case cases[] = {
        {"", "a", "a"},     {"a", "", "a"},       {"a/", "b", "a/b"}, {"a", "/b", "a/b"},
        {"a/", "/b", "a//b"}, {"a", "b", "a/b"}, {"/", "x", "/x"},   {"", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(JoinPath(c.base, c.part), c.expected) << c.base << " + " << c.part;
    std::string path = "root";
    // AppendPathComponent edits the string in place and returns a reference to that same string,
    // which lets calls be chained.
    EXPECT_EQ(&AppendPathComponent(path, "x"), &path);
    EXPECT_EQ(path, "root/x");
}

TEST(PathJoins, PopFirstComponent) {
    // Trace: a//b pops a and consumes one separator, leaving /b; the remaining slash then comes
    // back as its own / component, leaving b; the last pop empties the string. A leading slash
    // likewise pops as /.
    std::string path = "a//b";
    EXPECT_EQ(PopFirstPathComponent(&path), "a");
    EXPECT_EQ(PopFirstPathComponent(&path), "/");
    EXPECT_EQ(PopFirstPathComponent(&path), "b");
    EXPECT_EQ(path, "");
    path = "/a";
    EXPECT_EQ(PopFirstPathComponent(&path), "/");
    EXPECT_EQ(path, "a");
}

TEST(PathForms, SlashesRootsAndAbsolutePaths) {
    EXPECT_EQ(NormalizeSlashes("a\\b\\\\c/d"), "a/b//c/d");
    EXPECT_EQ(ToNativePath("C:\\x"), "C:/x");
    // FromNativePath leaves backslashes alone here, while NormalizeSlashes and ToNativePath turn
    // each one into a forward slash without merging runs.
    EXPECT_EQ(FromNativePath("a\\b"), "a\\b");
    struct Case {
        const char* path;
        bool root;
    };
    // One leading slash or backslash, or three slashes, count as a root directory; exactly two,
    // alone or before a name, do not, and neither does an empty path.
    const Case cases[] = {{"/home", true}, {"///x", true}, {"Screenshots", false}, {"//", false},
                          {"//server", false}, {"", false}, {"\\home", true}};
    for (const auto& c : cases) EXPECT_EQ(HasRootDirectory(c.path), c.root) << c.path;
    EXPECT_TRUE(IsAbsolutePath("/x"));
    EXPECT_FALSE(IsAbsolutePath("x/"));
    EXPECT_FALSE(IsAbsolutePath(""));
}

TEST(FileSystemUtils, PathExistsTellsMissingFromBroken) {
    testsupport::TempHome home;
    const std::string file = home.Root() + "/f";
    testsupport::WriteFile(file, "x");
    LogCapture capture;
    boost::system::error_code code;
    EXPECT_TRUE(PathExists(file, &code));
    EXPECT_FALSE(code);
    // A plain missing path is an ordinary false and logs nothing.
    EXPECT_FALSE(PathExists(home.Root() + "/missing", &code));
    EXPECT_TRUE(capture.Text().empty());

    // Asking below a regular file is not a simple absence: it fails with ENOTDIR, sets the code
    // and logs an error naming the path.
    EXPECT_FALSE(PathExists(file + "/below", &code));
    EXPECT_EQ(code.value(), ENOTDIR);
    EXPECT_TRUE(capture.Contains("[ERROR] "));
    EXPECT_TRUE(capture.Contains("Failed check path exists, error: "));
    EXPECT_TRUE(capture.Contains(", path: \"" + file + "/below\"."));
}

TEST(FileSystemUtils, CreateDirectoriesAcceptsAFolderAnotherThreadMadeMeanwhile) {
    // Two threads keeping screenshots may make the same folder at the same moment: the one that
    // loses the race still has its folder.
    testsupport::TempHome home;
    LogCapture capture;
    std::atomic<int> failures{0};
    // Fifty fresh nine-level paths, each created by eight threads at once; every call must return
    // true and no failure may be logged, so losing a race on any component must count as success.
    for (int round = 0; round < 50; ++round) {
        const std::string deep = home.Root() + "/" + std::to_string(round) + "/a/b/c/d/e/f/g/h";
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                // The second argument is the answer given when every component already exists, as
                // shown further down, so true here lets a thread that finds the folder made by
                // another still succeed.
                if (!CreateDirectories(deep, true)) ++failures;
            });
        for (auto& thread : threads) thread.join();
        ASSERT_TRUE(IsDir(deep));
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(capture.Contains("Failed to create directory")) << capture.Text();
}

TEST(FileSystemUtils, CreateDirectoriesWalksEveryComponent) {
    testsupport::TempHome home;
    LogCapture capture;
    const std::string deep = home.Root() + "/one/two";
    EXPECT_TRUE(CreateDirectories(deep, false));
    EXPECT_TRUE(IsDir(home.Root() + "/one"));
    EXPECT_TRUE(IsDir(deep));
    // All present: nothing to do, the answer is the caller's choice.
    EXPECT_TRUE(CreateDirectories(deep, true));
    EXPECT_FALSE(CreateDirectories(deep, false));
    EXPECT_TRUE(capture.Text().empty());

    // Relative with a doubled slash.
    char previous[4096];
    // The working directory is switched to the temporary home so the relative path lands there,
    // and switched back before the check so later tests are unaffected.
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(::chdir(home.Root().c_str()), 0);
    EXPECT_TRUE(CreateDirectories("rel//inner", false));
    ASSERT_EQ(::chdir(previous), 0);
    EXPECT_TRUE(IsDir(home.Root() + "/rel/inner"));

    // A file in the way: the failing component is named.
    testsupport::WriteFile(home.Root() + "/blocker", "x");
    boost::system::error_code code;
    // The optional third argument receives the error code set by the failure.
    EXPECT_FALSE(CreateDirectories(home.Root() + "/blocker/sub", true, &code));
    EXPECT_TRUE(code);
    EXPECT_TRUE(capture.Contains("Failed to create directory, error: "));
    EXPECT_TRUE(capture.Contains(", path: \"" + home.Root() + "/blocker/sub\"."));
}

TEST(FileSystemUtils, CopyRenameRemoveReportFailures) {
    testsupport::TempHome home;
    const std::string a = home.Root() + "/a.txt";
    const std::string b = home.Root() + "/b.txt";
    const std::string c = home.Root() + "/c.txt";
    testsupport::WriteFile(a, "content");
    {
        // A scoped capture shows that a successful copy, rename and remove log nothing.
        LogCapture quiet;
        EXPECT_TRUE(CopyPath(a, b));
        EXPECT_EQ(testsupport::ReadFile(b), "content");
        EXPECT_TRUE(RenamePath(b, c));
        EXPECT_FALSE(PathExists(b));
        EXPECT_TRUE(RemovePath(c));
        EXPECT_FALSE(PathExists(c));
        EXPECT_TRUE(quiet.Text().empty());
    }
    LogCapture capture;
    boost::system::error_code code;
    EXPECT_FALSE(CopyPath(home.Root() + "/none", b, &code));
    EXPECT_TRUE(code);
    EXPECT_TRUE(capture.Contains("Failed copy, error: "));
    // Copy and rename failures quote both the source and the destination.
    EXPECT_TRUE(capture.Contains(", from: \"" + home.Root() + "/none\", to: \"" + b + "\"."));
    EXPECT_FALSE(RenamePath(home.Root() + "/none", c));
    EXPECT_TRUE(capture.Contains(", from: \"" + home.Root() + "/none\", to: \"" + c + "\"."));

    LogCapture removal;
    // Removing a missing path returns false and logs exactly one line, but resets the code to no
    // error, unlike the failed copy before it.
    EXPECT_FALSE(RemovePath(home.Root() + "/none", &code));
    EXPECT_FALSE(code);
    EXPECT_EQ(removal.Lines().size(), 1u);
    EXPECT_TRUE(removal.Contains("Failed remove, error: "));
    EXPECT_TRUE(removal.Contains(", file: \"" + home.Root() + "/none\"."));
}

TEST(FileSystemUtils, FileContainsPatternAcrossBlockBoundaries) {
    testsupport::TempHome home;
    const std::string path = home.Root() + "/core";
    // The pattern starts at offset 65533, so its first three bytes sit before offset 65536 and the
    // rest after it; the search must join text across that point.
    std::string content(65536 - 3, 'x');
    content += "DERAV_URIZAZ";
    content += std::string(100000, 'y');
    testsupport::WriteFile(path, content);
    EXPECT_TRUE(FileContainsPattern(path, "DERAV_URIZAZ"));
    EXPECT_TRUE(FileContainsPattern(path, "xDE"));
    // A pattern longer than anything present and a missing file both give false.
    EXPECT_FALSE(FileContainsPattern(path, "DERAV_URIZAZ_ARIVIV"));
    EXPECT_FALSE(FileContainsPattern(home.Root() + "/missing", "x"));
}
