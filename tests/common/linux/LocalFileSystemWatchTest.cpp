/*
 * Tests LocalFileSystem's change watching, folder listing and name sanitizing against a temporary
 * root. GetChanges blocks until a batch is ready, so Next runs it on another thread with a time
 * limit. Next then turns each Change into "kind path" text, with "->new path" added after moves. A
 * listing takes UpdateFolder on a folder, then repeated ListFolder calls until progress reaches
 * 10000, then CloseFile. A recording counter sender is installed for each test so that the
 * counters an event raises can be checked.
 */
#include "common/linux/LocalFileSystem.h"
#include "common/VadezuZozode.h"
#include "tests/support/Slowdown.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <set>

using testsupport::LogCapture;
using testsupport::RecordingCounterSender;
using Change = FileSystem::Change;

namespace {

class LocalFileSystemWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/localwatch-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        // Installed before any test code runs, so the counters of every event in the test are
        // recorded.
        counters_ = RecordingCounterSender::Install();
    }
    void TearDown() override {
        fs_.Close();
        boost::filesystem::remove_all(root_);
        // outside_ is a fixed path shared by all runs, so it is removed here as well as the root.
        boost::filesystem::remove_all(outside_);
        VadezuZozode::Instance().Release();
    }
    std::string At(const std::string& relative) const { return root_ + "/" + relative; }

    // The next batch of changes, as "kind path[->new path]" texts; none when nothing came for a
    // long while (the watch is then stopped, so a broken watch fails instead of hanging).
    std::vector<std::string> Next() {
        // Filled by GetChanges on the other thread, and read here only after the future is ready.
        std::queue<Change> q;
        auto waiting = std::async(std::launch::async, [&] { return fs_.GetChanges(&q); });
        if (waiting.wait_for(std::chrono::seconds(testsupport::Scaled(10))) != std::future_status::ready) {
            // On timeout, Stop wakes the blocked GetChanges so its thread can finish, and Resume
            // leaves the watch usable for later checks.
            fs_.Stop();
            waiting.wait();
            fs_.Resume();
            ADD_FAILURE() << "no change came";
            // One empty text rather than an empty list, so callers that take front() still get an
            // element.
            return {""};
        }
        EXPECT_EQ(waiting.get(), FileSystem::Succeeded);
        std::vector<std::string> out;
        for (; !q.empty(); q.pop()) {
            const Change& c = q.front();
            // The kind is printed as its enum number: below, 0 comes for a new file, 4 for a new
            // folder, 2 for a move within the tree and 1 for a file moved out.
            std::string text = std::to_string(c.kind) + " " + c.path.str();
            if (c.kind == FileSystem::FileMoved || c.kind == FileSystem::FolderMoved) text += "->" + c.new_path.str();
            out.push_back(text);
        }
        return out;
    }

    std::string root_;
    std::string outside_ = "/tmp/localwatch-outside";
    LocalFileSystem fs_;
    std::shared_ptr<RecordingCounterSender> counters_;
};

