#pragma once
#include <filesystem>

#include <SQLiteCpp/Database.h>

#include "common/json.hpp"

// The shipped menu curation: which catalog recipes the menu shows, under which clean name,
// subtitle and category, which it hides, and corrected vegetarian flags. Applied at every
// start; never touches the dietitian's own recipes, never deletes a recipe.
namespace recipe_curation_service {

// The shipped manifest, data/recipe_curation.json of the install folder.
std::filesystem::path manifest_path();

// The parsed manifest, or null when the file does not exist. Throws std::runtime_error when
// the file exists but is not a JSON object (an installation fault).
Json load_manifest(const std::filesystem::path& path = manifest_path());

// Brings recipe_curation and the catalog recipes' veg flags in line with `manifest`, on the
// caller's connection (the caller owns the transaction). A null manifest changes nothing and
// gives {"applied": false, "reason": "manifest_missing"}; otherwise
// {"applied": true, "rows_changed": n, "rows_removed": n, "veg_changed": n}.
Json apply(SQLite::Database& conn, const Json& manifest);
// The same with the shipped manifest.
Json apply(SQLite::Database& conn);

}  // namespace recipe_curation_service
