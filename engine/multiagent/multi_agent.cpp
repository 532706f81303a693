/*
 * Works out, for a scenario with two or more agents, how many futures each agent keeps when the
 * states claimed by the others are closed to it, and adds a competitive bound when some agent has
 * a positive strength. The entry point runs two independent halves. The first resolves claimed
 * keys to graph ids, counts claimants per state, then runs reachability searches from the initial
 * state on the full view and on views without the claimed states. The second uses only the agents'
 * strengths and the supplied geometry, never the graph.
 */
#include "multiagent/multi_agent.hpp"

#include "common/cancellation.hpp"
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "reachability/graph_view.hpp"
#include "reachability/reachable_set.hpp"

namespace quorlin::multiagent {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// What the analysis keeps of one agent: its budget and the graph states it
// claims, sorted and without repeats.
struct WorkingAgent {
    // The agent's own budget, or the run's budget when the agent sets none.
    double budget = 0.0;
    std::vector<vibe::StateId> claimed;
};

// Keys that match no graph state are dropped silently. The sort and unique steps matter later:
// repeats would inflate the claimant counts, and the binary search in agent_reports needs
// ascending order.
WorkingAgent working_agent(const vibe::AgentScenario& agent, const vibe::CompiledGraph& graph, double budget) {
    WorkingAgent w;
    w.budget = agent.budget.value_or(budget);
    for (const std::string& key : agent.consumed_states)
        if (const auto id = graph.find(key)) w.claimed.push_back(*id);
    std::sort(w.claimed.begin(), w.claimed.end());
    w.claimed.erase(std::unique(w.claimed.begin(), w.claimed.end()), w.claimed.end());
    return w;
}

// An empty outcome is treated as a broken invariant, not as a count of zero, so callers must pass
// only searches that are expected to complete.
std::uint64_t future_count(const reach::GraphView& view, vibe::StateId start, double budget) {
    reach::ReachOutcome outcome = reach::compute_reachable_set(view, start, budget);
    if (!outcome.set) throw std::logic_error("reachability search failed after the cost check: " + outcome.error);
    return outcome.set->omega();
}

// The box cut out by the half-spaces that bound a single axis.
struct ChebyshevBox {
    std::vector<double> center;
    double radius = 0.0;
};

// Reads each half-space as a·x <= b and keeps the tightest bound per axis. With bounds [0, 10] and
// [2, 6] the centre is (5, 4) and the radius is 2, the smallest half-width. An axis lacking a
// finite bound on either side keeps centre 0 and does not affect the radius; if no axis is bounded
// on both sides, the radius is 0.
ChebyshevBox chebyshev_box(const approx::ConstraintPolytope& polytope, std::size_t n) {
    std::vector<double> lower(n, -INF);
    std::vector<double> upper(n, INF);
    for (const approx::HalfSpace& h : polytope.half_spaces) {
        std::optional<std::size_t> axis;
        std::size_t significant = 0;
        for (std::size_t k = 0; k < h.a.size(); ++k) {
            if (std::fabs(h.a[k]) > 1e-10) {
                ++significant;
                axis = k;
            }
        }
        // Half-spaces that couple several axes, or have no coefficient above the tolerance, are
        // ignored. The count is tested first because `axis` is empty when it is zero.
        if (significant != 1 || *axis >= n) continue;
        const double a = h.a[*axis];
        if (a > 0.0) {
            const double v = h.b / a;
            if (v < upper[*axis]) upper[*axis] = v;
        } else {
            // A negative coefficient turns the inequality round: -2x <= 6 means x >= -3, computed
            // here as -6 / 2.
            const double v = -h.b / std::fabs(a);
            if (v > lower[*axis]) lower[*axis] = v;
        }
    }
    ChebyshevBox box;
    box.center.assign(n, 0.0);
    std::optional<double> radius;
    for (std::size_t k = 0; k < n; ++k) {
        if (!std::isfinite(lower[k]) || !std::isfinite(upper[k])) continue;
        // Halves first, so that bounds near the largest double do not overflow.
        box.center[k] = lower[k] / 2.0 + upper[k] / 2.0;
        const double half_width = upper[k] / 2.0 - lower[k] / 2.0;
        if (!radius || half_width < *radius) radius = half_width;
    }
    box.radius = radius.value_or(0.0);
    return box;
}

}  // namespace

