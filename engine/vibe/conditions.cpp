/*
 * Turns the text of preconditions, the hard constraints and the goal conditions into compiled
 * tests that run against a row of cells. Compiling resolves variable names to column indices
 * through a VariableTable, so a compiled test may only be given rows laid out by that same table.
 * Clauses on one variable are folded into an interval plus a list of equalities, and constraints
 * get a similar folded form beside their ordered list, which is walked only when the folded form
 * rejects a row. Missing or non-numeric cells read as 0 in clauses, but are skipped by constraints
 * and never satisfy a goal. The free functions that take a State compile and evaluate in one go.
 */
#include "vibe/conditions.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include "json/number_format.hpp"

namespace quorlin::vibe {

// Returns the byte length of the whitespace character that starts at `pos`, or 0 when none starts
// there. Callers advance by the result, so `pos` must be at the start of a character for a
// multi-byte space to be seen.
std::size_t whitespace_length(std::string_view text, std::size_t pos) {
    // Reads past the end give 0, which matches none of the tested bytes, so a sequence cut off at
    // the end of the text counts as no whitespace.
    const auto byte = [&](std::size_t i) -> unsigned {
        return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
    };
    const unsigned b0 = byte(pos);
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
    if (b0 == 0xC2) {
        const unsigned b1 = byte(pos + 1);
        return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;  // U+0085, U+00A0
    }
    if (b0 == 0xE1) {
        return (byte(pos + 1) == 0x9A && byte(pos + 2) == 0x80) ? 3 : 0;  // U+1680
    }
    if (b0 == 0xE2) {
        const unsigned b1 = byte(pos + 1);
        const unsigned b2 = byte(pos + 2);
        if (b1 == 0x80) {
            // U+2000..U+200A, U+2028, U+2029, U+202F
            if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
            return 0;
        }
        return (b1 == 0x81 && b2 == 0x9F) ? 3 : 0;  // U+205F
    }
    if (b0 == 0xE3) {
        return (byte(pos + 1) == 0x80 && byte(pos + 2) == 0x80) ? 3 : 0;  // U+3000
    }
    return 0;
}

// The tokens are views into `text` and live no longer than it does. Scanning stops once `limit`
// tokens are found, so a caller that wants exactly n tokens asks for n + 1 and checks the count.
std::vector<std::string_view> split_whitespace(std::string_view text, std::size_t limit) {
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    std::size_t start = 0;
    bool in_token = false;
    while (i < text.size() && tokens.size() < limit) {
        const std::size_t w = whitespace_length(text, i);
        if (w > 0) {
            if (in_token) tokens.push_back(text.substr(start, i - start));
            in_token = false;
            i += w;
        } else {
            if (!in_token) start = i;
            in_token = true;
            // Advancing by single bytes inside a token is enough: UTF-8 continuation bytes lie in
            // 0x80..0xBF and never equal one of the lead bytes that whitespace_length looks for.
            ++i;
        }
    }
    // A token that runs to the end of the text has no whitespace after it to close it in the loop.
    if (in_token && tokens.size() < limit) tokens.push_back(text.substr(start));
    return tokens;
}

// Returns a view into `text`. Inner whitespace stays: " a b " gives begin 1 and end 4, so "a b".
// Text of nothing but whitespace gives an empty view.
std::string_view trim_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t w = whitespace_length(text, begin);
        if (w == 0) break;
        begin += w;
    }
    // Scan forward so that multi-byte spaces are recognised from their start.
    std::size_t end = begin;
    std::size_t i = begin;
    while (i < text.size()) {
        const std::size_t w = whitespace_length(text, i);
        if (w > 0) {
            i += w;
        } else {
            ++i;
            // `end` moves only past non-space bytes, so trailing whitespace is scanned but never
            // included.
            end = i;
        }
    }
    return text.substr(begin, end - begin);
}

