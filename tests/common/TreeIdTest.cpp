/*
 * Tests TreeId, a fixed-size byte identifier whose text form is 24 upper-case hex digits. Its
 * default value is null. Bad text parses to null and writes a log line. Ordering compares bytes as
 * unsigned, so the type works as a std::map key.
 */
#include "common/TreeId.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// Copies the given bytes to the front of a zero-filled kSize buffer; callers pass at most kSize
// bytes.
TreeId Make(std::initializer_list<uint8_t> bytes) {
    uint8_t raw[TreeId::kSize] = {};
    size_t i = 0;
    for (uint8_t b : bytes) raw[i++] = b;
    return TreeId(raw);
}

}  // namespace

TEST(TreeId, TextFormIsTwentyFourUpperCaseDigits) {
    EXPECT_TRUE(TreeId().IsNull());
    EXPECT_EQ(TreeId().ToString(), std::string(24, '0'));
    // Twelve bytes give 24 digits, two per byte; 0x0A and 0xFF come out as "0A" and "FF".
    TreeId id = Make({0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0xFF});
    EXPECT_EQ(id.ToString(), "000102030405060708090AFF");
    EXPECT_EQ(TreeId::FromHexString(id.ToString()), id);
    EXPECT_FALSE(id.IsNull());
}

TEST(TreeId, RejectsBadTextWithNullAndALogLine) {
    struct Case {
        std::string text;
        const char* message;
    };
    // Lengths 23 and 25 fail the length check, and lower-case, non-hex and space characters fail
    // the symbol check, so only upper-case digits parse.
    const Case cases[] = {
        {std::string(23, '1'), "Invalida tree_id string."},
        {std::string(25, '1'), "Invalida tree_id string."},
        {"000102030405060708090aff", "Invalid symbol in FromHexString."},
        {"0001020304050607080G0AFF", "Invalid symbol in FromHexString."},
        {"00010203040506070809 AFF", "Invalid symbol in FromHexString."},
        // A bad character late in the text must not leave the earlier bytes filled in.
        {"FFFFFFFFFFFFFFFFFFFFFFFZ", "Invalid symbol in FromHexString."},
    };
    for (const auto& c : cases) {
        testsupport::LogCapture log;
        EXPECT_TRUE(TreeId::FromHexString(c.text).IsNull()) << c.text;
        EXPECT_TRUE(log.Contains(c.message)) << c.text;
    }
}

TEST(TreeId, OrdersByteWiseAsUnsigned) {
    // 0xFF in the first byte must sort above 0x7F, which shows bytes compare as unsigned.
    TreeId marked = Make({0xFF});
    TreeId low = Make({0x7F, 0xFF, 0xFF});
    TreeId tail = Make({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    EXPECT_FALSE(marked.IsNull());
    EXPECT_TRUE(low < marked);
    EXPECT_FALSE(marked < low);
    EXPECT_TRUE(TreeId() < tail);
    EXPECT_TRUE(tail != TreeId());
    std::map<TreeId, int> trees{{marked, 1}, {TreeId(), 2}, {low, 3}};
    // The null id sorts first and the 0xFF-led id sorts last.
    EXPECT_EQ(trees.begin()->second, 2);
    EXPECT_EQ(trees.rbegin()->second, 1);
}
