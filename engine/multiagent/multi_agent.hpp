// The multi-agent analysis: how the states the agents claim shrink each
// other's futures, and, when some agent attacks, how far an adversary can
// raise the collapse rate of the admissible region.
//
// Present only when the scenario names two or more agents. Every agent
// starts from the graph's initial state, with its own budget or the run's.
// An agent's conditional count is a search on the step-0 view without the
// states the other agents claim (and every edge touching them); claimed keys
// that are not states of the graph remove nothing. On a large graph
// (`omega_scaling`) no search runs and every agent keeps Ω. The local engine
// never fills the Nash equilibrium or the adversarial allocation.
// A failing search (ruled out by the cost check before any analysis) throws
// std::logic_error.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "approximation/polytope.hpp"
#include "analyses/finished_run.hpp"
#include "report/report.hpp"
#include "vibe/compiler.hpp"
#include "vibe/schema.hpp"

namespace quorlin::multiagent {

// One report per agent, in agent order. `budget` is the run's resolved
// budget, used by agents without one of their own.
std::vector<AgentReport> agent_reports(const std::vector<vibe::AgentScenario>& agents,
                                       const vibe::CompiledGraph& graph, double budget, std::uint64_t omega,
                                       bool omega_scaling);

// Present when the largest attacker strength is above 0.
std::optional<CompetitiveAnalysis> competitive_analysis(const std::vector<vibe::AgentScenario>& agents,
                                                        const approx::Geometry& geometry);

// Absent with fewer than two agents.
std::optional<MultiAgentAnalysis> multi_agent_analysis(const vibe::VibeSchema& schema,
                                                       const vibe::CompiledGraph& graph,
                                                       const approx::Geometry& geometry, double budget,
                                                       std::uint64_t omega, bool omega_scaling);

std::optional<MultiAgentAnalysis> multi_agent_analysis(const FinishedRun& run);

}  // namespace quorlin::multiagent
