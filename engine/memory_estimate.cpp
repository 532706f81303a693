#include "memory_estimate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "common/cancellation.hpp"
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
// A state whose moves share arcs: its group record.
constexpr double GROUP_BYTES = 16.0;
// One distinct run beside its slots: its offset, its hash entry and its
// figures in the views alive at one time.
constexpr double RUN_BYTES = 96.0;
// A string object and its heap block's overhead.
constexpr double STRING_BYTES = 48.0;
// One entry of an ordered map (node, links, colour) beside its key and value.
constexpr double MAP_NODE_BYTES = 64.0;
// The longest key text of a number: 309 digits, a sign and ".0000".
constexpr double LONGEST_NUMBER_TEXT = 315.0;
constexpr double BASE_BYTES = 4 << 20;
// The report's fixed part: timeline steps, fixed texts, figures.
constexpr double REPORT_BASE_TEXT = 256 << 10;
// Text the report writes beside each name it lists (record members,
// figures and the sentences of alerts that name it).
constexpr double PER_NAME_TEXT = 640.0;

// The length of a text as the report writes it (quoted, with '"', '\\' and
// control characters escaped), and whether it holds a character beyond the
// basic plane (which makes the interpreter's copy of the report four bytes
// a character).
struct Written {
    double length = 0.0;
    bool astral = false;
};

Written written(std::string_view text) {
    Written w;
    w.length = static_cast<double>(json::written_length(text));
    for (const char ch : text)
        if (static_cast<unsigned char>(ch) >= 0xF0) {
            w.astral = true;
            break;
        }
    return w;
}

// The values a variable can take in a stored state: its initial value
// alone when nothing changes it; for a bounded variable the grid points
// between its bounds, both bounds (clamped values may lie off the grid),
// negative zero and null; unlimited otherwise.
double value_count(bool moved, const vibe::VariableDefinition& v) {
    if (!moved) return 1.0;
    if (!v.min || !v.max || !(v.discretization > 0.0)) return INFINITY;
    const double span = *v.max - *v.min;
    if (!std::isfinite(span) || span < 0.0) return INFINITY;
    return std::floor(span / v.discretization) + 1.0 + 4.0;
}

// The longest text a variable shows in a key, its name included, held in
// memory (`raw`) and as the report writes it inside a key (`shown`): its
// initial value's text, and when something changes it, any number it may
// take (bounded by its limits when it has both) or null.
struct KeyPart {
    double raw = 0.0;
    double shown = 0.0;
    bool astral = false;
};

KeyPart key_part(const std::string& name, const vibe::VariableDefinition& v, bool constant) {
    const Written shown_name = written(name);
    double raw_value = 4.0;  // null
    double shown_value = 4.0;
    bool astral = shown_name.astral;
    if (const auto x = v.initial.as_double()) {
        raw_value = shown_value = std::max(raw_value, static_cast<double>(json::fixed_double(*x, 4).size()));
    } else {
        // A text value shows as its JSON text, escaped once more in the report.
        const std::string text = json::to_string(v.initial);
        const Written w = written(text);
        raw_value = std::max(raw_value, static_cast<double>(text.size()));
        shown_value = std::max(shown_value, w.length - 2.0);
        astral = astral || w.astral;
    }
    if (!constant) {
        double number = LONGEST_NUMBER_TEXT;
        if (v.min && v.max && std::isfinite(*v.min) && std::isfinite(*v.max)) {
            const double largest = std::max({std::fabs(*v.min), std::fabs(*v.max), 1.0});
            number = std::floor(std::log10(largest)) + 1.0 + 6.0;
        }
        raw_value = std::max(raw_value, number);
        shown_value = std::max(shown_value, number);
    }
    return {static_cast<double>(name.size()) + 2.0 + raw_value, shown_name.length + shown_value, astral};
}

