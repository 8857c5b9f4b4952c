#include "services/clients/measurements_service.hpp"

#include <cmath>
#include <string>

#include "common/errors.hpp"
#include "common/numbers.hpp"
#include "common/form_values.hpp"

namespace measurements_service {

constinit const std::array<Measurement, 4> FIELDS = {{
    // No one weighs under 1 kg or over 350 kg: such a figure is a typing slip (70 typed as 700),
    // and it would drive the energy targets.
    {"weight_kg", "Weight", 350, 1},
    {"waist_cm", "Waist", 300},
    {"hip_cm", "Hip", 300},
    {"muac_cm", "MUAC", 300},
}};

Json clean(const Json& form) {
    Json out = Json::object();
    for (const auto& m : FIELDS) {
        const std::string key(m.field);
        const auto raw = form_values::trimmed(form, m.field);
        if (!raw) {
            out[key] = nullptr;
            continue;
        }
        const auto value = numbers::parse_double(*raw);
        if (!value) throw ValidationError(std::string(m.label) + " must be a valid number.");
        if (m.minimum > 0 && (!std::isfinite(*value) || *value < m.minimum || *value > m.maximum))
            throw ValidationError(std::string(m.label) + " must be from " + numbers::shortest_text(m.minimum) + " to " +
                                  numbers::shortest_text(m.maximum) + " kg.");
        if (!std::isfinite(*value) || *value <= 0 || *value > m.maximum)
            throw ValidationError(std::string(m.label) + " must be greater than 0 and at most " +
                                  numbers::shortest_text(m.maximum) + ".");
        out[key] = *value;
    }
    return out;
}

std::optional<double> whr(const Json& values) {
    if (!values.is_object() || !values.contains("waist_cm") || !values.contains("hip_cm")) return std::nullopt;
    const double waist = form_values::as_number(values["waist_cm"]).value_or(0.0);
    const double hip = form_values::as_number(values["hip_cm"]).value_or(0.0);
    if (waist == 0 || hip == 0) return std::nullopt;
    return numbers::round_half_even(waist / hip, 2);
}

}  // namespace measurements_service
