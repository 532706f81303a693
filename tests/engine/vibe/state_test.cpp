/*
 * Checks how numbers and whole states are turned into text keys, and that the compact codes for
 * single cells agree with those texts. append_fixed4 is held against the C library's "%.4f" on
 * chosen and random values. The state tests then rely on that text format, both in state_key and
 * when deciding which numbers must share a key_code.
 */
#include "vibe/state.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "vibe/key_interner.hpp"

namespace quorlin::vibe {
namespace {

std::string printf4(double v) {
    // The largest doubles have 309 digits before the point, so 512 bytes hold them with sign,
    // point and four decimals.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.4f", v);
    return buf;
}

std::string fixed4(double v) {
    std::string s;
    append_fixed4(s, v);
    return s;
}

TEST(VibeStateFixed4, MatchesPrintfOnChosenValues) {
    struct Case {
        double value;
        const char* text;
    };
    // Ties are judged on the exact binary value. 0.03125 is 312.5 ten-thousandths and goes down to
    // the even 312, while 0.09375 is 937.5 and goes up to 938.
    const Case cases[] = {
        {0.0, "0.0000"},
        {-0.0, "-0.0000"},
        {-0.00001, "-0.0000"},        // rounds to zero, keeps its sign
        {1.0, "1.0000"},
        {0.03125, "0.0312"},          // exact tie: to even
        {0.09375, "0.0938"},          // exact tie: to even
        {2.00005, "2.0000"},          // the double lies below the decimal tie
        {0.99995, "1.0000"},          // the double lies above it: carry into the whole part
        {9.99996, "10.0000"},         // carry into the whole part
        {-12.5, "-12.5000"},
        {std::ldexp(1.0, 63), "9223372036854775808.0000"},
        {18446744073709549568.0, "18446744073709549568.0000"},  // largest double below 2^64
        {std::ldexp(1.0, 64), "18446744073709551616.0000"},     // general formatter from here
        {4.9e-324, "0.0000"},
        {-4.9e-324, "-0.0000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fixed4(c.value), c.text) << c.value;
        EXPECT_EQ(fixed4(c.value), printf4(c.value)) << c.value;
    }
    // These are compared with literals only, because printf spells NaN differently.
    EXPECT_EQ(fixed4(std::numeric_limits<double>::quiet_NaN()), "NaN");
    EXPECT_EQ(fixed4(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(fixed4(-std::numeric_limits<double>::infinity()), "-inf");
    EXPECT_EQ(fixed4(1e308), printf4(1e308));
}

TEST(VibeStateFixed4, MatchesPrintfOnRandomValues) {
    // The fixed seed makes a failure repeatable. Exponents up to 70 take the values across 2^64,
    // where the formatting path changes.
    std::mt19937_64 rng(12345);
    std::uniform_int_distribution<int> exponent(-40, 70);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<std::uint64_t> bits;
    for (int i = 0; i < 100000; ++i) {
        const double v = std::ldexp(mantissa(rng), exponent(rng));
        ASSERT_EQ(fixed4(v), printf4(v)) << v;
        // Quarter-ticks land on exact decimal ties.
        const double tie = static_cast<double>(static_cast<std::int64_t>(bits(rng) % 2000000) - 1000000) / 32.0;
        // The numerator runs from -1000000 to 999999. One thirty-second is 312.5 ten-thousandths,
        // so odd numerators give exact ties and even ones don't.
        ASSERT_EQ(fixed4(tie), printf4(tie)) << tie;
    }
}

TEST(VibeStateKey, WritesEveryKindOfValue) {
    VibeSchema schema;
    schema.variables["x"].initial = 1;
    schema.variables["flag"].initial = true;
    schema.variables["s"].initial = "a|b";
    schema.variables["n"].initial = nullptr;
    schema.variables["o"].initial = json::Object{{"k", json::Array{1, "z"}}};
    schema.variables["big"].initial = std::uint64_t{18446744073709551615u};
    const State s = initial_state(schema);
    // Entries come in name order, not in the order they were set. Texts are quoted, so the `|`
    // inside `s` can be told from the separator. `big` is 2^64 - 1, which rounds to 2^64 as a
    // double.
    EXPECT_EQ(state_key(s),
              "big:18446744073709551616.0000|flag:true|n:null|o:{\"k\":[1,\"z\"]}|s:\"a|b\"|x:1.0000");
    EXPECT_EQ(s.number("x"), 1.0);
    // A boolean is not converted to 0 or 1; it gives no number, just as an unknown name does.
    EXPECT_EQ(s.number("flag"), std::nullopt);
    EXPECT_EQ(s.number("missing"), std::nullopt);
    EXPECT_EQ(s.value(*s.variables().index_of("flag")), json::Value(true));
}

TEST(VibeStateKey, CodesAgreeWithTexts) {
    // Two numbers share a code exactly when they print alike.
    const double values[] = {1.00001, 1.00002, 1.00006, -0.0, 0.0, -0.00001, 1e20, 1e20 + 16384.0,
                             std::nan(""), -std::nan(""), HUGE_VAL};
    for (double a : values) {
        for (double b : values) {
            EXPECT_EQ(key_code(Cell::of_number(a)) == key_code(Cell::of_number(b)), fixed4(a) == fixed4(b))
                << a << " " << b;
        }
    }
    // A null cell must not collide with the number zero, or two different states could be taken
    // for one.
    EXPECT_FALSE(key_code(Cell::null()) == key_code(Cell::of_number(0.0)));
}

}  // namespace
}  // namespace quorlin::vibe
