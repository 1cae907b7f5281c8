#pragma once

#include <cstdint>
#include <string>

// Identifies one tree (a root of files and folders) of the storage service. Twelve raw bytes on the
// wire, 24 upper-case hexadecimal digits in text.
class TreeId {
public:
    static constexpr size_t kSize = 12;

    TreeId();
    explicit TreeId(const uint8_t (&bytes)[kSize]);
    TreeId(const TreeId& other) = default;
    TreeId& operator=(const TreeId& other) = default;

    const uint8_t* data() const { return bytes_; }
    uint8_t* data() { return bytes_; }

    bool IsNull() const;
    bool operator==(const TreeId& other) const;
    bool operator!=(const TreeId& other) const { return !(*this == other); }
    // Byte-wise, first byte most significant: the order of maps keyed by tree.
    bool operator<(const TreeId& other) const;

    std::string ToString() const;
    // Exactly 24 digits 0-9 and A-F; anything else is logged and gives the null identifier.
    static TreeId FromHexString(const std::string& text);

private:
    uint8_t bytes_[kSize];
};
