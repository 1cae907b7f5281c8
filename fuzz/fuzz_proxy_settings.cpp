// The stored one-line proxy record: any text parses without harm, and whatever it parses into is
// written back as one line that reads into the same record.
#include "common/NetworkSettings.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    NetworkSettings parsed;
    parsed.FromString(text);
    const std::string line = parsed.ToString();
    if (line.find('\n') != std::string::npos || line.find('\r') != std::string::npos) __builtin_trap();
    NetworkSettings again;
    again.FromString(line);
    if (again != parsed) __builtin_trap();
    return 0;
}
