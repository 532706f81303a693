/*
 * Compiles effects, transitions and grid rules into lists of steps over cell indices, then runs
 * those steps on rows of cells. A transition program holds one effect program per transition, and
 * the memo wraps a transition program, replaying earlier results for rows that agree on what it
 * reads. The memo keeps a pointer to its program, so the program must outlive it and keep its
 * steps. Snapping is a separate pass that the transitions do not call. The free functions at the
 * end compile afresh on each call and return a new state.
 */
#include "vibe/effects.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <variant>

namespace quorlin::vibe {

// Without a comma the whole text is the scale and the offset stays 0. "0.5, 2" gives scale 0.5 and
// offset 2; "1, 2, 3" gives scale 1 and offset 0, because "2, 3" is not one number.
AffineParts parse_affine(std::string_view text) {
    AffineParts parts;
    const std::size_t comma = text.find(',');
    parts.scale = parse_number(trim_whitespace(text.substr(0, comma))).value_or(1.0);
    if (comma != std::string_view::npos) {
        parts.offset = parse_number(trim_whitespace(text.substr(comma + 1))).value_or(0.0);
    }
    return parts;
}

EffectProgram EffectProgram::compile(const EffectMap& effects, const VariableTable& table) {
    EffectProgram program;
    for (const auto& [name, effect] : effects) {
        const auto target = table.index_of(name);
        if (!target) continue;
        Step step{*target, effect.op, Operand::Number, 0, 0.0, 0.0};
        if (const double* n = std::get_if<double>(&effect.value)) {
            step.number = *n;
        } else {
            const std::string& text = std::get<std::string>(effect.value);
            // The operation is tested before the name look-up, so an affine text is parsed as
            // numbers even if a variable has that very name.
            if (effect.op == EffectOp::Affine) {
                const AffineParts parts = parse_affine(text);
                step.operand = Operand::Affine;
                step.number = parts.scale;
                step.offset = parts.offset;
            } else if (const auto source = table.index_of(text)) {
                step.operand = Operand::Variable;
                step.source = *source;
            } else {
                // The text is taken as a name, not a number: "5" reads as 0 unless a variable is
                // called that. Adding it then keeps a numeric target, while setting or multiplying
                // gives 0.
                step.operand = Operand::Missing;
            }
        }
        program.steps_.push_back(step);
    }
    // Each step reads its own target (no earlier step writes it: targets
    // are distinct) and maybe a source that an earlier step may have written.
    for (std::size_t i = 0; i < program.steps_.size(); ++i) {
        // With "a add 1" before "b set a", running in place would give b the new a, so the flag is
        // cleared. In the other order b has already read a, and a step whose source is its own
        // target is also fine, hence only earlier steps are checked.
        if (program.steps_[i].operand != Operand::Variable) continue;
        for (std::size_t j = 0; j < i; ++j) {
            if (program.steps_[j].target == program.steps_[i].source) program.in_place_ = false;
        }
    }
    return program;
}

// Doubles go in by bit pattern, so 0.0 and -0.0 give different signatures. Unequal signatures do
// not prove different results: "add -1" and "decrement 1" differ in the operation word.
std::vector<std::uint64_t> EffectProgram::signature() const {
    std::vector<std::uint64_t> out;
    out.reserve(steps_.size() * 6);
    for (const Step& s : steps_) {
        out.push_back(s.target);
        out.push_back(static_cast<std::uint64_t>(s.op));
        out.push_back(static_cast<std::uint64_t>(s.operand));
        out.push_back(s.operand == Operand::Variable ? s.source : 0);
        out.push_back(std::bit_cast<std::uint64_t>(s.number));
        out.push_back(std::bit_cast<std::uint64_t>(s.offset));
    }
    return out;
}

void EffectProgram::mark(std::vector<std::uint8_t>& reads, std::vector<std::uint8_t>& writes) const {
    for (const Step& s : steps_) {
        // The target counts as read even for Set, which ignores the old value. Flags are only ever
        // raised, so several programs can be marked into the same vectors, which must cover every
        // cell index.
        reads[s.target] = 1;
        writes[s.target] = 1;
        if (s.operand == Operand::Variable) reads[s.source] = 1;
    }
}

std::vector<std::size_t> EffectProgram::targets() const {
    std::vector<std::size_t> out;
    out.reserve(steps_.size());
    for (const Step& s : steps_) out.push_back(s.target);
    return out;
}

bool EffectProgram::reads_own_targets_only() const {
    return std::all_of(steps_.begin(), steps_.end(),
                       [](const Step& s) { return s.operand != Operand::Variable || s.source == s.target; });
}

void EffectProgram::apply(std::span<const Cell> in, std::span<Cell> out) const {
    const auto read = [&](std::size_t i) {
        return in[i].is_number() ? in[i].number() : 0.0;
    };
    for (const Step& s : steps_) {
        const double g = read(s.target);
        double result = 0.0;
        if (s.op == EffectOp::Affine) {
            // A text operand is always the scale-and-offset form; a number scales.
            result = s.operand == Operand::Affine ? s.offset + s.number * g : s.number * g;
        } else {
            const double f = s.operand == Operand::Number     ? s.number
                             : s.operand == Operand::Variable ? read(s.source)
                                                              : 0.0;
            switch (s.op) {
                case EffectOp::Add: result = g + f; break;
                case EffectOp::Set: result = f; break;
                case EffectOp::Multiply: result = g * f; break;
                case EffectOp::Decrement: result = g - f; break;
                case EffectOp::Affine: break;
            }
        }
        // An overflow ends here: 1e308 multiplied by 10 is infinite, is stored as null, and reads
        // as 0 in the next program.
        out[s.target] = Cell::computed(result);
    }
}

TransitionProgram TransitionProgram::compile(const std::vector<TransitionDefinition>& transitions,
                                             const VariableTable& table) {
    std::vector<std::size_t> order(transitions.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Sorts indices, leaving the caller's list alone. Priorities and names (2, a), (1, b), (1, a)
    // run as indices 2, 1, 0; full ties keep their order in the list.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const auto& ta = transitions[a];
        const auto& tb = transitions[b];
        if (ta.priority != tb.priority) return ta.priority < tb.priority;
        return ta.name < tb.name;
    });
    TransitionProgram program;
    for (std::size_t i : order) {
        const TransitionDefinition& t = transitions[i];
        const bool recurring = t.type == TransitionType::Recurring;
        // The whole condition is one clause, not trimmed; none never fires.
        Clause condition = t.condition ? Clause::compile(*t.condition, table) : Clause::never();
        program.steps_.push_back({recurring, std::move(condition), EffectProgram::compile(t.effects, table)});
    }
    return program;
}

