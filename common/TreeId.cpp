/*
 * Keeps a 12-byte tree identifier, compares it byte by byte with memcmp, and converts it to and
 * from 24 upper-case hexadecimal digits. FromHexString returns the default all-zero identifier,
 * which IsNull reports, for any text it refuses.
 */
#include "common/TreeId.h"

#include "common/Logger.h"

#include <cstring>

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// Upper-case digits only: the service writes identifiers that way and lower case is a sign of a
// text that did not come from it.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

TreeId::TreeId() { std::memset(bytes_, 0, kSize); }

TreeId::TreeId(const uint8_t (&bytes)[kSize]) { std::memcpy(bytes_, bytes, kSize); }

bool TreeId::IsNull() const {
    for (uint8_t b : bytes_)
        if (b != 0) return false;
    return true;
}

bool TreeId::operator==(const TreeId& other) const { return std::memcmp(bytes_, other.bytes_, kSize) == 0; }

// memcmp compares as unsigned bytes, so the first differing byte decides, e.g. 0x80 sorts after
// 0x7F.
bool TreeId::operator<(const TreeId& other) const { return std::memcmp(bytes_, other.bytes_, kSize) < 0; }

std::string TreeId::ToString() const {
    std::string out;
    out.reserve(kSize * 2);
    for (uint8_t b : bytes_) {
        // High nibble first: byte 0x3C gives "3C".
        out.push_back(kHexDigits[b >> 4]);
        out.push_back(kHexDigits[b & 0x0F]);
    }
    return out;
}

TreeId TreeId::FromHexString(const std::string& text) {
    // The length check keeps the pair reads below inside the text.
    if (text.size() != kSize * 2) {
        LOG_ERROR << "Invalida tree_id string.";
        return TreeId();
    }
    uint8_t bytes[kSize];
    for (size_t i = 0; i < kSize; ++i) {
        int high = HexValue(text[2 * i]);
        int low = HexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            LOG_ERROR << "Invalid symbol in FromHexString.";
            return TreeId();
        }
        // E.g. "7F" gives 7*16+15 = 127.
        bytes[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return TreeId(bytes);
}
