// The scenario schema: a plain value tree read from one JSON document.
//
// Maps (resources, variables, costs, effects) are ordered by name in
// ascending byte order and every loop over them follows that order; lists
// keep document order. `parse_schema` reads a document and reports the first
// problem as "{detail} at line L column C"; `write_schema` turns a schema back
// into a JSON object (keys sorted, non-finite numbers as null).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/value.hpp"

namespace quorlin::vibe {

// Every enumeration keeps its texts in one table, in declaration order.
enum class TimeMode : std::uint8_t { Discrete };
enum class VariableType : std::uint8_t { Float, Int, Bool };
enum class EffectOp : std::uint8_t { Add, Set, Multiply, Decrement, Affine };
enum class TransitionType : std::uint8_t { Recurring, Triggered };
enum class ConstraintType : std::uint8_t { Threshold, NonNegative, ForbiddenZone };
enum class ConstraintMode : std::uint8_t { Hard, Soft };
enum class ComparisonOperator : std::uint8_t { Eq, Gt, Lt, Gte, Lte };
enum class GoalType : std::uint8_t { Threshold, ReachState, Composite };
enum class AgentRole : std::uint8_t { Defender, Attacker, Neutral };

template <class E> struct EnumTexts;
#define QUORLIN_ENUM_TEXTS(E, NAME, ...)                                              \
    template <> struct EnumTexts<E> {                                                 \
        static constexpr std::string_view name = NAME;                                \
        static constexpr std::array texts{__VA_ARGS__};                               \
    };
QUORLIN_ENUM_TEXTS(TimeMode, "TimeMode", std::string_view("discrete"))
QUORLIN_ENUM_TEXTS(VariableType, "VariableType", std::string_view("float"), std::string_view("int"),
                   std::string_view("bool"))
QUORLIN_ENUM_TEXTS(EffectOp, "EffectOp", std::string_view("add"), std::string_view("set"),
                   std::string_view("multiply"), std::string_view("decrement"),
                   std::string_view("affine"))
QUORLIN_ENUM_TEXTS(TransitionType, "TransitionType", std::string_view("recurring"),
                   std::string_view("triggered"))
QUORLIN_ENUM_TEXTS(ConstraintType, "ConstraintType", std::string_view("threshold"),
                   std::string_view("non_negative"), std::string_view("forbidden_zone"))
QUORLIN_ENUM_TEXTS(ConstraintMode, "ConstraintMode", std::string_view("hard"), std::string_view("soft"))
QUORLIN_ENUM_TEXTS(ComparisonOperator, "ComparisonOperator", std::string_view("eq"),
                   std::string_view("gt"), std::string_view("lt"), std::string_view("gte"),
                   std::string_view("lte"))
QUORLIN_ENUM_TEXTS(GoalType, "GoalType", std::string_view("threshold"),
                   std::string_view("reach_state"), std::string_view("composite"))
QUORLIN_ENUM_TEXTS(AgentRole, "AgentRole", std::string_view("defender"), std::string_view("attacker"),
                   std::string_view("neutral"))
#undef QUORLIN_ENUM_TEXTS

template <class E> constexpr std::string_view to_text(E value) {
    return EnumTexts<E>::texts[static_cast<std::size_t>(value)];
}

// An absolute Ω measure: defined (with a value), unbounded or degenerate.
struct OmegaAbs {
    enum class Kind : std::uint8_t { Defined, Unbounded, Degenerate };
    Kind kind = Kind::Unbounded;
    double value = 0.0;  // meaningful only when kind == Defined

