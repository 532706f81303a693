#include "local_simulation.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string_view>

#include "engine.hpp"
#include "common/saturate.hpp"
#include "errors.hpp"
#include "memory_estimate.hpp"
#include "reachability/amount_search.hpp"
#include "report/report_writer.hpp"

namespace quorlin::py {

namespace {

constexpr std::uint64_t DEFAULT_MEMORY_LIMIT = std::uint64_t{4} << 30;

std::string mib_text(std::uint64_t bytes) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return buf;
}

// The memory cap of the control group this process runs in (cgroup v2),
// none when there is no numeric cap.
std::optional<std::uint64_t> container_memory_cap() {
    std::FILE* f = std::fopen("/sys/fs/cgroup/memory.max", "r");
    if (!f) return std::nullopt;
    char buf[64] = {};
    const std::size_t got = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(buf, buf + got, value);
    if (ec != std::errc() || end == buf || value == 0) return std::nullopt;
    return value;
}

std::string over_limit_message(std::uint64_t need, std::uint64_t limit, const std::string& driver) {
    return "Local Mode Violation: this scenario needs about " + mib_text(need) + ", more than the local memory limit of " +
           mib_text(limit) + " (" + LOCAL_MEMORY_LIMIT_VARIABLE + "). Most of it goes to " + driver +
           ". Use evaluate() for cloud execution: the hosted service serves such scenarios.";
}

// Refuses a run whose estimated need exceeds the limit; else the memory
// left for the remaining-amount vectors, whose number the scenario alone
// does not bound (the estimate's share for them included).
std::uint64_t check_memory(const MemoryEstimate& need, std::uint64_t limit) {
    if (need.bytes > limit) throw ValueError(over_limit_message(need.bytes, limit, need.driver));
    return limit - (need.bytes - need.label_bytes);
}

}  // namespace

namespace {

// A whole number from the environment variable `name`; none when unset or
// empty, ValueError naming `unit` when malformed.
std::optional<std::uint64_t> whole_number_setting(const char* name, const char* unit) {
    const char* text = std::getenv(name);
    if (!text || !*text) return std::nullopt;
    const std::string_view s(text);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size())
        throw ValueError(std::string(name) + " must be a whole number of " + unit + ", got '" + std::string(s) + "'");
    return value;
}

}  // namespace

std::uint64_t local_work_limit() {
    return whole_number_setting(LOCAL_WORK_LIMIT_VARIABLE, "comparisons").value_or(DEFAULT_LOCAL_WORK_LIMIT);
}

namespace {

// The default limit from the machine: half its physical memory (a
// container's cap counting as such), at most DEFAULT_MEMORY_LIMIT. Read once
// per process: the system calls behind it would otherwise cost a small run
// a noticeable share of its time.
std::uint64_t machine_memory_limit() {
    static const std::uint64_t limit = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long page_size = sysconf(_SC_PAGE_SIZE);
        if (pages <= 0 || page_size <= 0) return DEFAULT_MEMORY_LIMIT;
        std::uint64_t physical = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
        if (const auto cap = container_memory_cap()) physical = std::min(physical, *cap);
        return std::min(DEFAULT_MEMORY_LIMIT, physical / 2);
    }();
    return limit;
}

}  // namespace

std::uint64_t local_memory_limit() {
    if (const auto value = whole_number_setting(LOCAL_MEMORY_LIMIT_VARIABLE, "bytes")) return *value;
    return machine_memory_limit();
}

EngineResult run_local_engine(const vibe::VibeSchema& schema, std::optional<double> budget, const PerfLog& perf,
                              const std::function<std::uint64_t()>& memory_limit,
                              const std::function<std::uint64_t()>& work_limit_of) {
    if (schema.variables.size() > LOCAL_MAX_VARIABLES)
        throw ValueError("Local Mode Violation: Max 5 variables. Use evaluate() for cloud execution.");
    if (schema.time.horizon > LOCAL_MAX_HORIZON)
        throw ValueError("Local Mode Violation: Max 12 horizon. Use evaluate() for cloud execution.");
    const std::uint64_t limit = memory_limit();
    const MemoryEstimate need = estimate_run_memory(schema);
    const std::uint64_t vector_allowance = check_memory(need, limit);
    const std::uint64_t work_limit = work_limit_of();

    // The engine owns its own copy; the caller's schema is never touched
    // (values are immutable and shared, so the copy stays small).
    try {
        return run_engine(vibe::VibeSchema(schema), budget, perf, RunLimits{vector_allowance, work_limit});
    } catch (const reach::AmountVectorsOverLimit& e) {
        throw ValueError(over_limit_message(
            saturating_add(need.bytes - need.label_bytes, e.bytes), limit,
            "the Pareto analysis of separate resource amounts: " + std::to_string(e.vectors) +
                " remaining-amount vectors over the " + std::to_string(e.resources) +
                " resources that actions charge"));
    } catch (const reach::AmountSearchOverWorkLimit&) {
        throw ValueError("Local Mode Violation: the Pareto analysis of separate resource amounts needs more than "
                         "the local work limit of " + std::to_string(work_limit) +
                         " vector comparisons (" + LOCAL_WORK_LIMIT_VARIABLE +
                         "): which states the amounts reach is decided by too many mixes of moves. Use evaluate() "
                         "for cloud execution: the hosted service serves such scenarios.");
    }
}

std::string run_local_simulation(const vibe::VibeSchema& schema, std::optional<double> budget, const PerfLog& perf,
                                 CancelCheck cancel) {
    // Everything from the estimate on answers the cancellation check (the
    // local limits before it do not poll).
    const CancellationScope scope(std::move(cancel));
    const EngineResult result = run_local_engine(schema, budget, perf, local_memory_limit, local_work_limit);
    try {
        return write_report(result);
    } catch (const Cancelled&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::length_error&) {
        throw;
    } catch (const std::exception& e) {
        throw RuntimeError(std::string("Failed to serialize result: ") + e.what());
    }
}

}  // namespace quorlin::py
