#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/paging.hpp"

// Diet plans: a plan belongs to one client and spans 1 to 30 days; each slot of each day holds
// an ordered list of items, each pointing at a dish with a servings multiplier (stored in
// plan_meals.quantity_g, which holds servings, never grams) and optionally a snapshot of the
// household measure the dietitian chose.
//
// The read side (plans_service.cpp) turns rows into the maps pages and exports show; the write
// side (plans_service_save.cpp) validates the builder's whole-plan payload and writes only the
// rows that changed, because in record mode every changed row is one change sent to the cloud.
// Every operation opens its own connection.
namespace plans_service {

// An item's alternatives are malformed (not a list of foods, or nested); what() is the
// message the builder shows, so the dietitian knows which part of her plan was refused.
struct AlternativesError : ValidationError {
    using ValidationError::ValidationError;
};

// ---- Constants ----

inline constexpr std::array<std::string_view, 3> PLAN_STATUSES = {"draft", "active", "completed"};

// The durations the plan list's setup dialog offers, (days, label). Plans may otherwise have
// any count from 1 to 30.
extern const std::array<std::pair<int, std::string_view>, 6> PLAN_DURATION_OPTIONS;
bool is_plan_duration(long long days);  // one of PLAN_DURATION_OPTIONS' day counts
Json plan_duration_options_json();      // [[days, label], ...]

inline constexpr int MAX_PLAN_DAYS = 30;
inline constexpr std::size_t PLAN_NAME_MAX = 120;

extern const std::array<std::string_view, 7> WEEKDAYS;  // Monday first
Json weekdays_json();

// The builder's analysis panel references: [{key, label, unit, rda, limit}] for calcium, iron,
// potassium and sodium (sodium is an upper limit), from the nutrient definitions.
Json analysis_micros();
extern const double FIBER_RDA;  // grams

// The nine plan nutrients, in the order every plan nutrition map uses.
Json plan_nutrient_keys();

// ---- Reading plans ----

// The diet_plans row, or null.
Json get_plan_row(long long plan_id);

// Day number (as text) -> slot key -> items in item order; days and slots without items are
// absent, as are rows whose dish no longer exists. Each item: dish_id, dish_name, custom_name,
// name, serving_desc, nutrition_basis, servings, serving_grams, measure_label (repaired),
// measure_quantity, measure_grams, measure_unit, total_grams, portion_display, nutrition (the
// nine plan nutrients: dish base x servings, 1 decimal, null = unknown) and _view_index; an item
// with "or" alternatives also carries `alternatives`, records of the same shape (without
// _view_index) that no total counts.
// An unknown plan gives {}. Two queries however many items the plan has.
Json get_plan_meals(long long plan_id);

// The meals structure back as a list of save items (day, slot, dish_id, servings, custom_name,
// the five measure fields, alternatives when there are any, _view_index), in the structure's
// order.
Json flatten_plan_meals(const Json& meals);

// Day number (as text) -> slot key -> note, empty notes left out; {} for an unknown plan.
Json get_plan_notes(long long plan_id);

// The nine nutrient totals of one day (`meals_for_day`: slot key -> items), 1 decimal. A
// null item value makes its total null; a missing key counts as 0.
Json day_totals(const Json& meals_for_day);

// How a day's totals stand against the plan's own targets (`target_calories`, `target_protein`,
// `target_carbs`, `target_fat` of the plan row), judged by each target's kind as the builder
// judges it: {calories, protein_g, carbs_g, fat_g} -> "over", "under" or "" (within, or no
// target or no known total to judge).
Json target_states(const Json& totals, const Json& plan_row);

// {meal_times: {}, guidelines: [], day_notes: {}} parsed from the row's JSON columns; unusable
// stored text gives the empty value of its kind.
Json plan_extras(const Json& plan_row);

// "Monday" ... "Sunday" for days 1 to 7, then "Week 2 · Monday" and so on.
std::string day_label(int n);

// The weekday (0 = Monday) a label names, "Wed" and "Week 2 · Wednesday" alike; nullopt for a
// label of the dietitian's own ("Fast day").
std::optional<int> label_weekday(std::string_view label);

// The stored labels when they clean to a list of exactly `days` labels, else day_label(1..days).
// `day_labels_json` is JSON text, an already parsed list, or null.
Json day_labels(int days, const Json& day_labels_json);

// Labels for a plan starting on weekday `start_day` (0 = Monday). Throws ValidationError
// "Invalid plan schedule." unless 1 <= days <= 30 and 0 <= start_day <= 6.
Json day_labels_from_start(long long days, long long start_day);

// A list of exactly `days` strings trimmed, white space collapsed and cut to 40 characters; a
// label naming a day already named earlier gets the first free default label instead. Null
// when the input is not such a list or a label is empty.
Json clean_day_labels(const Json& labels, int days);

// "just now", "5 min ago", "1 hour ago", ... for a stored time-stamp or date; "" when it does
// not parse.
std::string time_ago(const Json& when);

// Every plan with its client's name (plans without a client row left out), most recently
// updated first, with status (draft when NULL) and ago.
Json list_all_plans();

// One page of list_all_plans(), from the cursor on: the same rows in the same order (equal
// change times newest plan first), read through the change-time index. A cursor plan that no
// longer exists, and "previous" from the second page, give the first page.
struct PlanPage {
    Json plans;
    paging::Links links;
};
PlanPage list_plans_page(const paging::Cursor& cursor, int size);

// plan_stats of list_all_plans() from three counts over the status index, kept per practice
// revision.
Json plan_list_stats();

// The client's plan rows, newest first.
Json list_plans_for_client(long long client_id);

// {total, active, drafts} of a plan list.
Json plan_stats(const Json& plans);

// The portion text of an item read back: "2 katori (medium) (400 g)", "150 g", "4 idli". The
// item needs servings, nutrition_basis, serving_desc and the five measure fields.
std::string portion_display(const Json& item);

// A portion text as printed for a client: the weight after a comma rather than in a second
// pair of brackets ("1 katori (small), 150 g" for "1 katori (small) (150 g)"), and English
// measure words counted more than once in the plural ("2 servings (~54 g)" → "2 servings, ~54 g").
std::string printed_portion(std::string_view portion);

// 2 -> "2", 0.5 -> "0.5", 1.255 -> "1.25": whole numbers without decimals, others with at
// most two.
std::string format_amount(double x);

// ---- Writing plans ----

// Creates a draft plan for the client, starting today, with the target's energy and macros
// (a client nutrition profile: target_calories and macros.protein_g/carbs_g/fat_g) copied.
// Returns the new id. Throws ValidationError "Invalid plan schedule." for a day count outside
// 1 to 30 or a start day outside 0 to 6.
long long create_plan(long long client_id, const std::string& name, long long days, const Json& target,
                      long long start_day = 0);

// The rows one save wrote.
struct SaveCounts {
    int inserted = 0;
    int updated = 0;
    int deleted = 0;
};

// Replaces the plan's items with the cleaned `meals` (the builder's complete plan), in one
// transaction, writing only rows that differ. An item may carry `alternatives`, a list of
// foods in the same shape without day and slot (plan_meals.alternatives_json). `days`
// (absent: keep) is clamped to 1..30; `day_labels` (absent: keep) is cleaned for the new
// count, and an unusable value brings back the default labels. Unusable items are dropped.
// Throws NotFoundError "plan not found", ValidationError "meals must be a list" or "invalid
// measurement", AlternativesError for malformed alternatives (nothing written).
SaveCounts save_plan_meals(long long plan_id, const Json& meals, const std::optional<Json>& days = std::nullopt,
                           const std::optional<Json>& day_labels = std::nullopt);

// Cleans and stores the plan-level extras; a null argument leaves its column alone, and a
// column is written only when its text changes (an empty value never fills a NULL column).
// Returns whether anything was written. Throws NotFoundError "plan not found".
bool save_plan_extras(long long plan_id, const Json& meal_times = nullptr, const Json& guidelines = nullptr,
                      const Json& day_notes = nullptr);

// Replaces the plan's per-meal notes with `notes` ([{day, slot, note}]), at most one row per
// (day, slot), writing only what changed. Returns the number of rows written. Throws
// ValidationError "notes must be a list", NotFoundError "plan not found".
int save_plan_notes(long long plan_id, const Json& notes);

// The builder's whole-plan save: items, then the extras when any of the three is not null,
// then the per-meal notes when given, all in one transaction, so a refused or failed save
// leaves the plan exactly as it was. Same errors as the three operations above. Without
// `meals` the items stay as they are (only days cut off by a shorter plan go): a body that lost
// its list must not empty the plan.
struct BuilderSave {
    std::optional<Json> meals;
    std::optional<Json> days;
    std::optional<Json> day_labels;
    Json meal_times;
    Json guidelines;
    Json day_notes;
    std::optional<Json> notes;
};
SaveCounts save_builder_plan(long long plan_id, const BuilderSave& save);

// Sets the status; false when the plan does not exist. Throws ValidationError
// "invalid plan status" for anything outside PLAN_STATUSES.
bool set_plan_status(long long plan_id, const std::string& status);

// Copies the plan (items, notes, labels and extras, not its export settings) into a new draft
// starting today, named "<name> (copy)", with the target's non-zero values replacing the old
// targets. Returns the new id, or nullopt when the plan does not exist.
std::optional<long long> duplicate_plan(long long plan_id, const Json& target = nullptr);

// Deletes the plan with its items, notes and export settings; a missing plan is no error.
void delete_plan(long long plan_id);

// ---- Saved meals ----

// Every saved meal newest first: [{id, name, items}].
Json list_saved_meals();

// Stores a named group of foods: {id, name, items}, or null (nothing stored) when the name is
// empty or no item is usable. Throws ValidationError "invalid measurement" for a malformed
// measure snapshot.
Json create_saved_meal(const Json& name, const Json& items);

// A missing id is no error.
void delete_saved_meal(long long saved_id);

}  // namespace plans_service
