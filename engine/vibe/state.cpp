/*
 * Turns scenario variables into rows of eight-byte cells and prints such a row as its canonical
 * text key. The table is built first and shared read-only, with key prefixes and non-numeric
 * initial texts rendered once, so printing a state only copies them. A state's cells follow the
 * table's order, so position alone ties a cell to its variable. Key printing rounds doubles with
 * integer arithmetic on their exact bits, and leaves NaN, infinities and magnitudes from 2^64 up
 * to the JSON number formatter.
 */
#include "vibe/state.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "json/number_format.hpp"
#include "json/writer.hpp"

namespace quorlin::vibe {

VariableTable::VariableTable(std::vector<std::pair<std::string, json::Value>> names_and_initials) {
    const std::size_t n = names_and_initials.size();
    names_.reserve(n);
    initials_.reserve(n);
    prefixes_.reserve(n);
    initial_texts_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto& [name, initial] = names_and_initials[i];
        // Equal names fail here as well as unsorted ones, since neither is strictly less. index_of
        // searches names_ by bisection, so a misplaced name could hide variables that exist.
        if (i > 0 && !(names_.back() < name)) {
            throw std::invalid_argument("variable names must be sorted and distinct");
        }
        std::string prefix = i == 0 ? std::string() : std::string("|");
        prefix += name;
        prefix += ':';
        prefixes_.push_back(std::move(prefix));
        // Empty text marks a numeric or null initial value, and the State constructor relies on
        // that mark. Even an empty JSON string is not mistaken for it, because it prints as two
        // quote characters.
        initial_texts_.push_back(initial.is_number() || initial.is_null() ? std::string()
                                                                         : json::to_string(initial));
        // The moves come last because the prefix and the initial text are built from these two
        // values.
        names_.push_back(std::move(name));
        initials_.push_back(std::move(initial));
    }
}

std::shared_ptr<const VariableTable> VariableTable::from_schema(const VibeSchema& schema) {
    std::vector<std::pair<std::string, json::Value>> entries;
    entries.reserve(schema.variables.size());
    for (const auto& [name, def] : schema.variables) entries.emplace_back(name, def.initial);
    return std::make_shared<const VariableTable>(std::move(entries));
}

std::optional<std::size_t> VariableTable::index_of(std::string_view name) const {
    auto it = std::lower_bound(names_.begin(), names_.end(), name,
                               [](const std::string& a, std::string_view b) { return a < b; });
    // lower_bound yields the first name not less than the wanted one, which may be a different
    // name, so equality still has to be tested.
    if (it == names_.end() || *it != name) return std::nullopt;
    return static_cast<std::size_t>(it - names_.begin());
}

Cell Cell::of_number(double v) {
    // Every NaN prints alike; keep one pattern so the reserved ones stay free.
    if (std::isnan(v)) return Cell(0x7FF8000000000000ULL);
    // Infinities are kept as numbers here, whereas Cell::computed turns them into null.
    return Cell(std::bit_cast<std::uint64_t>(v));
}

State::State(std::shared_ptr<const VariableTable> table, std::vector<Cell> cells)
    : table_(std::move(table)), cells_(std::move(cells)) {
    if (!table_ || table_->size() != cells_.size()) {
        throw std::invalid_argument("a state needs one cell per variable");
    }
    // An Initial cell carries no value of its own and is printed from the table, so it is refused
    // where the table has no text for it.
    for (std::size_t i = 0; i < cells_.size(); ++i) {
        if (cells_[i].kind() == Cell::Kind::Initial && table_->initial_text(i).empty()) {
            throw std::invalid_argument("only a non-numeric initial value can be kept as such");
        }
    }
}

std::optional<double> State::number(std::string_view name) const {
    // An unknown name, a null cell and a kept non-numeric initial value all give an empty result;
    // the caller cannot tell them apart.
    if (auto i = table_->index_of(name)) return cells_[*i].as_number();
    return std::nullopt;
}

json::Value State::value(std::size_t i) const {
    switch (cells_[i].kind()) {
        case Cell::Kind::Number: return json::Value(cells_[i].number());
        case Cell::Kind::Null: return json::Value();
        case Cell::Kind::Initial: return table_->initial(i);
    }
    return json::Value();
}

State initial_state(const VibeSchema& schema) {
    auto table = VariableTable::from_schema(schema);
    std::vector<Cell> cells;
    cells.reserve(table->size());
    for (std::size_t i = 0; i < table->size(); ++i) {
        const json::Value& v = table->initial(i);
        if (auto d = v.as_double()) {
            cells.push_back(Cell::of_number(*d));
        } else if (v.is_null()) {
            cells.push_back(Cell::null());
        } else {
            cells.push_back(Cell::initial());
        }
    }
    return State(std::move(table), std::move(cells));
}

