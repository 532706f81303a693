// One constraint violation recorded by the compiler (at most ten per run).
#pragma once

#include <cstdint>
#include <string>

namespace quorlin::vibe {

struct AuditSample {
    std::string branch_id;
    std::uint64_t step = 0;
    std::string reason;
    std::string theorem;
    double violation_magnitude = 0.0;
};

}  // namespace quorlin::vibe
