// Per-phase timing of scenario files (see scenario_phases.cpp).
#pragma once

#include <string>
#include <vector>

namespace quorlin::bench {

int scenario_phases(const std::vector<std::string>& files, int repeats);

}  // namespace quorlin::bench
