// simulate_local: checks the local limits (5 variables, then horizon 12),
// checks that the run fits the local memory limit, runs the engine on an
// independent copy of the schema and returns the report as compact JSON
// text. The engine consults `cancel` during long loops; when it returns
// true the run stops and throws quorlin::Cancelled, leaving nothing behind.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/cancellation.hpp"
#include "report/perf_log.hpp"
#include "report/report.hpp"
#include "vibe/schema.hpp"

namespace quorlin::py {

inline constexpr std::size_t LOCAL_MAX_VARIABLES = 5;
inline constexpr std::uint64_t LOCAL_MAX_HORIZON = 12;

// The memory a local run may use: QUORLIN_LOCAL_MEMORY_LIMIT (a whole
// number of bytes) when set, else the smaller of 4 GiB and half of the
// physical memory. A malformed setting raises ValueError.
inline constexpr const char* LOCAL_MEMORY_LIMIT_VARIABLE = "QUORLIN_LOCAL_MEMORY_LIMIT";
std::uint64_t local_memory_limit();

// The vector comparisons the Pareto analysis of a local run may make:
// QUORLIN_LOCAL_WORK_LIMIT (a whole number) when set, else
// DEFAULT_LOCAL_WORK_LIMIT, about ten seconds of comparisons on a
// present-day core. Counted, not timed, so the same scenario stops at the
// same point on every machine. A malformed setting raises ValueError.
inline constexpr const char* LOCAL_WORK_LIMIT_VARIABLE = "QUORLIN_LOCAL_WORK_LIMIT";
inline constexpr std::uint64_t DEFAULT_LOCAL_WORK_LIMIT = 2'000'000'000;
std::uint64_t local_work_limit();

// The engine writes its diagnostic lines to `perf`.
std::string run_local_simulation(const vibe::VibeSchema& schema, std::optional<double> budget, const PerfLog& perf,
                                 CancelCheck cancel = {});

// The run itself, without writing the report: the local limits, the memory
// check against `memory_limit()` and the engine with `work_limit()`
// comparisons, each failure a ValueError with the message simulate_local
// gives. The limits are asked for in that order, after the checks of the
// scenario's size, so a malformed setting shows where simulate_local shows
// it. The caller installs the cancellation scope.
EngineResult run_local_engine(const vibe::VibeSchema& schema, std::optional<double> budget, const PerfLog& perf,
                              const std::function<std::uint64_t()>& memory_limit,
                              const std::function<std::uint64_t()>& work_limit);

}  // namespace quorlin::py