    static OmegaAbs defined(double v) { return {Kind::Defined, v}; }
    static OmegaAbs unbounded() { return {Kind::Unbounded, 0.0}; }
    static OmegaAbs degenerate() { return {Kind::Degenerate, 0.0}; }
    friend bool operator==(const OmegaAbs&, const OmegaAbs&) = default;
};

struct Metadata {
    std::string name;
    std::optional<std::string> description;
};

struct TimeConfig {
    TimeMode type = TimeMode::Discrete;
    std::uint64_t horizon = 0;
};

struct ResourceDefinition {
    double initial = 0.0;
    double min = 0.0;
    std::optional<double> max;
};

struct VariableDefinition {
    VariableType type = VariableType::Float;
    json::Value initial;  // kept exactly as given
    std::optional<double> min;
    std::optional<double> max;
    double discretization = 1.0;
};

// A number, or a text (a variable name, or for affine "scale, offset").
using EffectValue = std::variant<double, std::string>;

struct Effect {
    EffectOp op = EffectOp::Add;
    EffectValue value = 0.0;
};

using EffectMap = std::map<std::string, Effect>;

struct ActionDefinition {
    std::string name;
    std::map<std::string, double> cost;
    EffectMap effects;
    std::optional<std::vector<std::string>> preconditions;
    std::uint64_t valid_from = 0;
    std::optional<std::uint64_t> valid_until;
};

struct TransitionDefinition {
    std::string name;
    TransitionType type = TransitionType::Recurring;
    std::int32_t priority = 0;
    std::optional<std::string> condition;
    EffectMap effects;
    std::uint64_t valid_from = 0;
    std::optional<std::uint64_t> valid_until;
};

struct ConstraintDefinition {
    ConstraintType type = ConstraintType::Threshold;
    ConstraintMode mode = ConstraintMode::Hard;
    std::string variable;
    std::optional<ComparisonOperator> op;  // JSON key "operator"
    std::optional<double> value;
};

struct GoalCondition {
    std::string variable;
    ComparisonOperator op = ComparisonOperator::Eq;  // JSON key "operator"
    double value = 0.0;
};

struct GoalDefinition {
    GoalType type = GoalType::Threshold;
    std::vector<GoalCondition> conditions;
};

struct AgentScenario {
    std::string id;
    std::optional<double> budget;
    std::vector<std::string> consumed_states;
    std::optional<double> attacker_strength;
    std::optional<AgentRole> role;
};

struct DiscoveryEdgeInput {
    std::string from;
    std::string to;
    double cost = 0.0;
};

struct DiscoveryEventInput {
    std::uint64_t time = 0;
    std::vector<std::string> new_states;
    std::vector<DiscoveryEdgeInput> new_edges;
};

struct CompositionSubsystemInput {
    std::string name;
    double volume = 0.0;
    double thickness = 0.0;
    double kappa = 0.0;
};

struct RiskProfile {
    double cost_fp = 0.0;
    double cost_fn = 0.0;
};

struct TheoremInputs {
    std::vector<AgentScenario> agents;
    std::optional<double> critical_epsilon;
    std::vector<DiscoveryEventInput> discovery_events;
    std::vector<CompositionSubsystemInput> composition_subsystems;
    std::optional<RiskProfile> risk_profile;
    std::optional<double> coupling_gamma;
    std::optional<double> reinforcement_beta;
};

struct VolumeMetrics {
    double omega_rel = 0.0;
    OmegaAbs omega_abs;
    std::optional<double> scale_base;
    double total_possible_states = 0.0;
    double total_box_volume = 0.0;
    std::uint64_t bounded_dims = 0;
    std::uint64_t total_dims = 0;
};

struct VibeSchema {
    std::string version;
    Metadata metadata;
    TimeConfig time;
    std::map<std::string, ResourceDefinition> resources;
    std::map<std::string, VariableDefinition> variables;
    std::vector<ActionDefinition> actions;
    std::vector<TransitionDefinition> transitions;
    std::vector<ConstraintDefinition> constraints;
    GoalDefinition goal;
    std::optional<TheoremInputs> theorem_inputs;
    std::optional<VolumeMetrics> volume_metrics;
};

// Either a schema or the reader's message ("{detail} at line L column C").
struct ParseResult {
    std::optional<VibeSchema> schema;
    std::string error;
};

ParseResult parse_schema(std::string_view text);
json::Value write_schema(const VibeSchema& schema);

// Whether some action or transition has an effect on variable `name`.
bool is_effect_target(const VibeSchema& schema, const std::string& name);

}  // namespace quorlin::vibe
