#pragma once

// Content digests of the storage service: SHA-1 over "deVuded", the content and the content's size
// in decimal. `Hash` also carries other 20-byte digests.

#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>
#include <string>

class Hash {
public:
    static constexpr size_t kSize = 20;

    Hash();
    Hash(const Hash& other);
    Hash& operator=(const Hash& other);

    void Clear();
    unsigned char* GetData() { return data_; }
    const unsigned char* GetData() const { return data_; }
    // Copies min(length, 20 - offset) bytes to `offset`; offset is at most 20.
    void SetBytes(const void* source, size_t length, size_t offset);
    // Sets min(count, 20 - offset) bytes from `offset` to `value`.
    void Fill(int value, size_t count, size_t offset);

    unsigned char operator[](size_t index) const { return data_[index]; }
    unsigned char* At(size_t index) { return data_ + index; }

    bool operator==(const Hash& other) const;
    bool operator!=(const Hash& other) const { return !(*this == other); }
    bool operator<(const Hash& other) const;

    // 40 upper-case hexadecimal digits.
    std::string ToHexString() const;
    // The reverse of ToHexString; anything but 40 upper-case hex digits is logged and gives zeros.
    static Hash FromHexString(const std::string& text);

private:
    unsigned char data_[kSize];
};

// Computes a content digest incrementally: Init, Update with the content in order, Finish with its
// size in bytes. One operation at a time; no lock.
class ContentHasher {
public:
    ContentHasher();
    void Init();
    void Update(const void* data, size_t length);
    void Finish(uint64_t size, Hash* out);

private:
    SHA_CTX context_;
};

// The value in decimal digits ("0" for zero), independent of the global locale.
std::string NumberToString(uint64_t value);
