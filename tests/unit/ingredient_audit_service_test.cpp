#include "services/catalog/ingredient_audit_service.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <SQLiteCpp/SQLiteCpp.h>

#include "db/rows.hpp"
#include "services/catalog/recipes_service.hpp"
#include "support/recipes_fixtures.hpp"

using recipes_fixtures::add_master;
using recipes_fixtures::add_recipe;
using recipes_fixtures::recipe_value;
using recipes_fixtures::RecipeDb;
using recipes_fixtures::write_batches;
namespace audit = ingredient_audit_service;

namespace {

Json entry(const std::string& key, const Json& values) {
    return {{"name_key", key}, {"values", values}, {"identity", {{"food", "reviewed " + key}}},
            {"references", Json::array({{{"source", "IFCT"}, {"code", "A001"}}})}};
}

Json master_row(SQLite::Database& db, const std::string& key) {
    return rows::query_one(db, "SELECT * FROM recipe_ingredients_master WHERE name_key = ?", Json::array({key}));
}

// The catalog of the correction tests: rice and ghee shipped, a dietitian's own "jaggery"
// row, and recipes of every kind that use them.
struct Catalog {
    RecipeDb db;
    data_store::Conn c = db.conn();
    long long catalog_recipe = 0;
    long long edited_recipe = 0;
    long long custom_recipe = 0;
    long long untouched = 0;

    Catalog() {
        add_master(*c, "Rice", {{"energy_kcal", 100}, {"protein_g", 2}, {"carbs_g", 20}, {"fat_g", 1}, {"fiber_g", 1}});
        add_master(*c, "Ghee", {{"energy_kcal", 900}, {"protein_g", 0}, {"carbs_g", 0}, {"fat_g", 100}, {"fiber_g", 0}});
        add_master(*c, "Jaggery", {{"energy_kcal", 380}}, std::string("Custom"));
        const Json stored = {{"servings", 1}, {"energy_kcal", 100}, {"protein_g", 2}, {"carbs_g", 20}, {"fat_g", 1},
                             {"fiber_g", 1}, {"energy_kcal_100g", 100}, {"protein_g_100g", 2}, {"carbs_g_100g", 20},
                             {"fat_g_100g", 1}, {"fiber_g_100g", 1}, {"total_raw_weight_g", 100},
                             {"estimated_cooked_weight_g", 100}};
        const auto with = [&](Json extra) {
            Json f = stored;
            for (const auto& [k, v] : extra.items()) f[k] = v;
            return f;
        };
        catalog_recipe = add_recipe(*c, with({{"name", "Plain Rice"}}), Json::array({Json::array({" RICE ", 100})}));
        edited_recipe = add_recipe(*c, with({{"name", "Edited Rice"}, {"edited", 1}}), Json::array({Json::array({"rice", 100})}));
        custom_recipe = add_recipe(*c, with({{"name", "My Rice"}, {"source", "Custom"}}), Json::array({Json::array({"rice", 100})}));
        untouched = add_recipe(*c, with({{"name", "Ghee Only"}, {"energy_kcal", 5}}), Json::array({Json::array({"ghee", 1})}));
    }
};

}  // namespace

