/*
 * Checks the rules a parsed schema must meet, the report produced when it breaks one, and the size
 * figures computed from its variables. validate_schema returns the first problem as text, or
 * nothing when the schema passes, and invalid_schema_result wraps that text into a report
 * document. The size figures are tested on their own, without validation first, so they also have
 * to cope with ranges that validation refuses. Small builders fill in the schemas so that each
 * case shows just the values it is about.
 */
#include "vibe/validation.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report/report_writer.hpp"

namespace quorlin::vibe {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// `initial` is fixed at 0 even where the range excludes it, as in var(5.0, 5.0). That does no
// harm, because a variable's initial value is not checked against its bounds.
VariableDefinition var(std::optional<double> min, std::optional<double> max,
                       double discretization = 1.0) {
    VariableDefinition v;
    v.initial = json::Value(0.0);
    v.min = min;
    v.max = max;
    v.discretization = discretization;
    return v;
}

ResourceDefinition res(double initial, double min, std::optional<double> max = std::nullopt) {
    return ResourceDefinition{initial, min, max};
}

// Each variable is valid by itself, with range 0 to 10 and step 1, so only the count or the
// horizon can cause a refusal.
VibeSchema with_variables(int count, std::uint64_t horizon) {
    VibeSchema s;
    s.time.horizon = horizon;
    for (int i = 0; i < count; ++i) s.variables["v" + std::to_string(i)] = var(0.0, 10.0);
    return s;
}

// The limit is inclusive: the cases below pass with 8 variables and fail with 9.
const std::string kTooManyVariables =
    "Variable count (max 8) exceeded. Please upgrade to the Hosted API for high-dimensional "
    "scenarios.";
// Also inclusive: a horizon of 24 passes and 25 gives this text.
const std::string kHorizonTooLong =
    "Simulation horizon (max 24) exceeded. Please upgrade to the Hosted API for long-range "
    "planning.";

// An empty `message` means that the schema must be accepted.
struct ValidationCase {
    const char* name;
    VibeSchema schema;
    std::optional<std::string> message;
};

// The default horizon of 5 is within the limit, so cases about bounds aren't stopped by the
// earlier horizon check.
VibeSchema make(std::map<std::string, VariableDefinition> vars,
                std::map<std::string, ResourceDefinition> resources = {},
                std::uint64_t horizon = 5) {
    VibeSchema s;
    s.time.horizon = horizon;
    s.variables = std::move(vars);
    s.resources = std::move(resources);
    return s;
}

TEST(ValidateSchema, ChecksInOrderWithExactMessages) {
    // The order is count, horizon, variables by name, then resources by name. Within a variable
    // the bounds come before the discretization, and within a resource the bounds come before the
    // initial value: `q` has initial 1 below min 2, yet the message is about 2 against max 1.5.
    // Equal bounds are refused too. The NaN case passes because ordered comparisons with NaN are
    // false, so a check has to refuse when `min >= max` holds; turning it into `!(min < max)`
    // would reject that schema.
    const std::vector<ValidationCase> cases = {
        {"limits exactly reached", with_variables(8, 24), std::nullopt},
        {"count checked before horizon", with_variables(9, 25), kTooManyVariables},
        {"horizon over the limit", with_variables(8, 25), kHorizonTooLong},
        {"empty bound range", make({{"x", var(5.0, 5.0)}}),
         "Variable 'x': min (5) must be < max (5)"},
        {"inverted bounds print shortest plain decimals", make({{"x", var(0.25, -1e21)}}),
         "Variable 'x': min (0.25) must be < max (-1000000000000000000000)"},
        {"zero discretization", make({{"x", var(0.0, 10.0, 0.0)}}),
         "Variable 'x': discretization must be > 0, got 0"},
        {"negative discretization on an unbounded variable", make({{"x", var({}, {}, -0.5)}}),
         "Variable 'x': discretization must be > 0, got -0.5"},
        {"one bound only is not bound-checked, initial never is",
         [] {
             auto v = var(0.0, std::nullopt);
             // Far below the minimum of 0, and still accepted. A resource in the same position is
             // refused.
             v.initial = json::Value(-1e9);
             return make({{"x", v}});
         }(),
         std::nullopt},
        {"NaN never fails a comparison",
         make({{"x", var(kNaN, 1.0, kNaN)}}, {{"r", res(kNaN, 0.0, kNaN)}}), std::nullopt},
        {"bounds checked before discretization",
         make({{"x", var(3.0, 1.0, 0.0)}}), "Variable 'x': min (3) must be < max (1)"},
        {"variables in name order",
         make({{"b", var(1.0, 0.0)}, {"a", var(0.0, 1.0, 0.0)}}),
         "Variable 'a': discretization must be > 0, got 0"},
        {"resource initial above max passes", make({}, {{"r", res(150.0, 0.0, 100.0)}}),
         std::nullopt},
        {"resource initial below min", make({}, {{"r", res(-1.0, 0.0, 100.0)}}),
         "Resource 'r': initial value -1 < min bound 0"},
        {"resource without max, initial at min", make({}, {{"r", res(0.0, 0.0)}}), std::nullopt},
        {"resource without max, initial below min", make({}, {{"r", res(-0.5, 0.0)}}),
         "Resource 'r': initial value -0.5 < min bound 0"},
        {"resource empty bound range", make({}, {{"r", res(10.0, 10.0, 10.0)}}),
         "Resource 'r': min (10) must be < max (10)"},
        {"resources in name order",
         make({}, {{"z", res(-1.0, 0.0)}, {"q", res(1.0, 2.0, 1.5)}}),
         "Resource 'q': min (2) must be < max (1.5)"},
        {"variable reported before resource",
         make({{"x", var(5.0, 5.0)}}, {{"a", res(-1.0, 0.0)}}),
         "Variable 'x': min (5) must be < max (5)"},
    };
    for (const auto& c : cases) {
        // Both sides are optionals, so an unexpected message and a missing one each fail the case.
        EXPECT_EQ(validate_schema(c.schema), c.message) << c.name;
    }
}

TEST(ValidateSchema, InvalidSchemaReportDocument) {
    // Nine variables with a horizon of 5 break the count rule alone.
    const auto message = validate_schema(with_variables(9, 5));
    ASSERT_TRUE(message.has_value());
    // The full document is compared, which fixes the key order and number forms as well as the
    // values. The message appears with "Schema error: " in front, and the remaining fields hold
    // constants, since no simulation has run here.
    EXPECT_EQ(write_report(invalid_schema_result(*message)),
              R"({"timeline":[],"point_of_no_return":0,"goal_reached_at":null,)"
              R"("recommended_path":null,"is_approximate":false,"verdict":"invalid_schema",)"
              R"("recommendation":"Schema error: Variable count (max 8) exceeded. Please upgrade )"
              R"(to the Hosted API for high-dimensional scenarios.","calculation_mode":"Discrete",)"
              R"("trust_level":"High","error_bounds":{"epsilon":0.0,"confidence":1.0},"alerts":[],)"
              R"("sensitivity_report":null,"goal_omega":0,"goal_point_of_no_return":null,)"
              R"("pruned_futures":0,"capacity_overflow":0,"dominance_pruned":0,)"
              R"("epsilon_star":0.0,"pi_trajectory":0.0,"phase_distribution":{"safe_steps":0,)"
              R"("warning_steps":0,"critical_steps":0,"collapsed_steps":0,"danger_fraction":0.0}})");
}

