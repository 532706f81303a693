// Everything the analyses after the timeline read: the scenario, the compiled
// graph, the geometry, the finished timeline and the figures the pipeline
// settled before them. The references live as long as the run.
#pragma once

#include <cstdint>

#include "approximation/polytope.hpp"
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
};

}  // namespace quorlin