void TransitionProgram::apply(std::span<Cell> row, std::span<Cell> scratch) const {
    for (const Step& s : steps_) {
        // The condition is tested on the row as earlier transitions left it, so one transition can
        // enable or block a later one. A recurring one ignores its condition.
        if (!s.recurring && !s.condition.holds(row)) continue;
        if (s.effects.empty()) continue;
        if (s.effects.in_place()) {
            s.effects.apply_in_place(row);
            continue;
        }
        // The effects write only their targets, so scratch needs the whole row first; whatever it
        // held before does not matter.
        for (std::size_t i = 0; i < row.size(); ++i) scratch[i] = row[i];
        s.effects.apply(row, scratch);
        for (std::size_t i = 0; i < row.size(); ++i) row[i] = scratch[i];
    }
}

namespace {

// Programs shorter than this run faster than a look-up.
constexpr std::size_t kMemoSteps = 8;
// At most this many remembered cases.
constexpr std::size_t kMemoEntries = std::size_t{1} << 16;

// Depends on the order of the values fed in. It only picks the starting slot; the full key is
// compared afterwards, so a collision costs extra probes, not a wrong result.
std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
    h *= 0xd6e8feb86659fd93ULL;
    return h ^ (h >> 32);
}

}  // namespace

TransitionMemo::TransitionMemo(const TransitionProgram& program, std::size_t width) : program_(&program) {
    if (program.steps_.size() < kMemoSteps) return;
    std::vector<std::uint8_t> reads(width, 0), writes(width, 0);
    std::vector<std::vector<double>> bounds(width);
    std::vector<std::uint8_t> compared(width, 0);
    for (const TransitionProgram::Step& s : program.steps_) {
        if (s.effects.empty()) continue;  // skipped whatever its condition says
        s.effects.mark(reads, writes);
        if (s.recurring) continue;
        const Clause& c = s.condition;
        if (!c.variable()) continue;  // the answer does not depend on the row
        const std::size_t v = *c.variable();
        switch (c.form()) {
            case Clause::Form::Gt:
            case Clause::Form::Ge:
            case Clause::Form::Lt:
            case Clause::Form::Le:
                compared[v] = 1;
                // A NaN bound makes its comparison false for every value, so it separates no
                // cases, and it would break the ordering that the sort below relies on.
                if (!std::isnan(c.bound())) bounds[v].push_back(c.bound());
                break;
            // Equality has a tolerance, so values close to the bound but not equal to it also
            // pass. The bands cannot express that, so the cell itself goes into the key.
            case Clause::Form::Eq: reads[v] = 1; break;
            default: break;
        }
    }
    for (std::size_t v = 0; v < width; ++v) {
        // An exact cell already settles every condition on that variable, so its bounds are not
        // needed as well.
        if (reads[v] != 0 || writes[v] != 0) {
            exact_.push_back(v);
        } else if (compared[v] != 0) {
            std::vector<double>& b = bounds[v];
            std::sort(b.begin(), b.end());
            b.erase(std::unique(b.begin(), b.end()), b.end());
            banded_.push_back({v, std::move(b)});
        }
        if (writes[v] != 0) written_.push_back(v);
    }
    key_width_ = exact_.size() + banded_.size();
    key_.resize(key_width_);
    // Twice the entry limit keeps at least half the slots free, so probing always reaches a free
    // one. The size is a power of two, as the mask in `run` requires.
    slots_.assign(2 * kMemoEntries, 0);
    enabled_ = true;
}

