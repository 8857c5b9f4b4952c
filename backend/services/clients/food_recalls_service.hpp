#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "common/json.hpp"

// The simple 24- or 48-hour food recall taken before the first consultation: what the client
// ate or drank, at what time, on which day.
namespace food_recalls_service {

// (key, label): "24" "24-hour recall", "48" "48-hour recall".
extern const std::array<std::pair<std::string_view, std::string_view>, 2> RECALL_TYPES;

inline constexpr std::size_t MAX_ENTRIES = 96;
inline constexpr std::size_t FOOD_NAME_MAX_CHARS = 500;

// Checks a recall before anything is written. `form` carries recall_type and recall_date;
// `entries` is a list of {day_number, consumed_time, food_name}. Blank rows are skipped but
// keep their place in sort_order. Returns {recall_type, recall_date, entries: [{day_number,
// consumed_time, food_name, sort_order}]}, or null when no entry is left and `allow_empty`.
// Throws ValidationError with the user message for every other refusal.
Json prepare_recall(const Json& form, const Json& entries, bool allow_empty = false);

// Stores a prepared recall and its entries in one transaction and returns the new recall id;
// nullopt (nothing stored) when `prepared` is null. Throws ValidationError "Client not
// found." when the client does not exist.
std::optional<long long> save_prepared(long long client_id, const Json& prepared);

// save_prepared(prepare_recall(form, entries)) — an empty recall is refused.
long long create_recall(long long client_id, const Json& form, const Json& entries);

// The client's recalls, newest first (recall date, then id, descending): each food_recalls
// row plus type_label and entries ({id, recall_id, day_number, consumed_time, food_name,
// sort_order}, ordered by day, time, entry order and id).
Json list_for_client(long long client_id);

// RECALL_TYPES as [{key, label}] for the forms.
Json recall_types_json();

}  // namespace food_recalls_service
