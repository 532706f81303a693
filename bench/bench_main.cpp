// Timing program for the state-graph hot path: compilation up to the state
// cap and full reachable-set searches. Prints one line per figure.
//
//   quorlin_bench [repeats]
//   quorlin_bench --scenarios [repeats] FILE...   per-phase figures of scenario files
//   quorlin_bench --write DIR   the scenarios below as DIR/cap.json and DIR/chain.json
//
// Scenarios are built in code:
//   cap    5 bounded variables, 10 actions and 2 transitions; the reachable
//          space is far larger than the 50 000-state cap.
//   chain  one variable, no actions, a recurring transition that adds 1:
//          a single line of 50 000 states.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "json/writer.hpp"
#include "reachability/graph_view.hpp"
#include "scenario_phases.hpp"
#include "reachability/reachable_set.hpp"
#include "vibe/compiler.hpp"

namespace {

using namespace quorlin;
using Clock = std::chrono::steady_clock;

// This is elapsed wall time, so time spent waiting for a core counts too. The clock is monotonic,
// so a change of the system time cannot distort a figure.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// "min / median" of the runs: the machine is shared, so the minimum is the
// best estimate of the cost itself and the median shows the spread.
std::string spread(std::vector<double> v) {
    // The vector was taken by value, so sorting leaves the caller's runs in order. It must not be
    // empty. The median is the element at size / 2: index 4 of 9 runs, and the upper of the two
    // middle ones when the count is even.
    std::sort(v.begin(), v.end());
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f / %.2f ms", v.front(), v[v.size() / 2]);
    return buf;
}

// A high-water mark for the whole process: it never falls when memory is released, so a later
// figure includes the peaks of everything run before it.
long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;  // KiB on Linux
}

vibe::VibeSchema cap_scenario() {
    vibe::VibeSchema s;
    s.version = "bench";
    s.metadata.name = "cap";
    s.time.horizon = 24;
    s.resources["energy"] = {1000.0, 0.0, std::nullopt};
    s.resources["money"] = {500.0, 0.0, std::nullopt};
    // Each variable spans 0 to 100 in steps of 1, which gives 101 values apiece and about 10^10
    // combinations for the five.
    for (const char* name : {"a", "b", "c", "d", "e"}) {
        vibe::VariableDefinition v;
        v.initial = 50;
        v.min = 0.0;
        v.max = 100.0;
        v.discretization = 1.0;
        s.variables[name] = v;
    }
    // Appends one action with a single effect on `var`. Each one charges 1 money besides its own
    // energy, and `pre` becomes a one-entry precondition list or leaves the field unset.
    const auto action = [&](const char* name, const char* var, vibe::EffectOp op, vibe::EffectValue value,
                            double energy, std::optional<std::string> pre = std::nullopt) {
        vibe::ActionDefinition a;
        a.name = name;
        a.effects[var] = {op, std::move(value)};
        a.cost["energy"] = energy;
        a.cost["money"] = 1.0;
        if (pre) a.preconditions = std::vector<std::string>{*pre};
        s.actions.push_back(a);
    };
    using Op = vibe::EffectOp;
    action("a_up", "a", Op::Add, 1.0, 1.0);
    action("a_down", "a", Op::Decrement, 2.0, 1.5);
    // Both preconditions in this list hold in the initial state, where every variable is 50.
    action("b_up", "b", Op::Add, 3.0, 2.0, "a >= 10");
    action("b_half", "b", Op::Multiply, 0.5, 1.0);
    action("c_set", "c", Op::Set, "a", 2.5);
    action("c_up", "c", Op::Add, 1.0, 0.5, "c < 90 && b > 5");
    action("d_aff", "d", Op::Affine, "0.9, 7", 1.0);
    action("d_down", "d", Op::Decrement, 1.0, 0.75);
    action("e_up", "e", Op::Add, "b", 3.0);
    action("e_down", "e", Op::Decrement, 4.0, 0.25);
    vibe::TransitionDefinition decay;
    decay.name = "decay";
    decay.type = vibe::TransitionType::Recurring;
    decay.effects["e"] = {Op::Decrement, 1.0};
    s.transitions.push_back(decay);
    vibe::TransitionDefinition spill;
    spill.name = "spill";
    spill.type = vibe::TransitionType::Triggered;
    spill.priority = 1;
    // Not true at the start, since d begins at 50; d has to climb past 80 first.
    spill.condition = "d > 80";
    spill.effects["a"] = {Op::Add, 1.0};
    s.transitions.push_back(spill);
    // Holds initially with e at 50, while the decay transition and e_down both pull e towards the
    // limit.
    vibe::ConstraintDefinition keep;
    keep.type = vibe::ConstraintType::Threshold;
    keep.variable = "e";
    keep.op = vibe::ComparisonOperator::Gte;
    keep.value = 5.0;
    s.constraints.push_back(keep);
    return s;
}

vibe::VibeSchema chain_scenario() {
    vibe::VibeSchema s;
    s.version = "bench";
    s.metadata.name = "chain";
    // No min or max is set, so nothing in the variable's definition stops x from growing: 0, 1, 2
    // and so on.
    vibe::VariableDefinition v;
    v.initial = 0;
    v.discretization = 1.0;
    s.variables["x"] = v;
    vibe::TransitionDefinition walk;
    walk.name = "walk";
    walk.type = vibe::TransitionType::Recurring;
    walk.effects["x"] = {vibe::EffectOp::Add, 1.0};
    s.transitions.push_back(walk);
    return s;
}

