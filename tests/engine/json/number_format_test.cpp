#include "json/number_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "common/saturate.hpp"

namespace quorlin::json {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ReportDouble, LaysOutShortestDigits) {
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
    for (int i = 0; i < 20000; ++i) values.push_back(1 + rng() % (std::uint64_t{1} << (1 + i % 53)));
    for (const std::uint64_t v : values) {
        if (v >= 10000000000000000ULL || v >= (std::uint64_t{1} << 53)) continue;
        const auto d = static_cast<double>(v);
        EXPECT_EQ(report_double(d), std::to_string(v) + ".0") << v;
        EXPECT_EQ(report_double(-d), "-" + std::to_string(v) + ".0") << v;
        EXPECT_EQ(message_double(d), std::to_string(v)) << v;
    }
    EXPECT_EQ(report_double(9007199254740992.0), "9007199254740992.0");
    EXPECT_EQ(report_double(9007199254740994.0), "9007199254740994.0");
    EXPECT_EQ(report_double(1e17), "1e17");
    EXPECT_EQ(report_double(0.5), "0.5");
    EXPECT_EQ(report_double(2.5), "2.5");
}

TEST(MessageDouble, PlainDecimalWithoutExponent) {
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
    EXPECT_EQ(fixed_double(1e300, 1).size(), 303u);
}

TEST(Saturate, DoubleToIntegerNeverOverflows) {
    EXPECT_EQ(saturating_cast<std::uint64_t>(kNaN), 0u);
    EXPECT_EQ(saturating_cast<std::uint64_t>(-5.0), 0u);
    EXPECT_EQ(saturating_cast<std::uint64_t>(1e300), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(saturating_cast<std::uint64_t>(18446744073709551616.0), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(saturating_cast<std::int32_t>(-1e10), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(saturating_cast<std::int64_t>(9223372036854775808.0), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(round_to_u64(2.5), 3u);
    EXPECT_EQ(saturating_mul(1ull << 40, 1ull << 40), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace quorlin::json
