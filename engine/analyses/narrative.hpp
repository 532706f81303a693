// The narrative: five fixed-template texts (headline, pre-mortem, collapse
// chronicle, post-mortem, intervention) that tell a human reader what the
// finished analysis found.
//
// Pure: it reads the timeline steps, the sorted alert list, the verdict and
// the sensitivity, impossibility and active-constraint reports already in the
// result, plus the run figures below that the result does not carry yet when
// the narrative is built. It changes nothing. A run never has a recommended
// path, so the texts for a closed path always apply. The goal fraction is
// goal_omega / omega, 0 when omega is 0. Numbers print as the report's
// message forms: "{}" shortest digits, "{:.N}" N decimals, counts as integers.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "report/report.hpp"

namespace quorlin {

struct NarrativeFacts {
    std::uint64_t omega = 0;       // Ω of the run
    std::uint64_t goal_omega = 0;  // the final goal count
    std::optional<std::uint64_t> point_of_no_return;
    std::optional<std::uint64_t> goal_point_of_no_return;
};

// Reads `verdict`, `alerts`, `sensitivity_report`, `impossibility_proof` and
// `active_constraint_report` of `result`; nothing else.
Narrative build_narrative(const std::vector<TimelineStep>& timeline, const EngineResult& result,
                          const NarrativeFacts& facts);

}  // namespace quorlin
