/*
 * Walks JSON text with one forward index and turns it into a Value, a short description, or a
 * ReadError naming line and column. Values start with peek_token, whose byte picks the token
 * reader. Containers run begin_*, then next_key or next_element until it returns false, then
 * end_*, which pairs each enter with a leave when nothing fails. Errors leave by exception from
 * any depth, and parse_value turns them into a returned message. The position is computed only
 * when an error is raised, so ordinary reading keeps no line count.
 */
#include "json/reader.hpp"

#include <charconv>
#include <cmath>

#include "common/cancellation.hpp"
#include "json/number_format.hpp"

namespace quorlin::json {
namespace {

// Long runs of one kind (blanks, a string's plain characters) poll once per
// this many bytes.
constexpr std::size_t LONG_RUN_MASK = 0xFFF;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Writes six payload bits per trailing byte: 0x20AC becomes E2 82 AC. Surrogates are not rejected
// here; read_hex_escape keeps them out.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    auto cont = [&](std::size_t k) {
        return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    };
    if (b0 < 0x80) return 1;
    // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms; like stray
    // continuation bytes they reach the final return 0.
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        const auto b1 = static_cast<unsigned char>(s[i + 1]);
        if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
        if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        const auto b1 = static_cast<unsigned char>(s[i + 1]);
        // A second byte below 0x90 would encode a code point under 0x10000, which fits in three
        // bytes.
        if (b0 == 0xF0 && b1 < 0x90) return 0;
        if (b0 == 0xF4 && b1 >= 0x90) return 0;
        return 4;
    }
    return 0;
}

}  // namespace

std::optional<char> Reader::peek_token() {
    // Every token passes here: reading a document answers cancellation.
    poll_cancellation();
    while (index_ < text_.size() && is_space(text_[index_])) {
        ++index_;
        if ((index_ & LONG_RUN_MASK) == 0) poll_cancellation();
    }
    if (index_ >= text_.size()) return std::nullopt;
    return text_[index_];
}

// The column is the number of bytes consumed since the last newline. With "[1 x" and index_ at 3,
// fail reports column 3, while fail_peek reports 4, the place of the x.
void Reader::fail(std::string_view detail) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    const std::size_t end = std::min(index_, text_.size());
    for (std::size_t i = 0; i < end; ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    std::string msg(detail);
    msg += " at line ";
    append_u64(msg, line);
    msg += " column ";
    append_u64(msg, end - line_start);
    throw ReadError(msg);
}

// Raises the error from a copy moved one byte on, so the peeked byte counts although it was not
// consumed. At the end of the text the clamp makes this equal to fail.
void Reader::fail_peek(std::string_view detail) const {
    Reader copy = *this;
    copy.index_ = std::min(index_ + 1, text_.size());
    copy.fail(detail);
}

// Called before the bracket is consumed, so fail_peek points at the bracket itself. The count
// rises before the test: with MAX_DEPTH at 128, 127 open containers are accepted and the 128th
// fails. This bounds the recursion of read_value and skip_value.
void Reader::enter() {
    if (++depth_ >= MAX_DEPTH) fail_peek("recursion limit exceeded");
}

unsigned Reader::read_hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
        if (index_ >= text_.size()) fail("EOF while parsing a string");
        const char c = text_[index_++];
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else fail("invalid escape");
        v = v * 16 + d;
    }
    return v;
}

// Entered after the backslash and the u were consumed. JSON spells code points above 0xFFFF as two
// escapes, so a high surrogate must be followed directly by an escape holding a low one.
void Reader::read_hex_escape(std::string& out) {
    const unsigned first = read_hex4();
    if (first >= 0xDC00 && first <= 0xDFFF) fail("lone leading surrogate in hex escape");
    if (first < 0xD800 || first > 0xDBFF) {
        append_utf8(out, first);
        return;
    }
    if (index_ + 1 >= text_.size() || text_[index_] != '\\' || text_[index_ + 1] != 'u') {
        if (index_ >= text_.size()) fail("EOF while parsing a string");
        fail("unexpected end of hex escape");
    }
    index_ += 2;
    const unsigned second = read_hex4();
    if (second < 0xDC00 || second > 0xDFFF) fail("lone leading surrogate in hex escape");
    append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
}

