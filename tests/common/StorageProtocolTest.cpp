/*
 * Pins the storage protocol's wire encoding and reply parsing byte for byte. It covers varints,
 * names and revisions written into a CommandBuffer and read back through BinaryReader, and the
 * exact output of each command builder. It also covers how status bytes map to FileSystem results
 * and log lines, the bounds checks on truncated or oversized replies, and the text helpers for
 * upload-resume offers and publish requests. The helpers in the anonymous namespace build expected
 * byte strings from small literals, so each case compares whole vectors. Failure paths are checked
 * through LogCapture, which collects what the code under test logs while it is in scope.
 */
#include "common/StorageProtocol.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using testsupport::LogCapture;

namespace {

using Bytes = std::vector<uint8_t>;

// Narrows each int to a byte, so cases can be written as brace lists of hex literals; a value
// above 255 would wrap modulo 256.
Bytes B(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<uint8_t>(v));
    return out;
}

// Concatenates byte strings in order, so an expected command can be written as the sum of its
// fields.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Raw bytes of the string with no length prefix or terminator; callers add the prefix where the
// wire form needs one.
Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A TreeId that is zero except in its first and last bytes, which is enough to tell trees apart
// and to show that all kSize bytes travel in order.
TreeId Tree(uint8_t first, uint8_t last) {
    uint8_t raw[TreeId::kSize] = {};
    raw[0] = first;
    raw[TreeId::kSize - 1] = last;
    return TreeId(raw);
}

// The kSize raw bytes of the same tree, as they appear inline on the wire with no length prefix.
Bytes TreeBytes(uint8_t first, uint8_t last) {
    TreeId t = Tree(first, last);
    return Bytes(t.data(), t.data() + TreeId::kSize);
}

}  // namespace

