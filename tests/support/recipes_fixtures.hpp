#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "common/json.hpp"
#include "db/data_store.hpp"
#include "support/test_app.hpp"

// Small recipe libraries for the recipe tests: a fresh database in its own data folder
// (DIET_DB points at it), and builders for master ingredients, recipes with lines and
// curation rows.
namespace recipes_fixtures {

class RecipeDb {
public:
    RecipeDb();  // runs the schema and migration on a fresh database
    data_store::Conn conn() const;
    const std::filesystem::path& dir() const { return data_.path(); }

private:
    test_support::TempDataDir data_;
};

// A master ingredient; `values` maps master columns to values (energy_kcal, protein_g, ...).
// The key is the trimmed, lower-cased name. Returns the new id.
long long add_master(SQLite::Database& db, const std::string& name, const Json& values,
                     const std::optional<std::string>& source = std::nullopt);

// A recipe. `fields` maps recipe columns to values (name, category, veg, servings, ...); a
// missing name_key defaults to the lower-cased name. `lines` is a list of [item, grams] pairs
// or of {item, qty, unit, weight_g} maps. The stored macros are left as `fields` gives them.
long long add_recipe(SQLite::Database& db, const Json& fields, const Json& lines = Json::array());

void add_curation(SQLite::Database& db, long long recipe_id, int hidden,
                  const std::optional<std::string>& display_name = std::nullopt,
                  const std::optional<std::string>& subtitle = std::nullopt,
                  const std::optional<std::string>& menu_cat = std::nullopt);

// One recipe column as Json (null when the recipe is missing).
Json recipe_value(SQLite::Database& db, long long recipe_id, const std::string& column);

// Writes batch_001.json ... batch_<count>.json into `dir`; files[i] holds the entries of
// file i + 1 and the remaining files get an empty list.
void write_batches(const std::filesystem::path& dir, const std::vector<Json>& files, int count = 15);

}  // namespace recipes_fixtures
