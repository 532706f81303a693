#include "json/number_format.hpp"

#include <array>
#include <bit>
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

// 10^-k as a 126-bit fraction for every decimal exponent k a double needs:
// (g - 1) * 2^r <= 10^-k < g * 2^r with 2^125 <= g < 2^126, held as
// g1 = g >> 63 and g0 = g mod 2^63.
struct Pow10Row {
    std::uint64_t g1;
    std::uint64_t g0;
};
constexpr Pow10Row POW10_ROWS[] = {
#include "json/pow10_table.inc"
};
constexpr int POW10_K_MIN = -324;

__extension__ typedef unsigned __int128 U128;

int floor_log10_pow2(int e) { return static_cast<int>((std::int64_t{e} * 661971961083LL) >> 41); }
int floor_log10_three_quarters_pow2(int e) {
    return static_cast<int>((std::int64_t{e} * 661971961083LL - 274743187321LL) >> 41);
}
int floor_log2_pow10(int e) { return static_cast<int>((std::int64_t{e} * 913124641741LL) >> 38); }

// floor(g * cp / 2^127), its lowest bit set when the product has a fraction:
// the scaled value rounded to odd, enough to compare it with interval ends.
std::uint64_t scaled_to_odd(const Pow10Row& g, std::uint64_t cp) {
    constexpr std::uint64_t MASK_63 = (std::uint64_t{1} << 63) - 1;
    const std::uint64_t x1 = static_cast<std::uint64_t>((static_cast<U128>(g.g0) * cp) >> 64);
    const U128 y = static_cast<U128>(g.g1) * cp;
    const auto y0 = static_cast<std::uint64_t>(y);
    const auto y1 = static_cast<std::uint64_t>(y >> 64);
    const std::uint64_t z = (y0 >> 1) + x1;
    const std::uint64_t vbp = y1 + (z >> 63);
    return vbp | (((z & MASK_63) + MASK_63) >> 63);
}

// The shortest decimal f * 10^e that reads back as the normal double
// c * 2^q (c with its leading bit, 2^52 <= c < 2^53); among several of that
// length the one nearest the double, ties to an even last digit. The
// rounding interval of c * 2^q is scaled by 10^-k so that its ends carry
// 17 or 18 digits; the decimal is then one of the two multiples of ten
// around the scaled value, or failing that one of its two neighbours.
void shortest_of_normal(std::uint64_t c, int q, std::uint64_t& f, int& e) {
    constexpr std::uint64_t C_MIN = std::uint64_t{1} << 52;
    const std::uint64_t out = c & 1;  // an even c keeps its interval's ends
    const std::uint64_t cb = c << 2;
    const std::uint64_t cbr = cb + 2;
    std::uint64_t cbl = 0;
    int k = 0;
    if (c != C_MIN || q == -1074) {
        cbl = cb - 2;
        k = floor_log10_pow2(q);
    } else {
        // A power of two: the gap below is half the gap above.
        cbl = cb - 1;
        k = floor_log10_three_quarters_pow2(q);
    }
    const int h = q + floor_log2_pow10(-k) + 2;
    const Pow10Row& g = POW10_ROWS[k - POW10_K_MIN];
    const std::uint64_t vb = scaled_to_odd(g, cb << h);
    const std::uint64_t vbl = scaled_to_odd(g, cbl << h);
    const std::uint64_t vbr = scaled_to_odd(g, cbr << h);
    const std::uint64_t s = vb >> 2;
    if (s >= 100) {
        const std::uint64_t sp10 = s / 10 * 10;
        const std::uint64_t tp10 = sp10 + 10;
        const bool upin = vbl + out <= sp10 << 2;
        const bool wpin = (tp10 << 2) + out <= vbr;
        if (upin != wpin) {
            f = upin ? sp10 : tp10;
            e = k;
            return;
        }
    }
    const std::uint64_t t = s + 1;
    const bool uin = vbl + out <= s << 2;
    const bool win = (t << 2) + out <= vbr;
    e = k;
    if (uin != win) {
        f = uin ? s : t;
        return;
    }
    // Both in: the nearer one, ties to the even one.
    const auto cmp = static_cast<std::int64_t>(vb - ((s + t) << 1));
    f = (cmp < 0 || (cmp == 0 && (s & 1) == 0)) ? s : t;
}

// Removes the trailing zeros of n (0 < n < 10^20), counting them into `exponent`.
std::uint64_t strip_zeros(std::uint64_t n, int& exponent) {
    if (n % 10000000000000000 == 0) {
        n /= 10000000000000000;
        exponent += 16;
    }
    if (n % 100000000 == 0) {
        n /= 100000000;
        exponent += 8;
    }
    if (n % 10000 == 0) {
        n /= 10000;
        exponent += 4;
    }
    if (n % 100 == 0) {
        n /= 100;
        exponent += 2;
    }
    if (n % 10 == 0) {
        n /= 10;
        exponent += 1;
    }
    return n;
}

