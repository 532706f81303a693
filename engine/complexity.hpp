// How big a scenario's state space looks before compiling it, and what that
// means for the run: the complexity score, the calculation mode it selects,
// the trust figures each mode starts with and the HIGH_COMPLEXITY alert.
//
//  * A variable with both bounds has max(ceil((max - min) / step), 1) levels,
//    any other variable 100; NaN never wins the maximum.
//  * score = (0.2 n + 1) * (product of levels) * horizon; a scenario with at
//    least one action caps it at 4 999, so it is always computed exactly.
//  * Below 5 000 Discrete, below 100 000 Hybrid, otherwise (NaN included)
//    Continuous.
#pragma once

#include <optional>

#include "report/modes.hpp"
#include "report/report.hpp"
#include "vibe/schema.hpp"

namespace quorlin {

inline constexpr double ACTION_SCORE_CAP = 4'999.0;
inline constexpr double HYBRID_FROM_SCORE = 5'000.0;
inline constexpr double CONTINUOUS_FROM_SCORE = 100'000.0;

// The score without the cap for scenarios with actions.
double raw_complexity_score(const vibe::VibeSchema& schema);
// The score that selects the mode.
double complexity_score(const vibe::VibeSchema& schema);

CalculationMode mode_for_score(double score);

// The trust figures a mode starts with.
struct ModeSettings {
    TrustLevel trust_level = TrustLevel::High;
    double epsilon = 0.0;
    double confidence = 1.0;
    bool is_approximate = false;
};
ModeSettings mode_settings(CalculationMode mode);

// HIGH_COMPLEXITY for Hybrid and Continuous runs; nothing otherwise.
std::optional<Alert> complexity_alert(CalculationMode mode, double score);

}  // namespace quorlin