// Times compilation first, then view building and both searches on the last compiled graph, then
// one pass over the key texts. `repeats` must be at least 1, or there would be no graph to
// dereference and no minimum to take.
void run(const char* name, const vibe::VibeSchema& schema, int repeats, double budget) {
    std::vector<double> compile_ms;
    std::optional<vibe::CompiledGraph> graph;
    for (int i = 0; i < repeats; ++i) {
        // Frees the previous graph outside the timed span. Without this, two graphs would be alive
        // at once, which would raise the peak memory, and the old one's destruction would be
        // timed.
        graph.reset();
        const auto start = Clock::now();
        graph.emplace(vibe::compile_schema(schema));
        compile_ms.push_back(ms_since(start));
    }
    const vibe::CompiledGraph& g = *graph;
    const double compile = *std::min_element(compile_ms.begin(), compile_ms.end());

    std::vector<double> view_ms;
    std::vector<double> search_ms;
    std::vector<double> budget_ms;
    std::size_t omega = 0;
    std::size_t omega_budget = 0;
    for (int i = 0; i < repeats; ++i) {
        auto start = Clock::now();
        // The second argument changes with the run: 9 repeats pass 0 to 8, and the 26th starts
        // again at 0. The omegas printed below come from the last run's view.
        const reach::GraphView view = reach::build_view(g, static_cast<std::uint64_t>(i % 25));
        view_ms.push_back(ms_since(start));
        start = Clock::now();
        const auto full = reach::compute_reachable_set(view, g.initial_id(), std::numeric_limits<double>::infinity());
        search_ms.push_back(ms_since(start));
        start = Clock::now();
        const auto bounded = reach::compute_reachable_set(view, g.initial_id(), budget);
        budget_ms.push_back(ms_since(start));
        // Either search may come back without a set; the message then carries the error of the one
        // that failed, the unlimited search first.
        if (!full.set || !bounded.set) {
            std::printf("%s: search failed: %s\n", name, full.set ? bounded.error.c_str() : full.error.c_str());
            std::exit(1);
        }
        omega = full.set->omega();
        omega_budget = bounded.set->omega();
    }
    const auto start = Clock::now();
    // One string is reused for all ids, so its capacity carries over between keys. It is cleared
    // each time because append_key adds to what is already there. This pass runs once, hence a
    // single figure without a median.
    const std::size_t key_bytes = [&] {
        std::size_t total = 0;
        std::string key;
        for (vibe::StateId id = 0; id < g.state_count(); ++id) {
            key.clear();
            g.append_key(key, id);
            total += key.size();
        }
        return total;
    }();
    const double keys_ms = ms_since(start);

    std::printf("[%s] states=%zu edges=%zu pruned=%llu cap_pruned=%llu\n", name, g.state_count(),
                g.edge_count(), static_cast<unsigned long long>(g.pruned()),
                static_cast<unsigned long long>(g.cap_pruned()));
    // The rate uses the fastest run: 50 000 states in 25 ms would print 2000000 states/s.
    std::printf("[%s] compile (min / median of %d): %s, %.0f states/s\n", name, repeats,
                spread(compile_ms).c_str(), static_cast<double>(g.state_count()) / (compile / 1000.0));
    std::printf("[%s] build_view: %s\n", name, spread(view_ms).c_str());
    std::printf("[%s] search (budget inf): %s, omega=%zu\n", name, spread(search_ms).c_str(), omega);
    std::printf("[%s] search (budget %g): %s, omega=%zu\n", name, budget, spread(budget_ms).c_str(),
                omega_budget);
    std::printf("[%s] all key texts: %.2f ms (%zu bytes)\n", name, keys_ms, key_bytes);
    std::printf("[%s] peak memory so far: %.1f MiB\n", name, static_cast<double>(peak_rss_kib()) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--scenarios") {
        const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
        // The min keeps the start of the range within argv: with argc 2 it begins and ends at argv
        // + 2, giving an empty list.
        return quorlin::bench::scenario_phases(std::vector<std::string>(argv + std::min(argc, 3), argv + argc),
                                               repeats);
    }
    if (argc > 2 && std::string(argv[1]) == "--write") {
        for (const auto& [name, schema] : {std::pair{"cap", cap_scenario()}, std::pair{"chain", chain_scenario()}}) {
            // The temporary stream is flushed and closed at the end of this statement. The
            // directory must already exist, as opening a file does not create it.
            std::ofstream(std::string(argv[2]) + "/" + name + ".json") << json::to_string(vibe::write_schema(schema));
        }
        return 0;
    }
    // Text that is not a number reads as 0 and is raised to 1, which keeps the at-least-one-run
    // rule of run() and spread().
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    std::printf("peak memory at start: %.1f MiB\n", static_cast<double>(peak_rss_kib()) / 1024.0);
    // The chain goes first so that its peak memory is not hidden under that of cap. It has no
    // actions and so no action costs, and its bounded search runs with budget 0.
    run("chain", chain_scenario(), repeats, 0.0);
    run("cap", cap_scenario(), repeats, 4.0);
    return 0;
}
