#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.hpp"

// The medical conditions chosen for a client: labels for the record, never an input to the
// target calculation. Stored on the client as medical_conditions_json, a JSON list of labels.
namespace medical_conditions_service {

// The labels the client form offers, in order. Labels outside this list are allowed.
extern const std::array<std::string_view, 18> OPTIONS;

inline constexpr std::size_t MAX_CONDITIONS = 30;
inline constexpr std::size_t MAX_LABEL_CHARS = 120;

// The cleaned list: each value trimmed, a value equal to an earlier one ignoring case dropped
// (first spelling and order kept). Throws ValidationError "Choose at most 30 medical
// conditions." when `values` is not a list of at most 30, and "Each condition must contain
// 1–120 characters." for a value that is not text or is empty or too long after trimming.
Json validate(const Json& values);

// The client's stored list, cleaned; an unreadable or invalid stored value gives [].
Json selected(const Json& client);

// validate() of every selected_conditions value of the form (none gives []).
Json from_form(const Json& form);

// The selected_conditions values of the form that are text, at most the first 30, not
// validated: for showing a refused form again.
Json form_selection(const Json& form);

// The selected labels followed by the free-text medical_condition when set, joined by "; ".
std::string summary(const Json& client);

}  // namespace medical_conditions_service