std::optional<Fixed4> fixed4_parts(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    const auto bits = std::bit_cast<std::uint64_t>(value);
    Fixed4 out;
    out.negative = (bits >> 63) != 0;
    // Whole numbers below 2^53, the common case, need no rounding.
    if (std::fabs(value) < 0x1p53) {
        const auto whole = static_cast<std::int64_t>(value);
        // The cast is defined because the magnitude is below 2^53, and the round trip fails when
        // there is a fraction. Negative zero passes with whole 0 and keeps its sign from the bit
        // read above.
        if (static_cast<double>(whole) == value) {
            out.whole = static_cast<std::uint64_t>(whole < 0 ? -whole : whole);
            return out;
        }
    }
    const int exp_field = static_cast<int>((bits >> 52) & 0x7FF);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    // value = m * 2^e exactly.
    const std::uint64_t m = exp_field == 0 ? fraction : (fraction | (std::uint64_t{1} << 52));
    // Normal numbers have an implicit top bit and a bias of 1023 plus 52 fraction bits; subnormals
    // have neither that bit nor a varying exponent. For 1.5 the field is 1023, so e is -52 and m
    // is 3 * 2^51.
    const int e = exp_field == 0 ? -1074 : exp_field - 1075;
    if (m == 0) return out;
    // With no negative exponent the value is a whole number, so frac stays 0.
    if (e >= 0) {
        if (e > 11) return std::nullopt;  // 2^64 or more: m < 2^53, so e <= 11 always fits
        out.whole = m << e;
        return out;
    }
    const int k = -e;
    // m * 10^4 < 2^67, so from k = 69 on it is below half a unit and rounds to 0.
    if (k >= 69) return out;
    using U128 = unsigned __int128;
    std::uint64_t low_bits = m;
    // Splits off the bits below the binary point. From k = 64 on the shift would be undefined for
    // a 64-bit operand, and the whole part is 0 anyway because m is below 2^53.
    if (k < 64) {
        out.whole = m >> k;
        low_bits = m & ((std::uint64_t{1} << k) - 1);
    }
    const U128 scaled = static_cast<U128>(low_bits) * 10000u;
    // q is the fraction in ten-thousandths, cut down, and rest is what was cut. 0.03125 gives
    // 312.5, a tie that stays at 312; 0.09375 gives 937.5 and goes up to 938.
    U128 q = scaled >> k;
    const U128 rest = scaled & ((U128{1} << k) - 1);
    const U128 half = U128{1} << (k - 1);
    // Ties go to the even last digit; 10^4 is even, so q's parity is the whole's.
    if (rest > half || (rest == half && (q & 1u) != 0)) ++q;
    // Rounding up can fill the fraction: 1.99996 gives q = 10000, which becomes whole 2 and frac
    // 0.
    if (q >= 10000u) {
        ++out.whole;
        q -= 10000u;
    }
    out.frac = static_cast<std::uint32_t>(q);
    return out;
}

namespace {

// The four-decimal text of `parts` at `p` (room for 26 bytes); its end.
char* write_fixed4(char* p, const Fixed4& parts) {
    if (parts.negative) *p++ = '-';
    // Twenty characters hold the largest 64-bit number, so to_chars cannot run out of room.
    p = std::to_chars(p, p + 20, parts.whole).ptr;
    *p++ = '.';
    // Digits are written from last to first, which keeps leading zeros: 312 becomes "0312".
    std::uint32_t f = parts.frac;
    p[3] = static_cast<char>('0' + f % 10);
    f /= 10;
    p[2] = static_cast<char>('0' + f % 10);
    f /= 10;
    p[1] = static_cast<char>('0' + f % 10);
    f /= 10;
    p[0] = static_cast<char>('0' + f % 10);
    return p + 4;
}

}  // namespace

void append_fixed4(std::string& out, double value) {
    const auto parts = fixed4_parts(value);
    if (!parts) {
        json::append_fixed_double(out, value, 4);
        return;
    }
    char buf[32];
    out.append(buf, write_fixed4(buf, *parts));
}

namespace {

void append_fixed4_or_text(std::string& out, const VariableTable& table, std::size_t i, const Cell& cell) {
    switch (cell.kind()) {
        case Cell::Kind::Number: append_fixed4(out, cell.number()); break;
        case Cell::Kind::Null: out += "null"; break;
        case Cell::Kind::Initial: out += table.initial_text(i); break;
    }
}

}  // namespace

void append_key(std::string& out, const VariableTable& table, std::span<const Cell> cells) {
    // Entries gather in a local buffer that goes out in few appends.
    char buf[512];
    char* p = buf;
    char* const end = buf + sizeof buf;
    const auto flush = [&] {
        out.append(buf, p);
        p = buf;
    };
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const std::string& prefix = table.key_prefix(i);
        // The 32 spare bytes cover the 26 a number may take. A prefix too long even for an emptied
        // buffer goes straight to out, after the flush so that entries stay in order.
        if (static_cast<std::size_t>(end - p) < prefix.size() + 32) {
            flush();
            if (prefix.size() + 32 > sizeof buf) {
                out += prefix;
                append_fixed4_or_text(out, table, i, cells[i]);
                continue;
            }
        }
        p = std::copy(prefix.begin(), prefix.end(), p);
        const std::optional<Fixed4> parts =
            cells[i].kind() == Cell::Kind::Number ? fixed4_parts(cells[i].number()) : std::nullopt;
        if (parts) {
            p = write_fixed4(p, *parts);
        } else {
            // The prefix is still in the buffer and must reach out before the text that follows
            // it.
            flush();
            append_fixed4_or_text(out, table, i, cells[i]);
        }
    }
    flush();
}

// States that differ only beyond the fourth decimal can share a key: 0.00001 and 0.00002 both
// print as "0.0000". A state without variables has an empty key.
std::string state_key(const State& state) {
    std::string out;
    append_key(out, state.variables(), state.cells());
    return out;
}

}  // namespace quorlin::vibe
