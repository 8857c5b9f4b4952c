#pragma once
#include <array>
#include <optional>
#include <string_view>

#include "common/json.hpp"

// Body measurements with their bounds, and the waist-to-hip ratio (for display only; no
// risk classification).
namespace measurements_service {

struct Measurement {
    std::string_view field;
    std::string_view label;
    double maximum;  // every value is greater than 0 and at most this
};

// weight_kg "Weight" (500), waist_cm "Waist", hip_cm "Hip", muac_cm "MUAC" (300 each).
extern const std::array<Measurement, 4> FIELDS;

// The four fields: missing or blank -> null, else a number. Throws ValidationError
// "{label} must be a valid number." for text that is not a number and "{label} must be
// greater than 0 and at most {maximum}." for a value out of range, checking in field order.
Json clean(const Json& form);

// Waist / hip to 2 decimals when both are present and non-zero, else nullopt. `values` holds
// waist_cm and hip_cm (numbers, numeric text or null).
std::optional<double> whr(const Json& values);

}  // namespace measurements_service
