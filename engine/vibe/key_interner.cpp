/*
 * Gives each distinct row of cells a dense id in order of insertion, using an open-addressed hash
 * table beside one flat array of rows. A caller hashes the row, probes, and passes the probe to
 * `insert` when no id was found; no other insertion may come between, because the probe remembers
 * a free slot. Rows match when their cells have the same key text, so the hash is built from a
 * code for that text, not from raw bits. Each slot holds the hash in its upper half and id + 1 in
 * its lower half, with 0 meaning free.
 */
#include "vibe/key_interner.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/huge_pages.hpp"

namespace quorlin::vibe {

namespace {

// The top two bits tell the kinds of number apart, bit 61 holds the sign and the low bits the
// fraction. The null and initial tags leave the top bits clear, so they cannot equal a number's
// tag.
constexpr std::uint64_t kTagNumber = std::uint64_t{1} << 62;  // four-decimal form
constexpr std::uint64_t kTagWide = std::uint64_t{2} << 62;    // printed by the general formatter
constexpr std::uint64_t kTagNull = 1;
constexpr std::uint64_t kTagInitial = 2;

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

}  // namespace

KeyCode key_code(const Cell& cell) {
    switch (cell.kind()) {
        case Cell::Kind::Null: return {kTagNull, 0};
        case Cell::Kind::Initial: return {kTagInitial, 0};
        case Cell::Kind::Number: break;
    }
    // Whole numbers below 2^53, the common case, need no rounding.
    const double v = cell.number();
    if (std::fabs(v) < 0x1p53) {
        const auto whole = static_cast<std::int64_t>(v);
        if (static_cast<double>(whole) == v) {
            // The sign bit is used instead of v < 0, so -0.0 and 0.0 get different codes. -7 gives
            // the sign bit in the tag and the value 7.
            return {kTagNumber | (std::signbit(v) ? std::uint64_t{1} << 61 : 0),
                    static_cast<std::uint64_t>(whole < 0 ? -whole : whole)};
        }
    }
    if (const auto parts = fixed4_parts(cell.number())) {
        return {kTagNumber | (parts->negative ? std::uint64_t{1} << 61 : 0) | parts->frac, parts->whole};
    }
    // NaN is stored in one pattern; other values here print all their digits.
    return {kTagWide, cell.bits()};
}

std::uint64_t cell_hash(std::size_t position, const Cell& cell) {
    const KeyCode code = key_code(cell);
    // The position enters the hash, so exchanging two different cells of a row changes the sum.
    return mix(code.value * 0x9E3779B97F4A7C15ULL ^ (code.tag + position * 0xC2B2AE3D27D4EB4FULL));
}

std::uint64_t row_hash_sum(std::span<const Cell> row) {
    std::uint64_t sum = 0;
    // The sum wraps modulo 2^64, so when cell i changes, subtracting its old `cell_hash` and
    // adding the new one gives the same result as a full pass.
    for (std::size_t i = 0; i < row.size(); ++i) sum += cell_hash(i, row[i]);
    return sum;
}

std::uint32_t finish_row_hash(std::uint64_t sum) { return static_cast<std::uint32_t>(mix(sum) >> 32); }

KeyInterner::Probe KeyInterner::probe(std::span<const Cell> row, std::uint32_t hash) const {
    Probe p;
    p.hash = hash;
    // The default probe is enough here: `insert` grows an empty table and finds its own slot.
    if (slots_.empty()) return p;
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = p.hash & mask;
    while (true) {
        const std::uint64_t entry = slots_[slot];
        if (entry == 0) break;
        // Comparing hashes first avoids reading the stored row for most entries that merely share
        // a probe run.
        if (static_cast<std::uint32_t>(entry >> 32) == p.hash) {
            const auto id = static_cast<std::uint32_t>(entry) - 1;
            const auto stored = this->row(id);
            bool same = true;
            for (std::size_t i = 0; i < width_ && same; ++i) same = same_key_text(stored[i], row[i]);
            if (same) {
                p.id = id;
                break;
            }
        }
        slot = (slot + 1) & mask;
    }
    p.slot = slot;
    return p;
}

void KeyInterner::grow() {
    const std::size_t capacity = slots_.empty() ? 64 : slots_.size() * 2;
    std::vector<std::uint64_t> fresh;
    fresh.reserve(capacity);
    advise_huge_pages(fresh);
    fresh.resize(capacity, 0);
    const std::size_t mask = capacity - 1;
    for (const std::uint64_t entry : slots_) {
        if (entry == 0) continue;
        // The stored hash allows moving entries without reading their rows, and as these are
        // already distinct, any free slot on the path will do.
        std::size_t slot = (entry >> 32) & mask;
        while (fresh[slot] != 0) slot = (slot + 1) & mask;
        fresh[slot] = entry;
    }
    slots_ = std::move(fresh);
}

std::uint32_t KeyInterner::insert(const Probe& probe, std::span<const Cell> row) {
    // Keeps id + 1 within the lower 32 bits of an entry.
    if (count_ >= std::numeric_limits<std::uint32_t>::max() - 1) throw std::length_error("too many states");
    const auto id = static_cast<std::uint32_t>(count_);
    // Rows past the first 256 KiB take large pages: advised once, when the
    // rows reach that far.
    const std::size_t before = cells_.size() * sizeof(Cell);
    // `row` must not be a view into `cells_`, which this call may reallocate.
    cells_.insert(cells_.end(), row.begin(), row.end());
    if (before < SMALL_PAGES_PART && cells_.size() * sizeof(Cell) >= SMALL_PAGES_PART) advise_huge_pages(cells_);
    ++count_;
    const std::uint64_t entry = (static_cast<std::uint64_t>(probe.hash) << 32) | (std::uint64_t{id} + 1);
    // Keep the load at most one half; growing invalidates the probed slot.
    if (slots_.empty() || count_ * 2 > slots_.size()) {
        // With 64 slots, the 33rd row gets here, as 66 exceeds 64, and the table doubles to 128.
        grow();
        std::size_t slot = probe.hash & (slots_.size() - 1);
        while (slots_[slot] != 0) slot = (slot + 1) & (slots_.size() - 1);
        slots_[slot] = entry;
        return id;
    }
    slots_[probe.slot] = entry;
    return id;
}

// `new_ids` must be a permutation, though only its length is checked. For {2, 0, 1}, row 0 goes to
// 2, old row 2 to 1, and old row 1 to 0, closing the cycle. Ids handed out earlier must be mapped
// by the caller.
void KeyInterner::renumber(std::span<const std::uint32_t> new_ids) {
    if (new_ids.size() != count_) throw std::invalid_argument("renumbering needs one id per row");
    // Move rows along the permutation's cycles, in place.
    std::vector<bool> placed(count_, false);
    std::vector<Cell> carried(width_);
    for (std::size_t start = 0; start < count_; ++start) {
        if (placed[start]) continue;
        for (std::size_t i = 0; i < width_; ++i) carried[i] = cells_[start * width_ + i];
        std::size_t at = start;
        while (!placed[at]) {
            placed[at] = true;
            const std::size_t to = new_ids[at];
            for (std::size_t i = 0; i < width_; ++i) std::swap(carried[i], cells_[to * width_ + i]);
            at = to;
        }
    }
    // The rows' contents and hashes are unchanged, so entries stay in their slots and only the id
    // half is rewritten.
    for (std::uint64_t& entry : slots_) {
        if (entry == 0) continue;
        const std::uint32_t id = static_cast<std::uint32_t>(entry) - 1;
        entry = (entry & 0xFFFFFFFF00000000ULL) | (std::uint64_t{new_ids[id]} + 1);
    }
}

}  // namespace quorlin::vibe