std::vector<AgentReport> agent_reports(const std::vector<vibe::AgentScenario>& agents,
                                       const vibe::CompiledGraph& graph, double budget, std::uint64_t omega,
                                       bool omega_scaling) {
    std::vector<AgentReport> reports;
    reports.reserve(agents.size());
    // In this mode no search runs: both counts are the given omega, the loss is 0 and no
    // interfering agents are listed.
    if (omega_scaling) {
        for (const vibe::AgentScenario& agent : agents)
            reports.push_back(AgentReport{agent.id, omega, omega, 0, {}});
        return reports;
    }

    std::vector<WorkingAgent> working;
    working.reserve(agents.size());
    for (const vibe::AgentScenario& agent : agents) working.push_back(working_agent(agent, graph, budget));

    // How many agents claim each state: the others' claims of an agent are
    // every claimed state but those it alone claims.
    std::map<vibe::StateId, std::size_t> claimants;
    for (const WorkingAgent& w : working)
        for (const vibe::StateId id : w.claimed) ++claimants[id];
    // Taken from the map's keys, so the ids are distinct and ascending.
    std::vector<vibe::StateId> all_claims;
    all_claims.reserve(claimants.size());
    for (const auto& [id, count] : claimants) all_claims.push_back(id);
    // Agents that claim states, in agent order; each report lists the others.
    std::vector<std::size_t> claiming;
    // Tests the keys as given, not the resolved ids, so an agent whose keys match no graph state
    // is still listed as interfering although it closes nothing.
    for (std::size_t j = 0; j < agents.size(); ++j)
        if (!agents[j].consumed_states.empty()) claiming.push_back(j);

    const reach::GraphView view = reach::build_view(graph, 0);
    const vibe::StateId start = graph.initial_id();
    // Counts repeat across agents with equal budgets and equal restrictions.
    std::map<double, std::uint64_t> solo_by_budget;
    // Kept apart from the solo cache because the same budget can give a different count once the
    // claimed states are removed.
    std::map<double, std::uint64_t> under_all_claims_by_budget;
    const auto cached = [](std::map<double, std::uint64_t>& cache, double budget, const auto& count) {
        // NaN is unordered and would break the map's key comparison, so such a budget is counted
        // afresh each time.
        if (std::isnan(budget)) return count();
        const auto it = cache.find(budget);
        if (it != cache.end()) return it->second;
        const std::uint64_t value = count();
        cache.emplace(budget, value);
        return value;
    };
    for (std::size_t i = 0; i < agents.size(); ++i) {
        // Polled once per agent, since one round may run two full searches.
        poll_cancellation();
        AgentReport report;
        report.agent_id = agents[i].id;
        for (const std::size_t j : claiming)
            if (j != i) report.interfering_agents.push_back(agents[j].id);

        const double budget_i = working[i].budget;
        // Decides whether the others' claims differ from the full set. If A claims {3, 5} and B
        // claims {5}, only state 3 has a single claimant: A is searched without {5}, while B is
        // searched without {3, 5}.
        const bool claims_alone = std::any_of(working[i].claimed.begin(), working[i].claimed.end(),
                                              [&](vibe::StateId id) { return claimants[id] == 1; });
        report.solo_optionality =
            cached(solo_by_budget, budget_i, [&] { return future_count(view, start, budget_i); });
        if (claims_alone) {
            std::vector<vibe::StateId> others_claims;
            others_claims.reserve(all_claims.size());
            for (const vibe::StateId id : all_claims) {
                const bool own = std::binary_search(working[i].claimed.begin(), working[i].claimed.end(), id);
                // A state the agent claims stays closed to it when another agent claims it too.
                if (!own || claimants[id] > 1) others_claims.push_back(id);
            }
            report.conditional_optionality =
                future_count(reach::without_states(view, others_claims), start, budget_i);
        } else {
            // With no state claimed by this agent alone, the others' claims equal all claims, so
            // agents with equal budgets share one search.
            report.conditional_optionality = cached(under_all_claims_by_budget, budget_i, [&] {
                return future_count(reach::without_states(view, all_claims), start, budget_i);
            });
        }
        // The counts are unsigned, so the loss is held at 0 instead of wrapping round.
        report.optionality_loss = report.conditional_optionality > report.solo_optionality
                                      ? 0
                                      : report.solo_optionality - report.conditional_optionality;
        reports.push_back(std::move(report));
    }
    return reports;
}