// What the engine's copy of the scenario and the structures compiled from it
// take: every name and text with its string and map entry, counted twice
// (the copy and what the compiler derives from it).
double schema_bytes(const vibe::VibeSchema& schema) {
    const auto text = [](const std::string& s) { return STRING_BYTES + static_cast<double>(s.size()); };
    double bytes = 0.0;
    for (const auto& [name, r] : schema.resources) bytes += MAP_NODE_BYTES + text(name) + 32.0;
    for (const auto& [name, v] : schema.variables)
        bytes += MAP_NODE_BYTES + text(name) + 96.0 + static_cast<double>(json::compact_length(v.initial));
    const auto effects = [&](const vibe::EffectMap& m) {
        double b = 0.0;
        for (const auto& [name, e] : m) {
            b += MAP_NODE_BYTES + text(name) + 64.0;
            if (const auto* s = std::get_if<std::string>(&e.value)) b += text(*s);
        }
        return b;
    };
    for (const vibe::ActionDefinition& a : schema.actions) {
        poll_cancellation();
        bytes += 256.0 + text(a.name) + effects(a.effects);
        for (const auto& [name, amount] : a.cost) bytes += 2.0 * (MAP_NODE_BYTES + text(name)) + 48.0;
        if (a.preconditions)
            for (const std::string& p : *a.preconditions) bytes += 4.0 * text(p);
    }
    for (const vibe::TransitionDefinition& t : schema.transitions) {
        poll_cancellation();
        bytes += 256.0 + text(t.name) + effects(t.effects) + (t.condition ? 4.0 * text(*t.condition) : 0.0);
    }
    for (const vibe::ConstraintDefinition& c : schema.constraints) bytes += 128.0 + text(c.variable);
    for (const vibe::GoalCondition& g : schema.goal.conditions) bytes += 96.0 + text(g.variable);
    if (schema.theorem_inputs) {
        for (const vibe::AgentScenario& a : schema.theorem_inputs->agents) {
            poll_cancellation();
            bytes += 128.0 + text(a.id);
            for (const std::string& s : a.consumed_states) bytes += text(s);
        }
        for (const vibe::DiscoveryEventInput& e : schema.theorem_inputs->discovery_events) {
            poll_cancellation();
            bytes += 96.0;
            for (const std::string& s : e.new_states) bytes += text(s);
            for (const vibe::DiscoveryEdgeInput& d : e.new_edges) bytes += 64.0 + text(d.from) + text(d.to);
        }
        for (const vibe::CompositionSubsystemInput& c : schema.theorem_inputs->composition_subsystems)
            bytes += 96.0 + text(c.name);
    }
    return 2.0 * bytes;
}

// The number of ways to split k things into groups (+inf when large).
double bell_number(double k) {
    // B(0) .. B(200) from the Bell triangle (each row starts with the last
    // entry of the row before), once; B(218) and on overflow a double.
    static const std::vector<double> bell = [] {
        std::vector<double> out{1.0, 1.0};
        std::vector<double> row{1.0}, next;
        for (int i = 2; i <= 200; ++i) {
            next.assign(1, row.back());
            for (const double v : row) next.push_back(next.back() + v);
            row.swap(next);
            out.push_back(row.back());
        }
        return out;
    }();
    if (!(k <= 200.0)) return std::numeric_limits<double>::infinity();
    return bell[static_cast<std::size_t>(k)];
}

struct Part {
    double bytes = 0.0;
    std::string driver;
};

std::string count_text(double x) { return json::u64_text(saturating_cast<std::uint64_t>(x)); }

}  // namespace

