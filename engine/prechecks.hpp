// Structural checks made on the schema before the timeline, and the budget
// the run uses.
//
//  * cost_algebra_violation: the first negative cost (below 0.0; -0.0 and
//    NaN pass), actions in schema order with their costs in resource-name
//    order, then discovery edges in order. Such a run ends at once with
//    cost_algebra_error_result, which carries that one alert.
//  * dead_variable_alerts: a warning per variable (name order) that no
//    action or transition effect targets.
//  * resolve_budget: the given budget unchanged; otherwise the largest
//    initial among the resources some action pays with, when that is
//    positive and finite; otherwise the first resource's initial, or +inf
//    without resources.
//  * depletion_alerts: resources (name order) whose headroom runs out within
//    the horizon at the cheapest positive per-action cost; critical when
//    that takes fewer than horizon/2 (integer halving) steps.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/modes.hpp"
#include "report/report.hpp"
#include "vibe/schema.hpp"

namespace quorlin {

std::optional<std::string> cost_algebra_violation(const vibe::VibeSchema& schema);
EngineResult cost_algebra_error_result(std::string_view violation, CalculationMode mode);

std::vector<Alert> dead_variable_alerts(const vibe::VibeSchema& schema);

double resolve_budget(const vibe::VibeSchema& schema, std::optional<double> budget);

std::vector<Alert> depletion_alerts(const vibe::VibeSchema& schema);

}  // namespace quorlin
