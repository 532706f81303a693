// Everything the analyses after the timeline read: the scenario, the compiled
// graph, the geometry, the finished timeline and the figures the pipeline
// settled before them. The references live as long as the run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "approximation/polytope.hpp"
#include "report/perf_log.hpp"
#include "reachability/reach_counter.hpp"
#include "reachability/reachable_set.hpp"
#include "timeline.hpp"
#include "verdict.hpp"
#include "vibe/compiler.hpp"
#include "vibe/schema.hpp"

namespace quorlin {

struct FinishedRun {
    const vibe::VibeSchema& schema;
    const vibe::CompiledGraph& graph;
    const approx::Geometry& geometry;
    const TimelineOutcome& timeline;
    const MonotonicityResult& monotonicity;
    std::uint64_t omega;
    std::uint64_t goal0;
    std::uint64_t initial_goal_states;  // the goal set's size before a symbolic estimate raised goal0
    std::uint64_t goal_omega;           // the final goal count
    double budget;
    bool omega_scaling = false;  // large graph: per-state searches are skipped and a state's count is Ω
    // The initial state's reachable set under the budget at step 0; absent in
    // Continuous and Symbolic runs.
    std::optional<std::reference_wrapper<const reach::ReachableSet>> initial_set = std::nullopt;
    PerfLog perf = PerfLog::silent();  // where the analyses write their timing lines
    // The memory the multi-resource analysis may give its remaining-amount
    // vectors; unbounded when absent.
    std::optional<std::uint64_t> amount_vector_bytes = std::nullopt;
    // The vector comparisons it may make; unbounded when absent.
    std::optional<std::uint64_t> amount_comparisons = std::nullopt;
    // The step-0 view's future counter, shared by the analyses that count
    // from many states; each builds its own when absent.
    reach::LazyReachCounter* counter0 = nullptr;
};

}  // namespace quorlin
