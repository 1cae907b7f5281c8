/*
 * Exercises DispatcherUrl, which keeps an upload address together with an IP and renders a resolve
 * entry of the form host:port:ip for the address's host. The tests check which texts and IPs make
 * a valid pin, that the port comes from the scheme, that rejected input is logged but kept
 * verbatim, and that appending, copying and clearing behave. A last test feeds hostile server text
 * through three parsers and checks that whatever reaches the log has its newlines escaped and
 * stays bounded in size.
 */
#include "common/DispatcherUrl.h"
#include "tests/support/TestSupport.h"

#include "common/StorageProtocol.h"
#include "common/TokenEndpoint.h"
#include "common/VadezuZozode.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using testsupport::LogCapture;

TEST(DispatcherUrl, DiscoveredHttpsUrlPinsItsHost) {
    const DispatcherUrl url("https://up.example/upload/", "10.1.2.3");
    EXPECT_TRUE(url.IsValid());
    EXPECT_EQ(url.GetPort(), 443);
    EXPECT_EQ(url.ToResolveEntry(), "up.example:443:10.1.2.3");
}

TEST(DispatcherUrl, PortFollowsTheSchemeNotTheText) {
    const DispatcherUrl url("http://up.example:8080/x", "10.1.2.3");
    EXPECT_TRUE(url.IsValid());
    // The 8080 written in the text is ignored: http gives 80, so the entry pins up.example:80
    // rather than the port the text names.
    EXPECT_EQ(url.ToResolveEntry(), "up.example:80:10.1.2.3");
}

TEST(DispatcherUrl, InvalidForms) {
    // Each rejected form logs one message quoting the text, reports port -1, and still returns the
    // text unchanged from GetUrl; ftp and file schemes are refused, and so is https with no host.
    for (const std::string text : {"ftp://up.example/x", "https://", "file:///etc/passwd"}) {
        LogCapture log;
        const DispatcherUrl url(text, "10.1.2.3");
        EXPECT_FALSE(url.IsValid()) << text;
        EXPECT_EQ(url.GetPort(), -1);
        EXPECT_TRUE(log.Contains("Dispatcher invalid url " + text + ".")) << text;
        EXPECT_EQ(url.GetUrl(), text);
    }
    LogCapture log;
    // An empty IP is refused with its own message, even though the address itself is well formed.
    const DispatcherUrl no_ip("https://up.example/", "");
    EXPECT_FALSE(no_ip.IsValid());
    EXPECT_TRUE(log.Contains("Dispatcher empty ip https://up.example/."));
    EXPECT_EQ(no_ip.GetUrl(), "https://up.example/");
}

TEST(DispatcherUrl, AppendKeepsThePinAndClearEmpties) {
    DispatcherUrl url("https://up.example/", "10.1.2.3");
    // AppendToUrl adds the text straight after the trailing slash without inserting a separator,
    // and the pinned host and port are unchanged because only the path grew.
    url.AppendToUrl("info/ABC?x=1");
    EXPECT_EQ(url.GetUrl(), "https://up.example/info/ABC?x=1");
    EXPECT_TRUE(url.IsValid());
    EXPECT_EQ(url.ToResolveEntry(), "up.example:443:10.1.2.3");
    // A copy yields the same entry, so the pin travels with the value.
    const DispatcherUrl copy = url;
    EXPECT_EQ(copy.ToResolveEntry(), url.ToResolveEntry());
    // Clear drops the IP as well as the address, leaving an empty, invalid object with port -1.
    url.Clear();
    EXPECT_TRUE(url.IsEmpty());
    EXPECT_FALSE(url.IsValid());
    EXPECT_EQ(url.GetIp(), "");
    EXPECT_EQ(url.GetPort(), -1);
    // Built without an IP, a well-formed address is never valid.
    const DispatcherUrl plain("https://up.example/");
    EXPECT_FALSE(plain.IsValid());
}

TEST(ServerText, ReachesTheLogBoundedAndOnItsOwnLine) {
    // What a hostile server might send: a line of its own and a flood.
    const std::string forged = "x\n[ERROR] [00:00:00 01.01] forged line\n" + std::string(20000, 'f');
    // The JSON form writes the newlines as backslash-n, so the parsed captcha address holds the
    // same real newlines as forged.
    const std::string json_forged = "x\\n[ERROR] [00:00:00 01.01] forged line\\n" + std::string(20000, 'f');
    const std::vector<std::pair<const char*, std::function<void()>>> sources = {
        {"discovery address without ip", [&] { DispatcherUrl(forged, ""); }},
        {"captcha address",
         [&] {
             TokenResult result;
             ParseTokenAnswer("{\"error\": \"x\", \"error_code\": 15, \"captcha_url\": \"" + json_forged + "\"}",
                              &result);
         }},
        {"publish answer",
         [&] {
             std::string full, short_id;
             // A name that claims more bytes than the answer has.
             const std::string answer = "\xFF\xFF\xFF\xFF\x0F" + forged;
             ParsePublishAnswer(std::vector<uint8_t>(answer.begin(), answer.end()), &full, &short_id);
         }},
    };
    // Each source runs with its own capture and trace label, so a failure names the parser whose
    // text leaked.
    for (const auto& source : sources) {
        SCOPED_TRACE(source.first);
        testsupport::LogCapture log;
        source.second();
        const std::string text = log.Text();
        // The forged line must appear with its newline rendered as the four characters \x0A, never
        // as a raw newline starting a fake log entry, and the 20000-byte tail must be cut so the
        // whole capture stays under 4000 bytes.
        EXPECT_NE(text.find("x\\x0A[ERROR] [00:00:00 01.01] forged"), std::string::npos) << text.substr(0, 400);
        EXPECT_EQ(text.find("\n[ERROR] [00:00:00 01.01] forged"), std::string::npos);
        EXPECT_LT(text.size(), 4000u);
    }
    VadezuZozode::Instance().Release();
}

