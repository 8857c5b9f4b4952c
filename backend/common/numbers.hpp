#pragma once
#include <optional>
#include <string>

#include "common/json.hpp"

namespace numbers {

// Rounds to `digits` decimals, to nearest with ties to even, on the stored binary value
// (2.675 -> 2.67 because the double is just below 2.675; 0.25 -> 0.2).
double round_half_even(double x, int digits);

// The shortest decimal text that reads back as `x` ("0.1", "2", "1e-07" never: always fixed).
std::string shortest_text(double x);

// Parses a whole text as a finite number (surrounding blanks allowed); nullopt otherwise.
std::optional<double> parse_double(const std::string& text);

// Parses a whole text as an integer (surrounding blanks allowed); nullopt otherwise.
std::optional<long long> parse_int(const std::string& text);

// A whole number from JSON: an integer, an integral float or a text of digits; nullopt for
// anything else, including values outside what a 64-bit integer holds exactly.
std::optional<long long> whole_number(const Json& v);

// Python's int() of a JSON value: an integer, a float cut to its integer part, or integer
// text; nullopt for anything else and for values outside a 64-bit integer.
std::optional<long long> truncated_integer(const Json& v);

}  // namespace numbers
