/*
 * Tests the proxy settings record: the codes Validate returns, its one-line text form, and how
 * FromString reads good and broken lines. The text form lists mode, proxy type, host, port, auth
 * flag, user and password, in that order. It writes a fixed marker in place of an empty field and
 * leaves noVerifySsl out, so a round trip clears that flag.
 */
#include "common/NetworkSettings.h"

#include <gtest/gtest.h>

namespace {

// Builds a ManualProxy record with every other field given, so each Validate case can differ from
// a valid record in one field only.
NetworkSettings Manual(int type, const std::string& host, int port, bool auth, const std::string& user,
                       const std::string& password) {
    NetworkSettings s;
    s.mode = NetworkSettings::ManualProxy;
    s.proxyType = type;
    s.host = host;
    s.port = port;
    s.auth = auth;
    s.user = user;
    s.password = password;
    return s;
}

TEST(NetworkSettings, DefaultRecordAndItsTextForm) {
    const NetworkSettings s;
    EXPECT_EQ(s.Validate(), 0);
    // A default record writes the marker three times, once for each of its empty strings: host,
    // user and password.
    EXPECT_EQ(s.ToString(), "0 0 D6B6DC5E1FB546A79E88F30A3FB16E90 0 false D6B6DC5E1FB546A79E88F30A3FB16E90 "
                            "D6B6DC5E1FB546A79E88F30A3FB16E90");
    NetworkSettings read;
    // An empty line is accepted and leaves every field at its default.
    EXPECT_TRUE(read.FromString(""));
    EXPECT_EQ(read, NetworkSettings());
}

TEST(NetworkSettings, Validation) {
    const struct {
        NetworkSettings record;
        int code;
    } cases[] = {
        {Manual(0, "", 8080, false, "", ""), 1},
        {Manual(0, "h", 0, false, "", ""), 2},
        {Manual(0, "h", 65536, false, "", ""), 2},
        {Manual(0, "h", -1, false, "", ""), 2},
        {Manual(0, "h", 65535, false, "", ""), 0},
        {Manual(2, "h", 1080, true, "u", ""), 3},
        {Manual(2, "h", 1080, true, "", "p"), 3},
        {Manual(2, "h", 1080, false, "u", ""), 0},
    };
    // Codes seen here: 1 for an empty host; 2 for a port outside 1..65535, so 0, -1 and 65536 fail
    // while 65535 passes; 3 when auth is on and user or password is empty. A user given with auth
    // off passes.
    for (const auto& c : cases) EXPECT_EQ(c.record.Validate(), c.code) << c.record.ToString();
    // SystemProxy passes with the default empty host and port 0, so the host and port checks do
    // not apply to it.
    NetworkSettings system;
    system.mode = NetworkSettings::SystemProxy;
    EXPECT_EQ(system.Validate(), 0);
}

TEST(NetworkSettings, RoundTripWithoutTheNoVerifyFlag) {
    NetworkSettings s = Manual(2, "proxy.example", 1080, true, "alice", "pa:ss");
    s.noVerifySsl = true;
    const std::string line = s.ToString();
    // The colon in the password needs no escaping, and noVerifySsl has no place in the line.
    EXPECT_EQ(line, "2 2 proxy.example 1080 true alice pa:ss");
    NetworkSettings read;
    EXPECT_TRUE(read.FromString(line));
    EXPECT_FALSE(read.noVerifySsl);
    s.noVerifySsl = false;
    EXPECT_EQ(read, s);
}

TEST(NetworkSettings, FieldsWithBlanksOrTheMarkerSurviveTheOneLineForm) {
    // Blanks, tabs and newlines in values must come out escaped, so the line stays a single
    // space-separated line and still reads back exactly.
    const NetworkSettings s = Manual(0, "host", 3128, true, "John Smith", "pass word\twith\nline");
    const std::string line = s.ToString();
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find('\t'), std::string::npos);
    NetworkSettings read;
    EXPECT_TRUE(read.FromString(line));
    EXPECT_EQ(read, s);

    // A value equal to the marker, or one holding percent signs, must still come back as written,
    // so the writer keeps such values apart from the marker and from its own escapes.
    for (const std::string tricky : {"D6B6DC5E1FB546A79E88F30A3FB16E90", "%%41", "%", "50%"}) {
        const NetworkSettings t = Manual(0, "host", 3128, true, tricky, "p");
        NetworkSettings back;
        EXPECT_TRUE(back.FromString(t.ToString())) << tricky;
        EXPECT_EQ(back.user, tricky);
    }
}

TEST(NetworkSettings, OldLinesReadAsBefore) {
    NetworkSettings read;
    // This percent text comes back unchanged rather than decoded, and the marker in the second
    // line still reads as an empty field.
    EXPECT_TRUE(read.FromString("2 0 10.0.0.1 8080 true bob 50%25off"));
    EXPECT_EQ(read.password, "50%25off");
    NetworkSettings marker;
    marker.FromString("2 0 h 1 false D6B6DC5E1FB546A79E88F30A3FB16E90 D6B6DC5E1FB546A79E88F30A3FB16E90");
    EXPECT_EQ(marker.user, "");
    EXPECT_EQ(marker.password, "");
}

TEST(NetworkSettings, MalformedLinesKeepDefaultsFromTheFailedField) {
    NetworkSettings a;
    // Reading stops at the first field that fails to parse and returns false. Fields before it
    // keep what was read; that field and every one after it keep their defaults.
    EXPECT_FALSE(a.FromString("2 1 host notaport true u p"));
    EXPECT_EQ(a.mode, 2);
    EXPECT_EQ(a.proxyType, 1);
    EXPECT_EQ(a.host, "host");
    EXPECT_EQ(a.port, 0);
    EXPECT_FALSE(a.auth);
    EXPECT_EQ(a.user, "");

    NetworkSettings b;
    // A lone non-numeric word is still accepted, and mode stays at its default.
    EXPECT_TRUE(b.FromString("garbage"));
    EXPECT_EQ(b.mode, 0);

    NetworkSettings c;
    EXPECT_TRUE(c.FromString("2 0 h 80 maybe u p"));  // auth stays false, so the record is usable
    EXPECT_FALSE(c.auth);
    EXPECT_EQ(c.port, 80);
    EXPECT_EQ(c.user, "");

    NetworkSettings d;
    // A port too large for int fails like a non-number and leaves port at 0.
    EXPECT_FALSE(d.FromString("2 0 h 99999999999999999999 false"));
    EXPECT_EQ(d.port, 0);
}

}  // namespace
