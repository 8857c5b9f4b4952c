#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "common/json.hpp"

// The meal slots of a plan day: a fixed superset of ten keys stored in every plan row, which
// the dietitian can switch on or off, rename, reorder and give default times, but never add
// or remove.
namespace meal_slots_service {

struct SlotDefinition {
    std::string_view key;
    std::string_view label;  // built-in name; never changed by the dietitian
    bool enabled;            // as seeded
    std::string_view default_time;
};

// The ten slots in seeded order (seeded position = index).
extern const std::array<SlotDefinition, 10> SLOTS;

// The built-in plan slot list: the seven slots enabled when seeded, (key, label), in order.
extern const std::array<std::pair<std::string_view, std::string_view>, 7> MEAL_SLOTS;

// Slot key -> dish meal types in order of preference, for the builder's food picker.
extern const std::array<std::pair<std::string_view, std::span<const std::string_view>>, 10> SLOT_TYPES;

// SLOT_TYPES as the JSON object the builder page receives as `slot_types`.
Json slot_types_json();

// Characters a custom name may have; it may in addition take at most 255 bytes in UTF-8.
inline constexpr std::size_t CUSTOM_NAME_MAX = 40;
inline constexpr std::size_t CUSTOM_NAME_MAX_BYTES = 255;

// Inserts each of the ten slots whose key is missing; existing rows are left untouched.
// Uses the caller's connection and does not commit.
void seed_slots(SQLite::Database& conn);

// Every slot record in display order (position, then insertion order):
// {key, label, custom_name (string or null), name, enabled (bool), position, default_time ("" when none)}.
Json get_slots();
Json get_slots(SQLite::Database& conn);

// The enabled slots in display order as (key, display name). When none is enabled, the seven
// slots of MEAL_SLOTS instead, with their current display names, so the builder is never empty.
std::vector<std::pair<std::string, std::string>> active_slots();

// The slots a plan prints and shows, as (key, label): active_slots() in order, then every
// other slot key the plan's rows hold (a slot switched off after meals were planned in it),
// labelled by label_map() or by the key itself when it has no slot row.
std::vector<std::pair<std::string, std::string>> slots_for_plan(long long plan_id);

// Key -> display name for every slot, enabled or not, in display order.
Json label_map();

// Every slot key in the table, enabled or not.
std::set<std::string> all_keys();

// Key -> "HH:MM" for the enabled slots that have a default time, in display order.
Json default_times();

// "HH:MM" for a time like "8:5" or "08:05:30"; nullopt for anything else (no default time).
std::optional<std::string> normalise_time(const Json& value);

// The bulk save of the settings screen: `items` is a list of {key, custom_name, enabled,
// default_time}; each item naming a known slot updates that row, its index in the list
// becoming the slot's position. Everything is validated before the first write: throws
// ValidationError (nothing written) for a custom name over the limits or when no slot would
// stay enabled. A value that is not a list saves nothing. Returns the number of rows updated.
int save_slots(const Json& items);

}  // namespace meal_slots_service
