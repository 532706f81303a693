/*
 * Feeds JSON text to the parser and checks either the exact error message with its position or the
 * text obtained by writing the parsed value again. The parser reports failure through an empty
 * value and an error string. The last tests call the string writer directly and look at which
 * bytes it escapes.
 */
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"

namespace quorlin::json {
namespace {

TEST(ParseValue, ReportsSyntaxErrorsWithPosition) {
    // For an unexpected character the column is its own place, counted from 1 on each line; at the
    // end of the input it is the number of characters read, hence 0 for empty text. The lone NUL
    // needs an explicit length, because a plain C string would end before it.
    const std::pair<std::string, const char*> cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"{}{}", "trailing characters at line 1 column 3"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[\n  tru]", "expected ident at line 2 column 6"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1e400", "number out of range at line 1 column 5"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\\qb\"", "invalid escape at line 1 column 4"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 7"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {std::string("\"a\x01\""), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {std::string("\"\xff\""), "invalid unicode code point at line 1 column 2"},
        {std::string("\"\xed\xa0\x80\""), "invalid unicode code point at line 1 column 2"},
        {std::string("\0", 1), "expected value at line 1 column 1"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
    };
    for (const auto& [text, expected] : cases) {
        const ParsedValue parsed = parse_value(text);
        EXPECT_FALSE(parsed.value) << text;
        EXPECT_EQ(parsed.error, expected) << text;
    }
}

TEST(ParseValue, DeepNestingStopsAtTheLimit) {
    // The 128th bracket is refused, so hostile or broken input cannot drive the recursion 100000
    // levels deep and exhaust the stack.
    const std::string deep(100000, '[');
    const ParsedValue parsed = parse_value(deep);
    EXPECT_EQ(parsed.error, "recursion limit exceeded at line 1 column 128");
    std::string ok;
    for (int i = 0; i < MAX_DEPTH - 1; ++i) ok += '[';
    for (int i = 0; i < MAX_DEPTH - 1; ++i) ok += ']';
    EXPECT_TRUE(parse_value(ok).value);
}

TEST(ParseValue, NormalisesOnRewrite) {
    // Keys come out sorted, and the last of two equal keys wins. 18446744073709551616 is one too
    // large for 64 bits and becomes a double. An integer -0 turns into -0.0 to keep its sign, and
    // 1e-400 underflows to 0.0, although 1e400 is an error.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"z":1,"a":2})", R"({"a":2,"z":1})"},
        {R"({"k":1,"k":2})", R"({"k":2})"},
        {"[18446744073709551615,-9223372036854775808,18446744073709551616]",
         "[18446744073709551615,-9223372036854775808,1.8446744073709552e19]"},
        {"[1.0,1e2,-0.0,-0,0.1,1e-400]", "[1.0,100.0,-0.0,-0.0,0.1,0.0]"},
        {R"("\u00e9\ud83d\ude00\/\n")", "\"\xc3\xa9\xf0\x9f\x98\x80/\\n\""},
        {" \t\n[true,false,null] \r\n", "[true,false,null]"},
    };
    for (const auto& [text, expected] : cases) {
        const ParsedValue parsed = parse_value(text);
        // ASSERT leaves the test here, before the next line would dereference an empty value.
        ASSERT_TRUE(parsed.value) << text << ": " << parsed.error;
        EXPECT_EQ(to_string(*parsed.value), expected);
    }
}

TEST(WriteString, EscapesOnlyWhatJsonRequires) {
    std::string out;
    // The explicit length of 12 counts bytes, with é taking two. The byte 0x7f and those of é pass
    // through unchanged.
    append_string(out, std::string("q\"b\\n\n\t\x01\x1f\x7f\xc3\xa9", 12));
    EXPECT_EQ(out, "\"q\\\"b\\\\n\\n\\t\\u0001\\u001f\x7f\xc3\xa9\"");
}

TEST(WriteString, FindsEveryByteToEscapeAtAnyPosition) {
    // Plain stretches are skipped a word at a time: each escaped byte is
    // tried at every offset of a text longer than several words, between
    // plain ASCII and bytes of 0x80 and above (which are never escaped).
    const std::pair<char, std::string> escapes[] = {
        {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\t', "\\t"}, {'\0', "\\u0000"}, {'\x1f', "\\u001f"},
    };
    for (const char filler : {'a', '\x7f', '\xe9', ' '}) {
        for (const auto& [byte, escaped] : escapes) {
            // With words of eight bytes, 27 is three words and three bytes more, so the remainder
            // after the last full word is tried as well.
            for (std::size_t at = 0; at < 27; ++at) {
                std::string text(27, filler);
                text[at] = byte;
                std::string out;
                append_string(out, text);
                EXPECT_EQ(out, "\"" + std::string(at, filler) + escaped + std::string(26 - at, filler) + "\"")
                    << static_cast<int>(byte) << " at " << at;
            }
        }
    }
}

}  // namespace
}  // namespace quorlin::json
