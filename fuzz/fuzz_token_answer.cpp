// Feeds arbitrary bytes to the token endpoint's answer reader as the body of an HTTP 200 answer.
// Any crash, overread or exception that escapes is a defect.

#include "common/TokenEndpoint.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TokenResult result;
    ParseTokenAnswer(std::string(reinterpret_cast<const char*>(data), size), &result);
    return 0;
}
