// The condition language against a plain model of it. The input is split at
// NUL bytes into precondition entries; each entry is also tried alone as a
// transition condition. Both are evaluated on a few states and compared with
// the model below, which follows the language's rules word for word:
//  * a clause is the exact text "true", or three tokens separated by runs of
//    white space (ASCII and the Unicode spaces): variable, operator, number;
//  * an absent or non-numeric variable reads as 0, an unreadable number as 0;
//  * "==" is a difference below 1e-6; any other operator is false;
//  * a precondition entry is cut at every "&&", each piece trimmed, and all
//    pieces must hold; an empty entry is false.
// A number token the engine reads must read the same with strtod.
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "vibe/conditions.hpp"
#include "vibe/state.hpp"

using namespace quorlin;
using namespace quorlin::vibe;

namespace {

// UTF-8 forms of the white-space characters besides ASCII's.
constexpr std::string_view kUnicodeSpaces[] = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
    "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F",
    "\u3000"};

std::size_t space_at(std::string_view text, std::size_t pos) {
    const char c = text[pos];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') return 1;
    for (std::string_view s : kUnicodeSpaces)
        if (text.substr(pos, s.size()) == s) return s.size();
    return 0;
}

std::vector<std::string_view> tokens_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (std::size_t w = space_at(text, pos)) {
            pos += w;
            continue;
        }
        std::size_t end = pos;
        while (end < text.size() && space_at(text, end) == 0) ++end;
        out.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty()) {
        std::size_t w = 0;
        for (std::size_t len = 1; len <= 3 && len <= text.size() && w == 0; ++len)
            if (space_at(text.substr(text.size() - len), 0) == len) w = len;
        if (w == 0) break;
        text.remove_suffix(w);
    }
    while (!text.empty()) {
        const std::size_t w = space_at(text, 0);
        if (w == 0) break;
        text.remove_prefix(w);
    }
    return text;
}

bool same_double(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return a == b;
}

void check_number(std::string_view token) {
    const std::optional<double> engine = parse_number(token);
    if (!engine) return;
    const std::string copy(token);
    char* end = nullptr;
    errno = 0;
    const double libc = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size()) std::abort();
    if (!same_double(*engine, libc)) std::abort();
}

bool model_clause(const State& state, std::string_view text) {
    if (text == "true") return true;
    const std::vector<std::string_view> t = tokens_of(text);
    if (t.size() != 3) return false;
    check_number(t[2]);
    const double x = state.number(t[0]).value_or(0.0);
    const double v = parse_number(t[2]).value_or(0.0);
    if (t[1] == ">") return x > v;
    if (t[1] == "<") return x < v;
    if (t[1] == ">=") return x >= v;
    if (t[1] == "<=") return x <= v;
    if (t[1] == "==") return std::fabs(x - v) < 1e-6;
    return false;
}

bool model_entry(const State& state, std::string_view entry) {
    while (true) {
        const std::size_t cut = entry.find("&&");
        if (!model_clause(state, trimmed(entry.substr(0, cut)))) return false;
        if (cut == std::string_view::npos) return true;
        entry.remove_prefix(cut + 2);
    }
}

std::vector<State> sample_states() {
    auto table = std::make_shared<const VariableTable>(std::vector<std::pair<std::string, json::Value>>{
        {"a", json::Value(0)}, {"b", json::Value(1.5)}, {"n", json::Value(nullptr)}, {"s", json::Value("on")}});
    const auto row = [&](double a, double b) {
        return State(table, {Cell::of_number(a), Cell::of_number(b), Cell::null(), Cell::initial()});
    };
    return {row(0.0, 1.5), row(-3.0, 1e9), row(1e-7, -0.0), row(2.5, 2.5000005)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return -1;
    static const std::vector<State> states = sample_states();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> entries;
    for (std::size_t start = 0;;) {
        const std::size_t cut = text.find('\0', start);
        entries.emplace_back(text.substr(start, cut == std::string_view::npos ? cut : cut - start));
        if (cut == std::string_view::npos) break;
        start = cut + 1;
    }
    for (const State& state : states) {
        bool all = true;
        for (const std::string& entry : entries) {
            if (eval_clause(state, entry) != model_clause(state, entry)) std::abort();
            all = all && model_entry(state, entry);
        }
        if (preconditions_hold(state, entries) != all) std::abort();
    }
    return 0;
}
