/*
 * Tests the storage change readers. Snapshot replies go through ReadSnapshotReply and history
 * replies through ReadHistoryReply, each built byte by byte with Reply and decoded into a queue of
 * FileSystem::Change records. The tests check kinds, paths, sequences, sizes, tree revisions and
 * known numbers, and the result and log line for each truncated or malformed reply. They also
 * check the limits on path depth and length, and that random tails leave no path containing "..".
 * The global operator new and delete are replaced so that one test can bound a reader's peak heap
 * against the size of its reply.
 */
#include "common/StorageChangeReaders.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <random>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <new>

// The heap this program holds, and the most it held since the last reset: what a reader needs at
// its peak, its records included.
namespace {
// g_live is the usable size of every block now allocated; g_peak is the highest g_live seen since
// a test last set it.
std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};
}  // namespace

// The counts use malloc_usable_size rather than the requested size, so delete takes off exactly
// what new added. A zero-size request is given one byte so that a distinct non-null pointer still
// comes back.
void* operator new(size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    // fetch_add returns the value before the add, so adding the size again gives the total that
    // now includes this block.
    const size_t live = g_live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
    size_t peak = g_peak.load(std::memory_order_relaxed);
    // compare_exchange_weak reloads peak whenever it fails, so the loop ends once this store
    // succeeds or another thread has already stored a peak at least as large.
    while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
    return p;
}
// The array and sized forms forward to the plain ones, so every allocation and release is counted
// the same way.
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept {
    // A null pointer owns no block, so nothing is taken off for it.
    if (p) g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
    std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
// The size argument is ignored because the count is kept by each block's usable size.
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

using namespace storage_changes;
using testsupport::LogCapture;
using Change = FileSystem::Change;
using Bytes = std::vector<uint8_t>;

namespace {

// A little writer for reply fixtures, in the service's byte forms.
struct Reply {
    // Each writer appends to these bytes and returns *this, so a whole reply can be built as one
    // chain of calls.
    Bytes bytes;
    Reply& Byte(int b) { bytes.push_back(static_cast<uint8_t>(b)); return *this; }
    // The number is written through the reader module's own WriteVarint64, so fixtures use exactly
    // the encoding that the readers decode.
    Reply& Var(uint64_t v) {
        CommandBuffer out;
        WriteVarint64(out, v);
        bytes.insert(bytes.end(), out.begin(), out.end());
        return *this;
    }
    Reply& Name(const std::string& s) {
        CommandBuffer out;
        WriteName(out, s.data(), s.size());
        bytes.insert(bytes.end(), out.begin(), out.end());
        return *this;
    }
    // Writes a one-byte length followed by the raw bytes, so it holds the size correctly only for
    // names of up to 255 bytes; "name" and "zero byte" cases rely on this to lie about or embed
    // content.
    Reply& Short(const std::string& s) {
        Byte(static_cast<int>(s.size()));
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    Reply& Tree(const TreeId& t) {
        bytes.insert(bytes.end(), t.data(), t.data() + TreeId::kSize);
        return *this;
    }
    // Writes Hash::kSize copies of the fill byte, giving a recognisable hash such as all 0xAA.
    Reply& HashOf(int fill) {
        for (size_t i = 0; i < Hash::kSize; ++i) Byte(fill);
        return *this;
    }
    // Writes two bytes, low byte first: Flags(2) gives 02 00 and Flags(0x103) gives 03 01.
    Reply& Flags(int flags) { return Byte(flags & 0xFF).Byte(flags >> 8); }
    // Writes the varints 1, 2 and 3 that stand ahead of each history command's own fields in these
    // fixtures.
    Reply& Triple() { return Var(1).Var(2).Var(3); }
};

// The two ids built from this differ only in their last byte.
TreeId MakeTree(uint8_t last) {
    uint8_t raw[TreeId::kSize] = {};
    raw[0] = 0x10;
    raw[TreeId::kSize - 1] = last;
    return TreeId(raw);
}

const TreeId kRoot = MakeTree(1);
const TreeId kMounted = MakeTree(2);

// Empties the queue into a vector, keeping the order in which the reader queued the records.
std::vector<Change> Drain(std::queue<Change>& q) {
    std::vector<Change> out;
    while (!q.empty()) {
        out.push_back(q.front());
        q.pop();
    }
    return out;
}

// Snapshot header: the storage revision (root tree, 7), total, used, an empty print.
Reply SnapshotHeader(uint64_t total, uint64_t used) {
    Reply r;
    r.Var(1).Tree(kRoot).Var(7).Var(total).Var(used).Var(0);
    return r;
}

struct SnapshotRun {
    FileSystem::Result result;
    std::vector<Change> changes;
    std::map<TreeId, uint64_t> trees;
    int tree_info_calls = 0;
};

// The tree-info query counts its calls and hands back tree_flag for every tree, and the revision
// callback keeps the last revision reported for each tree in trees.
SnapshotRun RunSnapshot(const Reply& reply, int tree_flag = 0) {
    SnapshotRun run;
    BinaryReader reader(reply.bytes.data(), reply.bytes.size());
    std::queue<Change> q;
    TreeInfoQuery info = [&](const TreeId&, int* flag) {
        ++run.tree_info_calls;
        *flag = tree_flag;
        return FileSystem::Succeeded;
    };
    run.result = ReadSnapshotReply(reader, &q, info, [&](const TreeId& t, uint64_t rev) { run.trees[t] = rev; });
    run.changes = Drain(q);
    return run;
}

}  // namespace

TEST(StorageChangeRoutines, ParentPathAndStripAndTreeForPath) {
    struct Case {
        std::string in;
        bool ok;
        std::string out;
    };
    // "/a" becomes "/"; "/" and a name with no slash return false and leave the string as it was.
    const Case cases[] = {{"/a/b", true, "/a"}, {"/a", true, "/"}, {"a/b", true, "a"}, {"/", false, "/"},
                          {"abc", false, "abc"}};
    for (const auto& c : cases) {
        std::string p = c.in;
        EXPECT_EQ(ParentPath(p), c.ok) << c.in;
        EXPECT_EQ(p, c.out) << c.in;
    }
    std::string s = "/x";
    StripLeadingSlash(s);
    EXPECT_EQ(s, "x");
    s.clear();
    StripLeadingSlash(s);
    EXPECT_EQ(s, "");

    std::map<TreeId, TreeRow> rows;
    rows[kRoot] = TreeRow{"/", 0, 0};
    rows[kMounted] = TreeRow{"/m", 0, 0};
    // A path under /m resolves to the mounted tree even though "/" is a prefix of it too, while
    // "x", which does not start with a slash, matches no row and gives a null id.
    EXPECT_EQ(FindTreeForPath(rows, "/m/f"), kMounted);
    EXPECT_EQ(FindTreeForPath(rows, "/a"), kRoot);
    EXPECT_TRUE(FindTreeForPath(rows, "x").IsNull());
}

TEST(StorageChangeRoutines, SafeRemotePaths) {
    for (const char* good : {"/", "/a", "a", "/a/b", "/a b/ü", "/.hidden"})
        EXPECT_TRUE(IsSafeRemotePath(good)) << good;
    // The NUL case is built with an explicit length of 4 so that the zero byte stays inside the
    // string.
    for (const std::string& bad : std::vector<std::string>{"", "//", "/..", "/a/../b", "/a/.", "a//b", "/a/", std::string("/a\0b", 4)})
        EXPECT_FALSE(IsSafeRemotePath(bad)) << bad;
}

TEST(StorageSnapshot, RootOnly) {
    Reply r = SnapshotHeader(1000, 0);
    // In order: entry command 1, folder flags 2, the name, and two numbers, then descend (2),
    // ascend (3) and done (0).
    r.Byte(1).Flags(2).Short("/").Var(5).Var(9)  // the root folder
        .Byte(2).Byte(3).Byte(0);                // descend into it, ascend, done
    SnapshotRun run = RunSnapshot(r);
    ASSERT_EQ(run.result, FileSystem::Succeeded);
    ASSERT_EQ(run.changes.size(), 4u);
    struct Want {
        int kind;
        std::string path;
        uint64_t sequence;
        uint64_t size;
    };
    // There are four records: the root folder (kind 4), then the closing kinds 13, 12 and 11. The
    // sequences run 1, 2, 3, and the last one takes the revision, 7. Kind 12 carries total minus
    // used, here 1000 - 0.
    const Want want[] = {{4, "", 1, 0}, {13, "", 2, 1000}, {12, "", 3, 1000}, {11, "", 7, 1000}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(run.changes[i].kind, want[i].kind) << i;
        EXPECT_EQ(run.changes[i].path, want[i].path) << i;
        EXPECT_EQ(run.changes[i].sequence, want[i].sequence) << i;
        EXPECT_EQ(run.changes[i].size, want[i].size) << i;
        EXPECT_EQ(run.changes[i].tree, kRoot) << i;
        EXPECT_FALSE(run.changes[i].from_history);
    }
    EXPECT_EQ(run.changes[3].revision, 7u);
    // Only the root tree is reported, with the header's revision.
    EXPECT_EQ(run.trees, (std::map<TreeId, uint64_t>{{kRoot, 7}}));
}

TEST(StorageSnapshot, MountPointFilesAndSizes) {
    Reply r = SnapshotHeader(100, 30);
    r.Byte(1).Flags(2).Short("/").Var(5).Var(9).Byte(2)                             // "/" and into it
        .Byte(1).Flags(1).Short("a").Var(6).Var(111).Var(10).HashOf(0xAA)            // file /a, 10 bytes
        .Byte(1).Flags(0).Short("m").Var(77).Tree(kMounted).Var(40).Var(41).Byte(2)  // mount /m, into it
        .Byte(1).Flags(1).Short("f").Var(8).Var(222).Var(20).HashOf(0xBB)            // file /m/f, 20 bytes
        .Byte(3).Byte(3).Byte(0);
    LogCapture log;
    SnapshotRun run = RunSnapshot(r, 0);
    ASSERT_EQ(run.result, FileSystem::Succeeded);
    EXPECT_FALSE(log.Contains("inconsistent size"));
    // The query runs only for the mount point, which takes over its flag.
    EXPECT_EQ(run.tree_info_calls, 1);
    // "/", "/a", mount folder, mount record, "/m/f", 13, 12, 11 root, 11 mounted
    ASSERT_EQ(run.changes.size(), 9u);
    const Change& a = run.changes[1];
    EXPECT_EQ(a.path, "a");
    EXPECT_EQ(a.size, 10u);
    EXPECT_EQ(a.mtime, 111u);
    const Change& mount = run.changes[3];
    EXPECT_EQ(mount.kind, 18);
    EXPECT_EQ(mount.tree, kRoot);
    EXPECT_EQ(mount.second_tree, kMounted);
    EXPECT_EQ(mount.extra_sequence, 77u);
    EXPECT_EQ(mount.tree_flag, 0);
    // The root tree numbers /, /a, the mount folder and the mount record 1 to 4, while /m/f starts
    // again at 1 in the mounted tree, so each tree has its own sequence.
    EXPECT_EQ(mount.sequence, 4u);
    const Change& f = run.changes[4];
    EXPECT_EQ(f.path, "m/f");
    EXPECT_EQ(f.tree, kMounted);
    EXPECT_EQ(f.sequence, 1u);
    EXPECT_TRUE(f.second_tree.IsNull());
    EXPECT_EQ(run.changes[6].kind, 12);
    // Kind 12 is total minus used: 100 - 30 = 70.
    EXPECT_EQ(run.changes[6].size, 70u);
    const Change& last = run.changes[8];
    EXPECT_EQ(last.kind, 11);
    EXPECT_EQ(last.tree, kMounted);
    EXPECT_EQ(last.path, "m");
    EXPECT_EQ(last.revision, 40u);
    // The mounted tree's revision is its recursive revision, 40; the listing revision, 41, is not
    // the one reported.
    EXPECT_EQ(run.trees.at(kMounted), 40u);
}

// The files add up to 30 bytes but the header says 31 are used, so the mismatch is logged while
// the reply still succeeds. With used above total (31 > 10), the free-space record gives 0 rather
// than a wrapped-around number.
TEST(StorageSnapshot, UsedAboveTotalGivesNoFreeSpaceAndTheSizeErrorGoesOn) {
    Reply r = SnapshotHeader(10, 31);
    r.Byte(1).Flags(2).Short("/").Var(5).Var(9).Byte(2)
        .Byte(1).Flags(1).Short("a").Var(6).Var(1).Var(30).HashOf(1)
        .Byte(3).Byte(0);
    LogCapture log;
    SnapshotRun run = RunSnapshot(r);
    ASSERT_EQ(run.result, FileSystem::Succeeded);
    EXPECT_TRUE(log.Contains("Invalid READPATH received (inconsistent size=31 versus actual size=30)."));
    const Change& free_space = run.changes[run.changes.size() - 2];
    EXPECT_EQ(free_space.kind, 12);
    EXPECT_EQ(free_space.size, 0u);
}

TEST(StorageSnapshot, EveryTruncationAndBadCommandFails) {
    struct Case {
        const char* what;
        Reply reply;
        FileSystem::Result result;
        const char* log;
    };
    // A header plus the root entry, not yet descended into, which the later cases extend.
    auto root = [] { return SnapshotHeader(1, 0).Byte(1).Flags(2).Short("/").Var(5).Var(9); };
    Reply no_sizes;
    no_sizes.Var(1).Tree(kRoot).Var(7).Var(1);
    Reply no_print;
    // Only the missing print is Failed rather than Fatal; every other truncation here is Fatal.
    no_print.Var(1).Tree(kRoot).Var(7).Var(1).Var(0).Var(5);
    const Case cases[] = {
        {"sizes", no_sizes, FileSystem::Fatal, "Invalid ReadPath received  (missing totalSize and userSize)."},
        {"print", no_print, FileSystem::Failed, "Invalid ReadPath received  (missing binary print)."},
        {"command", SnapshotHeader(1, 0), FileSystem::Fatal, "(missing command)."},
        {"flags", SnapshotHeader(1, 0).Byte(1).Byte(2), FileSystem::Fatal, "(missing flags)."},
        {"name", SnapshotHeader(1, 0).Byte(1).Flags(2).Byte(5), FileSystem::Fatal, "(missing name)."},
        {"number", SnapshotHeader(1, 0).Byte(1).Flags(2).Short("/"), FileSystem::Fatal, "(missing revision)."},
        {"listing", SnapshotHeader(1, 0).Byte(1).Flags(2).Short("/").Var(1), FileSystem::Fatal,
         "Invalid ReadPath received (missing listing revision)."},
        {"file values", root().Byte(2).Byte(1).Flags(1).Short("a").Var(1).Var(1), FileSystem::Fatal,
         "Invalid ReadPath received ."},
        {"mount tree", root().Byte(2).Byte(1).Flags(0).Short("m").Var(1).Byte(1), FileSystem::Fatal,
         "(missing TreeId)."},
        {"mount recursive", root().Byte(2).Byte(1).Flags(0).Short("m").Var(1).Tree(kMounted), FileSystem::Fatal,
         "(missing recursive revision in VFS_IMPOINT)."},
        {"mount listing", root().Byte(2).Byte(1).Flags(0).Short("m").Var(1).Tree(kMounted).Var(1), FileSystem::Fatal,
         "(missing listing revision in VFS_IMPOINT)."},
        {"shared tree", root().Byte(2).Byte(1).Flags(3).Short("s").Var(1).Var(1), FileSystem::Fatal,
         "(missing shared tree id)."},
        {"descend after file", root().Byte(2).Byte(1).Flags(1).Short("a").Var(1).Var(1).Var(1).HashOf(1).Byte(2),
         FileSystem::Fatal, "Invalid EDiff received (inconsistent VFSB_DESCEND)."},
        {"ascend at top", SnapshotHeader(1, 0).Byte(3), FileSystem::Fatal,
         "Invalid snapshot received (inconsistent VFSB_ASCEND)."},
        {"done inside", root().Byte(2).Byte(0), FileSystem::Fatal, "(inconsistent VFSB_DONE)."},
        {"bad command", root().Byte(9), FileSystem::Fatal, "Invalid snapshot received (invalid command)."},
        {"dot-dot name", root().Byte(2).Byte(1).Flags(2).Short("..").Var(1).Var(1), FileSystem::Fatal,
         "(invalid name)."},
        {"slash in name", root().Byte(2).Byte(1).Flags(1).Short("a/b").Var(1), FileSystem::Fatal, "(invalid name)."},
        {"empty name", root().Byte(2).Byte(1).Flags(2).Short("").Var(1), FileSystem::Fatal, "(invalid name)."},
        {"zero byte", root().Byte(2).Byte(1).Flags(2).Short(std::string("a\0", 2)).Var(1), FileSystem::Fatal,
         "(invalid name)."},
    };
    for (const auto& c : cases) {
        LogCapture log;
        SnapshotRun run = RunSnapshot(c.reply);
        EXPECT_EQ(run.result, c.result) << c.what;
        EXPECT_TRUE(log.Contains(c.log)) << c.what << "\n" << log.Text();
        // A reply that fails reports no tree revision at all, even where its root entry was read.
        EXPECT_TRUE(run.trees.empty()) << c.what;
    }
}

namespace {

struct HistoryRun {
    FileSystem::Result result;
    std::vector<Change> changes;
    std::map<TreeId, uint64_t> known;
    bool broken = false;
};

Reply HistoryHeader(uint64_t new_revision, uint64_t first_sequence) {
    Reply r;
    // The header is the new revision and the first sequence, followed by two numbers these
    // fixtures always fix.
    r.Var(new_revision).Var(first_sequence).Var(3).Var(0);
    return r;
}

// known starts with the root at from; advance adds one to a tree's number and set_number
// overwrites it, so a test can see how many commands moved each tree.
HistoryRun RunHistory(const Reply& reply, uint64_t from = 5) {
    HistoryRun run;
    run.known[kRoot] = from;
    HistoryContext context;
    context.tree = kRoot;
    context.from_revision = from;
    context.tree_info = [](const TreeId&, int* flag) {
        *flag = 0;
        return FileSystem::Succeeded;
    };
    context.advance = [&](const TreeId& t) { ++run.known[t]; };
    context.set_number = [&](const TreeId& t, uint64_t n) { run.known[t] = n; };
    BinaryReader reader(reply.bytes.data(), reply.bytes.size());
    std::queue<Change> q;
    run.result = ReadHistoryReply(reader, context, &q, &run.broken);
    run.changes = Drain(q);
    return run;
}

}  // namespace

TEST(StorageHistory, NothingNewAndGoingBack) {
    // When the new revision equals the one asked from, the trailing command byte is not turned
    // into any record and the known number stays at 5.
    HistoryRun same = RunHistory(HistoryHeader(5, 0).Byte(7), 5);
    EXPECT_EQ(same.result, FileSystem::Succeeded);
    EXPECT_TRUE(same.changes.empty());
    EXPECT_EQ(same.known.at(kRoot), 5u);

    LogCapture log;
    // A revision older than the one asked from is Fatal and marks the history as broken.
    HistoryRun back = RunHistory(HistoryHeader(3, 0), 5);
    EXPECT_EQ(back.result, FileSystem::Fatal);
    EXPECT_TRUE(back.broken);
    EXPECT_TRUE(log.Contains("New revision < request revision."));
}

TEST(StorageHistory, SequencesRevisionAndKnownNumberAdvance) {
    Reply r = HistoryHeader(9, 100);
    r.Byte(7).Triple().Name("/a").Var(10).Var(111).Var(0).HashOf(1)
        .Byte(7).Triple().Name("/b").Var(20).Var(222).Var(0).HashOf(2)
        .Byte(4).Triple().Name("/a").Name("/c");
    HistoryRun run = RunHistory(r);
    ASSERT_EQ(run.result, FileSystem::Succeeded);
    ASSERT_EQ(run.changes.size(), 3u);
    const int kinds[] = {0, 0, 10};
    for (size_t i = 0; i < 3; ++i) {
        // Sequences start one after the header's first sequence: 101, 102, 103, and every record
        // carries the new revision, 9.
        EXPECT_EQ(run.changes[i].sequence, 101 + i);
        EXPECT_EQ(run.changes[i].kind, kinds[i]);
        EXPECT_EQ(run.changes[i].revision, 9u);
        EXPECT_TRUE(run.changes[i].from_history);
    }
    EXPECT_EQ(run.changes[0].path, "a");
    EXPECT_EQ(run.changes[1].size, 20u);
    EXPECT_EQ(run.changes[2].path, "a");
    EXPECT_EQ(run.changes[2].new_path, "c");
    // The root is advanced once per command, 5 + 3 = 8, rather than set to the new revision.
    EXPECT_EQ(run.known.at(kRoot), 8u);
}

TEST(StorageHistory, HierarchyEntriesThenOneClosingRecord) {
    Reply r = HistoryHeader(9, 50);
    r.Byte(11).Triple().Name("/a").Var(0)
        .Byte(1).Flags(2).Short("b").Byte(2)
        .Byte(1).Flags(1).Short("c").Var(5).Var(6).HashOf(3)
        .Byte(3).Byte(0);
    HistoryRun run = RunHistory(r);
    ASSERT_EQ(run.result, FileSystem::Succeeded);
    ASSERT_EQ(run.changes.size(), 3u);
    EXPECT_EQ(run.changes[0].path, "a/b");
    EXPECT_EQ(run.changes[0].kind, 4);
    EXPECT_FALSE(run.changes[0].first_flag);
    // Entries inside the hierarchy share the header's sequence, 50, while the closing kind 21
    // record takes 51 and has first_flag set. The whole hierarchy advances the root only once, 5 →
    // 6.
    EXPECT_EQ(run.changes[0].sequence, 50u);
    EXPECT_EQ(run.changes[1].path, "a/b/c");
    EXPECT_EQ(run.changes[1].kind, 0);
    EXPECT_EQ(run.changes[1].size, 6u);
    EXPECT_EQ(run.changes[1].sequence, 50u);
    EXPECT_EQ(run.changes[2].kind, 21);
    EXPECT_EQ(run.changes[2].sequence, 51u);
    EXPECT_TRUE(run.changes[2].first_flag);
    EXPECT_EQ(run.known.at(kRoot), 6u);
}

TEST(StorageHistory, MountPointAccessModesAndQuota) {
    Reply r = HistoryHeader(9, 0);
    r.Byte(14).Triple().Name("/m").Tree(kMounted)
        .Byte(13).Var(1).Var(1).Byte(0).Var(1).Var(1).Byte(0)   // access mode 0: no record
        .Byte(13).Var(1).Var(1).Byte(4).Var(1).Var(1).Byte(0)   // mode 4: kind 23
        .Byte(10).Var(1).Var(1).Byte(2).Var(4096);
    HistoryRun run = RunHistory(r);
    ASSERT_EQ(run.result, FileSystem::Succeeded);
    ASSERT_EQ(run.changes.size(), 3u);
    EXPECT_EQ(run.changes[0].kind, 18);
    EXPECT_EQ(run.changes[0].second_tree, kMounted);
    EXPECT_EQ(run.changes[0].extra_sequence, 1u);
    // The mounted tree's known number is set to 0 rather than advanced.
    EXPECT_EQ(run.known.at(kMounted), 0u);
    EXPECT_EQ(run.changes[1].kind, 23);
    // The mode-0 command queues no record but still uses a sequence, so the mode-4 record is
    // numbered 3: the mount is 1 and the silent one 2.
    EXPECT_EQ(run.changes[1].sequence, 3u);
    EXPECT_TRUE(run.changes[1].second_tree.IsNull());
    EXPECT_EQ(run.changes[2].kind, 14);
    EXPECT_EQ(run.changes[2].size, 4096u);
    // Four commands advance the root four times, 5 → 9.
    EXPECT_EQ(run.known.at(kRoot), 9u);
}

TEST(StorageHistory, FailuresKeepWhatCameBefore) {
    struct Case {
        const char* what;
        Reply body;
        FileSystem::Result result;
        const char* log;
    };
    auto h = [] { return HistoryHeader(9, 0); };
    // The missing mount folder and a bad shared tree id are only Failed; every other fault here is
    // Fatal.
    const Case cases[] = {
        {"header", Reply().Var(9).Var(0), FileSystem::Fatal, "Failed decode param index: 2."},
        {"no revision", Reply(), FileSystem::Fatal, "Failed decode param index: 0."},
        {"deleted name", h().Byte(3).Triple(), FileSystem::Fatal, "Invalid HISTORY received ."},
        {"rename new", h().Byte(4).Triple().Name("/a"), FileSystem::Fatal, "(missing newname)."},
        {"folder mode", h().Byte(5).Triple().Name("/a"), FileSystem::Fatal, "(missing mode attributes)."},
        {"removed stamp", h().Byte(9).Var(1), FileSystem::Fatal, "(missing timestamp)."},
        {"quota command", h().Byte(10).Var(1).Var(1).Byte(9).Var(1), FileSystem::Fatal,
         "(invalid quota command)."},
        {"mask", h().Byte(13).Var(1).Var(1).Byte(1).Var(1).Var(1), FileSystem::Fatal,
         "Invalid HISTORY received (missing mask)."},
        {"mount dir", h().Byte(14).Triple(), FileSystem::Failed, "(missing dir)."},
        {"shared tree", h().Byte(15).Triple().Name("/s").Byte(1), FileSystem::Failed, "(invalid tree id)."},
        {"hier done", h().Byte(11).Triple().Name("/a").Var(0).Byte(5).Short("x").Byte(0), FileSystem::Fatal,
         "Invalid MKHIER received  (inconsistent HIER_DONE)."},
        {"hier mount", h().Byte(11).Triple().Name("/a").Var(0).Byte(1).Flags(0).Short("x"), FileSystem::Fatal,
         "VFS_IMPOINT! Should not be here!"},
        {"hier update", h().Byte(11).Triple().Name("/a").Var(0).Byte(4), FileSystem::Fatal,
         "HIER_UPDATE! Should not be here!"},
        {"hier chdir", h().Byte(11).Triple().Name("/a").Var(0).Byte(5), FileSystem::Fatal,
         "(inconsistent HIER_CHDIR)"},
        {"command 12", h().Byte(12), FileSystem::Fatal, "Invalid command sequence received, command: 12, path: \"\"."},
        {"dot-dot path", h().Byte(3).Triple().Name("/a/../../etc"), FileSystem::Fatal, "(invalid name)."},
        {"dot-dot entry", h().Byte(11).Triple().Name("/a").Var(0).Byte(1).Flags(2).Short(".."), FileSystem::Fatal,
         "(invalid name)."},
        {"chdir out", h().Byte(11).Triple().Name("/a").Var(0).Byte(5).Short("/.."), FileSystem::Fatal,
         "(invalid name)."},
    };
    for (const auto& c : cases) {
        LogCapture log;
        HistoryRun run = RunHistory(c.body);
        EXPECT_EQ(run.result, c.result) << c.what;
        EXPECT_TRUE(log.Contains(c.log)) << c.what << "\n" << log.Text();
        // Records queued before a failure are kept, but none of them may carry a path with "..".
        for (const Change& change : run.changes) EXPECT_EQ(change.path.str().find(".."), std::string::npos) << c.what;
    }
    // A failure inside a hierarchy still closes it with its record.
    HistoryRun partial = RunHistory(h().Byte(11).Triple().Name("/a").Var(0).Byte(1).Flags(2).Short("b").Byte(4));
    ASSERT_EQ(partial.changes.size(), 2u);
    EXPECT_EQ(partial.changes[1].kind, 21);
}

// Random bytes after a valid header never crash a reader, and every path that comes out stays in.
TEST(StorageReaders, RandomRepliesStayBounded) {
    // The fixed seed makes the rounds repeatable. Byte values are kept under 24 so the tails read
    // as command codes and short lengths, and each tail goes after a valid header of both kinds.
    std::mt19937 random(7);
    for (int round = 0; round < 3000; ++round) {
        Reply tail;
        const int n = static_cast<int>(random() % 64);
        for (int i = 0; i < n; ++i) tail.Byte(static_cast<int>(random() % 24));
        Reply history = HistoryHeader(9, 0);
        history.bytes.insert(history.bytes.end(), tail.bytes.begin(), tail.bytes.end());
        HistoryRun h = RunHistory(history);
        Reply snapshot = SnapshotHeader(1, 0);
        snapshot.bytes.insert(snapshot.bytes.end(), tail.bytes.begin(), tail.bytes.end());
        SnapshotRun s = RunSnapshot(snapshot);
        for (const auto* list : {&h.changes, &s.changes})
            for (const Change& c : *list) {
                EXPECT_EQ(c.path.str().find(".."), std::string::npos);
                EXPECT_EQ(c.new_path.str().find(".."), std::string::npos);
            }
    }
}

// A chain of `levels` folders, each named `name` and entered, under the root; then back out and
// done. Nesting costs the service a few bytes per level and the reader a whole path per record.
static Reply NestedSnapshot(size_t levels, const std::string& name) {
    Reply r = SnapshotHeader(1, 0);
    r.Byte(1).Flags(2).Short("/").Var(5).Var(9).Byte(2);
    for (size_t i = 0; i < levels; ++i) r.Byte(1).Flags(2).Short(name).Var(5).Var(9).Byte(2);
    for (size_t i = 0; i <= levels; ++i) r.Byte(3);
    r.Byte(0);
    return r;
}

static Reply NestedHierarchy(size_t levels, const std::string& name) {
    Reply r = HistoryHeader(9, 50);
    r.Byte(11).Triple().Name("/a").Var(0);
    // Each level is an entry followed by a descend; there are exactly levels ascends because the
    // hierarchy's base is not an entry.
    for (size_t i = 0; i < levels; ++i) r.Byte(1).Flags(2).Short(name).Byte(2);
    for (size_t i = 0; i < levels; ++i) r.Byte(3);
    r.Byte(0);
    return r;
}

// What came before a failure stays, and no more than the allowed depth of it: every path within
// the limits.
static void ExpectHeldToTheLimits(const std::vector<Change>& changes, const char* what) {
    // Allows a chain at the deepest allowed level plus a few records around it; an unbounded
    // reader on a hostile nest would queue far more.
    EXPECT_LE(changes.size(), kMaxRemotePathDepth + 5) << what;
    for (const Change& change : changes) {
        EXPECT_LE(change.path.size(), kMaxRemotePathBytes) << what;
        EXPECT_LE(RemotePathDepth(change.path.str()), kMaxRemotePathDepth) << what;
    }
}

// A hierarchy whose current folder grows by `times` HIER_CHDIR of `part`.
static Reply HierarchyChangingInto(size_t times, const std::string& part) {
    Reply r = HistoryHeader(9, 50);
    r.Byte(11).Triple().Name("/a").Var(0);
    for (size_t i = 0; i < times; ++i) r.Byte(5).Short(part);
    r.Byte(0);
    return r;
}

// Fifteen 255-byte names, each with its slash, stay inside kMaxRemotePathBytes, and a sixteenth
// crosses it. The 20000-level nest must fail on depth, not on memory or time.
TEST(StorageSnapshot, PathsAreHeldToTheLocalPathLimitAndADepth) {
    const std::string longest(255, 'x');
    struct Case {
        const char* what;
        size_t levels;
        std::string name;
        FileSystem::Result result;
        const char* line;
    };
    const Case cases[] = {
        {"as deep as allowed", kMaxRemotePathDepth, "a", FileSystem::Succeeded, ""},
        {"one level deeper", kMaxRemotePathDepth + 1, "a", FileSystem::Fatal, "Invalid ReadPath received  (path too deep)."},
        {"a hostile nest", 20000, "a", FileSystem::Fatal, "Invalid ReadPath received  (path too deep)."},
        {"as long as allowed", 15, longest, FileSystem::Succeeded, ""},  // 15 x 256 bytes
        {"one name longer", 16, longest, FileSystem::Fatal, "Invalid ReadPath received  (path too long)."},
    };
    for (const Case& c : cases) {
        LogCapture log;
        SnapshotRun run = RunSnapshot(NestedSnapshot(c.levels, c.name));
        EXPECT_EQ(run.result, c.result) << c.what;
        if (*c.line) {
            EXPECT_TRUE(log.Contains(c.line)) << c.what;
        }
        ExpectHeldToTheLimits(run.changes, c.what);
    }
}

// Replies of about 1.1 MB, each as deep as the path limits let a folder chain go, chain after
// chain: the records must not hold their folders' paths once per entry, but take memory in
// proportion to the reply.
TEST(StorageSnapshot, MemoryGrowsWithTheReplyNotWithItsDepth) {
    struct Case {
        const char* what;
        size_t levels;
        std::string name;
    };
    const Case cases[] = {
        {"deep folders of one-byte names", kMaxRemotePathDepth, "a"},
        {"deep folders of seven-byte names", kMaxRemotePathDepth - 1, "abcdefg"},
        {"deep folders of long names", 15, std::string(255, 'x')},
        {"files in one folder", 0, "a-file-name-of-some-length.png"},
    };
    for (const Case& c : cases) {
        Reply r = SnapshotHeader(1, 0);
        r.Byte(1).Flags(2).Short("/").Var(5).Var(9).Byte(2);
        // The flat case (levels 0) writes files named after the current reply size, so every name
        // is different, and stops once the reply passes 1,100,000 bytes.
        while (r.bytes.size() < 1100000) {
            if (c.levels == 0) {
                r.Byte(1).Flags(1).Short(c.name + std::to_string(r.bytes.size())).Var(5).Var(1).Var(0).HashOf(3);
                continue;
            }
            for (size_t i = 0; i < c.levels; ++i) r.Byte(1).Flags(2).Short(c.name).Var(5).Var(9).Byte(2);
            for (size_t i = 0; i < c.levels; ++i) r.Byte(3);
        }
        r.Byte(3).Byte(0);
        std::queue<Change> q;
        BinaryReader reader(r.bytes.data(), r.bytes.size());
        size_t peak = 0;
        {
            LogCapture log;  // the size sum is not kept: its error line is expected
            const size_t before = g_live.load();
            // Setting the peak to what is live now makes peak - before the growth during this one
            // call alone.
            g_peak = before;
            // The reader is called with no tree-info query and no revision callback.
            ASSERT_EQ(ReadSnapshotReply(reader, &q, nullptr, nullptr), FileSystem::Succeeded) << c.what;
            peak = g_peak.load() - before;
        }
        const double per_byte = static_cast<double>(peak) / static_cast<double>(r.bytes.size());
        std::cout << c.what << ": " << q.size() << " records of a " << r.bytes.size() << "-byte reply, peak "
                  << peak << " bytes, " << per_byte << " per reply byte\n";
        // Peak heap must stay under 48 bytes per reply byte; storing every record's whole path as
        // a string would grow with depth instead.
        EXPECT_LT(per_byte, 48.0) << c.what;
        // Every record still reads as its whole path.
        size_t deepest = 0;
        for (; !q.empty(); q.pop()) deepest = std::max(deepest, RemotePathDepth(q.front().path.str()));
        // The flat case's files sit one level deep, so the expected deepest path is max(levels,
        // 1).
        EXPECT_EQ(deepest, std::max<size_t>(c.levels, 1)) << c.what;
    }
}

TEST(StorageHistory, HierarchyAndCommandPathsAreHeldToTheLimits) {
    const std::string longest(255, 'x');
    struct Case {
        const char* what;
        Reply reply;
        FileSystem::Result result;
        const char* line;
    };
    // One slash plus kMaxRemotePathBytes bytes is one byte past the limit.
    const std::string too_long = "/" + std::string(kMaxRemotePathBytes, 'y');
    const Case cases[] = {
        // The base "/a" is one level already.
        {"a hierarchy as deep as allowed", NestedHierarchy(kMaxRemotePathDepth - 1, "b"), FileSystem::Succeeded, ""},
        {"a hierarchy one level deeper", NestedHierarchy(kMaxRemotePathDepth, "b"), FileSystem::Fatal,
         "Invalid MKHIER received  (path too deep)."},
        {"a hostile hierarchy", NestedHierarchy(20000, "b"), FileSystem::Fatal, "Invalid MKHIER received  (path too deep)."},
        {"a hierarchy of long names", NestedHierarchy(16, longest), FileSystem::Fatal,
         "Invalid MKHIER received  (path too long)."},
        {"a hierarchy that changes into a long path", HierarchyChangingInto(17, "/" + longest.substr(1)),
         FileSystem::Fatal, "Invalid MKHIER received  (path too long)."},
        {"a file of too long a path", HistoryHeader(9, 50).Byte(7).Triple().Name(too_long).Var(1).Var(2).Var(0).HashOf(1),
         FileSystem::Fatal, "Invalid HISTORY received  (path too long)."},
        // A mount point's folder fails as its missing folder does.
        {"a mount point of too long a path", HistoryHeader(9, 50).Byte(14).Triple().Name(too_long).Tree(kMounted),
         FileSystem::Failed, "Invalid HISTORY received  (path too long)."},
    };
    for (const Case& c : cases) {
        LogCapture log;
        HistoryRun run = RunHistory(c.reply);
        EXPECT_EQ(run.result, c.result) << c.what;
        if (*c.line) {
            EXPECT_TRUE(log.Contains(c.line)) << c.what;
        }
        ExpectHeldToTheLimits(run.changes, c.what);
    }
}

// Only non-empty parts count: a leading slash adds nothing, so "/" is 0 and "/a/b/c" is 3.
TEST(StorageChangeRoutines, PathDepth) {
    for (const auto& c : std::vector<std::pair<std::string, size_t>>{
             {"", 0}, {"/", 0}, {"a", 1}, {"/a", 1}, {"a/b", 2}, {"/a/b/c", 3}})
        EXPECT_EQ(RemotePathDepth(c.first), c.second) << c.first;
}
