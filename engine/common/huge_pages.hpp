// Large arrays that a run fills once: past their first 256 KiB the kernel is
// asked to back them with 2 MiB pages, which saves one page fault per 4 KiB
// as they fill (a large share of compiling a graph at the state cap). Small
// runs never reach that far, so their memory stays in small pages and costs
// what it did; an array too short to hold a large page past that point
// costs no system call. Only a hint: where the kernel does not offer large
// pages nothing changes.
#pragma once

#include <cstddef>
#include <vector>

namespace quorlin {

inline constexpr std::size_t SMALL_PAGES_PART = std::size_t{256} << 10;

void advise_huge_pages(const void* data, std::size_t bytes) noexcept;

// The whole capacity of `v`: call it after reserving, before filling the
// part past the first 256 KiB.
template <class T, class Allocator>
void advise_huge_pages(const std::vector<T, Allocator>& v) noexcept {
    advise_huge_pages(v.data(), v.capacity() * sizeof(T));
}

}  // namespace quorlin
