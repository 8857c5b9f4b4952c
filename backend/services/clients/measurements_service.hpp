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
    double maximum;  // every value is greater than `minimum` (or at least it, when set) and at most this
    double minimum = 0;
};

// weight_kg "Weight" (1 to 350 kg), waist_cm "Waist", hip_cm "Hip", muac_cm "MUAC" (above 0,
// at most 300 each).
extern const std::array<Measurement, 4> FIELDS;

// The four fields: missing or blank -> null, else a number. Throws ValidationError
// "{label} must be a valid number." for text that is not a number and, for a value out of
// range, "Weight must be from 1 to 350 kg." or "{label} must be greater than 0 and at most
// {maximum}.", checking in field order.
Json clean(const Json& form);

// Waist / hip to 2 decimals when both are present and non-zero, else nullopt. `values` holds
// waist_cm and hip_cm (numbers, numeric text or null).
std::optional<double> whr(const Json& values);

}  // namespace measurements_service
