// The search audit of a compiled graph: how many states the schema allows in
// theory, how many the compiler evaluated and pruned, and the figures the
// report shows for them (strategic_audit_log, search_optimization and the
// CAPACITY_OVERFLOW alert). All counts are unsigned and saturate instead of
// wrapping.
//
//  * theoretical space T: product over variables of ceil((max - min) / step)
//    + 1 (at least 1) for a variable with both bounds, else 100.
//  * P = pruned + cap-pruned, E = states + P, U = T - E when T >= E, else 0.
#pragma once

#include <cstdint>
#include <vector>

#include "report/report.hpp"
#include "vibe/audit_sample.hpp"
#include "vibe/schema.hpp"

namespace quorlin {

struct SearchAudit {
    std::uint64_t theoretical = 0;  // T
    std::uint64_t evaluated = 0;    // E
    std::uint64_t pruned = 0;       // P
    std::uint64_t unreachable = 0;  // U
    friend bool operator==(const SearchAudit&, const SearchAudit&) = default;
};

std::uint64_t theoretical_space(const vibe::VibeSchema& schema);

SearchAudit search_audit(std::uint64_t theoretical, std::uint64_t states, std::uint64_t pruned,
                         std::uint64_t cap_pruned);

StrategicAuditLog strategic_audit_log(const SearchAudit& audit, std::vector<vibe::AuditSample> samples);

// Dead zones of the hard constraints, the one safe corridor and the saving text.
SearchOptimization search_optimization(const vibe::VibeSchema& schema, const SearchAudit& audit);

// The warning of a Discrete run whose graph hit the node cap.
Alert capacity_overflow_alert(std::uint64_t cap_pruned);

}  // namespace quorlin
