/*
 * Tests the string encoders and parsers used for requests and logging: URL percent-encoding,
 * Base64, header lookup, version and integer conversion, a formatter that tolerates argument
 * mismatches, and redaction of query values, cookies and raw server bytes. UrlEncode appends to
 * the string it is given. Where a helper reports a problem, the test checks it through the
 * captured log.
 */
#include "common/CloudUtils.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using testsupport::LogCapture;

TEST(UrlEncode, KeepsUnreservedAndEncodesEveryOtherByte) {
    std::string out = "q=";
    UrlEncode("a b/\xC3\xBC~", &out);
    // Only letters, digits and - . _ ~ stay as they are. The space, the slash and both bytes of ü
    // become %XX in uppercase hex.
    EXPECT_EQ(out, "q=a%20b%2F%C3%BC~");
    std::string all;
    // The explicit length 15 keeps the embedded NUL, which is encoded as %00 rather than ending
    // the input.
    UrlEncode(std::string("AZaz09-._~\0\xFF+&=", 15), &all);
    EXPECT_EQ(all, "AZaz09-._~%00%FF%2B%26%3D");
}

TEST(Base64Encode, PadsByLengthModuloThree) {
    EXPECT_EQ(Base64Encode(""), "");
    // One leftover byte yields two characters plus "==", and two leftover bytes yield three
    // characters plus "=".
    EXPECT_EQ(Base64Encode("M"), "TQ==");
    EXPECT_EQ(Base64Encode("Ma"), "TWE=");
    EXPECT_EQ(Base64Encode("Man"), "TWFu");
    EXPECT_EQ(Base64Encode("user@mail.example"), "dXNlckBtYWlsLmV4YW1wbGU=");
    // The bytes FB FF BF split into the indexes 62, 63, 62, 63, which exercises the + and /
    // characters of the standard alphabet.
    EXPECT_EQ(Base64Encode(std::string("\xFB\xFF\xBF", 3)), "+/+/");
}

TEST(GetValueFromHeader, FindsTheFirstMatchingLineWithoutCase) {
    LogCapture capture;
    EXPECT_EQ(getValueFromHeader("Status: 302\r\nLocation: /next\r\n", "LOCATION:", 0), "/next");
    // The first line that matches without case and has a value wins. The bare "LOCATION:" line is
    // skipped, and the tab, spaces and CR around "a" are trimmed.
    EXPECT_EQ(getValueFromHeader("LOCATION:\nlocation:\t a \r\nLocation: b\n", "LOCATION:", 0), "a");
    EXPECT_EQ(getValueFromHeader("ETag: x\n", "LOCATION:", 0), "");
    EXPECT_EQ(getValueFromHeader("", "LOCATION:", 0), "");
    // The key must start the line, so X-Location does not match.
    EXPECT_EQ(getValueFromHeader("X-Location: c\n", "LOCATION:", 0), "");
    // The header name is upper-cased ASCII only; a line of just the key has no value and is skipped.
    EXPECT_EQ(getValueFromHeader("LOCATION:", "LOCATION:", 0), "");
    EXPECT_TRUE(capture.Text().empty());
}

TEST(GetValueFromHeader, LogsAnUnexpectedSizeAndStillAnswers) {
    LogCapture capture;
    // The third argument is an expected value length. A mismatch is logged as an error but the
    // value is still returned; with 0, as in the test above, nothing is logged.
    EXPECT_EQ(getValueFromHeader("X-Captcha-Id: abcd\r\n", "X-CAPTCHA-ID:", 3), "abcd");
    EXPECT_TRUE(capture.Contains("[ERROR] "));
    EXPECT_TRUE(capture.Contains("Header parsing: Different sizes required size (3) and actual size (4)."));
    LogCapture quiet;
    EXPECT_EQ(getValueFromHeader("X-Captcha-Id: abc\r\n", "X-CAPTCHA-ID:", 3), "abc");
    EXPECT_TRUE(quiet.Text().empty());
}

TEST(VersionToInt, ReadsDigitsAfterDroppingTheFirstDot) {
    // Once the first dot is removed, digits are read up to the next non-digit. "16.08.0035"
    // becomes 1608, "1.2.3" becomes 12, and text without digits gives 0.
    EXPECT_EQ(VersionToInt("16.08.0035"), 1608);
    EXPECT_EQ(VersionToInt("1.2.3"), 12);
    EXPECT_EQ(VersionToInt(""), 0);
    EXPECT_EQ(VersionToInt("beta"), 0);
    EXPECT_EQ(VersionToInt(" -3.5"), -35);
}

