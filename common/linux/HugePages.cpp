/*
 * Warms memory before it is used. PopulatePages asks the kernel to fault a page-aligned range in
 * as writable. PageWarmer splits a span into page-aligned parts and gives each part a thread that
 * populates it and then reads every page. Threads from all Start calls collect in threads_ until
 * Wait joins them.
 */
#include "common/linux/HugePages.h"

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace utils {

bool PopulatePages(const void* address, size_t size) {
    if (!address || !size) return false;
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t start = reinterpret_cast<uintptr_t>(address) & ~(page - 1);
    // The range is rounded outward to whole pages: with 4096-byte pages, address 0x1010 and size
    // 0x20 give the single page 0x1000 to 0x2000.
    const uintptr_t end = (reinterpret_cast<uintptr_t>(address) + size + page - 1) & ~(page - 1);
    return madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE) == 0;
}

size_t AllowedCores() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return 1;
    return std::max(1, CPU_COUNT(&allowed));
}

void PageWarmer::Start(const void* address, size_t size) {
    if (!address || !size) return;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t count =
        std::max<size_t>(1, std::min({(size + (2u << 20) - 1) / (2u << 20), AllowedCores(), size_t{4}}));
    // Example: 5 MiB on eight allowed cores gives a count of 3. Each part is a third of the span
    // rounded up to 4096-byte pages, 1748992 bytes, and the last part is 1744896 bytes.
    const size_t part = (size / count + page - 1) / page * page;
    const auto* bytes = static_cast<const uint8_t*>(address);
    for (size_t offset = 0; offset < size; offset += part) {
        const size_t length = std::min(part, size - offset);
        const uint8_t* start = bytes + offset;
        try {
            threads_.emplace_back([start, length, page] {
                PopulatePages(start, length);
                const auto* pages = reinterpret_cast<const volatile uint8_t*>(start);
                for (size_t at = 0; at < length; at += page) (void)pages[at];
            });
        } catch (const std::system_error&) {
            return;  // No thread to spare: the first writer faults the rest in itself.
        }
    }
}

void PageWarmer::Wait() {
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
}

}  // namespace utils
