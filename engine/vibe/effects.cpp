#include "vibe/effects.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <variant>

namespace quorlin::vibe {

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
            if (effect.op == EffectOp::Affine) {
                const AffineParts parts = parse_affine(text);
                step.operand = Operand::Affine;
                step.number = parts.scale;
                step.offset = parts.offset;
            } else if (const auto source = table.index_of(text)) {
                step.operand = Operand::Variable;
                step.source = *source;
            } else {
                step.operand = Operand::Missing;
            }
        }
        program.steps_.push_back(step);
    }
    return program;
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
        out[s.target] = Cell::computed(result);
    }
}

TransitionProgram TransitionProgram::compile(const std::vector<TransitionDefinition>& transitions,
                                             const VariableTable& table) {
    std::vector<std::size_t> order(transitions.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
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
        if (!s.recurring && !s.condition.holds(row)) continue;
        if (s.effects.empty()) continue;
        for (std::size_t i = 0; i < row.size(); ++i) scratch[i] = row[i];
        s.effects.apply(row, scratch);
        for (std::size_t i = 0; i < row.size(); ++i) row[i] = scratch[i];
    }
}

double snap_value(double x, double discretization, std::optional<double> min, std::optional<double> max) {
    double v = discretization * std::round(x / discretization);
    // max(v, min) and min(v, max) that ignore a NaN operand and keep v on ties.
    if (min && (std::isnan(v) || v < *min)) v = *min;
    if (max && (std::isnan(v) || v > *max)) v = *max;
    return v;
}

GridProgram GridProgram::compile(const VibeSchema& schema, const VariableTable& table) {
    GridProgram program;
    for (const auto& [name, def] : schema.variables) {
        if (const auto i = table.index_of(name)) {
            program.steps_.push_back({*i, def.discretization, def.min, def.max});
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

State apply_effects(const State& state, const EffectMap& effects) {
    std::vector<Cell> out(state.cells().begin(), state.cells().end());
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
