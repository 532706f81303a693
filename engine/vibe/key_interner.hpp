// Interning of states by key into dense integer ids.
//
// Key texts are never stored. Each cell maps to a `KeyCode` that is equal for
// two cells exactly when their texts in a key are equal (a number's code is
// its four-decimal rounding, so 1.00001 and 1.00002 share "1.0000"), so a row
// of cells identifies its key. The interner stores one row per distinct key,
// hands out ids 0, 1, 2, ... in insertion order and finds a row with one hash
// look-up; texts are rebuilt from the stored rows when needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vibe/state.hpp"

namespace quorlin::vibe {

struct KeyCode {
    std::uint64_t tag = 0;    // kind, sign and four-decimal fraction
    std::uint64_t value = 0;  // whole part, or the double's bits
    friend bool operator==(const KeyCode&, const KeyCode&) = default;
};

KeyCode key_code(const Cell& cell);
// Whether two cells print alike in a key.
inline bool same_key_text(const Cell& a, const Cell& b) { return a == b || key_code(a) == key_code(b); }

// A row's hash is the sum of its cells' hashes, so a successor that changes
// a few cells can update its parent's sum instead of starting over.
std::uint64_t cell_hash(std::size_t position, const Cell& cell);
std::uint64_t row_hash_sum(std::span<const Cell> row);
std::uint32_t finish_row_hash(std::uint64_t sum);

class KeyInterner {
public:
    explicit KeyInterner(std::size_t width) : width_(width) {}

    struct Probe {
        std::optional<std::uint32_t> id;  // the row's id when already interned
        std::uint32_t hash = 0;
        std::size_t slot = 0;
    };

    std::size_t width() const { return width_; }
    std::size_t size() const { return count_; }
    // Address space for this many rows; pages are touched only as rows arrive.
    void reserve(std::size_t rows) { cells_.reserve(rows * width_); }

    Probe probe(std::span<const Cell> row) const { return probe(row, finish_row_hash(row_hash_sum(row))); }
    // `hash` must be finish_row_hash(row_hash_sum(row)).
    Probe probe(std::span<const Cell> row, std::uint32_t hash) const;
    // Adds a row that `probe` did not find; nothing may be added in between.
    std::uint32_t insert(const Probe& probe, std::span<const Cell> row);
    // Renumbers the rows: the row of id i gets id new_ids[i] (a permutation).
    void renumber(std::span<const std::uint32_t> new_ids);
    std::span<const Cell> row(std::uint32_t id) const {
        return {cells_.data() + static_cast<std::size_t>(id) * width_, width_};
    }

private:
    void grow();

    std::size_t width_;
    std::size_t count_ = 0;
    std::vector<Cell> cells_;            // count_ * width_ cells
    std::vector<std::uint64_t> slots_;   // 0 empty, else (hash << 32) | (id + 1); power-of-two size
};

}  // namespace quorlin::vibe
