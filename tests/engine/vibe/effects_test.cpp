/*
 * Checks what effects and transitions do to a state and how snapping rounds and clamps its
 * numbers. Most tests build a state from a small schema, apply one operation and compare a value
 * or the state's text key. The last test runs random transition programs directly and through a
 * memo, which must agree both on the first pass and when the same rows return.
 */
#include "vibe/effects.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace quorlin::vibe {
namespace {

// Returns the schema instead of a state, so a test can still set bounds or discretization before
// deriving the state from it.
VibeSchema schema_with(std::initializer_list<std::pair<const std::string, json::Value>> values) {
    VibeSchema schema;
    for (const auto& [name, v] : values) schema.variables[name].initial = v;
    return schema;
}

// The value is either a number or a string; a string names a variable, except for Affine, which
// reads it as "scale, offset".
Effect fx(EffectOp op, EffectValue value) { return Effect{op, std::move(value)}; }

TEST(VibeEffects, AppliesEachOperation) {
    const State s = initial_state(schema_with({{"x", 4}, {"y", 10}, {"flag", true}, {"s", "txt"}}));
    using O = EffectOp;
    struct Case {
        Effect effect;
        std::optional<double> result;  // none: null
    };
    // x starts at 4. Affine computes scale * x + offset, so "2, 3" gives 2 * 4 + 3 = 11. An
    // unreadable scale falls back to 1 and an unreadable offset to 0: ", 3" gives 7 and "2, 3, 4"
    // gives 8. "x" is not looked up as a variable, or the result would be 16 instead of 4. A
    // result that is not finite is stored as null, as when 4 * 1e308 overflows.
    const Case cases[] = {
        {fx(O::Add, 2.0), 6.0},
        {fx(O::Set, 7.0), 7.0},
        {fx(O::Multiply, 2.5), 10.0},
        {fx(O::Decrement, 5.0), -1.0},
        {fx(O::Add, "y"), 14.0},
        {fx(O::Set, "missing"), 0.0},
        {fx(O::Add, "flag"), 4.0},
        {fx(O::Affine, "2, 3"), 11.0},
        {fx(O::Affine, "2"), 8.0},
        {fx(O::Affine, "x"), 4.0},
        {fx(O::Affine, 3.0), 12.0},
        {fx(O::Affine, " 2 ,\xC2\xA0" "3 "), 11.0},
        {fx(O::Affine, "2, 3, 4"), 8.0},    // unreadable offset
        {fx(O::Affine, ", 3"), 7.0},        // unreadable scale
        {fx(O::Multiply, 1e308), std::nullopt},
        {fx(O::Add, std::numeric_limits<double>::infinity()), std::nullopt},
        {fx(O::Multiply, std::numeric_limits<double>::quiet_NaN()), std::nullopt},
    };
    for (const Case& c : cases) {
        const State out = apply_effects(s, {{"x", c.effect}});
        EXPECT_EQ(out.number("x"), c.result) << static_cast<int>(c.effect.op);
        // An empty number() only says that the cell is not a number; this makes sure it is null
        // and not some other value.
        EXPECT_EQ(out.value(*out.variables().index_of("x")).is_null(), !c.result.has_value());
    }
    // A non-number reads as 0 and becomes a number.
    EXPECT_EQ(apply_effects(s, {{"flag", fx(O::Add, 1.0)}}).number("flag"), 1.0);
    // "txt" reads as 0 and 0 * 5 is 0, so even an effect that yields zero replaces the text with a
    // number.
    EXPECT_EQ(apply_effects(s, {{"s", fx(O::Multiply, 5.0)}}).number("s"), 0.0);
    // An unknown target changes nothing and adds nothing.
    const State same = apply_effects(s, {{"zzz", fx(O::Set, 1.0)}});
    // Comparing whole keys catches an added variable as well as a changed one.
    EXPECT_EQ(state_key(same), state_key(s));
}

TEST(VibeEffects, ActSimultaneously) {
    const State s = initial_state(schema_with({{"a", 1}, {"b", 2}}));
    const State swapped = apply_effects(s, {{"a", fx(EffectOp::Set, "b")}, {"b", fx(EffectOp::Set, "a")}});
    // Both effects read the state from before the call. Applied one after the other, the second
    // would read the first one's result and both variables would end up equal.
    EXPECT_EQ(state_key(swapped), "a:2.0000|b:1.0000");
}

TEST(VibeEffectsTransitions, RunInPriorityThenNameOrder) {
    const State s = initial_state(schema_with({{"x", 1}, {"y", 0}}));
    // The condition is optional because its absence matters: a recurring transition then runs, a
    // triggered one does not.
    const auto t = [](const char* name, TransitionType type, int priority, std::optional<std::string> cond,
                      EffectMap effects) {
        TransitionDefinition d;
        d.name = name;
        d.type = type;
        d.priority = priority;
        d.condition = std::move(cond);
        d.effects = std::move(effects);
        return d;
    };
    using TT = TransitionType;
    using O = EffectOp;
    // Sorted: (0, "b") doubles x, then (0, "b") again adds 1 (stable), then
    // (1, "a") fires on x == 3, then (2, "z") never fires without condition.
    const std::vector<TransitionDefinition> transitions = {
        t("a", TT::Triggered, 1, "x == 3", {{"y", fx(O::Set, 9.0)}}),
        t("b", TT::Recurring, 0, std::nullopt, {{"x", fx(O::Multiply, 2.0)}}),
        t("z", TT::Triggered, 2, std::nullopt, {{"y", fx(O::Set, -5.0)}}),
        t("b", TT::Recurring, 0, std::nullopt, {{"x", fx(O::Add, 1.0)}}),
        t("c", TT::Triggered, 3, "x >= 3 && y < 10", {{"y", fx(O::Set, -7.0)}}),
        t("d", TT::Triggered, 3, " true", {{"y", fx(O::Set, -8.0)}}),
        t("e", TT::Triggered, 4, "true", {{"x", fx(O::Add, "y")}}),
    };
    // x goes 1, 2, 3, then "a" sets y to 9. "c" stays silent because a condition is a single
    // clause and is not split at "&&", and " true" fails because it is not trimmed. "e" then adds
    // the updated y, giving 3 + 9 = 12, so each transition sees the results of those before it.
    EXPECT_EQ(state_key(apply_transitions(s, transitions)), "x:12.0000|y:9.0000");
}

TEST(VibeEffectsSnap, RoundsThenClamps) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double x;
        double d;
        std::optional<double> min;
        std::optional<double> max;
        const char* key;
    };
    // The value becomes round(x / d) * d and is clamped afterwards, so a bound off the grid can be
    // the result. For 12.5 with step 5 and maximum 8, rounding gives 15 and clamping 8; clamping
    // first would give 8 / 5 = 1.6, round to 2 and end at 10, above the maximum. A bound also
    // rescues a NaN or infinite result, which otherwise becomes null. NaN bounds have no effect.
    const Case cases[] = {
        {7, 5, 0.0, 8.0, "x:5.0000"},
        {12.5, 5, std::nullopt, std::nullopt, "x:15.0000"},  // halves away from zero
        {12.5, 5, 0.0, 8.0, "x:8.0000"},
        {-12.5, 5, std::nullopt, std::nullopt, "x:-15.0000"},
        {-0.3, 1, std::nullopt, std::nullopt, "x:-0.0000"},
        {-0.3, 1, 0.0, std::nullopt, "x:-0.0000"},           // a tie with the bound keeps the value
        {-0.7, 1, 0.0, std::nullopt, "x:0.0000"},
        {3, 2, 5.0, std::nullopt, "x:5.0000"},                // the grid is anchored at 0, not at min
        {0.3, 0.1, std::nullopt, std::nullopt, "x:0.3000"},
        {5, 0, std::nullopt, std::nullopt, "x:null"},         // 5 / 0 -> inf, 0 * inf -> NaN
        {5, 0, 1.0, std::nullopt, "x:1.0000"},                // NaN takes the bound
        {5, -2, std::nullopt, std::nullopt, "x:6.0000"},
        {5, nan, std::nullopt, 3.0, "x:3.0000"},
        {5, 1e-300, std::nullopt, std::nullopt, "x:5.0000"},
        {1e10, 1e-300, std::nullopt, std::nullopt, "x:null"}, // x / d overflows
        {1e10, 1e-300, std::nullopt, 7.0, "x:7.0000"},
        {5, 1e308, std::nullopt, std::nullopt, "x:0.0000"},
        {5, inf, std::nullopt, std::nullopt, "x:null"},
        {5, 1, nan, nan, "x:5.0000"},
    };
    for (const Case& c : cases) {
        VibeSchema schema = schema_with({{"x", c.x}});
        schema.variables["x"].discretization = c.d;
        schema.variables["x"].min = c.min;
        schema.variables["x"].max = c.max;
        // The same schema supplies both the starting value and the grid, so each case is
        // independent of the others.
        EXPECT_EQ(state_key(snap_to_grid(initial_state(schema), schema)), c.key) << c.x << " / " << c.d;
    }
    // Non-numbers are left alone.
    VibeSchema text = schema_with({{"s", "v"}, {"n", nullptr}});
    // If text read as 0 here, as it does for effects, this minimum would turn it into 3.
    text.variables["s"].min = 3.0;
    EXPECT_EQ(state_key(snap_to_grid(initial_state(text), text)), "n:null|s:\"v\"");
}

