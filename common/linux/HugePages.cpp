#include "common/linux/HugePages.h"

#include <sys/mman.h>

namespace utils {

uint8_t* MapHugePages(size_t capacity) {
    const size_t span = capacity + kHugePageSize;
    void* mapped = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = (start + kHugePageSize - 1) & ~(kHugePageSize - 1);
    // Only the aligned part stays mapped.
    if (aligned > start) munmap(mapped, aligned - start);
    const size_t tail = start + span - (aligned + capacity);
    if (tail) munmap(reinterpret_cast<void*>(aligned + capacity), tail);
    auto* data = reinterpret_cast<uint8_t*>(aligned);
    // Refused where the kernel has no huge pages: the mapping serves in plain pages.
    madvise(data, capacity, MADV_HUGEPAGE);
    return data;
}

}  // namespace utils
