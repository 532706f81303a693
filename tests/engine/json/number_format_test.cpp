/*
 * Compares the text forms of doubles with hand-written strings and with the standard library.
 * There are three forms: the report form, which switches to an exponent for very large and very
 * small values, the message form, which never uses one, and the fixed form with a given number of
 * decimals. Tables pin the layout rules and edge cases, then large sets of pseudo-random values
 * are checked against std::to_chars and printf. The generators have constant seeds, so a failure
 * repeats on the next run. The last test covers the conversions and the multiplication that clamp
 * instead of overflowing.
 */
#include "json/number_format.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/saturate.hpp"

namespace quorlin::json {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ReportDouble, LaysOutShortestDigits) {
    // The layout changes between 1e15, still written out, and 1e16, and between 0.00001 and
    // 0.000001. Infinity and NaN become null because JSON has no number for them, while negative
    // zero keeps its sign.
    const std::pair<double, const char*> cases[] = {
        {0.0, "0.0"},          {-0.0, "-0.0"},        {1.0, "1.0"},
        {0.25, "0.25"},        {12.34, "12.34"},      {1e15, "1000000000000000.0"},
        {1e16, "1e16"},        {1.234e33, "1.234e33"}, {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},    {0.0001234, "0.0001234"}, {0.00001, "0.00001"},
        {0.000001, "1e-6"},    {-2.5, "-2.5"},        {123456789012345680.0, "1.2345678901234568e17"},
        {0.1 + 0.2, "0.30000000000000004"}, {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e308"},
        {kInf, "null"},        {-kInf, "null"},       {kNaN, "null"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(report_double(value), expected) << value;
}

TEST(ReportDouble, WholeNumbersPrintTheirDigits) {
    // Below 2^53 every whole number prints as its digits and ".0" (at 1e16 and
    // above the exponent form takes over); just past 2^53 the shortest digits
    // of the double decide.
    std::mt19937_64 rng(1);
    std::vector<std::uint64_t> values = {1, 9, 10, 100, 120, 999999, 1000000000000000, 4503599627370497,
                                         9007199254740991, 9007199254740990, 9999999999999999 - 1};
    // The modulus runs through the powers 2^1 to 2^53, so short numbers are drawn as often as long
    // ones. An even spread over the whole range would hardly ever give a small value.
    for (int i = 0; i < 20000; ++i) values.push_back(1 + rng() % (std::uint64_t{1} << (1 + i % 53)));
    for (const std::uint64_t v : values) {
        // From 2^53 on not every integer has a double of its own, so the digits of v could differ
        // from those of d. This also drops the last listed value and a draw of exactly 2^53.
        if (v >= 10000000000000000ULL || v >= (std::uint64_t{1} << 53)) continue;
        const auto d = static_cast<double>(v);
        EXPECT_EQ(report_double(d), std::to_string(v) + ".0") << v;
        EXPECT_EQ(report_double(-d), "-" + std::to_string(v) + ".0") << v;
        // The message form of a whole number has no ".0", unlike the report form.
        EXPECT_EQ(message_double(d), std::to_string(v)) << v;
    }
    EXPECT_EQ(report_double(9007199254740992.0), "9007199254740992.0");
    EXPECT_EQ(report_double(9007199254740994.0), "9007199254740994.0");
    EXPECT_EQ(report_double(1e17), "1e17");
    EXPECT_EQ(report_double(0.5), "0.5");
    EXPECT_EQ(report_double(2.5), "2.5");
}

// The report form built from the standard library's shortest scientific
// text: the digits and exponent it chooses, laid out by the report's rules.
std::string report_form_by_to_chars(double value) {
    if (!std::isfinite(value)) return "null";
    std::string sign = std::signbit(value) ? "-" : "";
    if (value == 0.0) return sign + "0.0";
    char buf[64];
    // The sign was taken off above, so the text always starts with a digit, as in "1.234e+01" for
    // 12.34.
    const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
    const std::string text(buf, res.ptr);
    const std::size_t e = text.find('e');
    // The mantissa may be a single digit without a point, as in "5e-324", where e is 1 and there
    // is nothing more to take. For "1.234e+01" this collects "1234".
    std::string digits = text.substr(0, 1) + (e > 1 ? text.substr(2, e - 2) : "");
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    const int point = std::stoi(text.substr(e + 1)) + 1;  // digits before the decimal point
    const int count = static_cast<int>(digits.size());
    // Whole numbers are padded with zeros: 100 has digits "1" and point 3, so two zeros follow.
    // This test has to come before the next one, where substr(point) would throw when point is
    // greater than the number of digits. The limit of 16 lets 1e15 through, with point 16, but not
    // 1e16, with point 17.
    if (point >= count && point <= 16) return sign + digits + std::string(point - count, '0') + ".0";
    if (point > 0 && point <= 16) return sign + digits.substr(0, point) + "." + digits.substr(point);
    // For 0.00001 point is -4, which puts four zeros after "0.". For 0.000001 it is -5, so the
    // exponent form below applies.
    if (point > -5 && point <= 0) return sign + "0." + std::string(-point, '0') + digits;
    return sign + digits.substr(0, 1) + (count > 1 ? "." + digits.substr(1) : "") + "e" + std::to_string(point - 1);
}

TEST(ReportDouble, NearTheLayoutThresholdsAndAtTheEdgesOfTheRange) {
    // Some literals are not doubles themselves and round first: 9007199254740993 lies halfway
    // between two doubles and becomes 9007199254740992. The two values near 2.225e-308 are the
    // smallest normal double and the largest subnormal.
    const std::pair<double, const char*> cases[] = {
        {9999999999999998.0, "9999999999999998.0"}, {1e16 - 2, "9999999999999998.0"},
        {12345678901234567.0, "1.2345678901234568e16"}, {0.0001, "0.0001"}, {0.00009999999999999999, "0.00009999999999999999"},
        {0.00009, "0.00009"}, {0.000009, "9e-6"}, {123456.789e-9, "0.000123456789"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"}, {2.225073858507201e-308, "2.225073858507201e-308"},
        {4.9406564584124654e-324, "5e-324"}, {9.8813129168249309e-324, "1e-323"}, {1e23, "1e23"},
        {8.41e21, "8.41e21"}, {5.0e-324 * 3, "1.5e-323"}, {0.3, "0.3"}, {2.0 / 3.0, "0.6666666666666666"},
        {1.0 / 3.0, "0.3333333333333333"}, {100.0 / 3.0, "33.333333333333336"}, {9007199254740993.0, "9007199254740992.0"},
        {18014398509481984.0, "1.8014398509481984e16"}, {0.1, "0.1"}, {-1e-300, "-1e-300"}, {1e308, "1e308"},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(report_double(value), expected) << value;
        // The reference function has to match the hand-written texts too, since the next test has
        // nothing else to compare with.
        EXPECT_EQ(report_double(value), report_form_by_to_chars(value)) << value;
    }
}

TEST(ReportDouble, SameTextAsTheLibraryShortestDigitsOnManyDoubles) {
    // Random bit patterns (every exponent, subnormals included), short
    // decimals, powers of two and ten and their neighbours, whole numbers.
    std::mt19937_64 rng(18);
    std::vector<double> values;
    for (int i = 0; i < 200000; ++i) {
        const std::uint64_t bits = rng();
        // Some patterns are NaN or infinity; both sides answer null for them, so they need no
        // filter.
        values.push_back(std::bit_cast<double>(bits));
        // Shifting by 12 clears the sign and the exponent field and leaves the 52 fraction bits,
        // which makes the value subnormal or zero.
        values.push_back(std::bit_cast<double>(bits >> 12));  // subnormal
        values.push_back(static_cast<double>(rng() % 1000000) / std::pow(10.0, static_cast<double>(rng() % 15)));
        values.push_back(static_cast<double>(rng() >> (rng() % 64)));
    }
    for (int e = -1074; e <= 1023; ++e) values.push_back(std::ldexp(1.0, e));
    for (int e = -323; e <= 308; ++e) {
        const double p = std::pow(10.0, e);
        // The neighbours on either side of a power of ten are where the digit count or the
        // exponent can come out wrong. Stepping towards 1e308 instead of infinity keeps the
        // largest one finite.
        values.insert(values.end(), {p, std::nextafter(p, 0.0), std::nextafter(p, 1e308)});
    }
    std::size_t mismatches = 0;
    for (const double v : values) {
        // The counter stands after the && and so rises on mismatches alone. Ten at most are
        // printed, while the total is still checked at the end. The bit pattern in the message
        // identifies the exact double.
        if (report_double(v) != report_form_by_to_chars(v) && ++mismatches <= 10)
            ADD_FAILURE() << std::bit_cast<std::uint64_t>(v) << ": " << report_double(v) << " vs "
                          << report_form_by_to_chars(v);
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST(MessageDouble, PlainDecimalWithoutExponent) {
    // The smallest double, 5e-324, needs 323 zeros after the point, and the largest has 17 digits
    // and 292 zeros, 309 in all. Unlike the report form, NaN and infinity are spelled out here.
    const std::pair<double, std::string> cases[] = {
        {5.0, "5"},  {0.25, "0.25"}, {-1.0, "-1"}, {1e21, "1000000000000000000000"},
        {1e-7, "0.0000001"}, {kNaN, "NaN"}, {kInf, "inf"}, {-kInf, "-inf"}, {0.1, "0.1"},
        {-0.0, "-0"}, {1234.5678, "1234.5678"}, {5e-324, "0." + std::string(323, '0') + "5"},
        // Large values keep their shortest digits, padded with zeros, rather
        // than the exact binary expansion.
        {1e23, "1" + std::string(23, '0')},
        {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
        {123456789012345680.0, "123456789012345680"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(message_double(value), expected) << value;
}

TEST(FixedDouble, ExactBinaryValueTiesToEven) {
    EXPECT_EQ(fixed_double(1.0, 4), "1.0000");
    EXPECT_EQ(fixed_double(-0.0, 4), "-0.0000");
    EXPECT_EQ(fixed_double(0.125, 2), "0.12");   // exact tie goes to even
    EXPECT_EQ(fixed_double(0.375, 2), "0.38");
    EXPECT_EQ(fixed_double(2.675, 2), "2.67");   // 2.675 is stored slightly below
    EXPECT_EQ(fixed_double(-1.0, 2), "-1.00");
    // 1e300 has 301 digits before the point; the point and one decimal make 303 characters.
    EXPECT_EQ(fixed_double(1e300, 1).size(), 303u);
}

TEST(FixedDouble, SameTextAsPrintfForValuesItComputesItself) {
    // Below 10^9 with up to nine decimals the digits come from integer
    // arithmetic on the exact binary value; printf is the reference.
    const std::pair<double, int> edges[] = {
        {0.5, 0},   {1.5, 0},     {2.5, 0},    {-0.5, 0},  {-0.0004, 3}, {0.0005, 3},  {0.0015, 3},
        {999999999.9999999, 9},   {1e-320, 4}, {-1e-320, 4}, {123.4565, 3}, {56.7005, 3}, {0.125, 1},
    };
    std::mt19937_64 rng(7);
    std::vector<std::pair<double, int>> cases(std::begin(edges), std::end(edges));
    for (int i = 0; i < 200000; ++i) {
        const int decimals = static_cast<int>(rng() % 10);
        cases.emplace_back(std::bit_cast<double>(rng()), decimals);
        cases.emplace_back(static_cast<double>(rng() % 100000000) / 1000.0, decimals);   // durations
        // Multiples of 1/8 are exact in binary, so 0.125 with two decimals or 0.5 with none is a
        // true tie. Subtracting 5000 makes some of the values negative.
        cases.emplace_back(static_cast<double>(rng() % 100000) / 8.0 - 5000.0, decimals);  // exact ties
        cases.emplace_back(std::ldexp(static_cast<double>(rng() % 1000000), -static_cast<int>(rng() % 80)), decimals);
    }
    char buf[512];
    std::size_t mismatches = 0;
    for (const auto& [value, decimals] : cases) {
        // Below 1e100 the longest text is a sign, 100 digits, the point and nine decimals, 111
        // characters, which fits the buffer.
        if (!std::isfinite(value) || std::fabs(value) >= 1e100) continue;
        std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
        if (fixed_double(value, decimals) != buf && ++mismatches <= 10)
            ADD_FAILURE() << value << " with " << decimals << ": " << fixed_double(value, decimals) << " vs " << buf;
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST(Saturate, DoubleToIntegerNeverOverflows) {
    EXPECT_EQ(saturating_cast<std::uint64_t>(kNaN), 0u);
    EXPECT_EQ(saturating_cast<std::uint64_t>(-5.0), 0u);
    EXPECT_EQ(saturating_cast<std::uint64_t>(1e300), std::numeric_limits<std::uint64_t>::max());
    // This is 2^64, one more than the largest 64-bit unsigned value, and the signed case below
    // uses 2^63 in the same way. Converting such a double with a plain cast is undefined
    // behaviour, so the range has to be tested first.
    EXPECT_EQ(saturating_cast<std::uint64_t>(18446744073709551616.0), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(saturating_cast<std::int32_t>(-1e10), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(saturating_cast<std::int64_t>(9223372036854775808.0), std::numeric_limits<std::int64_t>::max());
    // A half is rounded up here, whereas fixed_double sends an exact tie to the even digit.
    EXPECT_EQ(round_to_u64(2.5), 3u);
    EXPECT_EQ(saturating_mul(1ull << 40, 1ull << 40), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace quorlin::json
