#include "json/number_format.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>

namespace quorlin::json {
namespace {

// Shortest round-trip decimal digits of a finite, non-zero |value|, with the
// decimal exponent such that value = digits * 10^exponent.
struct Decimal {
    char digits[20];
    int count = 0;
    int exponent = 0;
};

Decimal shortest_digits(double magnitude) {
    // A whole number below 2^53 is its own shortest form: every integer there
    // is a double, so no shorter digit string lies within half a unit of it.
    if (magnitude >= 1.0 && magnitude < 9007199254740992.0 && magnitude == std::floor(magnitude)) {
        auto n = static_cast<std::uint64_t>(magnitude);
        Decimal d;
        while (n % 10 == 0) {
            n /= 10;
            ++d.exponent;
        }
        char reversed[20];
        int count = 0;
        for (; n != 0; n /= 10) reversed[count++] = static_cast<char>('0' + n % 10);
        for (int i = 0; i < count; ++i) d.digits[i] = reversed[count - 1 - i];
        d.count = count;
        return d;
    }
    std::array<char, 40> buf{};
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), magnitude,
                             std::chars_format::scientific);
    Decimal d;
    const char* p = buf.data();
    const char* end = res.ptr;
    int e10 = 0;
    for (; p < end && *p != 'e'; ++p) {
        if (*p >= '0' && *p <= '9') d.digits[d.count++] = *p;
    }
    if (p < end) {
        ++p;
        bool neg = false;
        if (*p == '+' || *p == '-') neg = (*p++ == '-');
        int v = 0;
        for (; p < end; ++p) v = v * 10 + (*p - '0');
        e10 = neg ? -v : v;
    }
    // Scientific form is d.ddd * 10^e10, i.e. digits * 10^(e10 - (count - 1)).
    while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
    d.exponent = e10 - (d.count - 1);
    return d;
}

// Message texts spell NaN and the infinities out; returns false for finite values.
bool append_non_finite(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return true;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return true;
    }
    return false;
}

}  // namespace

void append_report_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    if (std::signbit(value)) out += '-';
    if (value == 0.0) {
        out += "0.0";
        return;
    }
    const Decimal d = shortest_digits(std::fabs(value));
    const int kk = d.count + d.exponent;
    if (d.exponent >= 0 && kk <= 16) {
        out.append(d.digits, d.count);
        out.append(static_cast<std::size_t>(d.exponent), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out.append(d.digits, kk);
        out += '.';
        out.append(d.digits + kk, d.count - kk);
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out.append(d.digits, d.count);
    } else {
        out += d.digits[0];
        if (d.count > 1) {
            out += '.';
            out.append(d.digits + 1, d.count - 1);
        }
        out += 'e';
        append_i64(out, kk - 1);
    }
}

std::string report_double(double value) {
    std::string s;
    append_report_double(s, value);
    return s;
}

void append_message_double(std::string& out, double value) {
    if (append_non_finite(out, value)) return;
    if (std::signbit(value)) out += '-';
    if (value == 0.0) {
        out += '0';
        return;
    }
    // The shortest digits laid out in plain decimal: a large value is padded
    // with zeros (1e23 prints as 1 and 23 zeros, not its exact binary value).
    const Decimal d = shortest_digits(std::fabs(value));
    const int kk = d.count + d.exponent;
    if (d.exponent >= 0) {
        out.append(d.digits, d.count);
        out.append(static_cast<std::size_t>(d.exponent), '0');
    } else if (kk > 0) {
        out.append(d.digits, kk);
        out += '.';
        out.append(d.digits + kk, d.count - kk);
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out.append(d.digits, d.count);
    }
}

std::string message_double(double value) {
    std::string s;
    append_message_double(s, value);
    return s;
}

void append_fixed_double(std::string& out, double value, int decimals) {
    if (append_non_finite(out, value)) return;
    std::array<char, 400> buf{};
    const int n = std::snprintf(buf.data(), buf.size(), "%.*f", decimals, value);
    if (n > 0 && static_cast<std::size_t>(n) < buf.size()) {
        out.append(buf.data(), static_cast<std::size_t>(n));
        return;
    }
    std::string big(static_cast<std::size_t>(n > 0 ? n : 0) + 1, '\0');
    std::snprintf(big.data(), big.size(), "%.*f", decimals, value);
    big.pop_back();
    out += big;
}

std::string fixed_double(double value, int decimals) {
    std::string s;
    append_fixed_double(s, value, decimals);
    return s;
}

void append_u64(std::string& out, std::uint64_t value) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

std::string u64_text(std::uint64_t value) {
    std::string s;
    append_u64(s, value);
    return s;
}

void append_i64(std::string& out, std::int64_t value) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

}  // namespace quorlin::json