// Varints use the little-endian base-128 form: seven value bits per byte, with the high bit set on
// every byte but the last. For 300, the low seven bits 0x2C plus the continuation bit give 0xAC,
// then 300 >> 7 = 2 gives 0x02; UINT64_MAX needs ten bytes, the last carrying one bit.
TEST(StorageProtocol, VarintsAndNamesHaveTheirWireForm) {
    struct Case {
        uint64_t value;
        Bytes bytes;
    };
    const Case cases[] = {
        {0, B({0x00})},
        {127, B({0x7F})},
        {128, B({0x80, 0x01})},
        {300, B({0xAC, 0x02})},
        {UINT32_MAX, B({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
        {UINT64_MAX, B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
    };
    // Each value is written and then read back, and a Remaining() of zero shows the reader
    // consumes exactly the bytes the writer produced.
    for (const auto& c : cases) {
        CommandBuffer out;
        WriteVarint64(out, c.value);
        EXPECT_EQ(out, c.bytes) << c.value;
        BinaryReader reader(out.data(), out.size());
        uint64_t back = 0;
        ASSERT_TRUE(reader.ReadVarint64(&back));
        EXPECT_EQ(back, c.value);
        EXPECT_EQ(reader.Remaining(), 0u);
    }
    CommandBuffer out;
    // Opcodes are varints too: 159 takes two bytes (0x9F 0x01) while 23 fits in one (0x17).
    WriteOpcode(out, 159);
    WriteOpcode(out, 23);
    // A name is written as its length plus one as a varint, then its bytes, then a zero
    // terminator: "ab" becomes 0x03 'a' 'b' 0x00 and the empty name becomes 0x01 0x00.
    WriteName(out, "ab", 2);
    WriteName(out, "", 0);
    // A default Revision and MarkedNone each write a single kind byte of 0x00, with no tree or
    // number after it.
    WriteRevision(out, Revision());
    WriteRevision(out, Revision::MarkedNone());
    EXPECT_EQ(out, B({0x9F, 0x01, 0x17, 0x03, 'a', 'b', 0x00, 0x01, 0x00, 0x00, 0x00}));
}

// Every builder is compared with its complete expected byte string, so a reordered, missing or
// extra field fails here. The revision one is kind 1 with one tree and one number; two is kind 3
// and carries two tree/number pairs.
TEST(StorageProtocol, CommandsAreByteExact) {
    Hash hash;
    // Hash bytes 0xA0, 0xA1 and so on make the order of the hash on the wire visible.
    for (size_t i = 0; i < Hash::kSize; ++i) *hash.At(i) = static_cast<unsigned char>(0xA0 + i);
    const Bytes hashBytes(hash.GetData(), hash.GetData() + Hash::kSize);
    const Revision one(Tree(0x11, 0x22), 300);
    const Revision two(Tree(0x11, 0x22), 1, Tree(0x33, 0x44), 2);
    const Bytes oneBytes = Cat({B({0x01}), TreeBytes(0x11, 0x22), B({0xAC, 0x02})});
    const Bytes twoBytes = Cat({B({0x03}), TreeBytes(0x11, 0x22), B({0x01}), TreeBytes(0x33, 0x44), B({0x02})});
    // The name field for "Screenshots": 11 characters plus one gives the length byte 12, followed
    // by the text and a zero terminator.
    const Bytes shots = Cat({B({12}), Str(std::string("Screenshots")), B({0})});

    struct Case {
        const char* what;
        CommandBuffer built;
        Bytes expected;
    };
    std::vector<Case> cases;
    // Records each builder's output under a label, so the loop at the end reports every
    // mismatching command instead of stopping at the first.
    auto add = [&](const char* what, auto build, Bytes expected) {
        CommandBuffer out = {0xEE, 0xEE};  // a left-over command must not leak into the next one
        build(out);
        cases.push_back({what, out, expected});
    };
    // Commands without arguments are just their opcode varint; lost files uses the two-byte opcode
    // shown in the varint test.
    add("total size", [](CommandBuffer& o) { BuildTotalSizeCommand(o); }, B({0x17}));
    add("revisions", [](CommandBuffer& o) { BuildRevisionsCommand(o); }, B({0x65}));
    add("lost files", [](CommandBuffer& o) { BuildLostFilesCommand(o); }, B({0x9F, 0x01}));
    // Tree info is the opcode, the raw tree bytes and one trailing zero byte.
    add("tree info", [](CommandBuffer& o) { BuildTreeInfoCommand(o, Tree(0x11, 0x22)); },
        Cat({B({0x7A}), TreeBytes(0x11, 0x22), B({0x00})}));
    // With a default revision the revision field shrinks to its kind byte 0x00, which sits between
    // the opcode and the name.
    add("create folder", [](CommandBuffer& o) { BuildCreateFolderCommand(o, Revision(), std::string("Screenshots")); },
        Cat({B({0x6A, 0x00}), shots, B({0x00})}));
    add("create folder, one pair", [&](CommandBuffer& o) { BuildCreateFolderCommand(o, one, std::string("Screenshots")); },
        Cat({B({0x6A}), oneBytes, shots, B({0x00})}));
    // Delete file ends right after the name, with no trailing byte, unlike create folder and
    // delete folder.
    add("delete file", [&](CommandBuffer& o) { BuildDeleteFileCommand(o, two, std::string("Screenshots")); },
        Cat({B({0x68}), twoBytes, shots}));
    add("delete folder", [](CommandBuffer& o) { BuildDeleteFolderCommand(o, Revision::MarkedNone(), std::string("Screenshots")); },
        Cat({B({0x6B, 0x00}), shots, B({0x01})}));
    // Rename carries two revision/name pairs. First come the source revision and the name "a"
    // (0x02 'a' 0x00), then the destination's default revision 0x00 and its name, then a trailing
    // zero.
    add("rename", [&](CommandBuffer& o) { BuildRenameCommand(o, one, std::string("a"), Revision(), std::string("Screenshots")); },
        Cat({B({0x69}), oneBytes, B({0x02, 'a', 0x00}), B({0x00}), shots, B({0x00})}));
    add("file info, create",
        [&](CommandBuffer& o) {
            // After the name come the size 300 as 0xAC 0x02, the time 1700000000 as a five-byte
            // varint, a zero byte and the hash bytes. The final byte depends on the mode: 0x01 for
            // kFileInfoCreate, 0x05 for kFileInfoCreateAutoRename and 0x00 for kFileInfoModify.
            BuildFileInfoCommand(o, Revision::MarkedNone(), std::string("Screenshots"), 300, 1700000000, hash, kFileInfoCreate);
        },
        Cat({B({0x67, 0x00}), shots, B({0xAC, 0x02}), B({0x80, 0xE2, 0xCF, 0xAA, 0x06}), B({0x00}), hashBytes,
             B({0x01})}));
    // A time of -1 comes out as the ten-byte varint of UINT64_MAX, so the signed time is written
    // as its two's-complement bits. An empty StringT becomes 0x01 0x00 and a default Hash writes
    // zero bytes.
    add("file info, auto-rename, negative time",
        [&](CommandBuffer& o) { BuildFileInfoCommand(o, Revision(), StringT(), 0, -1, Hash(), kFileInfoCreateAutoRename); },
        Cat({B({0x67, 0x00, 0x01, 0x00, 0x00}), B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
             B({0x00}), Bytes(20, 0), B({0x05})}));
    add("file info, modify",
        [&](CommandBuffer& o) { BuildFileInfoCommand(o, Revision(), std::string("ab"), 5, 0, hash, kFileInfoModify); },
        Cat({B({0x67, 0x00, 0x03, 'a', 'b', 0x00, 0x05, 0x00, 0x00}), hashBytes, B({0x00})}));
    for (const auto& c : cases) EXPECT_EQ(c.built, c.expected) << c.what;
}

// Each case gives a status byte, the wish flag, the FileSystem result, whether broken gets set,
// and the log line with its level. Status 12 is Fatal and broken unless wish is true, in which
// case it succeeds and logs nothing. Statuses that set broken log below error level, while 11 and
// the unknown statuses log at [ERROR] without setting broken.
TEST(StorageProtocol, StatusByteTable) {
    struct Case {
        int status;
        bool wish;
        FileSystem::Result result;
        bool broken;
        const char* log;
        bool error_level;
    };
    const Case cases[] = {
        {0, false, FileSystem::Succeeded, false, "Succeeded.", false},
        {1, false, FileSystem::Fatal, true, "Command send failed with result 1.", false},
        {2, false, FileSystem::Fatal, true, "Command send failed with result 2.", false},
        {4, false, FileSystem::Fatal, true, "Command send failed with result 4.", false},
        {5, false, FileSystem::Fatal, true, "Command send failed with result 5.", false},
        {6, false, FileSystem::Fatal, true, "Command send failed with result 6.", false},
        {9, false, FileSystem::Fatal, true, "Command send failed with result 9.", false},
        {12, false, FileSystem::Fatal, true, "Command send failed with result 12.", false},
        {12, true, FileSystem::Succeeded, false, "", false},
        {8, false, FileSystem::NameTooLong, false, "Name too long.", false},
        {10, false, FileSystem::BadName, false, "Bad name.", false},
        {11, false, FileSystem::Fatal, false, "Access denied.", true},
        {200, false, FileSystem::Failed, false, "Failed (VE_NOMEM).", false},
        {250, false, FileSystem::Outdated, false, "Outdated.", false},
        {252, false, FileSystem::Outdated, false, "Outdated.", false},
        {254, false, FileSystem::Conflict, false, "Server side conflict.", false},
        {3, false, FileSystem::Fatal, false, "Command send failed with result 3.", true},
        {7, false, FileSystem::Fatal, false, "Command send failed with result 7.", true},
        {13, false, FileSystem::Fatal, false, "Command send failed with result 13.", true},
        {251, false, FileSystem::Fatal, false, "Command send failed with result 251.", true},
        {255, false, FileSystem::Fatal, false, "Command send failed with result 255.", true},
    };
    for (const auto& c : cases) {
        LogCapture log;
        bool broken = false;
        // broken starts false, so an expectation of false fails only if MapCommandStatus sets it.
        EXPECT_EQ(MapCommandStatus(static_cast<uint8_t>(c.status), c.wish, &broken), c.result) << c.status;
        EXPECT_EQ(broken, c.broken) << c.status;
        // An empty expected log means the call must log nothing at all.
        if (*c.log) {
            EXPECT_TRUE(log.Contains(c.log)) << c.status << ": " << log.Text();
            // The level check separates the two Fatal groups: the broken-connection statuses log
            // below [ERROR], while the rejected ones log at it.
            EXPECT_EQ(log.Text().find("[ERROR]") != std::string::npos, c.error_level) << c.status;
        } else {
            EXPECT_TRUE(log.Text().empty()) << log.Text();
        }
    }
}

// A byte is a status of the protocol exactly where the status table knows it: anything else (a
// gateway's page in place of a reply) falls to the table's unknown-status line.
TEST(StorageProtocol, KnownStatusesAreTheTablesOwn) {
    // All 256 byte values are tried. A status counts as unknown only when it logs at [ERROR] with
    // its own number in the generic message, and IsCommandStatus must agree for every byte; 11
    // logs [ERROR] with its own message, so it stays known.
    for (int status = 0; status < 256; ++status) {
        LogCapture log;
        bool broken = false;
        MapCommandStatus(static_cast<uint8_t>(status), false, &broken);
        const bool unknown = log.Contains("[ERROR]") &&
                             log.Contains("Command send failed with result " + std::to_string(status) + ".");
        EXPECT_EQ(IsCommandStatus(static_cast<uint8_t>(status)), !unknown) << status;
    }
}

// Each reader rejects input that is empty, that ends while a continuation bit is set, that uses
// more bytes than its width allows, or that carries value bits past its width. Ten bytes with a
// tenth byte of 0x00 still decode to zero for 64 bits, and for 8 bits 0xFF 0x01 is 255 while 0x80
// 0x02 is 256 and fails.
TEST(StorageProtocol, VarintReadersAreBounded) {
    struct Case {
        const char* what;
        Bytes bytes;
        int bits;
        bool ok;
    };
    const Case cases[] = {
        {"empty", B({}), 64, false},
        {"continuation to the end", B({0x80, 0x80, 0x80}), 64, false},
        {"eleven bytes", B({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), 64, false},
        {"ten bytes, beyond 64 bits", B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}), 64, false},
        {"ten bytes, padded zero", B({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), 64, true},
        {"six bytes for 32", B({0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), 32, false},
        {"beyond 32 bits", B({0xFF, 0xFF, 0xFF, 0xFF, 0x1F}), 32, false},
        {"32-bit max", B({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), 32, true},
        {"256 for 8", B({0x80, 0x02}), 8, false},
        {"255 for 8", B({0xFF, 0x01}), 8, true},
        {"three bytes for 8", B({0x81, 0x80, 0x00}), 8, false},
    };
    for (const auto& c : cases) {
        BinaryReader reader(c.bytes.data(), c.bytes.size());
        bool ok = false;
        if (c.bits == 8) {
            uint8_t v;
            ok = reader.ReadVarint8(&v);
        } else if (c.bits == 32) {
            uint32_t v;
            ok = reader.ReadVarint32(&v);
        } else {
            uint64_t v;
            ok = reader.ReadVarint64(&v);
        }
        EXPECT_EQ(ok, c.ok) << c.what;
        // A failed read leaves the cursor where it was, so none of a bad varint is consumed.
        if (!ok) {
            EXPECT_EQ(reader.Remaining(), c.bytes.size()) << c.what << ": a failed read moved the cursor";
        }
    }
}

// ReadRevision reads a kind byte and then the fields that kind needs. Kind 1 is one tree and a
// varint number, and kind 3 adds a second tree and number; kinds 0 and 2 are rejected as
// unsupported. Each truncation logs which field was missing.
TEST(StorageProtocol, RevisionsInReplies) {
    const Bytes one = Cat({B({0x01}), TreeBytes(0x11, 0x22), B({0xAC, 0x02})});
    const Bytes two = Cat({B({0x03}), TreeBytes(1, 2), B({0x05}), TreeBytes(3, 4), B({0x06})});
    {
        // Two revisions back to back show that each read stops exactly at its own end.
        Bytes data = Cat({one, two});
        BinaryReader reader(data.data(), data.size());
        Revision a, b;
        ASSERT_TRUE(ReadRevision(reader, &a));
        ASSERT_TRUE(ReadRevision(reader, &b));
        EXPECT_EQ(a.kind, 1);
        EXPECT_EQ(a.first_tree, Tree(0x11, 0x22));
        EXPECT_EQ(a.GetNumber(), 300u);
        EXPECT_EQ(b.kind, 3);
        EXPECT_EQ(b.second_tree, Tree(3, 4));
        EXPECT_EQ(b.second_number, 6u);
        EXPECT_EQ(reader.Remaining(), 0u);
    }
    struct Case {
        const char* what;
        Bytes bytes;
        const char* log;
    };
    const Case bad[] = {
        {"no kind", B({}), "Invalid revision received (missing type)."},
        {"kind 0", B({0x00}), "Unsupported revision type"},
        {"kind 2", Cat({B({0x02}), TreeBytes(1, 1), B({0x01})}), "Unsupported revision type"},
        {"short tree", B({0x01, 0x11, 0x22}), "Invalid revision received (missing tree id)."},
        {"no number", Cat({B({0x01}), TreeBytes(1, 1)}), "Invalid revision received (missing number)."},
        {"second pair missing", Cat({B({0x03}), TreeBytes(1, 1), B({0x01})}),
         "Invalid revision received (missing tree id)."},
    };
    for (const auto& c : bad) {
        LogCapture log;
        BinaryReader reader(c.bytes.data(), c.bytes.size());
        Revision r;
        EXPECT_FALSE(ReadRevision(reader, &r)) << c.what;
        EXPECT_TRUE(log.Contains(c.log)) << c.what << ": " << log.Text();
        // In each failing case the output revision keeps kind 0, so a partly read value does not
        // come back with a kind.
        EXPECT_EQ(r.kind, 0) << c.what;
    }
}

// ReadRevisionSet reads a varint count and then that many revisions. ReadBlob reads a varint
// length and then exactly that many bytes, with no plus-one or terminator as names have.
TEST(StorageProtocol, CountsAreCheckedBeforeAnythingIsAllocated) {
    const Bytes one = Cat({B({0x01}), TreeBytes(0x11, 0x22), B({0x07})});
    {
        Bytes data = Cat({B({0x02}), one, one});
        BinaryReader reader(data.data(), data.size());
        std::vector<Revision> set;
        ASSERT_TRUE(ReadRevisionSet(reader, &set));
        EXPECT_EQ(set.size(), 2u);
    }
    {
        // A count of four billion revisions in a reply of a few bytes.
        LogCapture log;
        // The count 0xFFFFFFFF, with only one revision behind it, is refused with its own log
        // line, and the output vector stays empty.
        Bytes data = Cat({B({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), one});
        BinaryReader reader(data.data(), data.size());
        std::vector<Revision> set;
        EXPECT_FALSE(ReadRevisionSet(reader, &set));
        EXPECT_TRUE(log.Contains("Invalid number of revisions in set."));
        EXPECT_TRUE(set.empty());
    }
    {
        LogCapture log;
        // A count of two where the second revision starts with a zero byte fails, and the
        // missing-type message is logged.
        Bytes data = Cat({B({0x02}), one, B({0x00}), Bytes(13, 0)});
        BinaryReader reader(data.data(), data.size());
        std::vector<Revision> set;
        EXPECT_FALSE(ReadRevisionSet(reader, &set));
        EXPECT_TRUE(log.Contains("Invalid revision received (missing type)."));
    }
    {
        // A length of UINT64_MAX with one byte behind it fails and leaves the blob empty.
        Bytes data = B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 'x'});
        BinaryReader reader(data.data(), data.size());
        std::vector<uint8_t> blob;
        EXPECT_FALSE(ReadBlob(reader, &blob));
        EXPECT_TRUE(blob.empty());
        // A length of 2 takes 'x' and 'y' and leaves 'z' unread.
        Bytes ok = B({0x02, 'x', 'y', 'z'});
        BinaryReader r2(ok.data(), ok.size());
        ASSERT_TRUE(ReadBlob(r2, &blob));
        EXPECT_EQ(blob, Str("xy"));
        EXPECT_EQ(r2.Remaining(), 1u);
    }
}

// The count in a reply name is the number of bytes that follow, terminator included. The text ends
// at the first zero inside those bytes, and bytes without a zero are taken whole. A failed read
// leaves the string unchanged and the cursor at its start.
TEST(StorageProtocol, NamesInReplies) {
    struct Case {
        const char* what;
        Bytes bytes;
        bool ok;
        std::string text;
        size_t left;
    };
    const Case cases[] = {
        {"plain", B({0x03, 'a', 'b', 0x00, 0x99}), true, "ab", 1},
        {"ends at the first zero", B({0x04, 'a', 0x00, 'b', 0x00}), true, "a", 0},
        {"without a zero", B({0x02, 'a', 'b'}), true, "ab", 0},
        {"count past the end", B({0x09, 'a', 'b', 0x00}), false, "", 4},
        {"huge count", B({0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 'a'}), false, "", 6},
        {"no count", B({}), false, "", 0},
    };
    for (const auto& c : cases) {
        BinaryReader reader(c.bytes.data(), c.bytes.size());
        std::string text = "";
        EXPECT_EQ(ReadName(reader, &text), c.ok) << c.what;
        EXPECT_EQ(text, c.text) << c.what;
        EXPECT_EQ(reader.Remaining(), c.left) << c.what;
    }
    // ReadShortName's count is the plain length with no terminator, and it appends to the output
    // rather than replacing it. The second call fails on a count of 5 with one byte left, without
    // consuming the count.
    Bytes s = B({0x02, 'o', 'k', 0x05, 'x'});
    BinaryReader reader(s.data(), s.size());
    std::string out = ">";
    EXPECT_TRUE(ReadShortName(reader, &out));
    EXPECT_EQ(out, ">ok");
    EXPECT_FALSE(ReadShortName(reader, &out));
    EXPECT_EQ(reader.Remaining(), 2u);
}

// DecodeParams reads each output in turn with the reader for its type. On failure it logs the
// position of the failing output, counted from its second argument.
TEST(StorageProtocol, DecodeParamsNamesTheFailingIndex) {
    Hash h;
    // The layout is 5, then 300 as 0xAC 0x02, then kSize bytes of 0x42, then a lone 0x80 that
    // starts a varint and never ends it.
    Bytes data = Cat({B({0x05, 0xAC, 0x02}), Bytes(Hash::kSize, 0x42), B({0x80})});
    {
        BinaryReader reader(data.data(), data.size());
        uint64_t a = 0, b = 0;
        ASSERT_TRUE(DecodeParams(reader, 0, &a, &b, &h));
        EXPECT_EQ(a, 5u);
        EXPECT_EQ(b, 300u);
        EXPECT_EQ(h[19], 0x42);
    }
    {
        LogCapture log;
        BinaryReader reader(data.data(), data.size());
        uint64_t a = 0, b = 0;
        Hash h2;
        uint32_t c = 0;
        // Starting the count at 1 numbers a, b and h2 as 1 to 3, so the truncated uint32_t is
        // reported as 4.
        EXPECT_FALSE(DecodeParams(reader, 1, &a, &b, &h2, &c));
        EXPECT_TRUE(log.Contains("Failed decode param index: 4.")) << log.Text();
    }
    {
        LogCapture log;
        Bytes short_hash = B({0x01, 0x02, 0x03});
        BinaryReader reader(short_hash.data(), short_hash.size());
        uint64_t a = 0;
        Hash h3;
        // A hash needs kSize raw bytes, but only two remain after the first varint, so the hash
        // read logs its own message as well as the index.
        EXPECT_FALSE(DecodeParams(reader, 0, &a, &h3));
        EXPECT_TRUE(log.Contains("Invalid hash."));
        EXPECT_TRUE(log.Contains("Failed decode param index: 1."));
    }
}

// ParseUploadInfo splits the body on CR LF only and takes the text after "url:" or "part_size:"
// without trimming. A later line overwrites an earlier one, and an empty part size counts as
// absent.
TEST(StorageProtocol, UploadInfoLines) {
    struct Case {
        const char* what;
        std::string body;
        bool has_url;
        std::string url;
        bool has_part;
        std::string part;
    };
    const Case cases[] = {
        {"both", "url:http://127.0.0.1:1/r\r\npart_size:100\r\n", true, "http://127.0.0.1:1/r", true, "100"},
        {"last line without CR LF", "part_size:7\r\nurl:x", true, "x", true, "7"},
        {"later line wins", "part_size:1\r\npart_size:2\r\n", false, "", true, "2"},
        {"url only", "url:http://a.invalid/\r\n", true, "http://a.invalid/", false, ""},
        {"empty part size line", "url:x\r\npart_size:\r\n", true, "x", false, ""},
        {"LF alone is one line", "url:x\npart_size:5", true, "x\npart_size:5", false, ""},
        {"untrimmed", "part_size: 5 \r\n", false, "", true, " 5 "},
        {"nothing", "", false, "", false, ""},
    };
    for (const auto& c : cases) {
        UploadInfo info = ParseUploadInfo(c.body);
        EXPECT_EQ(info.has_url, c.has_url) << c.what;
        EXPECT_EQ(info.url, c.url) << c.what;
        EXPECT_EQ(info.has_part_size, c.has_part) << c.what;
        EXPECT_EQ(info.part_size, c.part) << c.what;
    }
}

// An offer is taken only when the URL has the base URL's scheme, host and port exactly, with no
// user info; the path is not compared. The part size must be plain decimal digits that fit 64
// bits, and 1001 against a file of 1000 is refused. On success the parsed size goes to offset.
TEST(StorageProtocol, ResumeOffersAreFollowedOnlyToTheUploadServer) {
    const std::string base = "https://127.0.0.1:8443/upload/";
    struct Case {
        const char* what;
        std::string url;
        std::string part;
        bool ok;
    };
    const Case cases[] = {
        {"same host", "https://127.0.0.1:8443/resume", "100", true},
        {"same host, other port", "https://127.0.0.1:9000/resume", "100", false},
        {"same host, no port", "https://127.0.0.1/resume", "100", false},
        {"part size zero", "https://127.0.0.1:8443/resume", "0", true},
        {"other host", "https://upload.example/resume", "100", false},
        {"host as a prefix", "https://127.0.0.1.example/resume", "100", false},
        {"other scheme", "http://127.0.0.1:8443/resume", "100", false},
        {"not http", "file:///etc/passwd", "100", false},
        {"credentials", "https://127.0.0.1:pw@127.0.0.1:8443/resume", "100", false},
        {"no url", "", "100", false},
        {"larger than the file", "https://127.0.0.1:8443/resume", "1001", false},
        {"sign", "https://127.0.0.1:8443/resume", "+5", false},
        {"blank", "https://127.0.0.1:8443/resume", " 5", false},
        {"not a number", "https://127.0.0.1:8443/resume", "5x", false},
        {"beyond 64 bits", "https://127.0.0.1:8443/resume", "99999999999999999999", false},
        {"empty", "https://127.0.0.1:8443/resume", "", false},
    };
    for (const auto& c : cases) {
        UploadInfo info;
        info.has_url = !c.url.empty();
        info.url = c.url;
        info.has_part_size = true;
        info.part_size = c.part;
        // offset starts at a sentinel, so a refused offer can be shown to leave it unwritten.
        uint64_t offset = 12345;
        EXPECT_EQ(AcceptResumeOffer(info, 1000, base, &offset), c.ok) << c.what;
        if (c.ok) {
            uint64_t expected = 0;
            // The expected offset comes from ParseDecimalUint64 on the same text, which ties the
            // two parsers together.
            ASSERT_TRUE(ParseDecimalUint64(c.part, &expected));
            EXPECT_EQ(offset, expected);
        } else {
            EXPECT_EQ(offset, 12345u) << c.what;
        }
    }
}

// BuildPublishBody splits the path at its last slash, sending the tail to file= and the head,
// prefixed with a slash, to folder=. Both are percent-encoded byte by byte, and shortlink=1 ends
// every body. A path without a slash has no folder=, a trailing slash drops file=, and an empty
// path still writes an empty file=.
TEST(StorageProtocol, PublishBodiesAndAnswers) {
    struct Case {
        std::string path;
        std::string body;
    };
    const Case cases[] = {
        {"Screenshots/a b.png", "file=a%20b.png&folder=/Screenshots&shortlink=1"},
        {"a.png", "file=a.png&shortlink=1"},
        {"Screenshots/", "folder=/Screenshots&shortlink=1"},
        {"x/y/z.png", "file=z.png&folder=/x/y&shortlink=1"},
        {"", "file=&shortlink=1"},
        {"a&b=c/d?.png", "file=d%3F.png&folder=/a%26b%3Dc&shortlink=1"},
        {"\xD0\xAF/1.png", "file=1.png&folder=/%D0%AF&shortlink=1"},
    };
    for (const auto& c : cases) EXPECT_EQ(BuildPublishBody(c.path), c.body) << c.path;

    std::string encoded;
    // The seven characters are passed as an explicit length. '/' and '~' pass through unchanged,
    // space becomes %20 and '%' becomes %25.
    UrlEncodePath("a/b c~%", 7, &encoded);
    EXPECT_EQ(encoded, "a/b%20c~%25");

    std::string full, shortId;
    // A publish answer is two names in reply form, the full link first and the short id second,
    // each with a length-plus-one prefix and a zero terminator.
    const Bytes good = B({0x04, 'F', 'U', 'L', 0x00, 0x05, 's', '/', 'i', 'd', 0x00});
    ASSERT_TRUE(ParsePublishAnswer(good, &full, &shortId));
    EXPECT_EQ(full, "FUL");
    EXPECT_EQ(shortId, "s/id");
    {
        LogCapture log;
        std::string f, s;
        EXPECT_FALSE(ParsePublishAnswer(B({}), &f, &s));
        EXPECT_TRUE(log.Contains("Failed to parse public link full format: \"\""));
    }
    {
        LogCapture log;
        std::string f, s;
        // A valid first name "F" followed by a count of 9 with nothing behind it fails on the
        // second field.
        EXPECT_FALSE(ParsePublishAnswer(B({0x02, 'F', 0x00, 0x09}), &f, &s));
        EXPECT_TRUE(log.Contains("Failed to parse public link short format: "));
    }
}
