/*
 * Runs a chunk of scenario points on a pool of threads and returns one result per point, in input
 * order. Each worker takes the next free index, has the point's text built and parsed through the
 * shared Scenarios cache, runs the engine and stores columns, a refusal or a fallback in that
 * point's slot. The calling thread starts the workers, then alternates between waiting and calling
 * poll until all have finished. A cancellation or an escaped exception discards the whole chunk,
 * while a ValueError only refuses its own point.
 */
#include "chunk.hpp"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/cancellation.hpp"
#include "errors.hpp"
#include "local_simulation.hpp"
#include "vibe/schema.hpp"

namespace quorlin::study {

namespace {

// Keeps a ValueError's message as a value, so a bad setting does not throw here but is raised
// again by asked, inside a point's run.
template <class T> std::variant<T, std::string> setting(T (*read)()) {
    try {
        return read();
    } catch (const py::ValueError& e) {
        return std::string(e.what());
    }
}

// The callable holds a reference to `value`, so the settings must outlive it.
std::function<std::uint64_t()> asked(const std::variant<std::uint64_t, std::string>& value) {
    return [&value]() -> std::uint64_t {
        if (const auto* message = std::get_if<std::string>(&value)) throw py::ValueError(*message);
        return std::get<std::uint64_t>(value);
    };
}

bool refused_verdict(const std::string& verdict) { return verdict == "invalid_schema" || verdict == "error"; }

std::optional<Counts> counts_of(const EngineResult& r) {
    if (r.timeline.empty()) return std::nullopt;
    if (r.calculation_mode == CalculationMode::Continuous || r.calculation_mode == CalculationMode::Symbolic)
        return Counts::Estimated;
    // The first comparison keeps the subtraction from going below zero. With 50 evaluated and 60
    // pruned, the result is Searched, not a wrapped huge difference.
    if (r.strategic_audit_log) {
        const auto& log = *r.strategic_audit_log;
        if (log.total_evaluated > log.total_pruned && log.total_evaluated - log.total_pruned > SCALING_THRESHOLD)
            return Counts::Scaled;
    }
    return Counts::Searched;
}

// Moves the reachable states out of `r`, so the caller must not read them from the result
// afterwards.
GoalFacts goal_facts(EngineResult& r) {
    GoalFacts facts;
    if (!r.timeline.empty()) facts.first_goal_futures = r.timeline.front().goal_future_width;
    facts.capacity_overflow = r.capacity_overflow;
    if (r.pareto_analysis) facts.pareto_states = std::move(r.pareto_analysis->reachable_states);
    return facts;
}

double milliseconds_since(std::chrono::steady_clock::time_point start) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Rounds to whole microseconds: 1.23456 ms becomes 1235.06 after scaling and adding 0.5, is
    // cut to 1235 and returned as 1.235.
    return static_cast<double>(static_cast<std::int64_t>(ms * 1000.0 + 0.5)) / 1000.0;
}

// Hole i goes after piece i: pieces "a" and "b" with the hole "1" give "a1b". Holes beyond the
// last piece are not written.
std::string scenario_text(const Template& base, const PointInput& point) {
    std::size_t size = 0;
    for (const auto& piece : base.pieces) size += piece.size();
    for (const auto& hole : point.holes) size += hole.size();
    std::string text;
    text.reserve(size);
    for (std::size_t i = 0; i < base.pieces.size(); ++i) {
        text += base.pieces[i];
        if (i < point.holes.size()) text += point.holes[i];
    }
    return text;
}

// The scenarios of a chunk, each read once: points that differ only in
// their budget share one text, and reading it gives the same schema each time.
class Scenarios {
public:
    Scenarios(const Template& base, const std::vector<PointInput>& points) : base_(base), of_(points.size()) {
        std::unordered_map<std::string, std::size_t> seen;
        for (std::size_t i = 0; i < points.size(); ++i) {
            std::string key;
            for (const auto& hole : points[i].holes) (key += hole) += '\0';  // JSON text holds no raw NUL
            // A key seen before keeps its first number, since emplace does not overwrite. Texts A,
            // B, A give of_ = 0, 1, 0 and two Read slots.
            of_[i] = seen.emplace(std::move(key), seen.size()).first->second;
        }
        // Built at its final size in one go, because a once_flag can be neither copied nor moved
        // and the vector could not grow later.
        read_ = std::vector<Read>(seen.size());
    }

    // The reader's result for point `i`'s text (`point` is that point), read by the first thread to ask.
    const vibe::ParseResult& of(std::size_t i, const PointInput& point) {
        Read& read = read_[of_[i]];
        // Other threads that want the same text wait here until it is read. If the reading throws,
        // the flag stays unset and the next caller tries again.
        std::call_once(read.once, [&] { read.result = vibe::parse_schema(scenario_text(base_, point)); });
        return read.result;
    }

private:
    struct Read {
        std::once_flag once;
        vibe::ParseResult result;
    };
    const Template& base_;
    std::vector<std::size_t> of_;
    std::vector<Read> read_;
};

PointResult run_point(Scenarios& scenarios, std::size_t index, const PointInput& point,
                      const LocalSettings& settings, const PerfLog& perf) {
    const auto start = std::chrono::steady_clock::now();
    try {
        const vibe::ParseResult& parsed = scenarios.of(index, point);
        if (!parsed.schema) throw py::ValueError("Invalid schema: " + parsed.error);
        EngineResult result = py::run_local_engine(*parsed.schema, point.budget, perf, asked(settings.memory_limit),
                                                   asked(settings.work_limit));
        Ran ran{report_columns(result), std::nullopt, 0.0};
        if (point.want_facts) ran.facts = goal_facts(result);
        ran.elapsed_ms = milliseconds_since(start);
        return ran;
    } catch (const py::ValueError& e) {
        return Refused{e.what(), milliseconds_since(start)};
    } catch (const Cancelled&) {
        // Passed on so that the worker in run_chunk stops; a Fallback would let it carry on with
        // the next point.
        throw;
    } catch (const std::exception&) {
        return Fallback{};
    }
}

}  // namespace