std::uint64_t TransitionMemo::band(const Banded& b, std::span<const Cell> row) const {
    // A condition reads a value that is not a number as 0; NaN compares false
    // with every bound, a band of its own.
    const Cell& cell = row[b.variable];
    const double v = cell.is_number() ? cell.number() : 0.0;
    if (std::isnan(v)) return ~std::uint64_t{0};
    // Even bands lie between bounds and odd ones on a bound, which keeps > and >= apart. With
    // bounds 10 and 20, the values 5, 10, 15, 20 and 25 give bands 0, 1, 2, 3 and 4.
    const auto it = std::lower_bound(b.bounds.begin(), b.bounds.end(), v);
    const auto below = static_cast<std::uint64_t>(it - b.bounds.begin());
    return 2 * below + (it != b.bounds.end() && *it == v ? 1 : 0);
}

void TransitionMemo::run(std::span<Cell> row, std::span<Cell> scratch) {
    if (!enabled_) {
        program_->apply(row, scratch);
        return;
    }
    std::uint64_t h = 0;
    std::size_t k = 0;
    // The key must be complete before the program runs, since the program overwrites cells it is
    // built from. It is held in a member, so one memo cannot serve two threads at once.
    for (const std::size_t v : exact_) h = mix(h, key_[k++] = row[v].bits());
    for (const Banded& b : banded_) h = mix(h, key_[k++] = band(b, row));
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = h & mask;
    while (slots_[slot] != 0) {
        const std::size_t e = slots_[slot] - 1;
        if (std::equal(key_.begin(), key_.end(), keys_.begin() + static_cast<std::ptrdiff_t>(e * key_width_))) {
            const Cell* result = results_.data() + e * written_.size();
            // Cells the program does not write keep the current row's values, which may differ
            // from those of the row that was remembered.
            for (std::size_t i = 0; i < written_.size(); ++i) row[written_[i]] = result[i];
            return;
        }
        slot = (slot + 1) & mask;
    }
    program_->apply(row, scratch);
    // A full table still answers for the cases it holds; new ones are run each time and nothing is
    // evicted.
    if (entries_ >= kMemoEntries) return;
    slots_[slot] = static_cast<std::uint32_t>(++entries_);
    keys_.insert(keys_.end(), key_.begin(), key_.end());
    for (const std::size_t v : written_) results_.push_back(row[v]);
}

