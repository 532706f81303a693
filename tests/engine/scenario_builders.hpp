// Small builders for scenarios written in test code.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vibe/schema.hpp"

namespace quorlin::testing_support {

// Inline, like the other builders, so that several test sources can include this header. The
// bounds have no defaults: a caller passes std::nullopt to leave one out.
inline vibe::VariableDefinition variable(json::Value initial, std::optional<double> min, std::optional<double> max,
                                         double discretization = 1.0) {
    vibe::VariableDefinition v;
    v.initial = std::move(initial);
    v.min = min;
    v.max = max;
    v.discretization = discretization;
    return v;
}

inline vibe::Effect add(double amount) { return {vibe::EffectOp::Add, amount}; }
inline vibe::Effect set_to(double amount) { return {vibe::EffectOp::Set, amount}; }

// Effects default to an empty map, so an action that only costs something needs two arguments.
inline vibe::ActionDefinition action(std::string name, std::map<std::string, double> cost,
                                     vibe::EffectMap effects = {}) {
    vibe::ActionDefinition a;
    a.name = std::move(name);
    a.cost = std::move(cost);
    a.effects = std::move(effects);
    return a;
}

inline vibe::GoalCondition goal(std::string variable, vibe::ComparisonOperator op, double value) {
    return {std::move(variable), op, value};
}

// Operator and value are optionals passed on unchecked, so a test can also build a threshold
// constraint that lacks either one.
inline vibe::ConstraintDefinition hard(std::string variable, std::optional<vibe::ComparisonOperator> op,
                                       std::optional<double> value) {
    vibe::ConstraintDefinition c;
    c.type = vibe::ConstraintType::Threshold;
    c.mode = vibe::ConstraintMode::Hard;
    c.variable = std::move(variable);
    c.op = op;
    c.value = value;
    return c;
}

// Sets only the version, name and horizon; the test adds its own variables, actions, goals and
// constraints to the returned schema.
inline vibe::VibeSchema scenario(std::uint64_t horizon) {
    vibe::VibeSchema s;
    s.version = "1";
    s.metadata.name = "test";
    s.time.horizon = horizon;
    return s;
}

}  // namespace quorlin::testing_support