// Copies plain stretches in one append: run marks the first byte not yet copied, and the stretch
// is flushed at each backslash and at the closing quote. The opening quote is skipped unchecked,
// so index_ must stand on it.
std::string Reader::read_string() {
    ++index_;  // opening quote
    std::string out;
    std::size_t run = index_;
    while (true) {
        if (index_ >= text_.size()) fail("EOF while parsing a string");
        const auto c = static_cast<unsigned char>(text_[index_]);
        if (c == '"') {
            out.append(text_.data() + run, index_ - run);
            ++index_;
            return out;
        }
        if (c == '\\') {
            out.append(text_.data() + run, index_ - run);
            ++index_;
            if (index_ >= text_.size()) fail("EOF while parsing a string");
            const char e = text_[index_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': read_hex_escape(out); break;
                default: fail("invalid escape");
            }
            // The escape is already in out in decoded form, so the next stretch has to begin after
            // it; otherwise its raw bytes would be copied too.
            run = index_;
            continue;
        }
        if (c < 0x20) {
            ++index_;
            fail("control character (\\u0000-\\u001F) found while parsing a string");
        }
        if (c < 0x80) {
            ++index_;
            if ((index_ & LONG_RUN_MASK) == 0) poll_cancellation();
            continue;
        }
        const std::size_t len = utf8_sequence_length(text_, index_);
        if (len == 0) {
            ++index_;
            fail("invalid unicode code point");
        }
        index_ += len;
    }
}

// Checks the grammar by hand before converting, since from_chars alone would accept forms JSON
// forbids, such as 01. An integer that does not fit 64 bits falls through to the double
// conversion: 18446744073709551616, one above the largest uint64, comes back as a double.
Number Reader::read_number() {
    const std::size_t start = index_;
    const bool negative = text_[index_] == '-';
    if (negative) ++index_;
    if (index_ >= text_.size()) fail("EOF while parsing a value");
    if (!is_digit(text_[index_])) fail_peek("invalid number");
    const std::size_t int_start = index_;
    if (text_[index_] == '0') {
        ++index_;
        if (index_ < text_.size() && is_digit(text_[index_])) fail_peek("invalid number");
    } else {
        while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
    }
    const std::size_t int_end = index_;
    bool is_float = false;
    if (index_ < text_.size() && text_[index_] == '.') {
        is_float = true;
        ++index_;
        if (index_ >= text_.size()) fail("EOF while parsing a value");
        if (!is_digit(text_[index_])) fail_peek("invalid number");
        while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
    }
    long long exp_value = 0;
    if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E')) {
        is_float = true;
        ++index_;
        bool exp_negative = false;
        if (index_ < text_.size() && (text_[index_] == '+' || text_[index_] == '-')) {
            exp_negative = text_[index_] == '-';
            ++index_;
        }
        if (index_ >= text_.size()) fail("EOF while parsing a value");
        if (!is_digit(text_[index_])) fail_peek("invalid number");
        while (index_ < text_.size() && is_digit(text_[index_])) {
            // Stops growing once the value has nine digits, so a very long exponent cannot
            // overflow; 999999999 is already far beyond the range of a double. The remaining
            // digits are still consumed.
            if (exp_value < 100000000) exp_value = exp_value * 10 + (text_[index_] - '0');
            ++index_;
        }
        if (exp_negative) exp_value = -exp_value;
    }
    // The sign is left out because from_chars refuses a minus sign for unsigned types; it is put
    // back on return.
    const char* first = text_.data() + (negative ? start + 1 : start);
    const char* last = text_.data() + index_;
    if (!is_float) {
        std::uint64_t magnitude = 0;
        auto res = std::from_chars(first, last, magnitude);
        if (res.ec == std::errc()) {
            if (!negative) return magnitude;
            // "-0" keeps its sign, which only a double can hold.
            if (magnitude == 0) return -0.0;
            // The negative range reaches one further than INT64_MAX. Subtracting from 0 in
            // unsigned arithmetic wraps, so -9223372036854775808 is built without signed overflow.
            if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
                return static_cast<std::int64_t>(0 - magnitude);
            }
        }
    }
    double value = 0.0;
    auto res = std::from_chars(first, last, value);
    if (res.ec == std::errc::result_out_of_range) {
        // Decide between overflow and underflow from the decimal magnitude.
        long long leading = static_cast<long long>(int_end - int_start);
        // leading places the first nonzero digit: 3 for "123", 0 for "0.5", -2 for "0.005". A
        // positive sum with the exponent means the number was too large: 1e400 gives 1 + 400 and
        // fails, while 1e-400 gives 1 - 400 and becomes zero.
        if (text_[int_start] == '0') {
            leading = 0;
            std::size_t k = int_end;
            if (k < text_.size() && text_[k] == '.') {
                ++k;
                while (k < text_.size() && text_[k] == '0') {
                    --leading;
                    ++k;
                }
            }
        }
        if (leading + exp_value > 0) fail("number out of range");
        value = 0.0;
    } else if (res.ec != std::errc()) {
        fail("invalid number");
    }
    if (!std::isfinite(value)) fail("number out of range");
    return negative ? -value : value;
}