namespace {

// std::round (halves away from zero) without the library call: below 2^52
// the truncation and the fraction left are exact, and the result takes the
// sign of q (so -0.3 gives -0). Larger values, infinities and NaN are their
// own rounding.
inline double round_half_away(double q) {
    // The negated test also catches NaN. From 2^52 up a double has no fraction, and the cast below
    // could overflow for large values.
    if (!(std::fabs(q) < 0x1p52)) return q;
    double r = static_cast<double>(static_cast<std::int64_t>(q));
    // 2.5 leaves 0.5 and becomes 3; -2.5 leaves -0.5 and becomes -3. Testing the fraction avoids
    // adding 0.5 to q, which would round the largest double below 0.5 up to 1.
    const double fraction = q - r;
    if (fraction >= 0.5) {
        r += 1.0;
    } else if (fraction <= -0.5) {
        r -= 1.0;
    }
    return std::copysign(r, q);
}

}  // namespace

// With step 0.1, 0.37 becomes 0.4, and a max of 0.35 then gives 0.35: clamping comes last, so a
// result at a bound may lie off the grid. If min exceeds max, max wins.
double snap_value(double x, double discretization, std::optional<double> min, std::optional<double> max) {
    double v = discretization * round_half_away(x / discretization);
    // max(v, min) and min(v, max) that ignore a NaN operand and keep v on ties.
    if (min && (std::isnan(v) || v < *min)) v = *min;
    if (max && (std::isnan(v) || v > *max)) v = *max;
    return v;
}

GridProgram GridProgram::compile(const VibeSchema& schema, const VariableTable& table) {
    GridProgram program;
    for (const auto& [name, def] : schema.variables) {
        if (const auto i = table.index_of(name)) {
            program.steps_.push_back({*i, def.discretization, def.min, def.max, Cell(), Cell()});
        }
    }
    return program;
}

void GridProgram::snap(std::span<Cell> row) const {
    for (const Step& s : steps_) {
        Cell& cell = row[s.variable];
        if (!cell.is_number()) continue;
        cell = Cell::computed(snap_value(cell.number(), s.discretization, s.min, s.max));
    }
}

void GridProgram::remember(std::span<const Cell> row) {
    for (Step& s : steps_) {
        s.last_in = row[s.variable];
        s.last_out = s.last_in.is_number()
                         ? Cell::computed(snap_value(s.last_in.number(), s.discretization, s.min, s.max))
                         : s.last_in;
    }
}

void GridProgram::snap_remembered(std::span<Cell> row) const {
    for (const Step& s : steps_) {
        Cell& cell = row[s.variable];
        // A hit needs only an equal cell, and a miss is computed in full, so remembering an
        // unrelated row costs speed but does not change the result.
        if (cell == s.last_in) {
            cell = s.last_out;
        } else if (cell.is_number()) {
            cell = Cell::computed(snap_value(cell.number(), s.discretization, s.min, s.max));
        }
    }
}

State apply_effects(const State& state, const EffectMap& effects) {
    std::vector<Cell> out(state.cells().begin(), state.cells().end());
    // Reads come from the original state and writes go to the copy, so this is right even for
    // programs that cannot run in place.
    EffectProgram::compile(effects, state.variables()).apply(state.cells(), out);
    return State(state.table(), std::move(out));
}

State apply_transitions(const State& state, const std::vector<TransitionDefinition>& transitions) {
    std::vector<Cell> row(state.cells().begin(), state.cells().end());
    std::vector<Cell> scratch(row.size());
    TransitionProgram::compile(transitions, state.variables()).apply(row, scratch);
    return State(state.table(), std::move(row));
}

State snap_to_grid(const State& state, const VibeSchema& schema) {
    std::vector<Cell> row(state.cells().begin(), state.cells().end());
    GridProgram::compile(schema, state.variables()).snap(row);
    return State(state.table(), std::move(row));
}

}  // namespace quorlin::vibe
