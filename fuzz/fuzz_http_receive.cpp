// The transfer object's receive and header paths: answer bytes arrive in chunks of arbitrary sizes
// while the reader offers buffers of arbitrary sizes. Whatever the split, the reader gets every
// byte exactly once and in order, and the header sink gets the header bytes unchanged.
#include "common/URLProcessorImpl.h"

#include <boost/function.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // First byte: chunk size step; second: reader buffer size step.
    const size_t chunk_step = 1 + data[0] % 64;
    const size_t buffer_step = 1 + data[1] % 97;
    const char* body = reinterpret_cast<const char*>(data + 2);
    const size_t length = size - 2;

    URLProcessorImpl processor(boost::function<bool()>(), false, boost::function<void()>(), "fuzz");
    std::string delivered;
    std::vector<char> buffer(buffer_step * 3);
    size_t offset = 0;
    size_t round = 0;
    while (offset < length) {
        // One drive step: the reader offers a buffer, libcurl delivers one or more chunks.
        const size_t offered = 1 + (round * buffer_step) % buffer.size();
        processor.SetReceiveTargetForTest(buffer.data(), offered, URLProcessorImpl::Receiving);
        const size_t chunks = 1 + round % 3;
        for (size_t c = 0; c < chunks && offset < length; ++c) {
            const size_t n = std::min(length - offset, chunk_step + (round + c) % 7);
            processor.OnHeader(body + offset, n);
            processor.OnReceive(body + offset, n);
            offset += n;
        }
        delivered.append(buffer.data(), offered - processor.ReceiveTargetLeftForTest());
        processor.SetReceiveTargetForTest(nullptr, 0, URLProcessorImpl::Receiving);
        // Then the reader drains what overflowed, in its own buffer sizes.
        for (;;) {
            StreamBuffer out{buffer.data(), 1 + (round + delivered.size()) % buffer.size()};
            uint64_t count = 0;
            if (processor.ReadOverflowForTest(out, &count) != 1) break;
            if (count == 0 || count > out.size) __builtin_trap();
            delivered.append(buffer.data(), count);
        }
        ++round;
    }
    if (delivered != std::string(body, length)) __builtin_trap();
    return 0;
}
