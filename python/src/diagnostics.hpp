// Where a local run writes its "[PERF]" lines: standard error (descriptor 2)
// unless QUORLIN_DIAGNOSTICS is "0" or Python has no standard error of its
// own (sys.stderr is None or absent: descriptor 2 may then belong to some
// other file). Decided afresh at every call; the caller holds the GIL.
#pragma once

#include "report/perf_log.hpp"

namespace quorlin::py {

PerfLog diagnostics_log();

}  // namespace quorlin::py
