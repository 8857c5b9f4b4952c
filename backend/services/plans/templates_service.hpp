#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.hpp"

// Plan templates: a plan kept to start the next client's plan from, scaled to that client's
// energy target and rounded to portions a person can serve (the rule is nutrition/servable's).
namespace templates_service {

inline constexpr std::size_t NAME_MAX_CHARS = 200;
inline constexpr std::size_t TAG_MAX_CHARS = 40;
inline constexpr std::size_t MAX_TAGS = 12;
// A plan is scaled by one factor, never beyond these bounds.
inline constexpr double MIN_FACTOR = 0.5;
inline constexpr double MAX_FACTOR = 2.0;

// The tags the save dialog offers; any other tag of up to 40 characters is kept too.
inline constexpr std::array<std::string_view, 9> SUGGESTED_TAGS = {
    "vegetarian", "jain", "eggetarian", "diabetes", "pcos", "pregnancy", "weight loss", "thyroid", "hypertension"};

// Saves plan `plan_id` as a template: its items, meal notes, guidelines, meal times and day
// notes, and its energy and protein per day (averaged over the days that hold food; null when
// a food's energy is unknown). `tags` is a list or a comma-separated text; tags are trimmed,
// lower-cased, deduplicated. Returns the new id. Throws NotFoundError "Plan not found." and
// ValidationError for a blank name, a name over 200 characters, a tag over 40 characters,
// more than 12 tags, or a plan without foods; nothing is written then.
long long save_from_plan(long long plan_id, const Json& name, const Json& tags);

// Templates, newest first, whose name holds `query` (case-insensitive) and, when `tag` is not
// empty, that carry it: {id, name, tags, days, energy_per_day, protein_per_day, foods,
// created_at} each.
Json list_templates(const std::string& query = "", const std::string& tag = "");

// Every tag some template carries, sorted.
Json all_tags();

// {id, name, tags, days, energy_per_day, protein_per_day, items, notes, extras}, or null.
Json get_template(long long id);

// Throws NotFoundError "Template not found." or the name's ValidationError.
void rename_template(long long id, const Json& name);

// False when there was no such template.
bool delete_template(long long id);

// The template as the content of a new plan whose energy target is `target_kcal` (null or
// 0: none): {meals: {day: {slot: [item]}}, notes: {day: {slot: note}}, extras, factor,
// summary, messages}. Each item carries dish_id, servings, custom_name and the measure
// snapshot, scaled by one factor (target / the template's energy per day, held within
// 0.5–2.0) and rounded to a servable portion; foods the catalog no longer has are left out
// and named in `messages`, as are an unscaled template and a factor held at its bound.
// `summary` reads "Scaled ×1.21 from 1,400 to 1,700 kcal; protein 62 → 75 g." Nothing is
// written. Throws NotFoundError "Template not found.".
Json draft_for(long long template_id, const Json& target_kcal);

}  // namespace templates_service