TEST(ValidateSchema, InvalidSchemaReportEscapesTheMessage) {
    const auto doc = write_report(invalid_schema_result("Variable 'a\"b': x"));
    // The search text is a raw string, so its backslash is a real character: the quote in the
    // message must arrive escaped in the JSON.
    EXPECT_NE(doc.find(R"("recommendation":"Schema error: Variable 'a\"b': x")"), std::string::npos);
}

// `expected` lists the number of states, the product of the widths, the count of bounded
// variables, the count of all variables and the kind of Ω.
struct MeasuresCase {
    const char* name;
    std::map<std::string, VariableDefinition> variables;
    SchemaVolumeMeasures expected;
};

TEST(SchemaVolumeMeasures, ProductsOverBoundedVariables) {
    using K = OmegaAbs::Kind;
    // A bounded variable gives width divided by step, rounded up, plus one level. Range 0 to 10
    // with step 1 gives 11. With step 3 it gives 4 + 1 = 5, and -1 to 0 with step 0.5 gives 3, so
    // together 15 states and a volume of 10 * 1. With nothing counted as bounded both products
    // stay at 1. One inverted range overrides the valid ones: the volume drops to 0 and the
    // bounded count to 0, though `a` alone would give 11 states.
    const std::vector<MeasuresCase> cases = {
        {"no variables", {}, {1.0, 1.0, 0, 0, K::Unbounded}},
        {"one bounded, one free",
         {{"a", var(0.0, 10.0, 1.0)}, {"b", var({}, {})}},
         {11.0, 10.0, 1, 2, K::Defined}},
        {"only a free variable", {{"b", var({}, {})}}, {1.0, 1.0, 0, 1, K::Unbounded}},
        {"one bound is not bounded", {{"a", var(0.0, {})}, {"b", var({}, 3.0)}},
         {1.0, 1.0, 0, 2, K::Unbounded}},
        {"levels round up", {{"a", var(0.0, 10.0, 3.0)}, {"b", var(-1.0, 0.0, 0.5)}},
         {15.0, 10.0, 2, 2, K::Defined}},
        {"zero width is bounded but not counted", {{"a", var(5.0, 5.0)}},
         {1.0, 1.0, 0, 1, K::Unbounded}},
        {"an inverted variable makes the space degenerate",
         {{"a", var(0.0, 10.0)}, {"b", var(3.0, 1.0)}},
         {1.0, 0.0, 0, 2, K::Degenerate}},
        {"NaN discretization keeps at least one state", {{"a", var(0.0, 2.0, kNaN)}},
         {1.0, 2.0, 1, 1, K::Defined}},
    };
    for (const auto& c : cases) {
        VibeSchema s;
        s.variables = c.variables;
        // The whole struct is compared at once, and exact equality works because the expected
        // products are small numbers that doubles hold exactly.
        EXPECT_EQ(schema_volume_measures(s), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace quorlin::vibe