TEST(VibeEffectsTransitions, RememberedResultsMatchTheProgram) {
    // Long programs (the memo takes over from eight steps): conditions on a
    // variable no effect touches are remembered by band, the rest exactly.
    const auto table = std::make_shared<const VariableTable>(std::vector<std::pair<std::string, json::Value>>{
        {"a", json::Value(0)}, {"b", json::Value(0)}, {"c", json::Value("s")}});
    // "a" is never written by an effect below, while "b" and "c" can be, so the conditions cover
    // both ways of remembering. "zz" is not in the table.
    const std::vector<std::string> conditions = {"a > 1", "a >= 2", "a < 3", "a <= -0", "a == 2", "b > 0.5",
                                                 "c > 1", "a > nan", "true", "zz < 1", "b <= 2"};
    // These sit on, between and outside the bounds used for "a", so neighbouring bands wrongly
    // treated as one would give a wrong result.
    const std::vector<Cell> values = {Cell::of_number(-1.0), Cell::of_number(0.0), Cell::of_number(1.0),
                                      Cell::of_number(2.0), Cell::of_number(2.5), Cell::of_number(3.0),
                                      Cell::of_number(std::nan("")), Cell::null(), Cell::initial()};
    std::mt19937_64 rng(9);
    for (int round = 0; round < 120; ++round) {
        // Zero to 19 steps puts programs on both sides of the length at which the memo takes over.
        std::vector<TransitionDefinition> defs(rng() % 20);
        for (std::size_t i = 0; i < defs.size(); ++i) {
            TransitionDefinition& d = defs[i];
            d.name = "t" + std::to_string(i);
            d.type = rng() % 4 == 0 ? TransitionType::Recurring : TransitionType::Triggered;
            if (rng() % 6 != 0) d.condition = conditions[rng() % conditions.size()];
            // Effects write b (and at times read a, or c), or nothing.
            switch (rng() % 5) {
                case 0: d.effects["b"] = fx(EffectOp::Add, 1.0); break;
                case 1: d.effects["b"] = fx(EffectOp::Set, std::string(rng() % 2 ? "a" : "c")); break;
                case 2: d.effects["b"] = fx(EffectOp::Multiply, 0.5); break;
                case 3: d.effects["c"] = fx(EffectOp::Set, 2.0); break;
                default: break;
            }
        }
        const TransitionProgram program = TransitionProgram::compile(defs, *table);
        TransitionMemo memo(program, 3);
        // One cell for each of the three variables. Both runs share it, so neither may depend on
        // what the other left there.
        std::vector<Cell> scratch(3);
        for (int pass = 0; pass < 2; ++pass) {  // the second pass meets remembered cases
            for (const Cell& a : values)
                for (const Cell& b : values)
                    for (const Cell& c : {values[1], values[4], values[8]}) {
                        std::vector<Cell> want{a, b, c};
                        // Copied before the program runs, because apply changes the row in place
                        // and the memo must start from the same input.
                        std::vector<Cell> got = want;
                        program.apply(want, scratch);
                        memo.apply(got, scratch);
                        // Rows can carry a NaN cell through unchanged, so this relies on Cell
                        // equality treating such a cell as equal to its copy.
                        ASSERT_EQ(got, want) << "round " << round;
                    }
        }
    }
}

}  // namespace
}  // namespace quorlin::vibe
