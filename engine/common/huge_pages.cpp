#include "common/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace quorlin {

void advise_huge_pages(const void* data, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
    if (data == nullptr || bytes < SMALL_PAGES_PART + HUGE_PAGE) return;  // no system call
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    // The first whole large page that starts at least 256 KiB in, and the
    // end of the last whole one.
    const std::uintptr_t first = (begin + SMALL_PAGES_PART + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const std::uintptr_t last = (begin + bytes) & ~(HUGE_PAGE - 1);
    if (last > first) {
        // A failure leaves the pages as they were.
        (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace quorlin
