/*
 * Pins down how condition text and constraint definitions are evaluated, from single number tokens
 * up to whole precondition lists. The first tests use hand-written tables, where malformed text
 * must yield an empty result or false. The last two compile randomly built preconditions and
 * constraints into their folded forms and compare each answer with a plain clause-by-clause or
 * constraint-by-constraint walk over the same rows. Those rows come from one shared generator, and
 * fixed seeds make every run draw the same cases.
 */
#include "vibe/conditions.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace quorlin::vibe {
namespace {

// Sets just the initial value of each variable, so bounds and discretization keep their schema
// defaults. If a name is listed twice, the later value overwrites the earlier one.
State make_state(std::initializer_list<std::pair<const std::string, json::Value>> values) {
    VibeSchema schema;
    for (const auto& [name, v] : values) schema.variables[name].initial = v;
    return initial_state(schema);
}

TEST(VibeConditionsNumber, ReadsLikeAFloatParser) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* token;
        // Empty means the whole token must be rejected; a readable prefix, as in "1.2.3" or "1e",
        // is not enough.
        std::optional<double> value;
    };
    // Out-of-range magnitudes are still numbers: 1e400 becomes infinity and -1e-400 becomes
    // negative zero. Several rejected tokens, such as "0x10", " 1" and "nan(1)", are ones strtod
    // would take, so swapping the parser for it would break these rows.
    const Case cases[] = {
        {"3", 3.0},       {"+3", 3.0},      {"-2.5", -2.5},    {"1e5", 1e5},      {"1E+2", 100.0},
        {".5", 0.5},      {"5.", 5.0},      {"inf", inf},      {"-Infinity", -inf}, {"1e400", inf},
        {"-1e-400", -0.0}, {"0x10", {}},    {"1e", {}},        {"", {}},          {".", {}},
        {"-", {}},        {" 1", {}},       {"1 ", {}},        {"1_0", {}},       {"abc", {}},
        {"nan(1)", {}},   {"infinit", {}},  {"1.2.3", {}},     {"e5", {}},
    };
    for (const Case& c : cases) {
        const auto got = parse_number(c.token);
        ASSERT_EQ(got.has_value(), c.value.has_value()) << c.token;
        if (got) {
            EXPECT_EQ(*got, *c.value) << c.token;
            // -0.0 == 0.0 is true, so the equality check alone would miss a lost sign on
            // "-1e-400".
            EXPECT_EQ(std::signbit(*got), std::signbit(*c.value)) << c.token;
        }
    }
    // NaN compares unequal to itself, so it can't go through the table's equality check.
    EXPECT_TRUE(std::isnan(*parse_number("NaN")));
    EXPECT_TRUE(std::isnan(*parse_number("-nan")));
}

TEST(VibeConditionsWhitespace, SplitsAndTrimsUnicodeSpaces) {
    // U+3000, U+00A0, U+2009, U+0085, U+205F between tokens.
    const std::string text = "\xE3\x80\x80x\xC2\xA0\xE2\x80\x89>=\xC2\x85\t3\xE2\x81\x9F";
    const auto tokens = split_whitespace(text);
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_EQ(tokens[0], "x");
    EXPECT_EQ(tokens[1], ">=");
    EXPECT_EQ(tokens[2], "3");
    // Trimming touches the two ends alone: the leading U+3000 and the trailing U+205F go, while
    // the spaces between the tokens stay byte for byte.
    EXPECT_EQ(trim_whitespace(text), "x\xC2\xA0\xE2\x80\x89>=\xC2\x85\t3");
    EXPECT_EQ(trim_whitespace(" \v\f "), "");
    // A lone lead byte or a different three-byte character is not a space.
    EXPECT_EQ(split_whitespace("a\xC2" "b\xE2\x80\x8B" "c").size(), 1u);
    // A limited split stops at the limit.
    const auto first = split_whitespace(" a b  c d e ", 4);
    // The text holds five tokens and the limit is four. The remainder is dropped, not appended to
    // the last token, so "e" appears nowhere.
    EXPECT_EQ(first, (std::vector<std::string_view>{"a", "b", "c", "d"}));
}

