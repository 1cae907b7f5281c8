#pragma once

#include <cstddef>
#include <cstring>
#include <string>

// A non-owning text reference {pointer, length}, passed by value. The text it points at must
// outlive it; it is not necessarily zero-terminated.
struct StringT {
    const char* data = "";
    size_t length = 0;

    StringT() = default;
    StringT(const char* d, size_t l) : data(d), length(l) {}
    StringT(const char* text) : data(text), length(std::strlen(text)) {}  // NOLINT: implicit by design
    StringT(const std::string& text) : data(text.data()), length(text.size()) {}  // NOLINT

    std::string ToString() const { return std::string(data, length); }
    bool empty() const { return length == 0; }
};
