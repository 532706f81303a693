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
#include <cstdint>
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
    // The same on one row: right when no step reads a cell an earlier step
    // writes (`in_place()`).
    void apply_in_place(std::span<Cell> row) const { apply(row, row); }
    bool in_place() const { return in_place_; }
    bool empty() const { return steps_.empty(); }
    // Equal for programs that compute the same thing on every row.
    std::vector<std::uint64_t> signature() const;
    // Marks the cells the program reads and those it writes.
    void mark(std::vector<std::uint8_t>& reads, std::vector<std::uint8_t>& writes) const;
    // The cells the program writes, in the order of its steps (distinct).
    std::vector<std::size_t> targets() const;
    // Whether no step reads a cell other than its own target: then what the
    // program leaves in a target depends on that target's cell alone.
    bool reads_own_targets_only() const;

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
    bool in_place_ = true;
};

class TransitionProgram {
public:
    static TransitionProgram compile(const std::vector<TransitionDefinition>& transitions,
                                     const VariableTable& table);
    // Runs every transition on `row` in place; `scratch` has the row's size.
    void apply(std::span<Cell> row, std::span<Cell> scratch) const;
    bool empty() const { return steps_.empty(); }

private:
    friend class TransitionMemo;
    struct Step {
        bool recurring;
        Clause condition;
        EffectProgram effects;
    };
    std::vector<Step> steps_;
};

// Runs a transition program with its results remembered. What the program
// leaves depends only on the cells it reads: the targets and operands of its
// effects, exactly, and the variables only its conditions read, through the
// side of each condition bound they lie on. Rows that agree on those share
// one result, so many transitions cost one look-up per distinct case. Short
// programs (cheaper than the look-up) and programs whose cases outgrow the
// table simply run.
class TransitionMemo {
public:
    TransitionMemo(const TransitionProgram& program, std::size_t width);
    void apply(std::span<Cell> row, std::span<Cell> scratch) {
        if (enabled_ || !program_->empty()) run(row, scratch);
    }

private:
    void run(std::span<Cell> row, std::span<Cell> scratch);
    struct Banded {
        std::size_t variable;
        std::vector<double> bounds;  // sorted, distinct
    };
    std::uint64_t band(const Banded& b, std::span<const Cell> row) const;

    const TransitionProgram* program_;
    bool enabled_ = false;
    std::vector<std::size_t> exact_;    // variables keyed by their cell
    std::vector<Banded> banded_;        // variables keyed by their band
    std::vector<std::size_t> written_;  // what a remembered result restores
    std::size_t key_width_ = 0;
    std::vector<std::uint64_t> key_;    // the current row's key
    std::vector<std::uint64_t> keys_;   // key_width_ per entry
    std::vector<Cell> results_;         // written_.size() per entry
    std::vector<std::uint32_t> slots_;  // open addressing: entry + 1, 0 when free
    std::size_t entries_ = 0;
};

class GridProgram {
public:
    static GridProgram compile(const VibeSchema& schema, const VariableTable& table);
    void snap(std::span<Cell> row) const;
    // Works out where each cell of `row` snaps to, for `snap_remembered`:
    // the successors of one state mostly repeat its cells.
    void remember(std::span<const Cell> row);
    // The same as `snap`, with the remembered cells looked up.
    void snap_remembered(std::span<Cell> row) const;

private:
    struct Step {
        std::size_t variable;
        double discretization;
        std::optional<double> min;
        std::optional<double> max;
        Cell last_in;   // the remembered cell (null snaps to itself)
        Cell last_out;  // and what it snaps to
    };
    std::vector<Step> steps_;
};

// One snapped value (finite or not; the caller stores non-finite as null).
double snap_value(double x, double discretization, std::optional<double> min, std::optional<double> max);

State apply_effects(const State& state, const EffectMap& effects);
State apply_transitions(const State& state, const std::vector<TransitionDefinition>& transitions);
State snap_to_grid(const State& state, const VibeSchema& schema);

}  // namespace quorlin::vibe
