// What a local run may need in memory, worked out from the scenario alone
// before anything large is allocated.
//
// The figure is an upper bound of the run's largest holdings: the state
// graph (states and one edge per move), the remaining-amount labels of the
// multi-resource search, the multi-agent records and the state keys that
// the report lists, with the report text itself. `driver` names the part of
// the scenario behind the largest of them, in words meant for the user.
#pragma once

#include <cstdint>
#include <string>

#include "vibe/schema.hpp"

namespace quorlin {

struct MemoryEstimate {
    std::uint64_t bytes = 0;
    std::string driver;
    // The share of `bytes` for one remaining-amount vector per state.
    std::uint64_t label_bytes = 0;
};

MemoryEstimate estimate_run_memory(const vibe::VibeSchema& schema);

}  // namespace quorlin
