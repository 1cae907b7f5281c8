/*
 * Tests the UTF-8, wide and QString conversion helpers. Empty input gives empty output and logs
 * nothing, while invalid input gives empty output and a logged error code. Characters above the
 * BMP become surrogate pairs and convert back unchanged. GetUtf16Length stops counting at the
 * first bad sequence, and NormalizeNfc appends its result instead of replacing the output.
 */
#include "common/CloudUtils.h"

#include <QVector>
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using testsupport::LogCapture;

TEST(TextConversions, EmptyTextConvertsSilently) {
    LogCapture capture;
    EXPECT_TRUE(Utf8ToWide("").empty());
    EXPECT_TRUE(WideToUtf8(L"").empty());
    EXPECT_TRUE(capture.Text().empty());
}

TEST(TextConversions, InvalidInputFailsWithItsCode) {
    LogCapture capture;
    // A lone 0xFF byte and an unpaired high surrogate 0xD800 are both invalid, and each direction
    // logs its own message with code 10.
    EXPECT_TRUE(Utf8ToWide(std::string("a\xFF", 2)).empty());
    EXPECT_TRUE(capture.Contains("Cannot convert from UTF8 to UTF16. Code: 10."));
    EXPECT_TRUE(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))).empty());
    EXPECT_TRUE(capture.Contains("Cannot convert from UTF16 to UTF8. Code: 10."));
    // C0 80 is an overlong encoding of NUL, so it is refused rather than decoded.
    EXPECT_TRUE(Utf8ToQString("\xC0\x80").isEmpty());
}

TEST(TextConversions, CharactersAboveTheBmpUseSurrogatePairs) {
    const std::string grin = "\xF0\x9F\x98\x80";
    const std::wstring wide = Utf8ToWide(grin);
    ASSERT_EQ(wide.size(), 2u);
    // U+1F600 minus 0x10000 is 0xF600. Its top ten bits (0x3D) give 0xD800+0x3D = 0xD83D, and its
    // low ten bits (0x200) give 0xDC00+0x200 = 0xDE00.
    EXPECT_EQ(static_cast<unsigned>(wide[0]), 0xD83Du);
    EXPECT_EQ(static_cast<unsigned>(wide[1]), 0xDE00u);
    EXPECT_EQ(WideToUtf8(wide), grin);
    const QString q = Utf8ToQString(grin);
    EXPECT_EQ(q.size(), 2);
    EXPECT_EQ(q.toUcs4().at(0), 0x1F600u);
    EXPECT_EQ(QStringToWide(q), wide);
    EXPECT_EQ(QStringToUtf8(WideToQString(wide)), grin);
}

TEST(TextConversions, Utf16LengthCountsUnitsUpToTheFirstBadSequence) {
    struct Case {
        std::string bytes;
        size_t expected;
    };
    // Expected counts are UTF-16 units. "a" followed by C3 A9 is two characters, so 2, and the
    // four-byte emoji needs a surrogate pair, so it is also 2.
    const Case cases[] = {
        {"", 0},
        {"a\xC3\xA9", 2},
        {"\xF0\x9F\x98\x80", 2},
        {"ab\xE2\x82", 2},          // cut three-byte sequence adds nothing
        {"a\xC0\x80" "b", 1},       // 0xC0 never leads
        {"\xED\xA0\x80", 0},        // encoded surrogate
        {"\xF4\x90\x80\x80", 0},    // above U+10FFFF
        {"x\xF8\x88\x80\x80\x80", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(GetUtf16Length(c.bytes.data(), c.bytes.size()), c.expected) << c.bytes;
}

TEST(TextConversions, NormalizeNfcAppendsTheComposedForm) {
    std::string out = "pre:";
    // The letter e followed by a combining acute composes into the single character é (C3 A9),
    // which is appended after the existing "pre:".
    ASSERT_TRUE(NormalizeNfc("e\xCC\x81", &out));
    EXPECT_EQ(out, "pre:\xC3\xA9");
}
