// How a run was calculated and how far its figures can be trusted. A lower
// trust code means more trust; the report writes the texts below.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace quorlin {

enum class CalculationMode : std::uint8_t { Discrete = 0, Hybrid = 1, Continuous = 2, Symbolic = 3 };
enum class TrustLevel : std::uint8_t { High = 0, Medium = 1, Low = 2, Undecidable = 3 };
enum class Severity : std::uint8_t { Info = 0, Warning = 1, Critical = 2 };

inline constexpr std::array<std::string_view, 4> CALCULATION_MODE_TEXTS{"Discrete", "Hybrid",
                                                                        "Continuous", "Symbolic"};
inline constexpr std::array<std::string_view, 4> TRUST_LEVEL_TEXTS{"High", "Medium", "Low",
                                                                   "Undecidable"};
inline constexpr std::array<std::string_view, 3> SEVERITY_TEXTS{"info", "warning", "critical"};

constexpr std::string_view to_text(CalculationMode m) { return CALCULATION_MODE_TEXTS[static_cast<std::size_t>(m)]; }
constexpr std::string_view to_text(TrustLevel t) { return TRUST_LEVEL_TEXTS[static_cast<std::size_t>(t)]; }
constexpr std::string_view to_text(Severity s) { return SEVERITY_TEXTS[static_cast<std::size_t>(s)]; }

// The less trustworthy of two levels.
constexpr TrustLevel worse(TrustLevel a, TrustLevel b) { return a > b ? a : b; }

}  // namespace quorlin
