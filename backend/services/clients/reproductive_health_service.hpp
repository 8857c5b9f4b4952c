#pragma once
#include <array>
#include <span>
#include <string_view>
#include <utility>

#include "common/json.hpp"

// The optional reproductive-health answers of a client. A missing answer stays unknown
// (null) and never counts as "no".
namespace reproductive_health_service {

using Choice = std::pair<std::string_view, std::string_view>;  // (key, label)

struct ChoiceField {
    std::string_view field;
    std::span<const Choice> choices;
};

// The four choice fields with their answers, in form order.
extern const std::array<ChoiceField, 4> CHOICES;

// The four choice fields, then cycle_length_days, last_period_date, contraception_type and
// reproductive_notes.
extern const std::array<std::string_view, 8> FIELDS;

inline constexpr int CYCLE_LENGTH_MAX = 365;
inline constexpr std::size_t CONTRACEPTION_MAX_CHARS = 255;
inline constexpr std::size_t NOTES_MAX_CHARS = 4000;

// The eight fields cleaned: text trimmed, missing or empty -> null, cycle_length_days a whole
// number. Throws ValidationError with the user message for a choice outside its answers, a
// cycle length that is not digits in 1..365, a last period date that is not a real
// YYYY-MM-DD date (a future date is accepted) and texts over their limits.
Json clean(const Json& form);

// CHOICES as {field: [{key, label}, ...]} for the forms.
Json choices_json();

}  // namespace reproductive_health_service
