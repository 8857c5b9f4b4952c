#pragma once
#include <array>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "common/errors.hpp"
#include "common/json.hpp"

// Reviewed corrections of the recipe ingredient master, shipped as batch files and applied
// at every start, and the non-consumed preparation materials every recipe calculation leaves
// out of edible weight.
namespace ingredient_audit_service {

// A correction set that cannot be applied. what() is a short code:
// "ingredient_audit_duplicate_identity", "ingredient_audit_schema_not_ready",
// "ingredient_audit_batch_missing: <file>" or "ingredient_audit_batch_unreadable: <file>".
struct IngredientAuditError : AppError {
    using AppError::AppError;
};

inline constexpr int BATCH_COUNT = 15;
inline constexpr std::string_view BATCH_ID = "ingredients-001-015-reviewed";

// Wrapping a dish in them is part of cooking, eating them is not. Matched exactly on the
// trimmed, lower-cased line item.
inline constexpr std::array<std::string_view, 2> WRAPPING_MATERIALS = {"banana leaf", "banana leaves"};

// The recipe master columns a stored recipe's macros are computed from, with their
// per-100 g twins, raw and cooked weights.
inline constexpr std::array<std::string_view, 12> MACROS = {
    "energy_kcal",      "protein_g",       "carbs_g",        "fat_g",
    "fiber_g",          "energy_kcal_100g", "protein_g_100g", "carbs_g_100g",
    "fat_g_100g",       "fiber_g_100g",    "total_raw_weight_g", "estimated_cooked_weight_g"};

// 0 for a non-consumed material, else `grams` (null as 0).
double edible_grams(std::string_view item, std::optional<double> grams);

// The shipped batch folder (data/ingredient_audit of the install folder).
std::filesystem::path batch_dir();

// The combined manifest {"batch_id", "entries": [{"name_key", "values"}...]} of batch_001.json
// to batch_015.json in file order, then entry order. Only the two fields read here are kept;
// an entry without a text name_key or a map of values is left out. Throws
// IngredientAuditError for a missing or unreadable file or a repeated name_key.
Json manifest(const std::filesystem::path& dir = batch_dir());

// Ids of recipes with a line whose trimmed, lower-cased item is a manifest name_key, ascending.
std::vector<long long> affected_recipe_ids(SQLite::Database& conn);
std::vector<long long> affected_recipe_ids(SQLite::Database& conn, const Json& manifest);

// Applies the manifest on the caller's connection (the caller owns the transaction): updates
// only master values that differ, never on the dietitian's own rows, then recomputes the
// stored macros of affected catalog recipes that are not edited, writing only columns that
// change. Returns {batch_id, ingredients_changed, catalog_recipes_changed,
// custom_names_skipped, affected_recipe_count}. Throws IngredientAuditError
// ("ingredient_audit_schema_not_ready") for a value naming a column the master lacks.
Json apply_catalog(SQLite::Database& conn);
Json apply_catalog(SQLite::Database& conn, const Json& manifest);

}  // namespace ingredient_audit_service
