// The arithmetic that moves a state: effects, autonomous transitions and
// snapping to the discretisation grid.
//
// Effects of one map act simultaneously: every read sees the input state.
// Values that are not numbers read as 0; a result that is not finite is
// stored as null; effects on unknown variables are ignored. Transitions run
// in (priority, name) order, each firing one seeing the state left by the
// previous. Snapping rounds x to d * round(x / d) (halves away from zero),
// then clamps to `min` and `max` (a NaN result takes the bound; a tie keeps
// the value, so -0 stays -0), and stores null when still not finite.
//
// The compiled forms resolve names once against a `VariableTable` and run on
// rows of cells; the free functions do the same for one `State`.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "vibe/conditions.hpp"
#include "vibe/schema.hpp"
#include "vibe/state.hpp"

namespace quorlin::vibe {

// The scale and offset of an affine text "s, o" (1 and 0 when unreadable).
struct AffineParts {
    double scale = 1.0;
    double offset = 0.0;
};
AffineParts parse_affine(std::string_view text);

class EffectProgram {
public:
    static EffectProgram compile(const EffectMap& effects, const VariableTable& table);
    // `out` must start as a copy of `in`; only targeted cells are written.
    void apply(std::span<const Cell> in, std::span<Cell> out) const;
    bool empty() const { return steps_.empty(); }

private:
    enum class Operand : std::uint8_t { Number, Variable, Missing, Affine };
    struct Step {
        std::size_t target;
        EffectOp op;
        Operand operand;
        std::size_t source;  // for Operand::Variable
        double number;       // for Operand::Number; the scale for Operand::Affine
        double offset;       // for Operand::Affine
    };
    std::vector<Step> steps_;
};

class TransitionProgram {
public:
    static TransitionProgram compile(const std::vector<TransitionDefinition>& transitions,
                                     const VariableTable& table);
    // Runs every transition on `row` in place; `scratch` has the row's size.
    void apply(std::span<Cell> row, std::span<Cell> scratch) const;
    bool empty() const { return steps_.empty(); }

private:
    struct Step {
        bool recurring;
        Clause condition;
        EffectProgram effects;
    };
    std::vector<Step> steps_;
};

class GridProgram {
public:
    static GridProgram compile(const VibeSchema& schema, const VariableTable& table);
    void snap(std::span<Cell> row) const;

private:
    struct Step {
        std::size_t variable;
        double discretization;
        std::optional<double> min;
        std::optional<double> max;
    };
    std::vector<Step> steps_;
};

// One snapped value (finite or not; the caller stores non-finite as null).
double snap_value(double x, double discretization, std::optional<double> min, std::optional<double> max);

State apply_effects(const State& state, const EffectMap& effects);
State apply_transitions(const State& state, const std::vector<TransitionDefinition>& transitions);
State snap_to_grid(const State& state, const VibeSchema& schema);

}  // namespace quorlin::vibe
