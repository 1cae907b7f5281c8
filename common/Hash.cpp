/*
 * Keeps 20-byte digests as a plain value type with upper-case hex conversion, and computes content
 * digests with OpenSSL's SHA-1. ContentHasher feeds kPrefix, then the content, then the size in
 * decimal, and writes the 20-byte SHA-1 result straight into a Hash's bytes. Init must come before
 * Update and Finish.
 */
#include "common/Hash.h"

#include "common/Logger.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <locale>
#include <sstream>

// SHA1_* are deprecated in OpenSSL 3 in favour of EVP; the digest form is fixed and the low-level
// calls are the fastest path, so they stay.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

const char kPrefix[] = "deVuded";
// sizeof counts the terminating zero, which must stay out of the digest.
const size_t kPrefixLength = sizeof(kPrefix) - 1;

// Hex digit values; only "0"-"9" and "A"-"F" are valid, -1 marks every other byte. Built during
// static initialisation, before any thread starts, and only read afterwards.
const std::array<int, 256> kDecode = [] {
    std::array<int, 256> table{};
    table.fill(-1);
    // Lower-case letters stay -1, so "3c" is rejected while "3C" decodes.
    for (int i = 0; i < 10; ++i) table['0' + i] = i;
    for (int i = 0; i < 6; ++i) table['A' + i] = 10 + i;
    return table;
}();

}  // namespace

Hash::Hash() { Clear(); }

Hash::Hash(const Hash& other) { std::memcpy(data_, other.data_, kSize); }

Hash& Hash::operator=(const Hash& other) {
    if (this != &other) std::memcpy(data_, other.data_, kSize);
    return *this;
}

void Hash::Clear() { std::memset(data_, 0, kSize); }

void Hash::SetBytes(const void* source, size_t length, size_t offset) {
    if (offset >= kSize) return;
    // With offset 16 and length 10, only 4 bytes are copied.
    const size_t n = std::min(length, kSize - offset);
    if (n) std::memcpy(data_ + offset, source, n);
}

void Hash::Fill(int value, size_t count, size_t offset) {
    if (offset >= kSize) return;
    std::memset(data_ + offset, value, std::min(count, kSize - offset));
}

bool Hash::operator==(const Hash& other) const {
    return this == &other || std::memcmp(data_, other.data_, kSize) == 0;
}

// Byte order matches the order of ToHexString texts, since "0"-"9" sort before "A"-"F".
bool Hash::operator<(const Hash& other) const { return std::memcmp(data_, other.data_, kSize) < 0; }

std::string Hash::ToHexString() const {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out(kSize * 2, '0');
    for (size_t i = 0; i < kSize; ++i) {
        // High nibble first: byte 0x3C gives "3C".
        out[2 * i] = kDigits[data_[i] >> 4];
        out[2 * i + 1] = kDigits[data_[i] & 0x0F];
    }
    return out;
}

Hash Hash::FromHexString(const std::string& text) {
    Hash result;
    if (text.size() != kSize * 2) {
        LOG_ERROR << "Invalid hash string.";
        // A wrong length answers the all-zero value from the constructor.
        return result;
    }
    for (size_t i = 0; i < kSize; ++i) {
        const int high = kDecode[static_cast<unsigned char>(text[2 * i])];
        const int low = kDecode[static_cast<unsigned char>(text[2 * i + 1])];
        if (high < 0 || low < 0) {
            LOG_ERROR << "Invalid symbol in FromHexString method.";
            // A fresh value, so bytes already decoded are dropped.
            return Hash();
        }
        // "3C" gives 3 * 16 + 12 = 60.
        result.data_[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return result;
}

ContentHasher::ContentHasher() { std::memset(&context_, 0, sizeof context_); }

void ContentHasher::Init() {
    SHA1_Init(&context_);
    SHA1_Update(&context_, kPrefix, kPrefixLength);
}

void ContentHasher::Update(const void* data, size_t length) { SHA1_Update(&context_, data, length); }

void ContentHasher::Finish(uint64_t size, Hash* out) {
    // A size of 1024 appends the four bytes "1024".
    const std::string digits = NumberToString(size);
    SHA1_Update(&context_, digits.data(), digits.size());
    SHA1_Final(out->GetData(), &context_);
}

std::string NumberToString(uint64_t value) {
    std::ostringstream stream;
    // The classic locale keeps digit grouping such as "1,024" out of the digest.
    stream.imbue(std::locale::classic());
    stream << value;
    return stream.str();
}
