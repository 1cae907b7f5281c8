#pragma once

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace utils {

// Faults every page of [address, address + size) in, writable, without changing what it holds
// (MADV_POPULATE_WRITE, Linux 5.14): safe while another thread writes to the memory. The range is
// widened to whole pages. False where the kernel does not know the call or refuses the range.
bool PopulatePages(const void* address, size_t size);

// The cores this process may run on (its affinity), at least 1.
size_t AllowedCores();

// Faults the pages of a span in on threads of its own (up to four, one per 2 MiB begun, no more than
// the cores this process may use), without writing to it, so that whoever writes to it first
// finds its pages mapped: on a virtual machine a fresh page's first write costs 14-35 us, and the
// kernel's populate call alone leaves half of that for the first write, which a read of each page
// after it takes away. Each Start adds a span; every span must stay mapped until Wait() (or the
// destructor) has returned.
class PageWarmer {
public:
    PageWarmer() = default;
    PageWarmer(const PageWarmer&) = delete;
    PageWarmer& operator=(const PageWarmer&) = delete;
    ~PageWarmer() { Wait(); }

    void Start(const void* address, size_t size);
    void Wait();

private:
    std::vector<std::thread> threads_;
};

}  // namespace utils