bool Has(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

TEST_F(LocalFileSystemWatchTest, CreationsRenamesAndMovesOut) {
    ASSERT_TRUE(fs_.Open(root_, true, false));
    testsupport::WriteFile(At("f.txt"), "hello");
    std::vector<std::string> batch = Next();
    ASSERT_FALSE(batch.empty());
    // Writing a new file yields a batch that starts with its creation, 0, and also holds a 3 for
    // the same file.
    EXPECT_EQ(batch.front(), "0 f.txt");
    EXPECT_TRUE(Has(batch, "3 f.txt"));

    // A folder made in the tree gets a watch of its own.
    boost::filesystem::create_directory(At("a"));
    EXPECT_EQ(Next(), std::vector<std::string>{"4 a"});
    testsupport::WriteFile(At("a/g.txt"), "x");
    EXPECT_EQ(Next().front(), "0 a/g.txt");

    boost::filesystem::rename(At("f.txt"), At("a/h.txt"));
    // A rename inside the tree arrives as one move carrying both paths.
    EXPECT_EQ(Next(), std::vector<std::string>{"2 f.txt->a/h.txt"});

    boost::filesystem::create_directory(outside_);
    boost::filesystem::rename(At("a/h.txt"), outside_ + "/h.txt");
    // A file moved out of the tree has no new path inside the root, so it is reported as kind 1
    // and counted as an untrusty event.
    EXPECT_EQ(Next(), std::vector<std::string>{"1 a/h.txt"});
    EXPECT_TRUE(counters_->Has("linux_fs_untrusty_event", "file_moved_to_trash"));

    // The program's own files never show up.
    testsupport::WriteFile(At(".cloud_temp_x"), "x");
    testsupport::WriteFile(At(".directory"), "x");
    // Written last, so its change arrives after the two program files have already been seen and
    // dropped.
    testsupport::WriteFile(At("last.txt"), "x");
    batch = Next();
    // Every change in the batch must name last.txt; a line naming either other file fails the
    // test.
    for (const auto& change : batch) EXPECT_NE(change.find("last.txt"), std::string::npos) << change;
}

TEST_F(LocalFileSystemWatchTest, StopEndsTheWait) {
    ASSERT_TRUE(fs_.Open(root_, true, false));
    std::queue<Change> q;
    auto waiting = std::async(std::launch::async, [&] { return fs_.GetChanges(&q); });
    // With nothing changing, GetChanges is still blocked after 300 ms.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    fs_.Stop();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(testsupport::Scaled(10))), std::future_status::ready);
    // Stop makes the blocked call return Stopped, not Succeeded.
    EXPECT_EQ(waiting.get(), FileSystem::Stopped);
}

TEST_F(LocalFileSystemWatchTest, ListingDescribesEntriesAndWatchesFolders) {
    boost::filesystem::create_directory(At("sub"));
    testsupport::WriteFile(At("file.bin"), std::string(123, 'x'));
    // Opened after "sub" was made: only the listing can put a watch on it.
    ASSERT_TRUE(fs_.Open(root_, true, false));
    // The empty path is the root itself.
    ASSERT_EQ(fs_.UpdateFolder(std::string("")), FileSystem::Succeeded);
    std::set<std::string> seen;
    for (;;) {
        int progress = -1;
        std::string name;
        bool is_folder = false, flag = false;
        uint64_t size = 0, inode = 0;
        int64_t mtime = 0;
        ASSERT_EQ(fs_.ListFolder(&progress, &name, &is_folder, &size, &mtime, &inode, &flag), FileSystem::Succeeded);
        // The call that reports 10000 carries no entry, so the loop ends before reading its
        // fields.
        if (progress == 10000) break;
        EXPECT_NE(inode, 0u);
        if (name == "file.bin") {
            EXPECT_FALSE(is_folder);
            EXPECT_EQ(size, 123u);
            EXPECT_GT(mtime, 0);
        } else {
            EXPECT_TRUE(is_folder);
        }
        // Kept in a set, since the test does not depend on the listing order.
        seen.insert(name);
    }
    EXPECT_EQ(seen, (std::set<std::string>{"file.bin", "sub"}));
    EXPECT_EQ(fs_.CloseFile(nullptr, nullptr, nullptr), FileSystem::Succeeded);
    // The listing put a watch on "sub": a file made there is reported with the folder in front.
    testsupport::WriteFile(At("sub/in.txt"), "x");
    EXPECT_EQ(Next().front(), "0 sub/in.txt");

    ASSERT_EQ(fs_.UpdateFolder(std::string("sub")), FileSystem::Succeeded);
    EXPECT_EQ(fs_.CloseFile(nullptr, nullptr, nullptr), FileSystem::Succeeded);
    boost::filesystem::create_directory(At("empty"));
    // Drains the folder-created change for "empty" so it does not spill into later checks.
    Next();
    ASSERT_EQ(fs_.UpdateFolder(std::string("empty")), FileSystem::Succeeded);
    int progress = 0;
    std::string name;
    bool is_folder = false, flag = false;
    uint64_t size = 0, inode = 0;
    int64_t mtime = 0;
    // An empty folder answers its first ListFolder with 10000 straight away.
    EXPECT_EQ(fs_.ListFolder(&progress, &name, &is_folder, &size, &mtime, &inode, &flag), FileSystem::Succeeded);
    EXPECT_EQ(progress, 10000);
    // A folder that does not exist is a Conflict.
    EXPECT_EQ(fs_.UpdateFolder(std::string("missing")), FileSystem::Conflict);
}

TEST_F(LocalFileSystemWatchTest, AListingClosedHalfWayAnswersAsFinished) {
    for (const char* entry : {"a.bin", "b.bin", "c.bin"}) testsupport::WriteFile(At(entry), "x");
    ASSERT_TRUE(fs_.Open(root_, false, false));
    int progress = -1;
    std::string name;
    bool is_folder = false, flag = false;
    uint64_t size = 0, inode = 0;
    int64_t mtime = 0;
    struct Step {
        const char* what;
        std::function<void()> close;
    };
    // Two ways to end a listing early: CloseFile, or closing and reopening the whole object.
    const Step steps[] = {
        {"CloseFile", [&] { EXPECT_EQ(fs_.CloseFile(nullptr, nullptr, nullptr), FileSystem::Succeeded); }},
        {"Close and Open", [&] {
             fs_.Close();
             ASSERT_TRUE(fs_.Open(root_, false, false));
         }},
    };
    for (const Step& step : steps) {
        ASSERT_EQ(fs_.UpdateFolder(std::string("")), FileSystem::Succeeded) << step.what;
        ASSERT_EQ(fs_.ListFolder(&progress, &name, &is_folder, &size, &mtime, &inode, &flag), FileSystem::Succeeded)
            << step.what;
        // With three entries the first call reports 0, so the listing is still mid-way when it is
        // closed.
        ASSERT_EQ(progress, 0) << step.what;
        step.close();
        progress = -1;
        // After the close, ListFolder answers as if the listing had ended: Succeeded with 10000.
        EXPECT_EQ(fs_.ListFolder(&progress, &name, &is_folder, &size, &mtime, &inode, &flag), FileSystem::Succeeded)
            << step.what;
        EXPECT_EQ(progress, 10000) << step.what;
    }
}

TEST_F(LocalFileSystemWatchTest, OpenedWithoutWatchingHasNoChangesToRead) {
    ASSERT_TRUE(fs_.Open(root_, false, false));
    std::queue<Change> q;
    // Opened with watching off, GetChanges has nothing to wait on and returns Fatal.
    EXPECT_EQ(fs_.GetChanges(&q), FileSystem::Fatal);
}

TEST_F(LocalFileSystemWatchTest, SanitizeName) {
    struct Case {
        std::string name;
        bool forbid_exclamation;
        bool clean;
        std::string out;
    };
    // '/' and NUL always become '_', and '!' does only when forbidden. A name that needs no change
    // returns true and leaves out as it was; a changed name returns false.
    const Case cases[] = {{"a/b", false, false, "a_b"}, {"a!b", false, true, "untouched"},
                          {"a!b", true, false, "a_b"},  {"abc", false, true, "untouched"},
                          {"", false, true, "untouched"}, {std::string("x\0y/", 4), false, false, "x_y_"}};
    for (const auto& c : cases) {
        // A fresh object for each case, because the '!' rule is fixed by Open's third argument.
        LocalFileSystem fs;
        ASSERT_TRUE(fs.Open(root_, false, c.forbid_exclamation));
        std::string out = "untouched";
        EXPECT_EQ(fs.SanitizeName(c.name, &out), c.clean) << c.name;
        EXPECT_EQ(out, c.out) << c.name;
        fs.Close();
    }
}
