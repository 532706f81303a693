/*
 * Checks a scenario against the engine's limits, measures its state space and builds the report
 * for a rejected one. The three steps do not call each other: measuring copes with bounds that the
 * checks would reject, and the report needs only the message text. The checks stop at the first
 * failure, so their order decides which message a scenario with several problems gets.
 */
#include "vibe/validation.hpp"

#include <cmath>

#include "json/number_format.hpp"

namespace quorlin::vibe {
namespace {

// "Variable 'x': min (5) must be < max (5)" and its resource twin.
std::string bounds_message(std::string_view what, const std::string& name, double min,
                           double max) {
    std::string out;
    out += what;
    out += " '";
    out += name;
    out += "': min (";
    json::append_message_double(out, min);
    out += ") must be < max (";
    json::append_message_double(out, max);
    out += ')';
    return out;
}

}  // namespace

SchemaVolumeMeasures schema_volume_measures(const VibeSchema& schema) {
    SchemaVolumeMeasures m;
    m.total_dims = schema.variables.size();

    bool any_bounded = false;
    bool any_inverted = false;
    for (const auto& [name, var] : schema.variables) {
        // A variable counts as bounded only with both limits present.
        if (!var.min || !var.max) continue;
        any_bounded = true;
        if (*var.max < *var.min) any_inverted = true;
    }
    if (!any_bounded) {
        m.omega_abs_kind = OmegaAbs::Kind::Unbounded;
        return m;
    }
    // One inverted pair makes the whole measure degenerate, so this is settled before any product
    // is formed. States stay at 1 and bounded_dims at 0.
    if (any_inverted) {
        m.total_box_volume = 0.0;
        m.omega_abs_kind = OmegaAbs::Kind::Degenerate;
        return m;
    }

    double states = 1.0;
    double volume = 1.0;
    for (const auto& [name, var] : schema.variables) {
        if (!var.min || !var.max) continue;
        const double width = *var.max - *var.min;
        // Skips zero widths, which would wipe out the volume, and NaN widths, which fail the
        // comparison too. If all bounded variables are skipped, the result is Unbounded.
        if (!(width > 0.0)) continue;
        // Counts grid points with both ends included: a width of 10 in steps of 1 gives 11, and a
        // width of 1 in steps of 0.3 gives ceil(3.33) + 1 = 5.
        states *= std::ceil(width / var.discretization) + 1.0;
        volume *= width;
        ++m.bounded_dims;
    }
    // fmax ignores a NaN product (from a NaN discretization) and keeps 1.
    m.total_possible_states = std::fmax(1.0, states);
    m.total_box_volume = volume;
    m.omega_abs_kind = m.bounded_dims > 0 ? OmegaAbs::Kind::Defined : OmegaAbs::Kind::Unbounded;
    return m;
}

std::optional<std::string> validate_schema(const VibeSchema& schema) {
    // The limit itself is allowed. The message spells the number out, so it must be changed
    // together with the constant.
    if (schema.variables.size() > ENGINE_MAX_VARIABLES) {
        return "Variable count (max 8) exceeded. Please upgrade to the Hosted API for "
               "high-dimensional scenarios.";
    }
    if (schema.time.horizon > ENGINE_MAX_HORIZON) {
        return "Simulation horizon (max 24) exceeded. Please upgrade to the Hosted API for "
               "long-range planning.";
    }
    for (const auto& [name, var] : schema.variables) {
        // Equal bounds are rejected here, although schema_volume_measures merely skips them.
        if (var.min && var.max && *var.min >= *var.max) {
            return bounds_message("Variable", name, *var.min, *var.max);
        }
        if (var.discretization <= 0.0) {
            return "Variable '" + name + "': discretization must be > 0, got " +
                   json::message_double(var.discretization);
        }
    }
    for (const auto& [name, res] : schema.resources) {
        if (res.max && res.min >= *res.max) {
            return bounds_message("Resource", name, res.min, *res.max);
        }
        // An initial value equal to min passes.
        if (res.initial < res.min) {
            return "Resource '" + name + "': initial value " + json::message_double(res.initial) +
                   " < min bound " + json::message_double(res.min);
        }
    }
    return std::nullopt;
}

EngineResult invalid_schema_result(std::string_view message) {
    EngineResult r;
    r.point_of_no_return = 0;
    r.is_approximate = false;
    r.verdict = "invalid_schema";
    r.recommendation = "Schema error: ";
    // The text is copied into the report, so message need not outlive the call. Fields not set in
    // this function keep the defaults of EngineResult.
    r.recommendation += message;
    r.calculation_mode = CalculationMode::Discrete;
    r.trust_level = TrustLevel::High;
    r.error_bounds = ErrorBounds{0.0, 1.0};
    return r;
}

}  // namespace quorlin::vibe