MemoryEstimate estimate_run_memory(const vibe::VibeSchema& schema) {
    poll_cancellation();
    const double n = static_cast<double>(schema.variables.size());
    const double actions = static_cast<double>(schema.actions.size());
    const double moves = actions + 1.0;
    const double horizon = static_cast<double>(schema.time.horizon);
    bool astral = false;

    // Which variables some effect changes, and which resources some action
    // charges (a positive amount; any other amount but 0), in one pass each.
    std::unordered_set<std::string_view> moved;
    for (const vibe::ActionDefinition& a : schema.actions)
        for (const auto& [name, e] : a.effects) moved.insert(name);
    for (const vibe::TransitionDefinition& t : schema.transitions)
        for (const auto& [name, e] : t.effects) moved.insert(name);
    std::unordered_set<std::string_view> positive;
    std::unordered_set<std::string_view> nonzero;
    double cost_entries = 0.0;
    for (const vibe::ActionDefinition& a : schema.actions) {
        poll_cancellation();
        for (const auto& [name, amount] : a.cost) {
            cost_entries += 1.0;
            if (amount != 0.0) nonzero.insert(name);
            if (amount > 0.0) positive.insert(name);
        }
    }

    double product = 1.0;
    KeyPart key;
    std::string widest;
    double widest_length = 0.0;
    double variable_names = 0.0;
    for (const auto& [name, v] : schema.variables) {
        poll_cancellation();
        const double values = value_count(moved.contains(name), v);
        product *= values;
        const KeyPart part = key_part(name, v, values == 1.0);
        key.raw += part.raw;
        key.shown += part.shown;
        astral = astral || part.astral;
        variable_names += written(name).length;
        if (part.shown > widest_length) {
            widest_length = part.shown;
            widest = name;
        }
    }
    const double states = std::min(static_cast<double>(vibe::GRAPH_NODE_CAP), product + 1.0);
    // Parallel moves (the same source and target) are one arc: moves that
    // share their effects lead to one state, and so do the moves without
    // effects and the idle step, so a state holds at most one arc per
    // distinct effect map, one for the moves without effects and the idle
    // step's (and never more than one per move). When some of a state's
    // moves share an arc, the state keeps a group record and the order of
    // its edges among its arcs (a layout); the slot lists of shared arcs
    // (runs) and the layouts are kept once each. Which moves share an arc
    // follows from which moves are enabled (2 ways per move with a
    // precondition) and which of the distinct effect maps, the moves without
    // effects and the idle step lead to one state (a partition of them: the
    // Bell number of their count), and a state adds at most one layout and
    // runs of at most every move and the idle step once (a run per arc,
    // each of two moves at least). With
    // two resources or more the Pareto analysis lists every move that
    // leaves its state: a move without effects leaves it only when a
    // transition changes the state (or from the start, stored as given while
    // its successors are snapped).
    double effectful = 0.0;
    double guarded = 0.0;
    std::unordered_set<std::string> effect_maps;
    for (const vibe::ActionDefinition& a : schema.actions) {
        poll_cancellation();
        if (a.preconditions) guarded += 1.0;
        if (a.effects.empty()) continue;
        effectful += 1.0;
        std::string text;
        for (const auto& [name, e] : a.effects) {
            text += name;
            text += '\0';
            text += static_cast<char>(e.op);
            if (const double* v = std::get_if<double>(&e.value)) {
                text.append(reinterpret_cast<const char*>(v), sizeof(double));
            } else {
                text += '"';
                text += std::get<std::string>(e.value);
            }
            text += '\0';
        }
        effect_maps.insert(std::move(text));
    }
    const double without_effects = actions - effectful;
    const double maps = static_cast<double>(effect_maps.size());
    const double arcs = std::min(effectful, maps) + 1.0;  // the last: the moves without effects and the idle step
    const double ways = std::min(states, std::exp2(std::min(guarded, 1000.0)) * bell_number(maps + 2.0));
    double edge_bytes =
        states * (arcs * EDGE_BYTES + GROUP_BYTES) + ways * (2.0 * moves * 4.0 + RUN_BYTES * std::min(arcs, moves / 2.0));
    if (schema.resources.size() >= 2) {
        const double leaving = schema.transitions.empty() ? without_effects : states * without_effects;
        edge_bytes += (states * (effectful + 1.0) + leaving) * EDGE_BYTES;
    }

    // A small grid's table of state ids by level number, as many remembered
    // moves between levels at most, each state's number, and the levels
    // themselves with their hashes (16 bytes a level; the level counts add up
    // to at most the entries, plus one per variable).
    const auto level_entries = static_cast<double>(vibe::level_table_entries(schema));
    const double level_bytes =
        level_entries > 0.0 ? 4.0 * (2.0 * level_entries + states) + 16.0 * (level_entries + n) : 0.0;

    Part graph{states * (STATE_BYTES + 8.0 * n) + edge_bytes + level_bytes,
               "the state graph: up to " + count_text(states) + " states with " + count_text(moves) +
                   " moves each (the " + count_text(actions) + " entries of `actions` and the idle step)"};

    // Labels hold an amount only for the resources some action charges.
    const std::size_t resources = schema.resources.size();
    double resource_names = 0.0;
    std::size_t charged = 0;
    std::size_t charged_columns = 0;
    for (const auto& [name, r] : schema.resources) {
        poll_cancellation();
        const Written w = written(name);
        resource_names += w.length;
        astral = astral || w.astral;
        if (positive.contains(name)) ++charged;
        if (nonzero.contains(name)) ++charged_columns;
    }
    Part labels;
    Part cost_tables;
    if (resources >= 2) {
        if (charged >= 2) {
            labels.bytes = states * static_cast<double>(reach::amount_vector_bytes(charged));
            labels.driver = "the remaining-amount labels: up to " + count_text(states) + " states times the " +
                            json::u64_text(charged) + " entries of `resources` that actions charge";
        }
        // The multi-resource search reads one cost vector per action over
        // the charged resources, and keeps a copy grouped by state.
        cost_tables.bytes =
            2.25 * moves * static_cast<double>(charged_columns) * 8.0 + cost_entries * 24.0 + moves * 16.0;
        cost_tables.driver = "the cost tables of the Pareto analysis: the " + count_text(actions) +
                             " entries of `actions` times the " + json::u64_text(charged_columns) +
                             " entries of `resources` they charge";
    }

    Part agents;
    double agent_text = 0.0;
    if (schema.theorem_inputs && schema.theorem_inputs->agents.size() >= 2) {
        const auto& list = schema.theorem_inputs->agents;
        double claimants = 0.0;
        double claimant_ids = 0.0;
        double claims = 0.0;
        double ids = 0.0;
        for (const vibe::AgentScenario& a : list) {
            poll_cancellation();
            const Written w = written(a.id);
            astral = astral || w.astral;
            ids += w.length;
            claims += static_cast<double>(a.consumed_states.size());
            if (a.consumed_states.empty()) continue;
            claimants += 1.0;
            claimant_ids += w.length + 1.0;
        }
        // Every agent's record lists each other agent that claims states.
        const double count = static_cast<double>(list.size());
        agents.bytes = count * (claimants * STRING_BYTES + claimant_ids) + claims * 8.0;
        agents.driver = "the multi-agent records: each of the " + count_text(count) +
                        " agents of `theorem_inputs.agents` lists the " + count_text(claimants) +
                        " agents that claim states";
        agent_text = count * claimant_ids + ids + count * 256.0;
    }

    // Keys the engine holds: one per first-move target (the moves into one
    // state share it), the start and the frontier's best state, the audit
    // samples when a hard constraint can prune and, with two resources or
    // more, every reachable state.
    const bool prunes = std::any_of(schema.constraints.begin(), schema.constraints.end(),
                                    [](const vibe::ConstraintDefinition& c) { return c.mode == vibe::ConstraintMode::Hard; });
    const double singles = 2.0 + (prunes ? static_cast<double>(vibe::MAX_AUDIT_SAMPLES) : 0.0);
    double held = std::min(moves, states) + singles;
    if (resources >= 2) held += states;
    // The report writes every first move with its target's key (and its
    // figures), the single keys (samples with their reasons) and the
    // reachable states; the interpreter receives the whole text.
    double listed = moves + singles;
    if (resources >= 2) listed += states;
    double key_text = moves * (key.shown + 100.0) + singles * (key.shown + 240.0);
    if (resources >= 2) key_text += states * (key.shown + 1.0);
    // Texts about the scenario's names: records, figures and alert sentences
    // per resource, variable mentions per step, dead zones per constraint.
    double name_text = static_cast<double>(resources) * PER_NAME_TEXT + 3.0 * resource_names +
                       (4.0 * (horizon + 1.0) + 24.0) * variable_names + n * PER_NAME_TEXT;
    for (const vibe::ConstraintDefinition& c : schema.constraints) {
        poll_cancellation();
        name_text += 2.0 * written(c.variable).length + PER_NAME_TEXT;
    }
    // Writing may hold the text three times over (a growing buffer and the
    // one it moves to). The interpreter's copy takes two bytes a character
    // (the report's own texts hold Ω), four with characters beyond the basic
    // plane; it is decoded in pieces beside the buffer (up to twice the text
    // long), and the pieces are joined once the buffer is gone.
    const double text_copies = std::max(3.0, astral ? 2.0 + 4.0 + 2.0 : 2.0 + 2.0 + 1.0);
    agents.bytes += agent_text * text_copies;
    Part keys{held * (key.raw + STRING_BYTES) + moves * 64.0 + key_text * text_copies,
              "the state keys the report lists: " + count_text(listed) + " keys of up to " +
                  count_text(key.shown) + " bytes as written (variable `" + widest + "` takes " +
                  count_text(widest_length) + " of them)"};
    Part names{name_text * text_copies, "the report's texts on the " + json::u64_text(resources) +
                                            " entries of `resources` and the " +
                                            json::u64_text(schema.constraints.size()) + " entries of `constraints`"};
    const double fixed_text = REPORT_BASE_TEXT * text_copies;

    Part scenario{schema_bytes(schema), "the scenario itself: its names, texts and entries"};

    const Part* largest = &graph;
    for (const Part* p : {&labels, &cost_tables, &agents, &keys, &names, &scenario})
        if (p->bytes > largest->bytes) largest = p;
    MemoryEstimate out;
    const double total = BASE_BYTES + fixed_text + graph.bytes + labels.bytes + cost_tables.bytes + agents.bytes +
                         keys.bytes + names.bytes + scenario.bytes;
    out.bytes = saturating_cast<std::uint64_t>(total);
    out.driver = largest->driver;
    out.label_bytes = saturating_cast<std::uint64_t>(labels.bytes);
    return out;
}

}  // namespace quorlin
