#pragma once
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json.hpp"

// One record per client of the practice, and the single place where a client's nutrition
// profile (the target formulas followed by the dietitian's overrides) is computed.
//
// Forms are Json objects from field name to text (see services/form_values.hpp); the
// medical-condition choices arrive as repeated selected_conditions values.
namespace clients_service {

using Option = std::pair<std::string_view, std::string_view>;  // (key, label)

// The columns that add and update write, in order.
extern const std::array<std::string_view, 53> CLIENT_FIELDS;
extern const std::array<std::string_view, 6> FLOAT_FIELDS;
extern const std::array<std::string_view, 5> CUSTOM_TARGET_FIELDS;

extern const std::array<Option, 2> GENDERS;
extern const std::array<Option, 5> ACTIVITY_LEVELS;
extern const std::array<Option, 13> GOALS;
extern const std::array<Option, 4> FOOD_PREFS;

// The label of a goal or food preference key, or nullopt when the key is not in its table.
std::optional<std::string> goal_label(std::string_view key);
std::optional<std::string> food_pref_label(std::string_view key);

// The refusal of a text field longer than its limit ("Notes must contain at most 10000
// characters."), and the field such a refusal names (nullopt for any other message).
std::string text_limit_message(std::string_view field);
std::optional<std::string> field_of_text_limit(const std::string& message);

// The option tables as {GENDERS, ACTIVITY_LEVELS, GOALS, FOOD_PREFS}, each [{key, label}].
Json options_json();

// Every CLIENT_FIELDS value cleaned: blank -> null, age a whole number, the number fields
// numbers, other text trimmed, measurements and reproductive answers by their own rules.
// When the form carries a non-empty conditions_present marker the result also holds
// medical_conditions, the validated list. Throws ValidationError with the user message.
Json clean(const Json& form);

// The five CUSTOM_TARGET_FIELDS: a whole number (ties to even) when the entry is a number
// greater than 0 after rounding, else null. Never throws.
Json clean_targets(const Json& form);

// Cleans the form and inserts the client with its overrides, its medical conditions ([]
// without the marker) and its baseline (the cleaned measurements, dated today). Returns the
// new id. Throws ValidationError (nothing written).
long long add_client(const Json& form);

// Cleans the form and updates the client. Reproductive fields absent from the form keep their
// stored answers; override fields absent become null; the medical conditions change only with
// the marker; the baseline never changes. An unknown id changes nothing. Throws
// ValidationError (nothing written).
void update_client(long long client_id, const Json& form);

// The clients row as a map, or null when there is no such client.
Json get_client(long long client_id);

// Without a search text (nullopt or blank): every client, newest first. With one: clients
// whose name or phone contains it (ASCII case-insensitive) by name, followed by the other
// clients, by name, whose goal's label contains it.
Json list_clients(const std::optional<std::string>& search = std::nullopt);

// The same clients in the same order with only these columns (all when empty), for pages that
// list many clients. Column names come from our own tables; any other throws
// std::invalid_argument.
Json list_clients(const std::optional<std::string>& search, std::span<const std::string_view> columns);

// What the client list shows of a client, read without a row map. Text columns are "" when
// not text; phone, email and age are as stored.
struct ListedClient {
    long long id = 0;
    std::string name;
    Json phone, email, age;
    std::string goal, food_preference, created_at;
};

// The clients of list_clients(search), in the same order.
std::vector<ListedClient> list_client_summaries(const std::optional<std::string>& search);

// Deletes the client and everything that depends on it; an unknown id changes nothing.
void delete_client(long long client_id);

// The effective profile: targets::full_profile of the client's body data, then
// targets::apply_target_overrides with its custom_ values.
Json nutrition_profile(const Json& client);

// What the adult target formulas do not allow for, for the notes beside the targets:
// {child (age under 18), pregnant, lactating, gestation_week, gestation_day}. The gestation
// is counted from the last period date on `today` (both YYYY-MM-DD) for a pregnant client,
// and is null without a date or outside 0-44 weeks.
Json life_stage(const Json& client, const std::string& today);

// Which way the client's weight is meant to move: +1 gain (pregnancy, a child's growth, a
// target above the start weight, a gain or muscle goal), -1 loss (a target below, a loss
// goal), 0 when nothing says. `start_kg` is the first recorded weight, when there is one.
int weight_goal_direction(const Json& client, std::optional<double> start_kg);

// For the new-plan chooser, newest client first: {id, name, initials, goal, food_preference,
// target_calories, protein_g, carbs_g, fat_g, fiber_g, has_targets}.
Json plan_creation_clients();
// The same entries for a chooser that cannot hold every client: at most `limit`, the newest,
// or with a search text the clients whose name or phone contains it, by name; then `also`
// (a client asked for by id) when it exists and is not among them.
Json plan_creation_clients(const std::optional<std::string>& search, int limit, std::optional<long long> also = std::nullopt);

// Writes the five cleaned overrides (clean_targets), or clears them all. An unknown id
// changes nothing.
void set_targets(long long client_id, const Json& form);
void clear_targets(long long client_id);

long long count_clients();

// Sets consent_date; nullopt clears it. An unknown id changes nothing.
void set_consent(long long client_id, const std::optional<std::string>& date);

// A client's newest plan (highest id) as the client list shows it.
struct NewestPlan {
    long long id = 0;
    Json status;  // as stored: text, or null
    Json days;    // as stored
};

// Client id -> its NewestPlan; clients without a plan are absent. One query however many
// clients there are.
std::unordered_map<long long, NewestPlan> newest_plans();
// The same for these clients only (a page of the client list), through the client index.
std::unordered_map<long long, NewestPlan> newest_plans(std::span<const long long> clients);

}  // namespace clients_service
