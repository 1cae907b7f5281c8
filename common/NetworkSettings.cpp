#include "common/NetworkSettings.h"

#include "common/CloudUtils.h"

#include <cctype>
#include <sstream>

const char* const NetworkSettings::kEmptyField = "D6B6DC5E1FB546A79E88F30A3FB16E90";

namespace {

// A text field that would not survive the blank-separated line (it holds white space, or it would
// read back as something else) is written as this prefix followed by its percent-encoding. Lines
// written before the encoding existed never needed it, so they read exactly as they always did.
const char kEncodedPrefix[] = "%%";
const size_t kEncodedPrefixLength = 2;

bool NeedsEncoding(const std::string& value) {
    if (value == NetworkSettings::kEmptyField) return true;
    if (value.compare(0, kEncodedPrefixLength, kEncodedPrefix) == 0) return true;
    for (unsigned char c : value)
        if (std::isspace(c) || c == 0) return true;
    return false;
}

std::string EncodeField(const std::string& value) {
    if (value.empty()) return NetworkSettings::kEmptyField;
    if (!NeedsEncoding(value)) return value;
    std::string out = kEncodedPrefix;
    UrlEncode(value, &out);
    return out;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Undoes EncodeField. A "%" not followed by two hex digits is kept as it stands.
std::string DecodeField(const std::string& field) {
    if (field == NetworkSettings::kEmptyField) return std::string();
    if (field.compare(0, kEncodedPrefixLength, kEncodedPrefix) != 0) return field;
    std::string out;
    for (size_t i = kEncodedPrefixLength; i < field.size(); ++i) {
        if (field[i] == '%' && i + 2 < field.size()) {
            const int high = HexValue(field[i + 1]);
            const int low = HexValue(field[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

}  // namespace

NetworkSettings::NetworkSettings()
    : mode(NoProxy), proxyType(Http), port(0), auth(false), noVerifySsl(false) {}

int NetworkSettings::Validate() const {
    if (mode != ManualProxy) return Valid;
    if (host.empty()) return EmptyHost;
    // One unsigned comparison catches 0, negatives and everything above 65535.
    if (static_cast<unsigned>(port) - 1u > 65534u) return BadPort;
    if (auth && (user.empty() || password.empty())) return MissingCredentials;
    return Valid;
}

std::string NetworkSettings::ToString() const {
    std::ostringstream out;
    out << mode << ' ' << proxyType << ' ' << EncodeField(host) << ' ' << port << ' '
        << (auth ? "true" : "false") << ' ' << EncodeField(user) << ' ' << EncodeField(password);
    return out.str();
}

bool NetworkSettings::FromString(const std::string& text) {
    std::istringstream in(text);
    int number = 0;
    std::string word;
    // Each field is read into a temporary so that a field that fails keeps its old value.
    do {
        if (!(in >> number)) { mode = 0; proxyType = 0; break; }
        mode = number;
        if (!(in >> number)) { proxyType = 0; break; }
        proxyType = number;
        if (!(in >> word)) break;
        host = word;
        if (!(in >> number)) break;
        port = number;
        if (!(in >> word) || (word != "true" && word != "false")) break;
        auth = word == "true";
        if (!(in >> word)) break;
        user = word;
        if (!(in >> word)) break;
        password = word;
    } while (false);
    host = DecodeField(host);
    user = DecodeField(user);
    password = DecodeField(password);
    return Validate() == Valid;
}

bool NetworkSettings::operator==(const NetworkSettings& o) const {
    return mode == o.mode && proxyType == o.proxyType && host == o.host && port == o.port && auth == o.auth &&
           user == o.user && password == o.password && noVerifySsl == o.noVerifySsl;
}
