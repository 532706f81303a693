#include "memory_estimate.hpp"

#include <algorithm>
#include <cmath>

#include "common/saturate.hpp"
#include "json/number_format.hpp"
#include "json/writer.hpp"
#include "reachability/amount_search.hpp"
#include "vibe/compiler.hpp"

namespace quorlin {

namespace {

// Measured as the growth of a run's peak resident memory (the state graph
// at the 50 000-state cap, moved on a 250 x 200 grid by 2 actions, then
// 100 and 200 more): 28 bytes per edge, at most 110 per state with its two
// cells, and 3.5 MiB for a run of a few hundred states. Each constant
// below stays above its figure.
//
// Bytes per stored state beyond its cells: key hash slots, adjacency
// offsets, the per-state records of the searches alive at one time.
constexpr double STATE_BYTES = 128.0;
// Bytes per edge: the stored edge, its adjacency entry, the reverse views
// and the per-edge index the multi-resource search builds.
constexpr double EDGE_BYTES = 32.0;
// A listed text lives as a string, in the report buffer (which may double
// while it grows) and in the interpreter's copy.
constexpr double TEXT_COPIES = 4.0;
constexpr double STRING_BYTES = 32.0;
// The longest key text of a number: 309 digits, a sign and ".0000".
constexpr double LONGEST_NUMBER_TEXT = 315.0;
constexpr double BASE_BYTES = 4 << 20;

// The values a variable can take in a stored state: its initial value
// alone when nothing changes it; for a bounded variable the grid points
// between its bounds, both bounds (clamped values may lie off the grid),
// negative zero and null; unlimited otherwise.
double value_count(const vibe::VibeSchema& schema, const std::string& name, const vibe::VariableDefinition& v) {
    if (!vibe::is_effect_target(schema, name)) return 1.0;
    if (!v.min || !v.max || !(v.discretization > 0.0)) return INFINITY;
    const double span = *v.max - *v.min;
    if (!std::isfinite(span) || span < 0.0) return INFINITY;
    return std::floor(span / v.discretization) + 1.0 + 4.0;
}

// The longest text a variable can show in a key, its name included: its
// initial value's text, and when something changes it, any number it may
// take (bounded by its limits when it has both) or null.
double key_part_length(const std::string& name, const vibe::VariableDefinition& v, bool constant) {
    double value = 4.0;  // null
    if (const auto x = v.initial.as_double()) {
        value = std::max(value, static_cast<double>(json::fixed_double(*x, 4).size()));
    } else {
        value = std::max(value, static_cast<double>(json::compact_length(v.initial)));
    }
    if (!constant) {
        double number = LONGEST_NUMBER_TEXT;
        if (v.min && v.max && std::isfinite(*v.min) && std::isfinite(*v.max)) {
            const double largest = std::max({std::fabs(*v.min), std::fabs(*v.max), 1.0});
            number = std::floor(std::log10(largest)) + 1.0 + 6.0;
        }
        value = std::max(value, number);
    }
    return static_cast<double>(name.size()) + 2.0 + value;
}

struct Part {
    double bytes = 0.0;
    std::string driver;
};

std::string count_text(double x) { return json::u64_text(saturating_cast<std::uint64_t>(x)); }

}  // namespace

MemoryEstimate estimate_run_memory(const vibe::VibeSchema& schema) {
    const double n = static_cast<double>(schema.variables.size());
    const double actions = static_cast<double>(schema.actions.size());
    const double moves = actions + 1.0;

    double product = 1.0;
    double key_length = 0.0;
    std::string widest;
    double widest_length = 0.0;
    for (const auto& [name, v] : schema.variables) {
        const double values = value_count(schema, name, v);
        product *= values;
        const double part = key_part_length(name, v, values == 1.0);
        key_length += part;
        if (part > widest_length) {
            widest_length = part;
            widest = name;
        }
    }
    const double states = std::min(static_cast<double>(vibe::GRAPH_NODE_CAP), product + 1.0);
    const double edges = states * moves;

    Part graph{states * (STATE_BYTES + 8.0 * n) + edges * EDGE_BYTES,
               "the state graph: up to " + count_text(states) + " states with " + count_text(moves) +
                   " moves each (the " + count_text(actions) + " entries of `actions` and the idle step)"};

    // Labels hold an amount only for the resources some action charges.
    const std::size_t resources = schema.resources.size();
    std::size_t charged = 0;
    for (const auto& [name, r] : schema.resources) {
        for (const vibe::ActionDefinition& a : schema.actions) {
            const auto it = a.cost.find(name);
            if (it != a.cost.end() && it->second > 0.0) {
                ++charged;
                break;
            }
        }
    }
    Part labels;
    if (resources >= 2 && charged >= 2) {
        labels.bytes = states * static_cast<double>(reach::amount_vector_bytes(charged));
        labels.driver = "the remaining-amount labels: up to " + count_text(states) + " states times the " +
                        json::u64_text(charged) + " entries of `resources` that actions charge";
    }

    Part agents;
    if (schema.theorem_inputs && schema.theorem_inputs->agents.size() >= 2) {
        const auto& list = schema.theorem_inputs->agents;
        double claimants = 0.0;
        double claimant_ids = 0.0;
        double claims = 0.0;
        for (const vibe::AgentScenario& a : list) {
            claims += static_cast<double>(a.consumed_states.size());
            if (a.consumed_states.empty()) continue;
            claimants += 1.0;
            claimant_ids += static_cast<double>(json::compact_length(json::Value(a.id)));
        }
        // Every agent's record lists each other agent that claims states.
        const double count = static_cast<double>(list.size());
        agents.bytes = count * (claimants * STRING_BYTES + claimant_ids * TEXT_COPIES) + claims * 8.0;
        agents.driver = "the multi-agent records: each of the " + count_text(count) +
                        " agents of `theorem_inputs.agents` lists the " + count_text(claimants) +
                        " agents that claim states";
    }

    // Keys the report lists: the first moves, a few single states, the
    // audit samples and, with two resources or more, every reachable state.
    double listed = std::min(moves, states) + 2.0 + static_cast<double>(vibe::MAX_AUDIT_SAMPLES);
    if (resources >= 2) listed += states;
    Part keys{listed * (key_length * TEXT_COPIES + STRING_BYTES),
              "the state keys the report lists: " + count_text(listed) + " keys of up to " +
                  count_text(key_length) + " bytes (variable `" + widest + "` takes " +
                  count_text(widest_length) + " of them)"};

    const Part* largest = &graph;
    for (const Part* p : {&labels, &agents, &keys})
        if (p->bytes > largest->bytes) largest = p;
    MemoryEstimate out;
    const double total = BASE_BYTES + graph.bytes + labels.bytes + agents.bytes + keys.bytes;
    out.bytes = saturating_cast<std::uint64_t>(total);
    out.driver = largest->driver;
    out.label_bytes = saturating_cast<std::uint64_t>(labels.bytes);
    return out;
}

}  // namespace quorlin