TEST(VibeConditionsClause, EvaluatesOneClause) {
    const State s = make_state({{"x", 3}, {"y", 1.5}, {"flag", true}});
    struct Case {
        const char* text;
        bool holds;
    };
    // Apart from the bare word "true", a clause holds only as three tokens: variable, operator,
    // number. Text of another shape is false, not an error. Equality has a tolerance: 3 against
    // 3.0000005 differs by 5e-7 and matches, while 3.00001 differs by 1e-5 and does not. Since
    // unreadable operands read as 0, "x > abc" becomes 3 > 0 and holds.
    const Case cases[] = {
        {"x >= 3", true},
        {"x > 3", false},
        {"x == 3.0000005", true},     // within 1e-6
        {"x == 3.00001", false},
        {"x <= 3", true},
        {"y < 2", true},
        {"x != 3", false},            // unknown operator
        {"x =< 3", false},
        {"true", true},
        {" true", false},             // a clause is not trimmed
        {"TRUE", false},
        {"", false},
        {"x > abc", true},            // unreadable number reads as 0
        {"missing < 1", true},        // absent variable reads as 0
        {"flag < 1", true},           // non-number reads as 0
        {"x > -inf", true},
        {"x == NaN", false},
        {"x\xE3\x80\x80>=\xC2\xA0  3", true},
        {"x >= 3 && y < 2", false},   // seven tokens
        {"x > 1 || y > 2", false},
    };
    // A clause is not split at "&&" here; that is the job of preconditions_hold, which is why the
    // joined text is false in this table and true in the next test's.
    for (const Case& c : cases) EXPECT_EQ(eval_clause(s, c.text), c.holds) << c.text;
}

