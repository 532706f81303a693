// What a run that switched to Symbolic mode reports about itself: its trust
// figures and its SYMBOLIC_MODE_ACTIVE alert.
//
//  * An empty intersection of goal and zonotope (Ω estimate 0) proves the
//    goal unreachable: High, epsilon 0, confidence 1. Otherwise Medium,
//    confidence 0.95 and epsilon = min(eta / R + 0.05, 0.3), R being the
//    widest variable range (a missing min reads 0, a missing max 1) and at
//    least 1. Always approximate.
//  * The alert's message counts variables and actions and prints the
//    uncapped complexity score; its detail carries the dropped-state count,
//    the horizon, epsilon, the Ω interval and eta, plus a note for
//    midpoint-approximated references and one for order reductions.
#pragma once

#include <cstdint>

#include "complexity.hpp"
#include "report/report.hpp"
#include "symbolic/symbolic_reachability.hpp"
#include "vibe/schema.hpp"

namespace quorlin::symbolic {

ModeSettings symbolic_mode_settings(const vibe::VibeSchema& schema, const SymbolicEstimate& estimate);

// `epsilon` is the one the settings above carry.
Alert symbolic_mode_alert(const vibe::VibeSchema& schema, const SymbolicEstimate& estimate,
                          std::uint64_t cap_pruned, double epsilon);

}  // namespace quorlin::symbolic
