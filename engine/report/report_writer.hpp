// Writes an EngineResult as the compact report JSON, in one pass into one
// growing buffer.
//
// Members stand in field order; absent optionals are written as null or left
// out as each member's rule says (comments in report.hpp). Unsigned counts are
// plain decimal; doubles take the shortest round-trip form with a decimal
// point or exponent, and NaN or infinities become null; strings are
// JSON-escaped; enumerations are written as their texts; maps list their keys
// in ascending byte order. The result is never modified, and writing cannot
// fail for any EngineResult.
#pragma once

#include <string>

#include "report/report.hpp"

namespace quorlin {

std::string write_report(const EngineResult& result);

}  // namespace quorlin
