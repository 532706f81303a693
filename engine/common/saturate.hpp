// Conversions from double to integer types. A double that does not fit
// saturates at the target's limits; NaN becomes 0. Never undefined behaviour.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace quorlin {

template <class Int>
constexpr Int saturating_cast(double value) noexcept {
    static_assert(std::numeric_limits<Int>::is_integer);
    if (std::isnan(value)) return 0;
    constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
    // The largest value of a 64-bit type is not a double; 2^64 (or 2^63) is,
    // and anything at or above it saturates.
    constexpr double hi_exclusive =
        static_cast<double>(std::numeric_limits<Int>::max() / 2 + 1) * 2.0;
    if (value <= lo) return std::numeric_limits<Int>::min();
    if (value >= hi_exclusive) return std::numeric_limits<Int>::max();
    return static_cast<Int>(value);
}

inline std::uint64_t to_u64(double value) noexcept { return saturating_cast<std::uint64_t>(value); }

// Rounds to the nearest integer with halves away from zero, then saturates.
inline std::uint64_t round_to_u64(double value) noexcept {
    return saturating_cast<std::uint64_t>(std::round(value));
}

// Unsigned addition that sticks at the largest value instead of wrapping.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
    return out;
}

// Unsigned multiplication that sticks at the largest value instead of wrapping.
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
    return out;
}

}  // namespace quorlin
