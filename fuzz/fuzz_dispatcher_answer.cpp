// The discovery answer reader and the url record it builds, over arbitrary answer bodies.
#include "common/DispatcherClientImpl.h"
#include "common/DispatcherUrl.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    std::string url, ip;
    uint64_t counter = 0;
    if (ParseDispatcherAnswer(body, &url, &ip, &counter) != DispatcherClient::Succeeded) return 0;
    // A parsed answer has a non-empty url and address without blanks, and a counter above zero.
    if (url.empty() || ip.empty() || counter == 0) __builtin_trap();
    if (url.find(' ') != std::string::npos || ip.find(' ') != std::string::npos) __builtin_trap();
    const DispatcherUrl record(url, ip);
    if (record.IsValid() && record.ToResolveEntry().empty()) __builtin_trap();
    if (record.IsValid() != (record.GetPort() == 80 || record.GetPort() == 443)) __builtin_trap();
    return 0;
}
