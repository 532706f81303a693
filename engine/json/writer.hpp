// Compact JSON output. Strings escape '"', '\\' and control characters
// (short forms where they exist, else \u00xx); everything else, non-ASCII
// included, is written unchanged. Doubles use the report form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace quorlin::json {

void append_string(std::string& out, std::string_view text);
void append_value(std::string& out, const Value& value);
std::string to_string(const Value& value);
// The length of `text` as append_string writes it, quotes included.
std::size_t written_length(std::string_view text);
// The length of the compact text of `value`, without building it.
std::size_t compact_length(const Value& value);

}  // namespace quorlin::json