// Uses the largest strength among the agents, and returns nothing unless it is above zero; a NaN
// strength fails the comparison and is passed over.
std::optional<CompetitiveAnalysis> competitive_analysis(const std::vector<vibe::AgentScenario>& agents,
                                                        const approx::Geometry& geometry) {
    double strength = 0.0;
    for (const vibe::AgentScenario& agent : agents)
        if (agent.attacker_strength && *agent.attacker_strength > strength) strength = *agent.attacker_strength;
    if (!(strength > 0.0)) return std::nullopt;

    const approx::ConstraintPolytope& polytope = geometry.polytope;
    const std::vector<double>& c = geometry.centre;
    const std::vector<double>& u = geometry.direction;

    CompetitiveAnalysis out;
    const double exit_distance = approx::ray_distance(polytope, c, u);
    // A zero or non-finite exit distance gives infinity; otherwise a direction of norm 2 with exit
    // distance 4 gives 0.5.
    out.kappa_unperturbed =
        std::isfinite(exit_distance) && exit_distance != 0.0 ? approx::norm(u) / exit_distance : INF;
    out.tau_star = approx::orthogonal_thickness(polytope, c, u);
    // Strength 0.5 over thickness 0.25 gives a premium of 2. A thickness of 1e-10 or less counts
    // as none, which makes the premium, and so the bound below, infinite.
    out.adversarial_premium = out.tau_star > 1e-10 ? strength / out.tau_star : INF;
    out.kappa_competitive_bound = std::isinf(out.kappa_unperturbed) || std::isinf(out.adversarial_premium)
                                      ? INF
                                      : out.kappa_unperturbed + out.adversarial_premium;
    ChebyshevBox box = chebyshev_box(polytope, geometry.dimensions.size());
    out.chebyshev_center = std::move(box.center);
    out.chebyshev_radius = box.radius;
    return out;
}

// Returns nothing without theorem inputs or with fewer than two agents. The competitive part can
// be empty while the reports are present.
std::optional<MultiAgentAnalysis> multi_agent_analysis(const vibe::VibeSchema& schema,
                                                       const vibe::CompiledGraph& graph,
                                                       const approx::Geometry& geometry, double budget,
                                                       std::uint64_t omega, bool omega_scaling) {
    if (!schema.theorem_inputs) return std::nullopt;
    const std::vector<vibe::AgentScenario>& agents = schema.theorem_inputs->agents;
    if (agents.size() < 2) return std::nullopt;
    MultiAgentAnalysis analysis;
    analysis.reports = agent_reports(agents, graph, budget, omega, omega_scaling);
    analysis.competitive = competitive_analysis(agents, geometry);
    return analysis;
}

std::optional<MultiAgentAnalysis> multi_agent_analysis(const FinishedRun& run) {
    return multi_agent_analysis(run.schema, run.graph, run.geometry, run.budget, run.omega, run.omega_scaling);
}

}  // namespace quorlin::multiagent