LocalSettings read_local_settings() {
    return {setting(&py::local_memory_limit), setting(&py::local_work_limit)};
}

ReportColumns report_columns(const EngineResult& r) {
    ReportColumns c;
    c.verdict = r.verdict;
    c.calculation_mode = r.calculation_mode;
    c.trust_level = r.trust_level;
    if (!r.timeline.empty()) {
        c.initial_futures = r.timeline.front().future_width;
        c.final_futures = r.timeline.back().future_width;
    }
    c.goal_omega = r.goal_omega;
    c.point_of_no_return = r.point_of_no_return;
    c.goal_point_of_no_return = r.goal_point_of_no_return;
    c.goal_reached_at = r.goal_reached_at;
    for (const auto& alert : r.alerts) {
        if (alert.severity == Severity::Critical) ++c.critical_alerts;
        if (alert.severity == Severity::Warning) ++c.warning_alerts;
    }
    const bool refused = refused_verdict(r.verdict);
    if (r.timeline.empty()) {
        if (!refused) c.goal_lost_at = 0;  // no goal state reachable at the start
    } else {
        // Takes the first step without goal futures: widths 5, 2, 0, 0 at t = 0 to 3 give 2. If
        // the width never reaches zero, goal_lost_at stays as it was.
        for (const auto& step : r.timeline) {
            if (step.goal_future_width == 0) {
                c.goal_lost_at = step.t;
                break;
            }
        }
    }
    c.counts = counts_of(r);
    if (refused) c.error = r.recommendation;
    return c;
}

unsigned default_threads() {
    cpu_set_t set;
    // Counts the CPUs this thread may run on, so a process pinned to 2 of 16 gets 2 threads.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware ? hardware : 1;
}

std::vector<PointResult> run_chunk(const Template& base, const std::vector<PointInput>& points, unsigned threads,
                                   const LocalSettings& settings, const PerfLog& perf, std::atomic<bool>& stop,
                                   const std::function<void()>& poll) {
    std::vector<PointResult> results(points.size(), PointResult{Fallback{}});
    Scenarios scenarios(base, points);
    std::atomic<std::size_t> next{0};
    std::mutex lock;
    std::condition_variable finished;
    std::size_t running = 0;
    bool cancelled = false;
    std::exception_ptr failure;
    auto work = [&] {
        bool was_cancelled = false;
        std::exception_ptr failed;
        try {
            const CancellationScope scope([&] { return stop.load(std::memory_order_relaxed); });
            while (!stop.load(std::memory_order_relaxed)) {
                const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
                if (i >= points.size()) break;
                // fetch_add gives each index to one worker only, so the slots need no lock; the
                // joins below make them visible to the caller.
                results[i] = run_point(scenarios, i, points[i], settings, perf);
            }
        } catch (const Cancelled&) {
            was_cancelled = true;
        } catch (...) {
            failed = std::current_exception();
        }
        const std::lock_guard<std::mutex> hold(lock);
        cancelled = cancelled || was_cancelled;
        if (failed && !failure) failure = failed;
        --running;
        finished.notify_all();
    };
    // Never more threads than points, and at least one: 8 threads for 3 points give 3, and 0
    // threads give 1.
    const unsigned count = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(points.size())));
    std::vector<std::thread> pool;
    pool.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        {
            const std::lock_guard<std::mutex> hold(lock);
            // Counted before the thread starts, since a quick worker could otherwise decrement
            // running first and wrap it below zero.
            ++running;
        }
        try {
            pool.emplace_back(work);
        } catch (...) {
            const std::lock_guard<std::mutex> hold(lock);
            --running;
            // With at least one worker started, the chunk goes on with fewer threads, as indexes
            // are not assigned in advance.
            if (pool.empty()) throw;  // not one thread to be had
            break;
        }
    }
    {
        std::unique_lock<std::mutex> hold(lock);
        while (running > 0) {
            if (finished.wait_for(hold, POLL_INTERVAL, [&] { return running == 0; })) break;
            // poll runs without the lock, so workers can report their end meanwhile; running is
            // checked again once the lock is back.
            hold.unlock();
            poll();
            hold.lock();
        }
    }
    for (auto& thread : pool) thread.join();
    // A worker's failure takes precedence over cancellation. A stop set after the last point
    // finished still discards the results.
    if (failure) std::rethrow_exception(failure);
    if (cancelled || stop.load()) throw Cancelled();
    return results;
}

}  // namespace quorlin::study
