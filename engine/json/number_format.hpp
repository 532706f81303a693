// The three number forms used in reports and messages.
//
//  * append_report_double: shortest round-trip digits, always with a decimal
//    point or an exponent ("0.0", "1e16", "1.5e-7"); NaN and infinities as null.
//  * message_double ("{}" in message templates): shortest round-trip digits in
//    plain decimal, never an exponent, no ".0" for whole values; "NaN", "inf".
//  * fixed_double ("{:.N}"): N decimals of the exact binary value, ties to
//    even, negative zero keeps its sign.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorlin::json {

void append_report_double(std::string& out, double value);
std::string report_double(double value);

void append_message_double(std::string& out, double value);
std::string message_double(double value);

void append_fixed_double(std::string& out, double value, int decimals);
std::string fixed_double(double value, int decimals);

void append_u64(std::string& out, std::uint64_t value);
std::string u64_text(std::uint64_t value);
void append_i64(std::string& out, std::int64_t value);

}  // namespace quorlin::json
