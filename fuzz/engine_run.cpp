// A whole engine run on a small scenario, as the local entry makes it. The
// input is a scenario document, optionally followed by a last line
// "budget=<number>" (read with strtod, so "nan" and "inf" work too).
//
// To keep one execution short, the input is at most 4 KiB, the scenario
// keeps the local limits (5 variables, horizon 12), and a valid scenario
// with actions must bound every variable on a grid of at most 2 048 points
// in all (so the graph stays small). Without actions the graph is a single
// chain, so any grid goes: that is how runs reach the modes for large
// spaces, at a few seconds each at worst. The report must be one valid
// JSON document.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "engine.hpp"
#include "json/reader.hpp"
#include "report/report_writer.hpp"
#include "vibe/schema.hpp"
#include "vibe/validation.hpp"

using namespace quorlin;

namespace {

constexpr std::size_t kMaxInput = 4096;
constexpr double kMaxGridPoints = 2048.0;

struct Input {
    std::string_view scenario;
    std::optional<double> budget;
};

Input split_input(std::string_view text) {
    constexpr std::string_view kMarker = "\nbudget=";
    const std::size_t at = text.rfind(kMarker);
    if (at == std::string_view::npos) return {text, std::nullopt};
    const std::string number(text.substr(at + kMarker.size()));
    return {text.substr(0, at), std::strtod(number.c_str(), nullptr)};
}

// Points of the snapped grid every variable can take, with room for the
// unsnapped initial value and null; none when some variable is unbounded.
std::optional<double> grid_points(const vibe::VibeSchema& schema) {
    double points = 1.0;
    for (const auto& [name, v] : schema.variables) {
        if (!v.min || !v.max || !(v.discretization > 0.0)) return std::nullopt;
        const double width = *v.max - *v.min;
        if (!std::isfinite(width) || width < 0.0) return std::nullopt;
        points *= std::ceil(width / v.discretization) + 3.0;
    }
    return points;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInput) return -1;
    const Input input = split_input(std::string_view(reinterpret_cast<const char*>(data), size));
    vibe::ParseResult parsed = vibe::parse_schema(input.scenario);
    if (!parsed.schema) return 0;
    const vibe::VibeSchema& schema = *parsed.schema;
    if (schema.variables.size() > 5 || schema.time.horizon > 12) return -1;
    if (!schema.actions.empty() && !vibe::validate_schema(schema)) {
        const std::optional<double> points = grid_points(schema);
        if (!points || *points > kMaxGridPoints) return -1;
    }

    const EngineResult result = run_engine(std::move(*parsed.schema), input.budget, PerfLog::silent());
    const std::string report = write_report(result);
    if (!json::parse_value(report).value) std::abort();
    return 0;
}
