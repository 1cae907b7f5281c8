// The stored hotkey text ("key 0 0 0 modifiers"): any text reads without harm, and whatever it
// reads into is written back as a text that reads into the same hotkey.
#include "common/Hotkeys.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    HotkeyInfo parsed;
    parsed.FromStoredString(text);
    const std::string stored = parsed.ToStoredString();
    HotkeyInfo again(1, 1);
    again.FromStoredString(stored);
    if (again != parsed) __builtin_trap();
    return 0;
}
