/*
 * Writes a Value as compact JSON text, and computes the length of that text without building it
 * whole. Both sides visit the value and recurse through arrays and objects: ValueAppender adds to
 * one shared output string, LengthCounter adds up sizes. The two must stay in step, so a changed
 * escape or separator on one side needs the same change on the other.
 */
#include "json/writer.hpp"

#include <cstdint>
#include <cstring>

#include "json/number_format.hpp"

namespace quorlin::json {

namespace {

// True when one of the eight bytes of `word` is a control character, '"' or
// '\\' (bytes of 0x80 and above never are).
bool needs_escape(std::uint64_t word) {
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
    const auto zero_byte = [](std::uint64_t v) { return (v - ONES) & ~v & HIGHS; };
    // Subtracting 0x20 sets a byte's top bit when the byte was smaller, and ~word drops bytes that
    // had it set already: 0x0A gives 0xEA and is a hit, 0x41 gives 0x21 and is not. A borrow can
    // spoil a neighbouring byte, but it starts from a real hit, so the yes-or-no answer holds.
    const std::uint64_t below_space = (word - ONES * 0x20) & ~word & HIGHS;
    return (below_space | zero_byte(word ^ (ONES * '"')) | zero_byte(word ^ (ONES * '\\'))) != 0;
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    // Plain stretches are skipped eight bytes at a time.
    std::size_t start = 0;
    while (start + 8 <= text.size()) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + start, 8);
        if (needs_escape(word)) break;
        start += 8;
    }
    // run stays 0 although the scan starts later, so the first append also copies the skipped
    // bytes.
    std::size_t run = 0;
    for (std::size_t i = start; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

namespace {

struct ValueAppender {
    std::string& out;
    void operator()(std::nullptr_t) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(std::int64_t i) const { append_i64(out, i); }
    void operator()(std::uint64_t u) const { append_u64(out, u); }
    void operator()(double d) const { append_report_double(out, d); }
    void operator()(const std::string& s) const { append_string(out, s); }
    void operator()(const Array& a) const {
        out += '[';
        bool first = true;
        for (const auto& v : a) {
            if (!first) out += ',';
            first = false;
            append_value(out, v);
        }
        out += ']';
    }
    void operator()(const Object& o) const {
        out += '{';
        bool first = true;
        for (const auto& [k, v] : o) {
            if (!first) out += ',';
            first = false;
            append_string(out, k);
            out += ':';
            append_value(out, v);
        }
        out += '}';
    }
};

}  // namespace

void append_value(std::string& out, const Value& value) { value.visit(ValueAppender{out}); }

std::string to_string(const Value& value) {
    std::string s;
    append_value(s, value);
    return s;
}

}  // namespace quorlin::json

namespace quorlin::json {

std::size_t written_length(std::string_view text) {
    std::size_t n = 2;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != '"' && c != '\\') ++n;
        else if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') n += 2;
        else n += 6;
    }
    return n;
}

namespace {

struct LengthCounter {
    std::size_t operator()(std::nullptr_t) const { return 4; }
    std::size_t operator()(bool b) const { return b ? 4 : 5; }
    // Formats the number with the functions the writer uses, so the two lengths cannot differ.
    // nullptr and bool take the overloads above.
    template <class Scalar> std::size_t operator()(Scalar x) const {
        std::string text;
        if constexpr (std::is_same_v<Scalar, double>) append_report_double(text, x);
        else if constexpr (std::is_same_v<Scalar, std::int64_t>) append_i64(text, x);
        else append_u64(text, x);
        return text.size();
    }
    std::size_t operator()(const std::string& s) const { return written_length(s); }
    std::size_t operator()(const Array& a) const {
        // Two brackets and one comma fewer than there are items make 1 + size: [1,2,3] gives 4 + 3
        // = 7. An empty array has just its brackets.
        std::size_t n = a.empty() ? 2 : 1 + a.size();
        for (const Value& v : a) n += compact_length(v);
        return n;
    }
    std::size_t operator()(const Object& o) const {
        std::size_t n = o.empty() ? 2 : 1 + o.size();
        // The 1 is the colon: {"a":1} gives 2 + 3 + 1 + 1 = 7.
        for (const auto& [k, v] : o) n += written_length(k) + 1 + compact_length(v);
        return n;
    }
};

}  // namespace

std::size_t compact_length(const Value& value) { return value.visit(LengthCounter{}); }

}  // namespace quorlin::json
