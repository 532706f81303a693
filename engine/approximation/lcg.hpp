// The estimator's pseudo-random generator: a 64-bit linear congruential
// generator, x <- x * 6364136223846793005 + 1 (wrapping). A uniform number is
// the new state as a double times 2^-64, so it lies in [0, 1]. Fixed seeds
// make every estimate reproducible.
#pragma once

#include <cstdint>

namespace quorlin::approx {

class Lcg {
public:
    explicit constexpr Lcg(std::uint64_t seed) : state_(seed) {}

    constexpr std::uint64_t next() {
        state_ = state_ * 6364136223846793005ULL + 1ULL;  // unsigned: wraps, never UB
        return state_;
    }

    constexpr double uniform() { return static_cast<double>(next()) * 0x1p-64; }

    constexpr std::uint64_t state() const { return state_; }

private:
    std::uint64_t state_;
};

}  // namespace quorlin::approx
