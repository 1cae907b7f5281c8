// The page warmer maps every page of a span, the last partial one too, and only ever reads it:
// the window buffer it warms may already be painted by the GUI thread.

#include "common/linux/HugePages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

// How many pages of the span are mapped into this process.
size_t ResidentPages(void* span, size_t bytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident((bytes + page - 1) / page);
    if (mincore(span, bytes, resident.data()) != 0) return 0;
    size_t count = 0;
    for (unsigned char r : resident) count += r & 1;
    return count;
}

}  // namespace

TEST(PageWarmer, MapsEveryPageOfAReadOnlySpanWithoutWritingToIt) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Split among several threads, with a part that ends in the middle of a page.
    for (size_t bytes : {size_t{3 * page + 100}, size_t{(9u << 20) + page + 1}}) {
        SCOPED_TRACE(bytes);
        const int fd = memfd_create("warmed", 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes)), 0);
        // Read-only: a write would end the test with a fault.
        void* span = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        ASSERT_NE(span, MAP_FAILED);
        const size_t pages = (bytes + page - 1) / page;
        EXPECT_EQ(ResidentPages(span, bytes), 0u);
        {
            utils::PageWarmer warmer;
            warmer.Start(span, bytes);
            warmer.Wait();
            EXPECT_EQ(ResidentPages(span, bytes), pages);
            warmer.Start(nullptr, 0);  // nothing to do
        }
        munmap(span, bytes);
    }
}
