// The engine's own limits and sanity checks on a scenario, the state-space
// measures taken from the schema alone, and the report returned for a
// scenario that fails the checks.
//
//  * schema_volume_measures never fails; variables are taken in name order.
//  * validate_schema returns the first failure's message, or nothing: count
//    of variables (max 8), horizon (max 24), then each variable's bounds and
//    discretization, then each resource's bounds and initial value. All
//    comparisons are ordered, so a NaN operand never fails a check.
//  * invalid_schema_result builds the whole report for such a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "report/report.hpp"
#include "vibe/schema.hpp"

namespace quorlin::vibe {

inline constexpr std::size_t ENGINE_MAX_VARIABLES = 8;
inline constexpr std::uint64_t ENGINE_MAX_HORIZON = 24;

struct SchemaVolumeMeasures {
    double total_possible_states = 1.0;
    double total_box_volume = 1.0;
    std::uint64_t bounded_dims = 0;
    std::uint64_t total_dims = 0;
    OmegaAbs::Kind omega_abs_kind = OmegaAbs::Kind::Unbounded;
    friend bool operator==(const SchemaVolumeMeasures&, const SchemaVolumeMeasures&) = default;
};

SchemaVolumeMeasures schema_volume_measures(const VibeSchema& schema);

std::optional<std::string> validate_schema(const VibeSchema& schema);

// The report of a run whose schema failed validation with `message`.
EngineResult invalid_schema_result(std::string_view message);

}  // namespace quorlin::vibe
