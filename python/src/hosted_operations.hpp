// Hosted operations: each builds a request body and posts it with post_json
// to a fixed path, returning the response body text unparsed as a Python str.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "python_text.hpp"
#include "session_state.hpp"

namespace quorlin::hosted {

// {"schema": ...} and, with options, "budget" (null when absent or not
// finite) and "capability".
json::Value schema_request_body(const vibe::VibeSchema& schema, bool with_options,
                                std::optional<double> budget, std::string_view capability);

// None gives "full"; otherwise ASCII-lower-cased text that must be exactly
// "full" or "lite". Throws py::ValueError otherwise.
std::string parse_capability(const std::optional<std::string>& capability);

py::Text evaluate(const py::SessionState& session, std::optional<double> budget,
                     const std::optional<std::string>& capability);
py::Text entropy_trace(const py::SessionState& session, std::optional<double> budget,
                          const std::optional<std::string>& capability);
py::Text compile(const py::SessionState& session);
py::Text validate(const py::SessionState& session);

// Parses payload_json as exactly one JSON value (py::ValueError "Invalid JSON
// payload: {}" otherwise, nothing sent) and posts its normalised form.
py::Text post_payload_text(const py::SessionState& session, std::string_view path,
                              std::string_view payload_json);

struct SolveOperation {
    std::string_view method;
    std::string_view path;
};

inline constexpr std::array<SolveOperation, 23> SOLVE_OPERATIONS{{
    {"solve_reachability", "/v1/solve/reachability"},
    {"solve_fragility", "/v1/solve/fragility"},
    {"solve_trajectory", "/v1/solve/trajectory"},
    {"solve_multiagent", "/v1/solve/multiagent"},
    {"solve_competition", "/v1/solve/competition"},
    {"solve_pareto", "/v1/solve/pareto"},
    {"solve_adversarial", "/v1/solve/adversarial"},
    {"solve_saddle_point", "/v1/solve/saddle-point"},
    {"solve_nash", "/v1/solve/nash"},
    {"solve_adversarial_allocation", "/v1/solve/adversarial-allocation"},
    {"solve_entropy_trace", "/v1/solve/entropy-trace"},
    {"solve_criticality", "/v1/solve/criticality"},
    {"solve_audit", "/v1/solve/audit"},
    {"solve_observer", "/v1/solve/observer"},
    {"solve_compose", "/v1/solve/compose"},
    {"solve_interventional", "/v1/solve/interventional"},
    {"solve_thermodynamics", "/v1/solve/thermodynamics"},
    {"solve_renormalize", "/v1/solve/renormalize"},
    {"solve_curvature", "/v1/solve/curvature"},
    {"solve_reflexive", "/v1/solve/reflexive"},
    {"solve_gradient", "/v1/solve/gradient"},
    {"solve_epistemic", "/v1/solve/epistemic"},
    {"solve_topology", "/v1/solve/topology"},
}};

}  // namespace quorlin::hosted
