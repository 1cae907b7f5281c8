// UTF-8 <-> UTF-16 conversions: a conversion either fails (empty, logged) or round-trips exactly,
// and the UTF-16 length agrees with the converter on valid text.
#include "common/CloudUtils.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    const std::wstring wide = Utf8ToWide(bytes);
    if (!wide.empty()) {
        if (WideToUtf8(wide) != bytes) __builtin_trap();
        if (GetUtf16Length(bytes.data(), bytes.size()) != wide.size()) __builtin_trap();
        for (wchar_t unit : wide)
            if (static_cast<uint32_t>(unit) > 0xFFFF) __builtin_trap();
        if (QStringToWide(Utf8ToQString(bytes)) != wide) __builtin_trap();
    }
    (void)GetUtf16Length(bytes.data(), bytes.size());

    // The same bytes read as UTF-16 code units.
    std::wstring units;
    for (size_t i = 0; i + 1 < size; i += 2) units.push_back(static_cast<wchar_t>(data[i] | (data[i + 1] << 8)));
    const std::string narrow = WideToUtf8(units);
    if (!narrow.empty() && Utf8ToWide(narrow) != units) __builtin_trap();
    if (!narrow.empty() && QStringToUtf8(WideToQString(units)) != narrow) __builtin_trap();

    std::string normalized;
    (void)NormalizeNfc(bytes, &normalized);
    return 0;
}
