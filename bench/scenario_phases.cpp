// Per-phase timing of scenario files: parsing, compilation, the initial
// search, the per-state searches of the decision analyses, the Pareto
// analysis and one whole engine run; with the graph's size, its bytes per
// edge and state, and the peak memory. The scenario files are written by
// tests/python/bench_simulate_local.py --write DIR.
#include "scenario_phases.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "analyses/auxiliary_reports.hpp"
#include "analyses/decisions.hpp"
#include "engine.hpp"
#include "report/perf_log.hpp"
#include "reachability/graph_view.hpp"
#include "reachability/reach_counter.hpp"
#include "reachability/reachable_set.hpp"
#include "vibe/compiler.hpp"
#include "vibe/schema.hpp"

namespace quorlin::bench {

namespace {

// CPU time of this thread: the machine is shared, and waiting for a core
// is not the work measured.
double thread_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double median_ms(int repeats, const std::function<void()>& work) {
    std::vector<double> ms;
    for (int i = 0; i < repeats; ++i) {
        const double start = thread_ms();
        work();
        ms.push_back(thread_ms() - start);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

double peak_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The budget of a run without an explicit one: the largest amount among the
// resources some action charges when positive and finite, else the first
// resource's, else unlimited.
double default_budget(const vibe::VibeSchema& s) {
    std::optional<double> best;
    for (const auto& [name, r] : s.resources) {
        bool charged = false;
        for (const auto& a : s.actions) charged = charged || a.cost.contains(name);
        if (charged && (!best || r.initial > *best)) best = r.initial;
    }
    if (best && *best > 0.0 && *best < std::numeric_limits<double>::infinity()) return *best;
    if (!s.resources.empty()) return s.resources.begin()->second.initial;
    return std::numeric_limits<double>::infinity();
}

}  // namespace

int scenario_phases(const std::vector<std::string>& files, int repeats) {
    std::printf("%-28s %7s %8s %8s %9s %9s %9s %9s %9s %9s %7s %7s\n", "scenario", "states", "edges", "parse",
                "compile", "search", "first", "per-state", "pareto", "run", "B/edge", "peak");
    for (const std::string& file : files) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        const std::string json = text.str();
        std::optional<vibe::VibeSchema> schema;
        const double parse = median_ms(repeats, [&] {
            vibe::ParseResult r = vibe::parse_schema(json);
            if (r.schema) schema = std::move(*r.schema);
        });
        if (!schema) {
            std::printf("%s: not a valid scenario\n", file.c_str());
            return 1;
        }
        std::optional<vibe::CompiledGraph> graph;
        const double compile = median_ms(repeats, [&] {
            graph.reset();
            graph.emplace(vibe::compile_schema(*schema));
        });
        const vibe::CompiledGraph& g = *graph;
        const double budget = default_budget(*schema);
        const reach::GraphView view = reach::build_view(g, 0);
        std::size_t omega = 0;
        const double search = median_ms(repeats, [&] {
            omega = reach::compute_reachable_set(view, g.initial_id(), budget).set->omega();
        });
        const bool scaling = g.state_count() > 500;  // per-state searches are skipped then
        const double first = median_ms(repeats, [&] { first_moves(view, budget, omega, scaling); });
        // The dominance frontier's searches: one per state under the whole budget.
        const double per_state = scaling ? 0.0 : median_ms(repeats, [&] {
            reach::ReachCounter counter(view);
            std::vector<vibe::StateId> all(g.state_count());
            for (vibe::StateId id = 0; id < g.state_count(); ++id) all[id] = id;
            counter.prepare(budget, all);
            for (vibe::StateId id = 0; id < g.state_count(); ++id) counter.count(id, budget);
        });
        const double pareto = median_ms(repeats, [&] { pareto_analysis(*schema, g); });
        const PerfLog quiet = PerfLog::silent();
        const double run = median_ms(repeats, [&] { run_engine(*schema, std::nullopt, quiet); });
        const double bytes_per_edge = static_cast<double>(vibe::CompiledGraph::edge_bytes());
        std::string name = file.substr(file.find_last_of('/') + 1);
        std::printf("%-28s %7zu %8zu %8.2f %9.2f %9.2f %9.2f %9.2f %9.2f %9.2f %7.1f %7.1f\n", name.c_str(),
                    g.state_count(), g.edge_count(), parse, compile, search, first, per_state, pareto, run,
                    bytes_per_edge, peak_mib());
    }
    return 0;
}

}  // namespace quorlin::bench
