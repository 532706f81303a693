// simulate_local: checks the local limits (5 variables, then horizon 12),
// runs the engine on an independent copy of the schema and returns the
// report as compact JSON text.
#pragma once

#include <optional>
#include <string>

#include "perf_log.hpp"
#include "session_state.hpp"

namespace quorlin::py {

inline constexpr std::size_t LOCAL_MAX_VARIABLES = 5;
inline constexpr std::uint64_t LOCAL_MAX_HORIZON = 12;

// The engine writes its diagnostic lines to `perf`.
std::string run_local_simulation(const SessionState& session, std::optional<double> budget, const PerfLog& perf);

}  // namespace quorlin::py