TEST(IngredientAudit, EdibleGramsLeaveOutWrappingMaterials) {
    struct Case {
        const char* item;
        std::optional<double> grams;
        double edible;
    } cases[] = {
        {"banana leaf", 30, 0},     {"  Banana Leaves ", 12, 0}, {"Banana Leaf\t", 5, 0},
        {"banana leaf (for wrapping)", 30, 30}, {"banana flower", 40, 40}, {"banana stem", 10, 10},
        {"rice", std::nullopt, 0},  {"rice", 12.5, 12.5},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(audit::edible_grams(c.item, c.grams), c.edible) << c.item;
}

TEST(IngredientAudit, ManifestCombinesTheBatchesInOrder) {
    RecipeDb db;
    const auto dir = db.dir() / "ingredient_audit";
    write_batches(dir, {Json::array({entry("rice", {{"energy_kcal", 130}}), Json::object({{"values", Json::object()}})}),
                        Json::array({entry("gh\u00e9e", {{"fat_g", 99.5}})})});
    // An escaped member name and a BOM are ordinary JSON for the reader.
    std::ofstream(dir / "batch_015.json") << "\xEF\xBB\xBF{\"entr\\u0069es\": [{\"name_key\": \"dal\", \"values\": {}, "
                                             "\"notes\": [1, -2.5e3, true, null, {\"x\": \"a\\\"b\"}]}]}";
    const Json m = audit::manifest(dir);
    EXPECT_EQ(m["batch_id"], "ingredients-001-015-reviewed");
    ASSERT_EQ(m["entries"].size(), 3u);
    EXPECT_EQ(m["entries"][0], Json::parse(R"({"name_key":"rice","values":{"energy_kcal":130}})"));
    EXPECT_EQ(m["entries"][1]["name_key"], "gh\u00e9e");
    EXPECT_EQ(m["entries"][2]["name_key"], "dal");
}

TEST(IngredientAudit, ManifestFailuresNameTheirCause) {
    RecipeDb db;
    const auto dir = db.dir() / "ingredient_audit";
    const auto failure = [&] {
        try {
            audit::manifest(dir);
        } catch (const audit::IngredientAuditError& e) {
            return std::string(e.what());
        }
        return std::string("no failure");
    };
    write_batches(dir, {Json::array({entry("rice", Json::object())}), Json::array({entry("rice", Json::object())})});
    EXPECT_EQ(failure(), "ingredient_audit_duplicate_identity");

    write_batches(dir, {}, 14);
    std::filesystem::remove(dir / "batch_015.json");
    EXPECT_EQ(failure(), "ingredient_audit_batch_missing: batch_015.json");

    for (const char* bad : {"{\"entries\": [", "{\"entries\": []} trailing", "{\"entries\": [{\"name_key\": \"a\\q\"}]}",
                            "{\"entries\": [01]}", "[]"}) {
        std::ofstream(dir / "batch_015.json") << bad;
        EXPECT_EQ(failure(), "ingredient_audit_batch_unreadable: batch_015.json") << bad;
    }
}

TEST(IngredientAudit, ApplyCorrectsShippedRowsAndRecomputesUntouchedRecipes) {
    Catalog cat;
    auto& c = *cat.c;
    const Json manifest = {{"batch_id", "ingredients-001-015-reviewed"},
                           {"entries", Json::array({entry("rice", {{"energy_kcal", 130}, {"protein_g", 2}}),
                                                    entry("jaggery", {{"energy_kcal", 1}}),
                                                    entry("no such food", {{"energy_kcal", 1}}),
                                                    entry("ghee", {{"fat_g", 100}})})}};
    EXPECT_EQ(audit::affected_recipe_ids(c, manifest),
              (std::vector<long long>{cat.catalog_recipe, cat.edited_recipe, cat.custom_recipe, cat.untouched}));

    const Json first = audit::apply_catalog(c, manifest);
    EXPECT_EQ(first["batch_id"], "ingredients-001-015-reviewed");
    EXPECT_EQ(first["ingredients_changed"], Json::array({"rice"}));
    EXPECT_EQ(first["custom_names_skipped"], Json::array({"jaggery"}));
    EXPECT_EQ(first["affected_recipe_count"], 4);
    // The ghee recipe's stored energy was stale: recomputing an affected recipe fixes it too.
    EXPECT_EQ(first["catalog_recipes_changed"], Json::array({cat.catalog_recipe, cat.untouched}));
    EXPECT_DOUBLE_EQ(master_row(c, "rice")["energy_kcal"].get<double>(), 130);
    EXPECT_DOUBLE_EQ(master_row(c, "jaggery")["energy_kcal"].get<double>(), 380);
    EXPECT_DOUBLE_EQ(recipe_value(c, cat.catalog_recipe, "energy_kcal").get<double>(), 130);
    EXPECT_DOUBLE_EQ(recipe_value(c, cat.catalog_recipe, "energy_kcal_100g").get<double>(), 130);
    EXPECT_DOUBLE_EQ(recipe_value(c, cat.untouched, "energy_kcal").get<double>(), 9);
    // Account recipes keep what they had until the dietitian saves them.
    EXPECT_DOUBLE_EQ(recipe_value(c, cat.edited_recipe, "energy_kcal").get<double>(), 100);
    EXPECT_DOUBLE_EQ(recipe_value(c, cat.custom_recipe, "energy_kcal").get<double>(), 100);

    const Json second = audit::apply_catalog(c, manifest);
    EXPECT_EQ(second["ingredients_changed"], Json::array());
    EXPECT_EQ(second["catalog_recipes_changed"], Json::array());
    EXPECT_EQ(second["custom_names_skipped"], Json::array({"jaggery"}));
    EXPECT_EQ(second["affected_recipe_count"], 4);
}

TEST(IngredientAudit, UnknownColumnStopsAndTheTransactionLeavesNothingBehind) {
    Catalog cat;
    auto& c = *cat.c;
    const Json manifest = {{"entries", Json::array({entry("rice", {{"energy_kcal", 555}}),
                                                    entry("ghee", {{"omega9_g", 1}})})}};
    std::string code;
    try {
        SQLite::Transaction tx(c);
        audit::apply_catalog(c, manifest);
        tx.commit();
    } catch (const audit::IngredientAuditError& e) {
        code = e.what();
    }
    EXPECT_EQ(code, "ingredient_audit_schema_not_ready");
    EXPECT_DOUBLE_EQ(master_row(c, "rice")["energy_kcal"].get<double>(), 100);
    EXPECT_DOUBLE_EQ(recipe_value(c, cat.catalog_recipe, "energy_kcal").get<double>(), 100);
}
