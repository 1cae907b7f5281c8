/*
 * Tests ContentHasher and the 20-byte Hash value it fills. The hasher is used in three steps,
 * Init, any number of Update calls, then Finish with the total size, and the digest equals SHA-1
 * over a fixed prefix, the content and its size in decimal. Hash converts to and from 40 uppercase
 * hex digits, turns malformed text into all zeros with a logged error, orders byte by byte, and
 * supports filling and copying byte ranges.
 */
#include "common/Hash.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

using testsupport::LogCapture;

namespace {

// Hashes a whole string in one Update; the size passed to Finish must match the bytes fed for the
// digest to agree with the reference.
Hash Digest(const std::string& content) {
    ContentHasher hasher;
    hasher.Init();
    hasher.Update(content.data(), content.size());
    Hash out;
    hasher.Finish(content.size(), &out);
    return out;
}

}  // namespace

TEST(ContentHasher, DigestsOfKnownContents) {
    EXPECT_EQ(Digest("").ToHexString(), "30E4C829B3CC385939164967817A61B2BA16B21C");
    EXPECT_EQ(Digest("abc").ToHexString(), "D8CE7B2AD4504FE2501ED509A58FCC42B17BD618");
}

TEST(ContentHasher, IsShaOfPrefixContentAndDecimalSizeInAnyPieces) {
    std::string content(100000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
    // The reference is computed with OpenSSL over prefix, content and the text 100000, which shows
    // the size enters as decimal digits, not as binary.
    const std::string whole = "deVuded" + content + "100000";
    unsigned char expected[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(whole.data()), whole.size(), expected);

    ContentHasher hasher;
    hasher.Init();
    // Pieces of 4093 bytes do not divide 100000: 24 full pieces cover 98232 bytes and a last piece
    // of 1768 finishes, so splits fall at uneven offsets.
    for (size_t pos = 0; pos < content.size(); pos += 4093)
        hasher.Update(content.data() + pos, std::min<size_t>(4093, content.size() - pos));
    Hash out;
    hasher.Finish(content.size(), &out);
    EXPECT_EQ(std::memcmp(out.GetData(), expected, sizeof expected), 0);
    EXPECT_EQ(out, Digest(content));
    // A hasher is reusable after Init.
    hasher.Init();
    // After a fresh Init, finishing with no Update and size 0 matches the empty digest, so no
    // state carries over from the previous run.
    hasher.Finish(0, &out);
    EXPECT_EQ(out, Digest(""));
}

TEST(Hash, HexTextRoundTrip) {
    Hash zero;
    EXPECT_EQ(zero.ToHexString(), std::string(40, '0'));
    Hash h;
    // Fill takes a value, a count and a start offset; here byte 0 becomes 171, shown as AB, and
    // the rest stays 00.
    h.Fill(171, 1, 0);
    EXPECT_EQ(h.ToHexString().substr(0, 4), "AB00");
    const Hash d = Digest("abc");
    EXPECT_EQ(Hash::FromHexString(d.ToHexString()), d);
}

TEST(Hash, BadHexTextIsLoggedAndGivesZeros) {
    struct Case {
        std::string text;
        const char* log;
    };
    const std::string good = "D8CE7B2AD4504FE2501ED509A58FCC42B17BD618";
    // Only uppercase hex is accepted, so a lowercase letter is as bad as G; the length must be
    // exactly 40, and every failure yields an all-zero Hash.
    const Case cases[] = {
        {"D8CE7B2AD4504FE2501ED509A58FCC42B17BD61a", "Invalid symbol in FromHexString method."},
        {"d8CE7B2AD4504FE2501ED509A58FCC42B17BD618", "Invalid symbol in FromHexString method."},
        {"D8CE7B2AD4504FE2501ED509A58FCC42B17BD6G8", "Invalid symbol in FromHexString method."},
        {good.substr(0, 39), "Invalid hash string."},
        {good + "0", "Invalid hash string."},
        {"", "Invalid hash string."},
    };
    for (const auto& c : cases) {
        LogCapture capture;
        EXPECT_EQ(Hash::FromHexString(c.text), Hash()) << c.text;
        EXPECT_TRUE(capture.Contains(std::string("[ERROR] ")) && capture.Contains(c.log)) << c.text;
    }
}

TEST(Hash, OrderingAndByteEditing) {
    Hash low, high;
    // low is 1 followed by nineteen 255s, high is 255 followed by zeros; the first differing byte
    // decides, so low sorts first.
    low.Fill(1, 1, 0);
    low.Fill(255, 19, 1);
    high.Fill(255, 1, 0);
    EXPECT_LT(low, high);
    EXPECT_FALSE(high < low);
    EXPECT_FALSE(low < low);
    EXPECT_NE(low, high);

    unsigned char source[30];
    for (int i = 0; i < 30; ++i) source[i] = static_cast<unsigned char>(i + 1);
    Hash h;
    // The third argument is the destination offset: of the 30 source bytes only the first 5 fit
    // from offset 15, so bytes 15 to 19 become 1 to 5 and bytes 0 to 14 stay zero.
    h.SetBytes(source, 30, 15);
    for (size_t i = 0; i < 15; ++i) EXPECT_EQ(h[i], 0);
    for (size_t i = 15; i < 20; ++i) EXPECT_EQ(h[i], i - 14);
    h.Fill(7, 20, 0);
    for (size_t i = 0; i < 20; ++i) EXPECT_EQ(h[i], 7);
    *h.At(3) = 9;
    EXPECT_EQ(h[3], 9);
    h.Clear();
    EXPECT_EQ(h, Hash());
}

TEST(NumberToString, DecimalDigitsOnly) {
    EXPECT_EQ(NumberToString(0), "0");
    EXPECT_EQ(NumberToString(1234567), "1234567");
    // The largest 64-bit value prints all 20 digits.
    EXPECT_EQ(NumberToString(18446744073709551615ull), "18446744073709551615");
}
