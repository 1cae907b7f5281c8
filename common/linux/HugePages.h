#pragma once

#include <cstddef>
#include <cstdint>

namespace utils {

// The size of a transparent huge page on x86-64 and most 64-bit systems.
constexpr size_t kHugePageSize = 2 * 1024 * 1024;

// Private anonymous memory of `capacity` bytes (a multiple of kHugePageSize) at a 2 MiB boundary,
// marked for transparent huge pages: a frame-sized buffer then faults once per 2 MiB instead of
// 512 times, which on a virtual machine where a fault costs 14-35 us is the difference between
// about 2 ms and 115 ms for 32 MiB. Where the kernel has no huge pages to give, the same mapping
// serves in plain pages. Null when no such span can be mapped; handed back with munmap(data,
// capacity).
uint8_t* MapHugePages(size_t capacity);

}  // namespace utils
