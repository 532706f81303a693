// States of the scenario and their canonical keys.
//
// The variables of a run are fixed: a `VariableTable` lists them in name
// order (ascending bytes) and a state is one row of `Cell`s indexed by that
// order. A cell holds a number (a double), null, or the variable's own
// non-numeric initial value; arithmetic never produces any other value, so
// nothing else can appear. Numbers read from JSON become doubles.
//
// The key of a state lists "name:value" entries in name order joined by "|";
// numbers print with exactly four decimals of their exact binary value (ties
// to even, negative zero as "-0.0000", NaN as "NaN", infinities as "inf"),
// every other value as its compact JSON text.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "vibe/schema.hpp"

namespace quorlin::vibe {

// The variables of a run, in name order, with what the key needs of each.
class VariableTable {
public:
    // Names must be sorted ascending and distinct (a map's keys are).
    explicit VariableTable(std::vector<std::pair<std::string, json::Value>> names_and_initials);
    static std::shared_ptr<const VariableTable> from_schema(const VibeSchema& schema);

    std::size_t size() const { return names_.size(); }
    const std::string& name(std::size_t i) const { return names_[i]; }
    std::optional<std::size_t> index_of(std::string_view name) const;

    // The initial value exactly as the schema gives it.
    const json::Value& initial(std::size_t i) const { return initials_[i]; }
    // "name:" preceded by "|" for every variable but the first.
    const std::string& key_prefix(std::size_t i) const { return prefixes_[i]; }
    // Compact JSON text of the non-numeric, non-null initial value (empty otherwise).
    const std::string& initial_text(std::size_t i) const { return initial_texts_[i]; }

private:
    std::vector<std::string> names_;
    std::vector<json::Value> initials_;
    std::vector<std::string> prefixes_;
    std::vector<std::string> initial_texts_;
};

// One value of a state, in eight bytes: a double, or one of two reserved
// NaN patterns for null and for the variable's own initial value. A NaN
// number is stored as the standard quiet NaN, which never collides with them.
class Cell {
public:
    enum class Kind : std::uint8_t { Number, Null, Initial };

    Cell() : bits_(kNullBits) {}
    static Cell of_number(double v);
    static Cell null() { return Cell(kNullBits); }
    static Cell initial() { return Cell(kInitialBits); }
    // A computed result: a finite number, else null.
    static Cell computed(double v) { return std::isfinite(v) ? Cell(std::bit_cast<std::uint64_t>(v)) : null(); }

    Kind kind() const {
        if (bits_ == kNullBits) return Kind::Null;
        if (bits_ == kInitialBits) return Kind::Initial;
        return Kind::Number;
    }
    bool is_number() const { return bits_ != kNullBits && bits_ != kInitialBits; }
    // Meaningful only for numbers.
    double number() const { return std::bit_cast<double>(bits_); }
    std::optional<double> as_number() const {
        if (is_number()) return number();
        return std::nullopt;
    }
    std::uint64_t bits() const { return bits_; }
    friend bool operator==(const Cell&, const Cell&) = default;

private:
    static constexpr std::uint64_t kNullBits = 0x7FF4000000000001ULL;
    static constexpr std::uint64_t kInitialBits = 0x7FF4000000000002ULL;
    explicit Cell(std::uint64_t bits) : bits_(bits) {}
    std::uint64_t bits_;
};

// A full state: one cell per variable of its table.
class State {
public:
    State(std::shared_ptr<const VariableTable> table, std::vector<Cell> cells);

    const VariableTable& variables() const { return *table_; }
    const std::shared_ptr<const VariableTable>& table() const { return table_; }
    std::span<const Cell> cells() const { return cells_; }
    std::span<Cell> cells() { return cells_; }
    std::size_t size() const { return cells_.size(); }

    std::optional<double> number(std::size_t i) const { return cells_[i].as_number(); }
    std::optional<double> number(std::string_view name) const;
    // The JSON value of variable i (numbers as doubles).
    json::Value value(std::size_t i) const;

private:
    std::shared_ptr<const VariableTable> table_;
    std::vector<Cell> cells_;
};

// The state made of every variable's `initial` value, not snapped.
State initial_state(const VibeSchema& schema);

// The canonical key text.
std::string state_key(const State& state);
void append_key(std::string& out, const VariableTable& table, std::span<const Cell> cells);

// A finite double rounded to four decimals: sign, whole part, four-digit
// fraction. None when the whole part does not fit 64 bits or the value is
// not finite (those print through the general formatter).
struct Fixed4 {
    bool negative = false;
    std::uint64_t whole = 0;
    std::uint32_t frac = 0;  // 0..9999
};
std::optional<Fixed4> fixed4_parts(double value);

// "{:.4}" of a double, equal to printf "%.4f" except NaN ("NaN") and
// infinities ("inf", "-inf").
void append_fixed4(std::string& out, double value);

}  // namespace quorlin::vibe
