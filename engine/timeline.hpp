// The timeline loop: one TimelineStep per step t = 0 .. H.
//
// Each step takes its future count Ω_t from one of three sources: the Monte
// Carlo estimate when a model is given; the linear decay round(f · Ω0),
// f = max(1 - t/H, 0) for a finite budget and t > 0 (else 1), on a large
// graph; otherwise the counter, asked for t > 0 with the budget B · (1 - t/H)
// (an infinite budget stays as it is); step 0 uses Ω0. From Ω_t, the goal
// count, the information lost since the previous step and the drifting point
// inside the constraint polytope it derives every field of the step. No step
// fails: divisions by zero, logarithms of zero and non-finite geometry have
// fixed replacement values. The loop always runs to t = H.
//
// Besides the steps it returns what the later analyses read: the Ω series
// (tag 3 on discovery-event steps, else the step's trust code), the
// root-cause tally, the points of no return, the step the goal was reached,
// and running sums and maxima, plus the run's trust figures after every
// step has lowered them toward the worse value.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "approximation/monte_carlo.hpp"
#include "approximation/polytope.hpp"
#include "report/modes.hpp"
#include "report/report.hpp"
#include "vibe/schema.hpp"

namespace quorlin {

inline constexpr std::uint8_t DISCOVERY_TAG = 3;

struct OmegaSample {
    std::uint64_t t = 0;
    double omega = 0.0;
    std::uint8_t tag = 0;
    friend bool operator==(const OmegaSample&, const OmegaSample&) = default;
};

struct TimelineInputs {
    std::uint64_t horizon = 0;
    double budget = 0.0;  // the resolved budget B
    CalculationMode mode = CalculationMode::Discrete;
    std::uint64_t omega0 = 0;
    std::uint64_t goal0 = 0;
    double total_possible_states = 1.0;
    double total_box_volume = 1.0;
    bool bounded = false;       // some variable has both bounds and a positive width
    double goal_progress = 0.0; // of the initial state
    bool large_graph = false;   // linear decay instead of counting
    std::string initial_key;
    // Symbolic runs: the reach step and the per-step Ω series of the estimate.
    std::optional<std::uint64_t> goal_reached_at;
    std::vector<std::uint64_t> symbolic_omega;
    // Trust figures before the loop.
    TrustLevel trust_level = TrustLevel::High;
    double epsilon = 0.0;
    double confidence = 1.0;
};

struct TimelineOutcome {
    std::vector<TimelineStep> steps;
    std::vector<OmegaSample> omega_series;
    std::map<std::string, std::uint64_t> root_cause_tally;
    std::optional<std::uint64_t> point_of_no_return;
    std::optional<std::string> closing_state;  // the initial key, kept when the point of no return is crossed
    std::optional<std::uint64_t> goal_point_of_no_return;
    std::optional<std::uint64_t> goal_reached_at;
    double thickness_sum = 0.0;
    double max_anisotropy = 1.0;  // unclipped, may be +inf
    double max_trajectory_pressure = 0.0;
    double contraction_rate_sum = 0.0;
    TrustLevel trust_level = TrustLevel::High;
    double epsilon = 0.0;
    double confidence = 1.0;
};

// Ω of step t > 0 under `budget`, on the compiled graph.
using FutureCounter = std::function<std::uint64_t(std::uint64_t t, double budget)>;

// Called at the start and the end of every iteration.
struct TimelineHooks {
    std::function<void(std::uint64_t t)> on_start;
    std::function<void(std::uint64_t t)> on_done;
};

// The factor of the linear decay at step t.
double linear_decay_factor(std::uint64_t t, std::uint64_t horizon, double budget);
// The budget of step t when counting on the graph.
double step_budget(std::uint64_t t, std::uint64_t horizon, double budget);

// The axis whose bound or constraint face lies closest to the centre, by
// name; none without axes.
std::optional<std::string> dominant_root_cause(const approx::Geometry& geometry);

TimelineOutcome run_timeline(const TimelineInputs& in, const approx::Geometry& geometry,
                             const std::optional<vibe::TheoremInputs>& theorem,
                             const approx::MonteCarloModel* monte_carlo, const FutureCounter& count,
                             const TimelineHooks& hooks = {});

}  // namespace quorlin
