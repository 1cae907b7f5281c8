/*
 * Checks InputStream's ReadAll loop, the File stream's open, write, read and close results, and
 * the non-owning StringT view. ScriptedStream serves a fixed string in reads no larger than the
 * buffer and then returns a status the test chooses, and it records how many reads delivered bytes
 * and the largest size asked for. Together with the captured log, this shows how ReadAll sizes its
 * requests, when it stops and what it passes on. File is run on a temporary home folder and on
 * /dev/full.
 */
#include "common/InputStream.h"

#include "common/CloudUtils.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using testsupport::LogCapture;

namespace {

// Hands out its bytes in reads of at most `max` bytes, then ends with `last`.
class ScriptedStream : public InputStream {
public:
    ScriptedStream(std::string bytes, int last = kStreamEnd) : bytes_(std::move(bytes)), last_(last) {}
    void Resume() override {}
    void Stop() override {}
    // Copies at most buffer.size bytes per call. Once the string is used up it returns last_
    // without touching *count, and only calls that delivered bytes add to reads.
    int Read(StreamBuffer& buffer, uint64_t* count) override {
        largest_request = std::max(largest_request, buffer.size);
        if (pos_ >= bytes_.size()) return last_;
        const size_t n = std::min(buffer.size, bytes_.size() - pos_);
        std::memcpy(buffer.data, bytes_.data() + pos_, n);
        pos_ += n;
        *count = n;
        ++reads;
        return kStreamOk;
    }
    size_t largest_request = 0;
    int reads = 0;

private:
    std::string bytes_;
    size_t pos_ = 0;
    int last_;
};

}  // namespace

TEST(ReadAll, ReadsInChunksOfTheBufferSize) {
    ScriptedStream stream("hello");
    std::vector<char> data;
    LogCapture capture;
    // With a buffer of 2, "hello" arrives as 2, 2 and 1 bytes, so reads is 3. The fourth call
    // finds nothing left, and its kStreamEnd is what ReadAll returns.
    EXPECT_EQ(stream.ReadAll(data, 2), kStreamEnd);
    EXPECT_EQ(std::string(data.begin(), data.end()), "hello");
    EXPECT_EQ(stream.largest_request, 2u);
    EXPECT_EQ(stream.reads, 3);
    EXPECT_TRUE(capture.Text().empty());
}

TEST(ReadAll, BadBufferSizesReadNothing) {
    for (size_t size : {0, 1}) {
        ScriptedStream stream("hello");
        std::vector<char> data;
        LogCapture capture;
        // Sizes 0 and 1 are refused before any Read: the result is 0, data stays empty and an
        // error line names the size.
        EXPECT_EQ(stream.ReadAll(&data, size), 0);
        EXPECT_TRUE(data.empty());
        EXPECT_EQ(stream.reads, 0);
        EXPECT_TRUE(capture.Contains("[ERROR] "));
        EXPECT_TRUE(capture.Contains("invalid buffer_size specified: " + std::to_string(size) + "\n"));
    }
}

TEST(ReadAll, KeepsEarlierBytesWithAWarningAndPassesStopsOn) {
    ScriptedStream stream("def", kStreamStopped);
    // Bytes already in the vector are kept and the new ones are appended after them; the only
    // trace of the prefill is a warning line.
    std::vector<char> data = {'a', 'b', 'c'};
    LogCapture capture;
    EXPECT_EQ(stream.ReadAll(data, 4096), kStreamStopped);
    EXPECT_EQ(std::string(data.begin(), data.end()), "abcdef");
    EXPECT_TRUE(capture.Contains("[WARNING] "));
    EXPECT_TRUE(capture.Contains("non empty data array"));

    ScriptedStream empty("");
    std::vector<char> nothing;
    EXPECT_EQ(empty.ReadAll(nothing, 4096), kStreamEnd);
    EXPECT_TRUE(nothing.empty());
}

TEST(File, WritesWholeBuffersAndReportsShortWrites) {
    testsupport::TempHome home;
    const std::wstring path = Utf8ToWide(home.Root() + "/\xD1\x84.png");
    char bytes[] = "pixels";
    StreamBuffer buffer{bytes, 6};

    File never;
    EXPECT_EQ(never.Write(buffer), kStreamNoSource);
    uint64_t count = 0;
    EXPECT_EQ(never.Read(buffer, &count), kStreamNoSource);

    {
        File file;
        ASSERT_TRUE(file.Open(path));
        EXPECT_FALSE(file.Open(Utf8ToWide(home.Root() + "/other")));  // the first stays open
        EXPECT_EQ(file.Write(buffer), kStreamOk);
        // The file is open for writing only, so a read reports the end instead of data, and the
        // next write still appends.
        EXPECT_EQ(file.Read(buffer, &count), kStreamEnd);  // opened for writing only
        EXPECT_EQ(file.Write(buffer), kStreamOk);
    }  // closed here
    EXPECT_EQ(testsupport::ReadFile(home.Root() + "/\xD1\x84.png"), "pixelspixels");
    EXPECT_EQ(testsupport::ReadFile(home.Root() + "/other"), "");

    File full;
    ASSERT_TRUE(full.Open(L"/dev/full"));
    std::vector<char> big(1 << 20, 'z');
    // /dev/full accepts the open but fails writes, which File reports as kStreamEnd.
    EXPECT_EQ(full.Write(StreamBuffer{big.data(), big.size()}), kStreamEnd);
    full.Close();
    // A second Close is harmless, and afterwards the object answers like one that was never
    // opened.
    full.Close();
    EXPECT_EQ(full.Write(buffer), kStreamNoSource);

    File missing;
    EXPECT_FALSE(missing.Open(Utf8ToWide(home.Root() + "/no/such/dir/x")));
}

TEST(StringT, RefersWithoutOwning) {
    const std::string text = "folder/shot.png";
    const StringT ref(text);
    EXPECT_EQ(ref.data, text.data());
    EXPECT_EQ(ref.length, text.size());
    EXPECT_EQ(ref.str(), text);
    EXPECT_EQ(StringT().str(), "");
}
