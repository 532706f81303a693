// Tests on a state: condition clauses, action preconditions, the hard
// constraint gate and goal progress.
//
// A clause is three whitespace-separated tokens (variable, one of > < >= <=
// ==, number) or the exact text "true"; anything else is false. Whitespace is
// ASCII white space plus the Unicode spaces (U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). An absent or
// non-numeric variable reads as 0, an unreadable number token as 0. "=="
// means within 1e-6. Preconditions split each entry at "&&" and trim the
// pieces; transition conditions are one clause, untrimmed.
//
// The compiled forms (`Clause`, `Precondition`, `ConstraintGate`,
// `GoalTest`) resolve names once against a `VariableTable` and then run on
// rows of cells; the free functions do the same for one `State`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vibe/schema.hpp"
#include "vibe/state.hpp"

namespace quorlin::vibe {

inline constexpr double COMPARISON_TOLERANCE = 1e-6;

// Byte length of the whitespace character starting at `pos`, 0 when none.
std::size_t whitespace_length(std::string_view text, std::size_t pos);
// The tokens of `text` as views into it; at most `limit` of them (a clause
// needs to know only whether there are exactly three, so it asks for four).
std::vector<std::string_view> split_whitespace(std::string_view text,
                                               std::size_t limit = static_cast<std::size_t>(-1));
std::string_view trim_whitespace(std::string_view text);

// A number token: optional sign, then digits with an optional point and
// exponent (at least one digit in the mantissa), or "inf", "infinity",
// "nan" in any case. No hex, no blanks, no digit separators. Out-of-range
// magnitudes become infinity or zero.
std::optional<double> parse_number(std::string_view token);

class Clause {
public:
    static Clause compile(std::string_view text, const VariableTable& table);
    static Clause never() { return Clause(Form::Never); }
    bool holds(std::span<const Cell> row) const;
    bool is_always() const { return form_ == Form::Always; }
    bool is_never() const { return form_ == Form::Never; }

    enum class Form : std::uint8_t { Always, Never, Gt, Lt, Ge, Le, Eq };
    Form form() const { return form_; }
    std::optional<std::size_t> variable() const { return variable_; }
    double bound() const { return bound_; }

private:
    explicit Clause(Form form) : form_(form) {}
    Form form_;
    std::optional<std::size_t> variable_;
    double bound_ = 0.0;
};

// All entries must hold; an absent or empty list always holds. Only the
// clauses that depend on the state are kept: one that never holds (or whose
// answer is fixed at false) makes the whole list false, and those that
// always hold are dropped. The order bounds on one variable (>, >=, <, <=)
// fold into the tightest lower and upper bound, so a long conjunction costs
// two comparisons per variable; "==" clauses are kept once each.
class Precondition {
public:
    static Precondition compile(const std::optional<std::vector<std::string>>& entries,
                                const VariableTable& table);
    bool holds(std::span<const Cell> row) const;
    // Whether it holds in every state (no clause at all).
    bool always() const { return !never_ && intervals_.empty() && equalities_.empty(); }

private:
    struct Interval {
        std::size_t variable;
        double lo;
        double hi;
        bool lo_strict;
        bool hi_strict;
    };
    bool never_ = false;
    std::vector<Interval> intervals_;
    std::vector<Clause> equalities_;
};

bool eval_clause(const State& state, std::string_view text);
bool preconditions_hold(const State& state, const std::optional<std::vector<std::string>>& entries);

// The first violated hard constraint, in schema order.
struct Violation {
    std::size_t constraint = 0;  // index into the schema's constraints
    double current = 0.0;
    double bound = 0.0;
};

// The hard constraints. Those on one variable are folded into what a value
// must meet (the tightest lower and upper bound, the "eq" bounds, the
// forbidden values), so a state that meets them all costs a few comparisons
// per variable however many constraints there are; only a state that may
// break one is walked through the constraints in schema order, to name the
// first it breaks.
class ConstraintGate {
public:
    static ConstraintGate compile(const std::vector<ConstraintDefinition>& constraints,
                                  const VariableTable& table);
    std::optional<Violation> first_violation(std::span<const Cell> row) const;
    bool empty() const { return checks_.empty(); }

private:
    struct Check {
        std::size_t constraint;
        std::size_t variable;
        ConstraintType type;
        std::optional<ComparisonOperator> op;
        double bound;
    };
    // What one variable's value must meet. A value that meets it breaks
    // none of the variable's constraints; one that does not may break one.
    struct Allowed {
        std::size_t variable;
        double lo;
        double hi;
        bool lo_strict;
        bool hi_strict;
        std::vector<double> near;       // |x - b| < tolerance for each
        std::vector<double> forbidden;  // sorted
    };
    bool meets_all(std::span<const Cell> row) const;
    std::optional<Violation> scan(std::span<const Cell> row) const;
    std::vector<Check> checks_;
    std::vector<Allowed> allowed_;
};

// "{} violation: current={:.2}, bound={:.2}"
std::string violation_message(const Violation& v, const std::vector<ConstraintDefinition>& constraints);
std::optional<std::string> check_constraints(const State& state,
                                             const std::vector<ConstraintDefinition>& constraints);

// Whether a number satisfies a comparison against a value.
bool compare(double x, ComparisonOperator op, double value);

class GoalTest {
public:
    static GoalTest compile(const std::vector<GoalCondition>& conditions, const VariableTable& table);
    std::size_t satisfied(std::span<const Cell> row) const;
    // 0.0 without conditions, else the satisfied fraction.
    double progress(std::span<const Cell> row) const;
    std::size_t size() const { return tests_.size(); }

private:
    struct Test {
        std::optional<std::size_t> variable;
        ComparisonOperator op;
        double value;
    };
    std::vector<Test> tests_;
};

double goal_progress(const State& state, const std::vector<GoalCondition>& conditions);

}  // namespace quorlin::vibe