void Reader::read_literal(std::string_view rest) {
    for (char expected : rest) {
        if (index_ >= text_.size()) fail("EOF while parsing a value");
        if (text_[index_] != expected) {
            ++index_;
            fail("expected ident");
        }
        ++index_;
    }
}

void Reader::begin_object() {
    enter();
    ++index_;
}

void Reader::expect_colon() {
    const auto c = peek_token();
    if (!c) fail_peek("EOF while parsing an object");
    if (*c != ':') fail_peek("expected `:`");
    ++index_;
}

// The caller sets first to true before its loop and must read the colon and the value before
// calling again. The flag tells whether a comma is due before the key.
bool Reader::next_key(std::string& key, bool& first) {
    auto c = peek_token();
    if (!c) fail_peek("EOF while parsing an object");
    if (*c == '}') return false;
    if (!first) {
        if (*c != ',') fail_peek("expected `,` or `}`");
        ++index_;
        c = peek_token();
        if (!c) fail_peek("EOF while parsing a value");
        if (*c == '}') fail_peek("trailing comma");
    }
    first = false;
    if (*c != '"') fail_peek("key must be a string");
    key = read_string();
    return true;
}

void Reader::end_object() {
    const auto c = peek_token();
    if (!c) fail_peek("EOF while parsing an object");
    if (*c != '}') fail_peek(*c == ',' ? "trailing comma" : "trailing characters");
    ++index_;
    leave();
}

void Reader::begin_array() {
    enter();
    ++index_;
}

// On true the element is still unread, and the caller must consume it before the next call. In
// [,1] the comma passes here and read_value refuses it with "expected value".
bool Reader::next_element(bool& first) {
    auto c = peek_token();
    if (!c) fail_peek("EOF while parsing a list");
    if (*c == ']') return false;
    if (!first) {
        if (*c != ',') fail_peek("expected `,` or `]`");
        ++index_;
        c = peek_token();
        if (!c) fail_peek("EOF while parsing a value");
        if (*c == ']') fail_peek("trailing comma");
    }
    first = false;
    return true;
}

void Reader::end_array() {
    auto c = peek_token();
    if (!c) fail_peek("EOF while parsing a list");
    // Looks past the comma to tell [1,] from a list with more elements than the caller read.
    if (*c == ',') {
        ++index_;
        c = peek_token();
        fail_peek(c && *c == ']' ? "trailing comma" : "trailing characters");
    }
    if (*c != ']') fail_peek("trailing characters");
    ++index_;
    leave();
}

// Recurses for each element and member. A literal is chosen by its first letter, which is consumed
// here because read_literal expects just the rest.
Value Reader::read_value() {
    const auto c = peek_token();
    if (!c) fail_peek("EOF while parsing a value");
    switch (*c) {
        case 'n': ++index_; read_literal("ull"); return Value(nullptr);
        case 't': ++index_; read_literal("rue"); return Value(true);
        case 'f': ++index_; read_literal("alse"); return Value(false);
        case '"': return Value(read_string());
        case '[': {
            begin_array();
            Array items;
            bool first = true;
            while (next_element(first)) items.push_back(read_value());
            end_array();
            items.shrink_to_fit();  // growth slack would outlive the read
            return Value(std::move(items));
        }
        case '{': {
            begin_object();
            Object members;
            bool first = true;
            std::string key;
            while (next_key(key, first)) {
                expect_colon();
                Value v = read_value();
                // insert_or_assign, unlike insert, overwrites, which lets the last of several
                // equal keys win. key may be moved from because next_key assigns it anew before it
                // is used again.
                members.insert_or_assign(std::move(key), std::move(v));
            }
            end_object();
            return Value(std::move(members));
        }
        default:
            if (*c == '-' || is_digit(*c)) {
                return std::visit([](auto n) { return Value(n); }, read_number());
            }
            fail_peek("expected value");
    }
}

