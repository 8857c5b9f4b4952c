#pragma once
// The arithmetic of nutrient values. A value is known (a number, 0 being a measured zero)
// or unknown (nullopt; null in Json). Unknown never turns into zero by accident: sums with
// an unknown part are unknown and unknown values show as a dash.
#include <optional>
#include <string>

#include "common/json.hpp"

namespace nutrient_values {

using Value = std::optional<double>;

// Null for unknown; otherwise rounded to `digits` decimals, ties to even.
Value rounded(Value value, int digits = 1);
// A zero portion contributes zero even of an unknown nutrient.
Value scaled(Value value, double factor);
Value added(Value left, Value right);
// "—" for unknown; digits 0 gives a whole number without a decimal point; otherwise the
// shortest text of the rounded value, keeping one decimal for whole numbers ("2.0").
std::string display(Value value, int digits = 0);
// Adds the `key` value of each item's "nutrition" map, starting at 0; a missing key is
// unknown and makes the sum unknown. An empty list sums to 0; anything but a list is unknown.
Value meal_sum(const Json& items, const std::string& key);

// Json boundary: a number is known; null, a missing value or anything else is unknown.
Value from_json(const Json& value);
Json to_json(Value value);

// A plain number without trailing zeros (two decimals at most); text that is no number
// comes back as it is; null and "" give "".
std::string num(const Json& value);
// "2026-03-05" (or a date-time starting with it) as "5 Mar 2026"; other text unchanged.
std::string nice_date(const Json& value);

}  // namespace nutrient_values
