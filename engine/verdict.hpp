// What a finished timeline amounts to: the final goal count, the check that
// Ω never rose, the late alerts, the final order of the alert list and the
// verdict with its recommendation.
//
//  * Final goal count: the largest step goal count when the run is
//    Continuous or Symbolic or that count exceeds G0 (then at least G0 and at
//    least a non-zero symbolic estimate); G0 otherwise.
//  * A rise of more than 1e-10 between consecutive Ω samples is an increase;
//    one touching a discovery step (tag 3) is recorded with magnitude 0.
//  * Alerts sort stably by severity (critical first), then code in byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "report/modes.hpp"
#include "report/report.hpp"
#include "timeline.hpp"

namespace quorlin {

std::uint64_t final_goal_count(const std::vector<TimelineStep>& timeline, std::uint64_t goal0,
                               CalculationMode mode, std::optional<std::uint64_t> symbolic_omega_est);

struct OmegaIncrease {
    std::uint64_t from_t = 0;
    std::uint64_t to_t = 0;
    double from_omega = 0.0;
    double to_omega = 0.0;
    double magnitude = 0.0;  // 0 at discovery steps
    friend bool operator==(const OmegaIncrease&, const OmegaIncrease&) = default;
};

struct MonotonicityResult {
    std::vector<OmegaIncrease> increases;
    bool path_independent = true;
    bool non_increasing() const { return path_independent && increases.empty(); }
};

MonotonicityResult check_monotonicity(const std::vector<OmegaSample>& series);

// TEMPORAL_INCONSISTENCY or DISCOVERY_EVENTS_DETECTED, when Ω rose.
std::optional<Alert> monotonicity_alert(const MonotonicityResult& result);

// GOAL_TRIVIALLY_SATISFIED: every step's goal count equals its future count and Ω >= 2.
std::optional<Alert> trivially_satisfied_alert(const std::vector<TimelineStep>& timeline, std::uint64_t omega);

void sort_alerts(std::vector<Alert>& alerts);

struct Verdict {
    std::string verdict;
    std::string recommendation;
    friend bool operator==(const Verdict&, const Verdict&) = default;
};

Verdict choose_verdict(std::uint64_t goal_omega, std::uint64_t omega, bool goal_point_of_no_return);

}  // namespace quorlin
