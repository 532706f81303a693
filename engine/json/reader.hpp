// A streaming JSON reader that reports problems as "{detail} at line L
// column C", the position being where the reader stands when it finds the
// problem (line and column count from 1; the column counts bytes).
//
// `Reader` is the building block of typed readers: it peeks and consumes
// tokens and throws `ReadError` with the composed message. Nesting deeper
// than MAX_DEPTH levels fails with "recursion limit exceeded" instead of
// exhausting the stack. `parse_value` reads exactly one document into a
// generic `Value`.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "json/value.hpp"

namespace quorlin::json {

inline constexpr int MAX_DEPTH = 128;

struct ReadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A number token as read: a non-negative integer that fits u64, a negative
// integer that fits i64, or a double (every other number, "-0" included).
using Number = std::variant<std::uint64_t, std::int64_t, double>;

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Skips whitespace and returns the next byte without consuming it.
    std::optional<char> peek_token();
    void advance() { ++index_; }
    std::size_t index() const { return index_; }

    // Errors positioned after what was consumed, or at the peeked byte.
    [[noreturn]] void fail(std::string_view detail) const;
    [[noreturn]] void fail_peek(std::string_view detail) const;

    // Token readers; each expects the token to start at the next non-space.
    std::string read_string();  // the opening quote is next
    Number read_number();       // '-' or a digit is next
    void read_literal(std::string_view rest);  // after the first letter was consumed

    // Containers. begin_* consumes the bracket and enters one nesting level.
    void begin_object();
    // Returns false at the closing brace (not consumed); reads the key only.
    bool next_key(std::string& key, bool& first);
    void expect_colon();
    void end_object();
    void begin_array();
    // Returns false at the closing bracket (not consumed); consumes a comma.
    bool next_element(bool& first);
    void end_array();

    Value read_value();
    void skip_value();
    // Only whitespace may follow the document.
    void finish();

    // A description of the next value for "invalid type" messages, consuming
    // scalars ("integer `5`", "string \"x\"", "null", "map", "sequence").
    std::string describe_next();

private:
    void enter();
    void leave() { --depth_; }
    void read_hex_escape(std::string& out);
    unsigned read_hex4();

    std::string_view text_;
    std::size_t index_ = 0;
    int depth_ = 0;
};

// Descriptions used by "invalid type" and "invalid value" messages.
std::string describe_number(const Number& n);
std::string describe_string(std::string_view s);
// The same description for a value that was already read whole.
std::string describe_value(const Value& v);

struct ParsedValue {
    std::optional<Value> value;
    std::string error;
};

ParsedValue parse_value(std::string_view text);

}  // namespace quorlin::json
