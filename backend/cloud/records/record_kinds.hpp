#pragma once
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "common/json.hpp"

// The record kinds of an account, the tables they live in, and the reference forms the record
// format and the cache apply share.
namespace record_kinds {

// Every refusal of the record format or the cache apply. what() is a short snake-case code
// (`catalog_mapping_missing`); routes map codes to messages.
struct MigrationSerializationError : AppError {
    using AppError::AppError;
};

// Parents before children; the four migration batches are consecutive slices. Kinds added
// after the first release go at the end of the last batch, so no earlier kind moves.
inline constexpr std::array<std::string_view, 23> IMPLEMENTED_ENTITIES = {
    "practice",          "meal_slot",          "portion",   "recommendation", "custom_ingredient",
    "custom_recipe_ingredient", "custom_recipe", "custom_dish", "export_preset",
    "custom_dish_item",  "custom_recipe_line", "client",    "saved_meal",
    "client_progress",   "food_recall",        "appointment", "diet_plan",
    "food_recall_entry", "plan_export_setting", "plan_meal", "plan_meal_note",
    "plan_template",     "food_display_name",
};
inline constexpr std::span<const std::string_view> BATCH1_ENTITIES{IMPLEMENTED_ENTITIES.data(), 9};
inline constexpr std::span<const std::string_view> BATCH2_ENTITIES{IMPLEMENTED_ENTITIES.data() + 9, 4};
inline constexpr std::span<const std::string_view> BATCH3_ENTITIES{IMPLEMENTED_ENTITIES.data() + 13, 4};
inline constexpr std::span<const std::string_view> BATCH4_ENTITIES{IMPLEMENTED_ENTITIES.data() + 17, 6};

// IMPLEMENTED_ENTITIES plus client_document, which only ever arrives from the cloud.
inline constexpr std::array<std::string_view, 24> SYNC_ENTITIES = {
    "practice",          "meal_slot",          "portion",   "recommendation", "custom_ingredient",
    "custom_recipe_ingredient", "custom_recipe", "custom_dish", "export_preset",
    "custom_dish_item",  "custom_recipe_line", "client",    "saved_meal",
    "client_progress",   "food_recall",        "appointment", "diet_plan",
    "food_recall_entry", "plan_export_setting", "plan_meal", "plan_meal_note",
    "plan_template",     "food_display_name", "client_document",
};

bool is_implemented(std::string_view kind);
bool is_sync(std::string_view kind);

// The local table of a kind of SYNC_ENTITIES; "" for anything else.
std::string_view table_of(std::string_view kind);

// The source slug of a row's source: lower-cased, trimmed, every run of characters other than
// a-z and 0-9 made one "-", outer "-" removed; "local" when that leaves nothing.
std::string source_slug(std::string_view source);

// "kind:slug:id" for a shipped catalog row. `source` may be null (`fallback` is its slug
// then). Throws `unsupported_catalog_kind` for a kind other than dish, recipe or ingredient,
// `invalid_catalog_local_id` for an id that is not a positive integer.
std::string catalog_key(std::string_view kind, const Json& source, const Json& local_id,
                        std::string_view fallback = "local");

// The local id a catalog key names when it has the form "kind:slug:digits" for `kind`;
// nullopt otherwise (including ids too large to be a row id).
std::optional<long long> catalog_key_local_id(std::string_view kind, std::string_view key);

Json migration_ref(std::string_view kind, std::string_view entity, long long local_id);
Json catalog_ref(std::string_view kind, const std::string& key);

// The canonical lower-case text of a UUID of version 4, or nullopt.
std::optional<std::string> uuid4_text(const Json& value);
// The same for any version (parent fields only need to be UUIDs).
std::optional<std::string> uuid_text(const Json& value);

}  // namespace record_kinds
