// The analysis engine's single entry: one scenario and an optional budget in,
// one report out.
//
// `run_engine` never fails with an error value: a schema that fails
// validation, a negative cost and an unreachable goal each end the run early
// with a report of their own. Diagnostic "[PERF] " lines go to the given
// log (standard error by default); a failed write is ignored. The engine keeps nothing between runs, uses no
// threads and gives equal reports for equal inputs.
#pragma once

#include <cstdint>
#include <optional>

#include "report/perf_log.hpp"
#include "report/report.hpp"
#include "vibe/schema.hpp"

namespace quorlin {

EngineResult run_engine(vibe::VibeSchema schema, std::optional<double> budget);
EngineResult run_engine(vibe::VibeSchema schema, std::optional<double> budget, const PerfLog& perf);

// Memory a run may use where the scenario alone does not bound it: past
// `amount_vector_bytes` of remaining-amount vectors, the multi-resource
// analysis ends the run with reach::AmountVectorsOverLimit; past
// `amount_comparisons` vector comparisons, with
// reach::AmountSearchOverWorkLimit.
struct RunLimits {
    std::optional<std::uint64_t> amount_vector_bytes;
    std::optional<std::uint64_t> amount_comparisons = std::nullopt;
};
EngineResult run_engine(vibe::VibeSchema schema, std::optional<double> budget, const PerfLog& perf,
                        const RunLimits& limits);

}  // namespace quorlin