// Checks the text as strictly as read_value, including number range and nesting depth, but builds
// no Value; strings are still decoded, then dropped.
void Reader::skip_value() {
    const auto c = peek_token();
    if (!c) fail_peek("EOF while parsing a value");
    switch (*c) {
        case 'n': ++index_; read_literal("ull"); return;
        case 't': ++index_; read_literal("rue"); return;
        case 'f': ++index_; read_literal("alse"); return;
        case '"': read_string(); return;
        case '[': {
            begin_array();
            bool first = true;
            while (next_element(first)) skip_value();
            end_array();
            return;
        }
        case '{': {
            begin_object();
            bool first = true;
            std::string key;
            while (next_key(key, first)) {
                expect_colon();
                skip_value();
            }
            end_object();
            return;
        }
        default:
            if (*c == '-' || is_digit(*c)) {
                read_number();
                return;
            }
            fail_peek("expected value");
    }
}

// Tests whether a byte is present, not its value, so a zero byte after the document also counts as
// trailing.
void Reader::finish() {
    if (peek_token()) fail_peek("trailing characters");
}

std::string describe_number(const Number& n) {
    std::string out;
    if (auto u = std::get_if<std::uint64_t>(&n)) {
        out = "integer `";
        append_u64(out, *u);
    } else if (auto i = std::get_if<std::int64_t>(&n)) {
        out = "integer `";
        append_i64(out, *i);
    } else {
        out = "floating point `";
        const std::string text = message_double(std::get<double>(n));
        out += text;
        // message_double writes 5.0 as "5"; the added ".0" keeps it apart from the integer 5 in
        // messages.
        if (text.find('.') == std::string::npos) out += ".0";
    }
    out += '`';
    return out;
}

std::string describe_string(std::string_view s) {
    std::string out = "string \"";
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    static constexpr char kHex[] = "0123456789abcdef";
                    out += "\\u{";
                    if (c >= 0x10) out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                    out += '}';
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

std::string describe_value(const Value& v) {
    struct Describe {
        std::string operator()(std::nullptr_t) const { return "null"; }
        std::string operator()(bool b) const { return b ? "boolean `true`" : "boolean `false`"; }
        std::string operator()(std::int64_t i) const { return describe_number(i); }
        std::string operator()(std::uint64_t u) const { return describe_number(u); }
        std::string operator()(double d) const { return describe_number(d); }
        std::string operator()(const std::string& s) const { return describe_string(s); }
        std::string operator()(const Array&) const { return "sequence"; }
        std::string operator()(const Object&) const { return "map"; }
    };
    return v.visit(Describe{});
}

// An opening bracket stays unread, so an error raised next with fail is placed before it; after a
// scalar it is placed behind the whole token.
std::string Reader::describe_next() {
    const auto c = peek_token();
    if (!c) fail_peek("EOF while parsing a value");
    switch (*c) {
        case 'n': ++index_; read_literal("ull"); return "null";
        case 't': ++index_; read_literal("rue"); return "boolean `true`";
        case 'f': ++index_; read_literal("alse"); return "boolean `false`";
        case '"': return describe_string(read_string());
        case '[': return "sequence";
        case '{': return "map";
        default:
            if (*c == '-' || is_digit(*c)) return describe_number(read_number());
            fail_peek("expected value");
    }
}

// Exactly one of the two results is filled, and a failure always has text because fail appends the
// position. Exceptions other than ReadError pass through to the caller.
ParsedValue parse_value(std::string_view text) {
    try {
        Reader reader(text);
        Value v = reader.read_value();
        reader.finish();
        return {std::move(v), {}};
    } catch (const ReadError& e) {
        return {std::nullopt, e.what()};
    }
}

}  // namespace quorlin::json