// The digits of n (0 < n < 10^20), most significant first, two at a time.
void put_digits(Decimal& d, std::uint64_t n) {
    static constexpr char PAIRS[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    static constexpr std::uint64_t POWERS[] = {1,
                                               10,
                                               100,
                                               1000,
                                               10000,
                                               100000,
                                               1000000,
                                               10000000,
                                               100000000,
                                               1000000000,
                                               10000000000,
                                               100000000000,
                                               1000000000000,
                                               10000000000000,
                                               100000000000000,
                                               1000000000000000,
                                               10000000000000000,
                                               100000000000000000,
                                               1000000000000000000,
                                               10000000000000000000u};
    // t = floor(bits * log10(2)) is the digit count less one, or less two
    // when n is below 10^t.
    const int t = (std::bit_width(n) * 1233) >> 12;
    const int count = t + 1 - (n < POWERS[t] ? 1 : 0);
    d.count = count;
    char* p = d.digits + count;
    while (n >= 100) {
        const auto pair = static_cast<std::size_t>(n % 100) * 2;
        n /= 100;
        *--p = PAIRS[pair + 1];
        *--p = PAIRS[pair];
    }
    if (n >= 10) {
        *--p = PAIRS[n * 2 + 1];
        *--p = PAIRS[n * 2];
    } else {
        *--p = static_cast<char>('0' + n);
    }
}

// The digits through the standard library's shortest form, for subnormals.
Decimal shortest_digits_by_to_chars(double magnitude) {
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

Decimal shortest_digits(double magnitude) {
    // A whole number below 2^53 is its own shortest form: every integer there
    // is a double, so no shorter digit string lies within half a unit of it.
    if (magnitude >= 1.0 && magnitude < 9007199254740992.0 && magnitude == std::floor(magnitude)) {
        Decimal d;
        put_digits(d, strip_zeros(static_cast<std::uint64_t>(magnitude), d.exponent));
        return d;
    }
    const auto bits = std::bit_cast<std::uint64_t>(magnitude);
    const auto biased = static_cast<int>(bits >> 52) & 0x7ff;
    if (biased == 0) return shortest_digits_by_to_chars(magnitude);
    std::uint64_t f = 0;
    Decimal d;
    shortest_of_normal((std::uint64_t{1} << 52) | (bits & ((std::uint64_t{1} << 52) - 1)), biased - 1075, f,
                       d.exponent);
    put_digits(d, strip_zeros(f, d.exponent));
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
    // Laid out in a local buffer and appended once: at most a sign, 17
    // digits, 16 zeros or "0.0000", a point and an exponent.
    char text[48];
    char* p = text;
    if (std::signbit(value)) *p++ = '-';
    if (value == 0.0) {
        *p++ = '0';
        *p++ = '.';
        *p++ = '0';
        out.append(text, static_cast<std::size_t>(p - text));
        return;
    }
    const Decimal d = shortest_digits(std::fabs(value));
    const int kk = d.count + d.exponent;
    const auto copy = [&p](const char* from, int n) {
        std::memcpy(p, from, static_cast<std::size_t>(n));
        p += n;
    };
    const auto zeros = [&p](int n) {
        std::memset(p, '0', static_cast<std::size_t>(n));
        p += n;
    };
    if (d.exponent >= 0 && kk <= 16) {
        copy(d.digits, d.count);
        zeros(d.exponent);
        *p++ = '.';
        *p++ = '0';
    } else if (kk > 0 && kk <= 16) {
        copy(d.digits, kk);
        *p++ = '.';
        copy(d.digits + kk, d.count - kk);
    } else if (kk > -5 && kk <= 0) {
        *p++ = '0';
        *p++ = '.';
        zeros(-kk);
        copy(d.digits, d.count);
    } else {
        *p++ = d.digits[0];
        if (d.count > 1) {
            *p++ = '.';
            copy(d.digits + 1, d.count - 1);
        }
        *p++ = 'e';
        p = std::to_chars(p, text + sizeof text, kk - 1).ptr;
    }
    out.append(text, static_cast<std::size_t>(p - text));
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

namespace {

// "{:.N}" of a value below 10^9 with at most 9 decimals, from the exact
// binary value: |value| * 10^N = m * 10^N * 2^e2 is shifted right in 128-bit
// integers and rounded half to even on the exact remainder.
void append_small_fixed(std::string& out, double value, int decimals) {
    constexpr std::uint64_t POW10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000,
                                       1000000000};
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const auto biased = static_cast<int>(bits >> 52) & 0x7ff;
    std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
    int shift = 1074;  // -e2
    if (biased != 0) {
        m |= std::uint64_t{1} << 52;
        shift = 1075 - biased;
    }
    // |value| < 10^9 < 2^30 makes shift > 0; m * 10^9 < 2^83.
    const U128 scaled = static_cast<U128>(m) * POW10[decimals];
    std::uint64_t n = 0;
    if (shift < 128) {
        n = static_cast<std::uint64_t>(scaled >> shift);
        const U128 rest = scaled & ((U128{1} << shift) - 1);
        const U128 half = U128{1} << (shift - 1);
        if (rest > half || (rest == half && (n & 1) != 0)) ++n;
    }  // else below 2^-45: rounds to zero
    if (std::signbit(value)) out += '-';
    const std::uint64_t unit = POW10[decimals];
    append_u64(out, n / unit);
    if (decimals == 0) return;
    out += '.';
    char frac[9];
    std::uint64_t r = n % unit;
    for (int i = decimals - 1; i >= 0; --i, r /= 10) frac[i] = static_cast<char>('0' + r % 10);
    out.append(frac, static_cast<std::size_t>(decimals));
}

}  // namespace

void append_fixed_double(std::string& out, double value, int decimals) {
    if (append_non_finite(out, value)) return;
    if (decimals >= 0 && decimals <= 9 && std::fabs(value) < 1e9) {
        append_small_fixed(out, value, decimals);
        return;
    }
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