TEST(IntToString, WritesDecimal) {
    EXPECT_EQ(IntToString(0), "0");
    EXPECT_EQ(IntToString(-42), "-42");
    EXPECT_EQ(IntToString(2147483647), "2147483647");
}

TEST(MakeFormat, NeverThrowsOnArgumentCountMismatch) {
    // Each % feeds one argument. A missing argument, an extra argument or a stray % must not
    // throw, and extra arguments are dropped.
    EXPECT_EQ((MakeFormat("img-%1%-%2%") % "a" % "b").str(), "img-a-b");
    EXPECT_NO_THROW((MakeFormat("%1% %2%") % "only").str());
    EXPECT_NO_THROW((MakeFormat("%1%") % "a" % "b" % "c").str());
    EXPECT_EQ((MakeFormat("%1%") % "a" % "b").str(), "a");
    EXPECT_NO_THROW(MakeFormat("%1% %").str());
}

TEST(Redact, HidesNamedQueryValues) {
    const std::vector<std::string> names = {"refresh_token", "password", "access_token"};
    struct Case {
        std::string in, out;
    };
    // A name matches whole and without case only after a separator such as ?, &, ;, / or a quote.
    // Its value, up to the next &, #, ;, space or the end, becomes ***. A name with no "=" and a
    // name with a prefix or suffix are left alone, and an empty value still becomes ***.
    const Case cases[] = {
        {"https://a.invalid/revoke?refresh_token=SECRET&x=1", "https://a.invalid/revoke?refresh_token=***&x=1"},
        {"grant_type=password&username=u%40e&Password=p%26w", "grant_type=password&username=u%40e&Password=***"},
        {"https://a.invalid/p?x=1&access_token=T#frag", "https://a.invalid/p?x=1&access_token=***#frag"},
        {"https://a.invalid/path/refresh_token=x", "https://a.invalid/path/refresh_token=***"},
        {"https://a.invalid/revoke?v=1?refresh_token=S", "https://a.invalid/revoke?v=1?refresh_token=***"},
        {"error_code=15&Access_Token=T;x=1", "error_code=15&Access_Token=***;x=1"},
        {"my_refresh_token=x&refresh_tokens=y", "my_refresh_token=x&refresh_tokens=y"},
        {"failed \"password=p w\" here", "failed \"password=*** w\" here"},
        {"refresh_token", "refresh_token"},
        {"", ""},
        {"a=1&&refresh_token=", "a=1&&refresh_token=***"},
    };
    for (const auto& c : cases) EXPECT_EQ(RedactQuery(c.in, names), c.out) << c.in;
}

TEST(Redact, HidesCookieValuesButKeepsNamesAndAttributes) {
    // Every cookie's value is hidden, while attributes such as Path, Domain and Max-Age and
    // valueless flags are kept.
    EXPECT_EQ(RedactCookies("sid=abc; lang=ru"), "sid=***; lang=***");
    EXPECT_EQ(RedactCookies("sid=abc; Path=/; Max-Age=60; HttpOnly"), "sid=***; Path=/; Max-Age=60; HttpOnly");
    // In a raw header block only the cookie lines are rewritten, matched without case; the other
    // lines stay as they are.
    EXPECT_EQ(RedactCookies("HTTP/1.1 200 OK\r\nset-cookie: t=1; Domain=x.invalid\r\nContent-Length: 5\r\n"),
              "HTTP/1.1 200 OK\r\nset-cookie: t=***; Domain=x.invalid\r\nContent-Length: 5\r\n");
    // The value starts at the first "=", so a value that itself contains "=" is hidden whole.
    EXPECT_EQ(RedactCookies("Cookie: a=b=c"), "Cookie: a=***");
    EXPECT_EQ(RedactCookies(""), "");
}

TEST(LoggableBytes, KeepsOneShortLineWhateverTheServerSent) {
    struct Case {
        std::string in;
        size_t limit;
        std::string out;
    };
    // Control bytes, the backslash and non-ASCII bytes become \xHH, so the result is a single
    // printable line. Past the limit the text is cut and the total byte count is appended.
    const Case cases[] = {
        {"ok", 256, "ok"},
        {std::string("a\nb\r\0c\\", 7), 256, "a\\x0Ab\\x0D\\x00c\\x5C"},
        {"\xD0\x96", 256, "\\xD0\\x96"},
        {std::string(300, 'x'), 4, "xxxx... (300 bytes)"},
        {"", 256, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(LoggableBytes(c.in.data(), c.in.size(), c.limit), c.out);
}