namespace {

// Only ASCII letters of `a` are folded; `lower` must already be in lower case.
bool equals_ignoring_case(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Parses a whole token as a decimal number, an infinity or NaN, each with an optional sign;
// anything left over gives nullopt. The form is checked by hand first, because from_chars alone
// would accept a valid prefix, and its out-of-range result does not by itself tell a huge number
// from a tiny one.
std::optional<double> parse_number(std::string_view token) {
    if (token.empty()) return std::nullopt;
    bool negative = false;
    std::string_view body = token;
    if (body[0] == '+' || body[0] == '-') {
        negative = body[0] == '-';
        // The sign is taken off here because from_chars rejects a leading '+'. A second sign, as
        // in "+-5", then fails the digit check below.
        body.remove_prefix(1);
    }
    const double sign = negative ? -1.0 : 1.0;
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
        return sign * std::numeric_limits<double>::infinity();
    }
    if (equals_ignoring_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

    // Validate the decimal form and note where its first non-zero digit sits
    // relative to the point, to settle out-of-range results.
    std::size_t p = 0;
    std::size_t digits = 0;
    // The smallest int64 marks that no non-zero digit has been seen. Otherwise this ends up as the
    // power p for which the mantissa lies in [10^(p-1), 10^p).
    std::int64_t first_nonzero_power = std::numeric_limits<std::int64_t>::min();
    std::int64_t int_digits = 0;
    while (p < body.size() && is_digit(body[p])) {
        if (body[p] != '0' && first_nonzero_power == std::numeric_limits<std::int64_t>::min()) {
            first_nonzero_power = -static_cast<std::int64_t>(p);  // fixed up below
        }
        ++p;
        ++digits;
        ++int_digits;
    }
    if (first_nonzero_power != std::numeric_limits<std::int64_t>::min()) {
        // For "0012.5" the first non-zero digit is at index 2 of 4 integer digits, so the power is
        // -2 + 4 = 2, and 12.5 lies between 10 and 100.
        first_nonzero_power += int_digits;  // digits before the point, from the first non-zero
    }
    if (p < body.size() && body[p] == '.') {
        ++p;
        std::int64_t after = 0;
        while (p < body.size() && is_digit(body[p])) {
            ++after;
            if (body[p] != '0' && first_nonzero_power == std::numeric_limits<std::int64_t>::min()) {
                // For ".005" the third digit after the point is the first non-zero one, giving 1 -
                // 3 = -2: 0.005 lies between 0.001 and 0.01.
                first_nonzero_power = 1 - after;
            }
            ++p;
            ++digits;
        }
    }
    // At least one digit is needed on either side of the point, so "5." and ".5" pass while "."
    // does not.
    if (digits == 0) return std::nullopt;
    std::int64_t exponent = 0;
    if (p < body.size() && (body[p] == 'e' || body[p] == 'E')) {
        ++p;
        bool exp_negative = false;
        if (p < body.size() && (body[p] == '+' || body[p] == '-')) {
            exp_negative = body[p] == '-';
            ++p;
        }
        std::size_t exp_digits = 0;
        while (p < body.size() && is_digit(body[p])) {
            // Digits stop being added once the exponent reaches 1'000'000'000, which keeps it
            // below 10^10 and far from int64 overflow. The remaining digits are still consumed, so
            // the form check goes on.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (body[p] - '0');
            ++p;
            ++exp_digits;
        }
        if (exp_digits == 0) return std::nullopt;
        if (exp_negative) exponent = -exponent;
    }
    if (p != body.size()) return std::nullopt;

    double value = 0.0;
    const auto result = std::from_chars(body.data(), body.data() + body.size(), value,
                                        std::chars_format::general);
    // "1e400" has power 1 + 400 > 0 and becomes infinity; "0.001e-400" has power -2 - 400 and
    // becomes 0. The sign is applied afterwards, so both results keep it.
    if (result.ec == std::errc::result_out_of_range) {
        // Out of range: the magnitude decides between overflow and underflow.
        const bool overflow = first_nonzero_power != std::numeric_limits<std::int64_t>::min() &&
                              first_nonzero_power + exponent > 0;
        value = overflow ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (result.ec != std::errc() || result.ptr != body.data() + body.size()) {
        return std::nullopt;
    }
    return sign * value;
}

// Accepts "variable op number" as exactly three tokens, or the exact text "true"; everything else
// compiles to Never. The text is not trimmed for the "true" case, so callers that split a longer
// text must trim the pieces first.
Clause Clause::compile(std::string_view text, const VariableTable& table) {
    // The limit of 4 is enough to tell three tokens from more without splitting the rest.
    const auto tokens = split_whitespace(text, 4);
    if (tokens.size() == 3) {
        Form form = Form::Never;
        const std::string_view op = tokens[1];
        if (op == ">") form = Form::Gt;
        else if (op == "<") form = Form::Lt;
        else if (op == ">=") form = Form::Ge;
        else if (op == "<=") form = Form::Le;
        else if (op == "==") form = Form::Eq;
        Clause clause(form);
        if (form != Form::Never) {
            clause.variable_ = table.index_of(tokens[0]);
            // A bound that does not parse counts as 0, so "x > abc" tests x > 0. An unknown
            // variable leaves `variable_` empty, which `holds` reads as 0.
            clause.bound_ = parse_number(tokens[2]).value_or(0.0);
        }
        return clause;
    }
    return Clause(text == "true" ? Form::Always : Form::Never);
}

bool Clause::holds(std::span<const Cell> row) const {
    if (form_ == Form::Always) return true;
    if (form_ == Form::Never) return false;
    double v = 0.0;
    // An unknown variable short-circuits before `row` is touched, so such a clause can be
    // evaluated on an empty row.
    if (variable_ && row[*variable_].is_number()) v = row[*variable_].number();
    switch (form_) {
        case Form::Gt: return v > bound_;
        case Form::Lt: return v < bound_;
        case Form::Ge: return v >= bound_;
        case Form::Le: return v <= bound_;
        // The tolerance is exclusive. Infinity minus infinity is NaN, so "x == inf" does not hold
        // even when x is infinite.
        case Form::Eq: return std::fabs(v - bound_) < COMPARISON_TOLERANCE;
        default: return false;
    }
}

namespace {

// Tightens [lo, hi] (each end open when strict) by one order bound.
void tighten_lower(double& lo, bool& lo_strict, double bound, bool strict) {
    if (bound > lo) {
        lo = bound;
        lo_strict = strict;
    } else if (bound == lo) {
        lo_strict = lo_strict || strict;
    }
}

// Mirror image of tighten_lower. The equal case also lets "< inf" open an end that starts at
// infinity, so infinite values are then excluded.
void tighten_upper(double& hi, bool& hi_strict, double bound, bool strict) {
    if (bound < hi) {
        hi = bound;
        hi_strict = strict;
    } else if (bound == hi) {
        hi_strict = hi_strict || strict;
    }
}

constexpr double kInfinity = std::numeric_limits<double>::infinity();

}  // namespace

// All entries must hold, and an entry may itself join several clauses with "&&". Without entries
// the result holds in every state. Order bounds on a variable shrink to one interval, so "x > 3 &&
// x >= 5 && x < 9" becomes 5 <= x < 9.
Precondition Precondition::compile(const std::optional<std::vector<std::string>>& entries,
                                   const VariableTable& table) {
    Precondition out;
    if (!entries) return out;
    // Maps each variable to its place in `intervals_`; the largest size_t means it has none yet.
    std::vector<std::size_t> interval_of(table.size(), static_cast<std::size_t>(-1));
    // One clause that cannot hold settles the whole conjunction, so the work gathered so far is
    // dropped and `holds` answers from the flag alone.
    const auto never = [&] {
        out.never_ = true;
        out.intervals_.clear();
        out.equalities_.clear();
        return out;
    };
    for (const std::string& entry : *entries) {
        std::string_view rest = entry;
        while (true) {
            const std::size_t cut = rest.find("&&");
            const std::string_view piece = rest.substr(0, cut);
            // A piece left blank, as after a trailing "&&", compiles to Never and makes the whole
            // precondition fail.
            const Clause clause = Clause::compile(trim_whitespace(piece), table);
            if (clause.is_never()) return never();
            if (!clause.is_always()) {
                const double bound = clause.bound();
                if (!clause.variable()) {
                    // An unknown variable reads as 0 in every state: the answer is fixed.
                    if (!clause.holds({})) return never();
                } else if (std::isnan(bound)) {
                    return never();  // no value compares true with NaN
                } else if (clause.form() == Clause::Form::Eq) {
                    out.equalities_.push_back(clause);
                } else {
                    const std::size_t v = *clause.variable();
                    if (interval_of[v] == static_cast<std::size_t>(-1)) {
                        interval_of[v] = out.intervals_.size();
                        out.intervals_.push_back({v, -kInfinity, kInfinity, false, false});
                    }
                    // The reference is taken after the push_back above, which may move the
                    // vector's elements.
                    Interval& iv = out.intervals_[interval_of[v]];
                    switch (clause.form()) {
                        case Clause::Form::Gt: tighten_lower(iv.lo, iv.lo_strict, bound, true); break;
                        case Clause::Form::Ge: tighten_lower(iv.lo, iv.lo_strict, bound, false); break;
                        case Clause::Form::Lt: tighten_upper(iv.hi, iv.hi_strict, bound, true); break;
                        case Clause::Form::Le: tighten_upper(iv.hi, iv.hi_strict, bound, false); break;
                        default: break;
                    }
                }
            }
            if (cut == std::string_view::npos) break;
            // When `cut` is npos, substr above has taken the rest of the entry and the loop has
            // already ended; here `cut` is a real position, and 2 skips the "&&".
            rest.remove_prefix(cut + 2);
        }
    }
    // Each distinct "==" clause once.
    const auto key = [](const Clause& c) { return std::pair(*c.variable(), std::bit_cast<std::uint64_t>(c.bound())); };
    std::sort(out.equalities_.begin(), out.equalities_.end(),
              [&](const Clause& a, const Clause& b) { return key(a) < key(b); });
    out.equalities_.erase(std::unique(out.equalities_.begin(), out.equalities_.end(),
                                      [&](const Clause& a, const Clause& b) { return key(a) == key(b); }),
                          out.equalities_.end());
    return out;
}

// Gives the same answer as testing each clause separately, including the reading of non-numeric
// cells as 0.
bool Precondition::holds(std::span<const Cell> row) const {
    if (never_) return false;
    for (const Interval& iv : intervals_) {
        const Cell& cell = row[iv.variable];
        const double v = cell.is_number() ? cell.number() : 0.0;
        // The comparisons are written negated so that a NaN value fails them, just as it fails
        // each single clause. Rewriting `!(v >= lo)` as `v < lo` would let NaN through.
        if (iv.lo_strict ? !(v > iv.lo) : !(v >= iv.lo)) return false;
        if (iv.hi_strict ? !(v < iv.hi) : !(v <= iv.hi)) return false;
    }
    for (const Clause& c : equalities_) {
        if (!c.holds(row)) return false;
    }
    return true;
}

bool eval_clause(const State& state, std::string_view text) {
    return Clause::compile(text, state.variables()).holds(state.cells());
}

bool preconditions_hold(const State& state, const std::optional<std::vector<std::string>>& entries) {
    return Precondition::compile(entries, state.variables()).holds(state.cells());
}

// The equality tolerance is the one clauses use. Every operator is false when either side is NaN.
bool compare(double x, ComparisonOperator op, double value) {
    switch (op) {
        case ComparisonOperator::Eq: return std::fabs(x - value) < COMPARISON_TOLERANCE;
        case ComparisonOperator::Gt: return x > value;
        case ComparisonOperator::Lt: return x < value;
        case ComparisonOperator::Gte: return x >= value;
        case ComparisonOperator::Lte: return x <= value;
    }
    return false;
}

// Builds two forms of the same hard constraints: `checks_` in definition order, to name the first
// one violated, and `allowed_` with one merged entry per variable, for a quick yes. They must
// agree, so a change to a constraint's meaning belongs here, in `meets_all` and in `scan` alike.
ConstraintGate ConstraintGate::compile(const std::vector<ConstraintDefinition>& constraints,
                                       const VariableTable& table) {
    ConstraintGate gate;
    std::vector<std::size_t> allowed_of(table.size(), static_cast<std::size_t>(-1));
    for (std::size_t i = 0; i < constraints.size(); ++i) {
        const ConstraintDefinition& c = constraints[i];
        if (c.mode == ConstraintMode::Soft) continue;
        const auto var = table.index_of(c.variable);
        if (!var) continue;  // never present in any state
        const double bound = c.value.value_or(0.0);
        // `i` is the position in the full list, soft constraints included, so that
        // violation_message can index that list with it.
        gate.checks_.push_back({i, *var, c.type, c.op, bound});
        if (allowed_of[*var] == static_cast<std::size_t>(-1)) {
            allowed_of[*var] = gate.allowed_.size();
            gate.allowed_.push_back({*var, -kInfinity, kInfinity, false, false, {}, {}});
        }
        Allowed& a = gate.allowed_[allowed_of[*var]];
        switch (c.type) {
            case ConstraintType::NonNegative: tighten_lower(a.lo, a.lo_strict, 0.0, false); break;
            case ConstraintType::ForbiddenZone:
                // A value never equals NaN, so a NaN zone forbids nothing; leaving it out also
                // keeps the list sortable.
                if (!std::isnan(bound)) a.forbidden.push_back(bound);
                break;
            case ConstraintType::Threshold:
                if (std::isnan(bound)) {
                    // Every comparison with NaN fails: no number meets it.
                    tighten_lower(a.lo, a.lo_strict, kInfinity, true);
                    break;
                }
                // A threshold without an operator means >=. `scan` applies the same default, and
                // the two must stay equal.
                switch (c.op.value_or(ComparisonOperator::Gte)) {
                    case ComparisonOperator::Gte: tighten_lower(a.lo, a.lo_strict, bound, false); break;
                    case ComparisonOperator::Gt: tighten_lower(a.lo, a.lo_strict, bound, true); break;
                    case ComparisonOperator::Lte: tighten_upper(a.hi, a.hi_strict, bound, false); break;
                    case ComparisonOperator::Lt: tighten_upper(a.hi, a.hi_strict, bound, true); break;
                    case ComparisonOperator::Eq: a.near.push_back(bound); break;
                }
                break;
        }
    }
    for (Allowed& a : gate.allowed_) {
        for (std::vector<double>* values : {&a.near, &a.forbidden}) {
            // Sorting `forbidden` is required by the binary search in `meets_all`; for `near` it
            // only brings duplicates together.
            std::sort(values->begin(), values->end());
            values->erase(std::unique(values->begin(), values->end(),
                                      [](double x, double y) {
                                          return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
                                      }),
                          values->end());
        }
    }
    return gate;
}

// True means that `scan` would find nothing. False may be cautious: a NaN value is refused here
// although, for example, a non-negative constraint does not count it as violated.
bool ConstraintGate::meets_all(std::span<const Cell> row) const {
    for (const Allowed& a : allowed_) {
        const Cell& cell = row[a.variable];
        if (!cell.is_number()) continue;
        const double x = cell.number();
        if (std::isnan(x)) return false;  // left to the walk through the constraints
        if (a.lo_strict ? !(x > a.lo) : !(x >= a.lo)) return false;
        if (a.hi_strict ? !(x < a.hi) : !(x <= a.hi)) return false;
        // Every equality threshold must be met, so two bounds further apart than twice the
        // tolerance admit no number.
        for (const double b : a.near) {
            if (!(std::fabs(x - b) < COMPARISON_TOLERANCE)) return false;
        }
        // lower_bound finds the first forbidden value not below x, so one exact comparison is
        // enough. 0 and -0 compare equal and match each other.
        const auto it = std::lower_bound(a.forbidden.begin(), a.forbidden.end(), x);
        if (it != a.forbidden.end() && *it == x) return false;
    }
    return true;
}

// Rows that meet everything return after the merged test; the ordered walk is paid for only by the
// others.
std::optional<Violation> ConstraintGate::first_violation(std::span<const Cell> row) const {
    if (meets_all(row)) return std::nullopt;
    return scan(row);
}

// Reports the earliest violated constraint in definition order, which the merged form cannot tell.
std::optional<Violation> ConstraintGate::scan(std::span<const Cell> row) const {
    for (const Check& check : checks_) {
        const Cell& cell = row[check.variable];
        if (!cell.is_number()) continue;
        const double x = cell.number();
        bool violated = false;
        switch (check.type) {
            // The test is against 0 whatever the constraint's own value, while the reported bound
            // is that value, or 0 when it has none.
            case ConstraintType::NonNegative: violated = x < 0.0; break;
            case ConstraintType::ForbiddenZone: violated = x == check.bound; break;
            case ConstraintType::Threshold:
                violated = !compare(x, check.op.value_or(ComparisonOperator::Gte), check.bound);
                break;
        }
        if (violated) return Violation{check.constraint, x, check.bound};
    }
    return std::nullopt;
}

// `constraints` must be the list the gate was compiled from, since the violation holds only an
// index into it.
std::string violation_message(const Violation& v, const std::vector<ConstraintDefinition>& constraints) {
    std::string out = constraints[v.constraint].variable;
    out += " violation: current=";
    json::append_fixed_double(out, v.current, 2);
    out += ", bound=";
    json::append_fixed_double(out, v.bound, 2);
    return out;
}

// Compiles the gate anew on each call; to test many rows, compile once and call `first_violation`.
std::optional<std::string> check_constraints(const State& state,
                                             const std::vector<ConstraintDefinition>& constraints) {
    const auto gate = ConstraintGate::compile(constraints, state.variables());
    if (auto v = gate.first_violation(state.cells())) return violation_message(*v, constraints);
    return std::nullopt;
}

GoalTest GoalTest::compile(const std::vector<GoalCondition>& conditions, const VariableTable& table) {
    GoalTest test;
    test.tests_.reserve(conditions.size());
    for (const GoalCondition& c : conditions) {
        // A condition on an unknown variable is kept with an empty index: it can never be
        // satisfied but still counts in the total that `progress` divides by.
        test.tests_.push_back({table.index_of(c.variable), c.op, c.value});
    }
    return test;
}

// Counts the conditions met. A non-numeric cell meets none, not even "<= 0", unlike in a clause,
// where it would read as 0.
std::size_t GoalTest::satisfied(std::span<const Cell> row) const {
    std::size_t count = 0;
    for (const Test& t : tests_) {
        if (!t.variable) continue;
        const Cell& cell = row[*t.variable];
        if (cell.is_number() && compare(cell.number(), t.op, t.value)) ++count;
    }
    return count;
}

// The share of conditions met, from 0 to 1: three of four give 0.75. Without conditions it is 0,
// not 1, which also avoids dividing by zero.
double GoalTest::progress(std::span<const Cell> row) const {
    if (tests_.empty()) return 0.0;
    return static_cast<double>(satisfied(row)) / static_cast<double>(tests_.size());
}

double goal_progress(const State& state, const std::vector<GoalCondition>& conditions) {
    return GoalTest::compile(conditions, state.variables()).progress(state.cells());
}

}  // namespace quorlin::vibe