TEST(VibeConditionsPrecondition, SplitsAtAndAndTrims) {
    const State s = make_state({{"x", 3}, {"y", 1.5}});
    using List = std::optional<std::vector<std::string>>;
    struct Case {
        List entries;
        bool holds;
    };
    // Entries and the pieces between "&&" must all hold, and no list or an empty list holds
    // trivially. Each piece is trimmed before evaluation, so " true " passes here although it
    // fails as a bare clause. An empty piece is a false clause, which sinks both "true &&" and the
    // entry "". In "x > 1 && x < 1 2 && y > 1" the outer clauses hold for x = 3 and y = 1.5, so
    // the four-token middle one alone decides.
    const Case cases[] = {
        {std::nullopt, true},
        {std::vector<std::string>{}, true},
        {std::vector<std::string>{"x >= 3 && y < 2"}, true},
        {std::vector<std::string>{"x >= 3 && y > 2"}, false},
        {std::vector<std::string>{"x >= 3&&y < 2"}, true},
        {std::vector<std::string>{" true "}, true},
        {std::vector<std::string>{"\xE3\x80\x80true\xC2\xA0"}, true},
        {std::vector<std::string>{"true", ""}, false},
        {std::vector<std::string>{"false"}, false},
        {std::vector<std::string>{"true &&"}, false},
        {std::vector<std::string>{"x > 1 || y > 2"}, false},
        {std::vector<std::string>{"x >= 3", "y > 2"}, false},
        // Clauses that always hold drop out; one that never holds decides.
        {std::vector<std::string>{"true && x >= 3 && true", "true"}, true},
        {std::vector<std::string>{"x > 1 && x < 1 2 && y > 1"}, false},
        {std::vector<std::string>{"x >= 3", "false && y > 1", "true"}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(preconditions_hold(s, c.entries), c.holds)
            << (c.entries && !c.entries->empty() ? c.entries->front() : "<none>");
    }
}

TEST(VibeConditionsConstraints, ReportsTheFirstHardViolation) {
    const State s = make_state({{"x", -1}, {"y", 5}, {"flag", "on"}});
    // Takes op and value as optionals so that the rows can leave them out; a threshold then falls
    // back to >= and a bound of 0.
    const auto c = [](ConstraintType type, ConstraintMode mode, const char* var,
                      std::optional<ComparisonOperator> op, std::optional<double> value) {
        return ConstraintDefinition{type, mode, var, op, value};
    };
    using T = ConstraintType;
    using M = ConstraintMode;
    using O = ComparisonOperator;
    struct Case {
        ConstraintDefinition constraint;
        std::optional<std::string> message;
    };
    // Keep the order of these rows: entries 0, 1 and 4 are picked by index below to show that a
    // soft violation is passed over and the first hard one wins. Messages round to two decimals,
    // so a bound of 4.996 prints as 5.00 although 5 <= 4.996 is what failed. A non-negative check
    // ignores its value and merely prints it. A forbidden zone matches exactly, so 5.0000001 does
    // not forbid 5, while threshold equality accepts that gap.
    const Case cases[] = {
        {c(T::Threshold, M::Hard, "x", O::Gte, 0.0), "x violation: current=-1.00, bound=0.00"},
        {c(T::Threshold, M::Soft, "x", O::Gte, 0.0), std::nullopt},
        {c(T::Threshold, M::Hard, "x", std::nullopt, std::nullopt), "x violation: current=-1.00, bound=0.00"},
        {c(T::Threshold, M::Hard, "y", O::Eq, 5.0000001), std::nullopt},
        {c(T::Threshold, M::Hard, "y", O::Lt, 5.0), "y violation: current=5.00, bound=5.00"},
        {c(T::Threshold, M::Hard, "y", O::Lte, 5.0), std::nullopt},
        {c(T::Threshold, M::Hard, "y", O::Gt, 5.0), "y violation: current=5.00, bound=5.00"},
        {c(T::Threshold, M::Hard, "y", O::Gt, 4.996), std::nullopt},
        {c(T::Threshold, M::Hard, "y", O::Lte, 4.996), "y violation: current=5.00, bound=5.00"},
        {c(T::NonNegative, M::Hard, "x", std::nullopt, 7.0), "x violation: current=-1.00, bound=7.00"},
        {c(T::NonNegative, M::Hard, "y", std::nullopt, std::nullopt), std::nullopt},
        {c(T::ForbiddenZone, M::Hard, "y", std::nullopt, 5.0), "y violation: current=5.00, bound=5.00"},
        {c(T::ForbiddenZone, M::Hard, "y", std::nullopt, 5.0000001), std::nullopt},
        {c(T::Threshold, M::Hard, "flag", O::Gte, 0.0), std::nullopt},     // not a number
        {c(T::Threshold, M::Hard, "missing", O::Gte, 0.0), std::nullopt},  // not a variable
    };
    for (const Case& k : cases) {
        EXPECT_EQ(check_constraints(s, {k.constraint}), k.message) << k.constraint.variable;
    }
    // Schema order decides which violation is reported.
    EXPECT_EQ(check_constraints(s, {cases[1].constraint, cases[4].constraint, cases[0].constraint}),
              "y violation: current=5.00, bound=5.00");
}

TEST(VibeConditionsGoal, CountsSatisfiedConditions) {
    const State s = make_state({{"x", 3}, {"flag", true}});
    using O = ComparisonOperator;
    // No conditions means no progress, not completion, and the result must not come from dividing
    // 0 by 0.
    EXPECT_EQ(goal_progress(s, {}), 0.0);
    EXPECT_EQ(goal_progress(s, {{"x", O::Eq, 3.0000001}, {"x", O::Gt, 3}}), 0.5);
    EXPECT_EQ(goal_progress(s, {{"x", O::Lte, 3}, {"x", O::Gte, 3}, {"x", O::Lt, 4}}), 1.0);
    // Non-numbers and absent variables count as unsatisfied here, unlike in clauses, where they
    // read as 0. With that reading, 0 >= 0 and 0 >= -1 would both hold and the result would be
    // 0.75; only x >= 0 counts, giving 1 of 4.
    EXPECT_EQ(goal_progress(s, {{"flag", O::Gte, 0}, {"missing", O::Gte, -1}, {"x", O::Gte, 0}, {"x", O::Lt, 0}}),
              0.25);
}

// Rows a test walks every folded form over: numbers around the bounds used
// below (both zeros, the tolerance's edge), infinities, NaN and cells that
// are not numbers.
std::vector<std::vector<Cell>> probe_rows() {
    const double inf = std::numeric_limits<double>::infinity();
    // 2.0000005 lies above 2 yet within the equality tolerance, so it separates "x > 2" from "x ==
    // 2" when both fold into one range.
    const std::vector<Cell> values = {
        Cell::of_number(-1.0), Cell::of_number(-0.0), Cell::of_number(0.0), Cell::of_number(1.0),
        Cell::of_number(2.0), Cell::of_number(2.0000005), Cell::of_number(2.5), Cell::of_number(3.0),
        Cell::of_number(inf), Cell::of_number(-inf), Cell::of_number(std::nan("")), Cell::null(), Cell::initial()};
    std::vector<std::vector<Cell>> rows;
    // Each ordered pair of the 13 values makes a row, 169 in all, so a fold that mixes up the two
    // variables also shows.
    for (const Cell& a : values)
        for (const Cell& b : values) rows.push_back({a, b});
    return rows;
}

TEST(VibeConditionsPrecondition, FoldedBoundsAnswerLikeEveryClause) {
    const auto table = std::make_shared<const VariableTable>(
        std::vector<std::pair<std::string, json::Value>>{{"x", json::Value("s")}, {"y", json::Value(0)}});
    // The pool mixes repeated, contradictory, infinite and NaN bounds. "w" is not in the table and
    // reads as 0, so "w < 1" can be dropped while "w > 1" makes the whole precondition false.
    const std::vector<std::string> pool = {"x > 1", "x >= 1", "x < 2.5", "x <= 2.5", "x > -0", "x >= 0",
                                           "x <= -0", "x == 2", "x == 2", "y < 3", "y > 2", "y >= -inf",
                                           "y <= inf", "y < inf", "y > nan", "w < 1", "w > 1", "true", "x >= 2"};
    const auto rows = probe_rows();
    std::mt19937_64 rng(3);
    for (int round = 0; round < 600; ++round) {
        std::vector<std::string> entries(1 + rng() % 2);
        std::vector<std::string> clauses;
        for (std::string& entry : entries) {
            const std::size_t count = 1 + rng() % 8;
            for (std::size_t i = 0; i < count; ++i) {
                clauses.push_back(pool[rng() % pool.size()]);
                // The clause goes both into the joined entry text and into a flat list. One list
                // is enough for all entries, because entries are joined by "and" just like the
                // clauses within them.
                entry += (i ? " && " : "") + clauses.back();
            }
        }
        const Precondition folded = Precondition::compile(entries, *table);
        for (const auto& row : rows) {
            bool want = true;
            // Each clause is compiled alone, so no bounds are merged on this side and the expected
            // answer does not depend on folding.
            for (const std::string& c : clauses) want = want && Clause::compile(c, *table).holds(row);
            ASSERT_EQ(folded.holds(row), want) << "round " << round;
        }
    }
}

TEST(VibeConditionsConstraints, FoldedGateNamesWhatTheWalkNames) {
    const auto table = std::make_shared<const VariableTable>(
        std::vector<std::pair<std::string, json::Value>>{{"x", json::Value("s")}, {"y", json::Value(0)}});
    const std::vector<std::optional<double>> bounds = {1.0, -0.0, 0.0, 2.0, 2.5, std::nan(""),
                                                       std::numeric_limits<double>::infinity(), std::nullopt};
    const auto rows = probe_rows();
    std::mt19937_64 rng(5);
    for (int round = 0; round < 800; ++round) {
        // Zero to eight constraints, so the empty gate, which must report nothing, is drawn as
        // well.
        std::vector<ConstraintDefinition> constraints(rng() % 9);
        for (ConstraintDefinition& c : constraints) {
            // The casts here and for the operator rely on enumerators numbered from 0 without
            // gaps; adding one means raising the modulus, or it is never drawn.
            c.type = static_cast<ConstraintType>(rng() % 3);
            c.mode = rng() % 6 == 0 ? ConstraintMode::Soft : ConstraintMode::Hard;
            c.variable = std::string(1, "xyw"[rng() % 3]);
            if (rng() % 5 != 0) c.op = static_cast<ComparisonOperator>(rng() % 5);
            c.value = bounds[rng() % bounds.size()];
        }
        const ConstraintGate gate = ConstraintGate::compile(constraints, *table);
        for (const auto& row : rows) {
            // Holds the position in the full constraint list. Skipped constraints still count:
            // with a soft one at 0 and a violated hard one at 1, the gate must answer 1.
            std::optional<std::size_t> want;
            for (std::size_t i = 0; i < constraints.size() && !want; ++i) {
                const ConstraintDefinition& c = constraints[i];
                const auto v = table->index_of(c.variable);
                // The test for an absent variable must come before the row is indexed, since it
                // guards the dereference of v.
                if (c.mode == ConstraintMode::Soft || !v || !row[*v].is_number()) continue;
                const double x = row[*v].number();
                const double b = c.value.value_or(0.0);
                // Non-negative ignores the bound, and -0.0 passes because it is not less than 0.0.
                // A forbidden zone compares exactly, so a bound of 0 catches both zeros.
                if (c.type == ConstraintType::NonNegative ? x < 0.0
                    : c.type == ConstraintType::ForbiddenZone
                        ? x == b
                        : !compare(x, c.op.value_or(ComparisonOperator::Gte), b))
                    want = i;
            }
            const auto got = gate.first_violation(row);
            ASSERT_EQ(got.has_value(), want.has_value()) << "round " << round;
            // The assertion above has already shown that want is set whenever got is, so the
            // dereference is valid.
            if (got) ASSERT_EQ(got->constraint, *want) << "round " << round;
        }
    }
}

}  // namespace
}  // namespace quorlin::vibe
