// A chunk of study points run on native threads: each point's scenario text
// is the study's scenario text with the point's values put in its holes (the
// same text the Python side would write), read and run as simulate_local
// runs it, and only the outcome columns that a report gives are kept; no
// report is written.
//
// Knows nothing of Python: the extension (study_module.cpp) converts the
// arguments, releases the interpreter lock around `run_chunk` and asks
// whether to stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/cancellation.hpp"
#include "report/modes.hpp"
#include "report/perf_log.hpp"
#include "report/report.hpp"

namespace quorlin::study {

// The study's scenario text cut at its holes: pieces[0], hole 0, pieces[1],
// hole 1, ..., pieces[n]. A hole holds one varied value's JSON text.
struct Template {
    std::vector<std::string> pieces;
};

struct PointInput {
    std::vector<std::string> holes;  // one per hole of the template
    std::optional<double> budget;
    bool want_facts = false;  // keep what the goal within every budget needs
};

// How the per-step counts were obtained; texts in COUNTS_TEXTS.
enum class Counts : std::uint8_t { Searched, Scaled, Estimated };
inline constexpr const char* COUNTS_TEXTS[] = {"searched", "scaled", "estimated"};

// Above this many states kept (outside Continuous mode) the counts are scaled.
inline constexpr std::uint64_t SCALING_THRESHOLD = 500;

// The columns a report gives, as the decoded report gives them.
struct ReportColumns {
    std::string verdict;
    CalculationMode calculation_mode = CalculationMode::Discrete;
    TrustLevel trust_level = TrustLevel::High;
    std::optional<std::uint64_t> initial_futures;
    std::optional<std::uint64_t> final_futures;
    std::uint64_t goal_omega = 0;
    std::optional<std::uint64_t> point_of_no_return;
    std::optional<std::uint64_t> goal_point_of_no_return;
    std::optional<std::uint64_t> goal_reached_at;
    std::uint64_t critical_alerts = 0;
    std::uint64_t warning_alerts = 0;
    std::optional<std::uint64_t> goal_lost_at;
    std::optional<Counts> counts;
    std::optional<std::string> error;  // the recommendation of an invalid_schema or error verdict
};

// The parts of a report that decide the goal within every budget.
struct GoalFacts {
    std::optional<std::uint64_t> first_goal_futures;  // none without a timeline
    std::uint64_t capacity_overflow = 0;
    std::optional<std::vector<std::string>> pareto_states;  // none without a Pareto analysis
};

struct Ran {
    ReportColumns columns;
    std::optional<GoalFacts> facts;
    double elapsed_ms = 0.0;
};

// simulate_local raised ValueError with this message.
struct Refused {
    std::string message;
    double elapsed_ms = 0.0;
};

// Anything else (out of memory, a broken invariant): the caller runs the
// point its usual way, which shows the failure as it always did.
struct Fallback {};

using PointResult = std::variant<Ran, Refused, Fallback>;

// The settings simulate_local reads from the environment, read once per
// chunk: each a value, or the message of its ValueError.
struct LocalSettings {
    std::variant<std::uint64_t, std::string> memory_limit;
    std::variant<std::uint64_t, std::string> work_limit;
};
LocalSettings read_local_settings();

ReportColumns report_columns(const EngineResult& result);

// Runs every point on `threads` new threads (at least one) while the
// calling thread waits, calling `poll` about every POLL_INTERVAL; `stop`
// (which `poll` may set) is read between points and inside runs, and once it
// is set the chunk ends with quorlin::Cancelled. The results stand in the
// order of `points`.
inline constexpr std::chrono::milliseconds POLL_INTERVAL{20};
std::vector<PointResult> run_chunk(const Template& base, const std::vector<PointInput>& points, unsigned threads,
                                   const LocalSettings& settings, const PerfLog& perf, std::atomic<bool>& stop,
                                   const std::function<void()>& poll);

// The threads run_chunk uses when asked for none: one per core this process may use.
unsigned default_threads();

}  // namespace quorlin::study
