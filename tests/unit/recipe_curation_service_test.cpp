#include "services/catalog/recipe_curation_service.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "db/rows.hpp"
#include "services/catalog/recipes_service.hpp"
#include "support/recipes_fixtures.hpp"

using recipes_fixtures::add_curation;
using recipes_fixtures::add_recipe;
using recipes_fixtures::recipe_value;
using recipes_fixtures::RecipeDb;
namespace curation = recipe_curation_service;

namespace {

Json curation_row(SQLite::Database& db, long long recipe_id) {
    return rows::query_one(db, "SELECT hidden, display_name, subtitle, menu_cat FROM recipe_curation WHERE recipe_id = ?",
                           Json::array({recipe_id}));
}

Json summary(long long changed, long long removed, long long veg) {
    return {{"applied", true}, {"rows_changed", changed}, {"rows_removed", removed}, {"veg_changed", veg}};
}

}  // namespace

TEST(RecipeCuration, LoadManifest) {
    RecipeDb db;
    EXPECT_TRUE(curation::load_manifest(db.dir() / "none.json").is_null());
    std::ofstream(db.dir() / "bad.json") << "{\"visible\": ";
    EXPECT_THROW(curation::load_manifest(db.dir() / "bad.json"), std::runtime_error);
    std::ofstream(db.dir() / "list.json") << "[]";
    EXPECT_THROW(curation::load_manifest(db.dir() / "list.json"), std::runtime_error);
    std::ofstream(db.dir() / "ok.json") << R"({"hidden": ["a"]})";
    EXPECT_EQ(curation::load_manifest(db.dir() / "ok.json"), Json::parse(R"({"hidden": ["a"]})"));
}

TEST(RecipeCuration, WithoutManifestNothingChanges) {
    RecipeDb db;
    auto c = db.conn();
    const long long id = add_recipe(*c, {{"name", "Kheer"}});
    add_curation(*c, id, 1);
    EXPECT_EQ(curation::apply(*c, Json(nullptr)), Json::parse(R"({"applied": false, "reason": "manifest_missing"})"));
    EXPECT_EQ(curation_row(*c, id)["hidden"], 1);
}

TEST(RecipeCuration, ShownHiddenRemovedAndNeverTheDietitiansOwn) {
    RecipeDb db;
    auto c = db.conn();
    const long long both = add_recipe(*c, {{"name", "Gajar Halwa (2)"}, {"category", "Sweets & Desserts"}});
    const long long kheer = add_recipe(*c, {{"name", "Rice Kheer"}, {"category", "Rice Dishes"}});
    const long long custom = add_recipe(*c, {{"name", "My Kheer"}, {"source", "Custom"}, {"veg", 1}});
    const long long dropped = add_recipe(*c, {{"name", "Old Entry"}, {"category", "Soups"}});
    add_curation(*c, dropped, 1);
    const Json manifest = Json::parse(R"json({
        "visible": {"gajar halwa (2)": ["Gajar Halwa", "Carrot pudding", "XX"],
                    "rice kheer": ["  Kheer ", null, "SW", "extra"],
                    "my kheer": ["Kheer", "", "SW"],
                    "short": ["A", "B"], "not a list": "x"},
        "hidden": ["gajar halwa (2)", "rice kheer", 7, "no such recipe"],
        "veg": {"my kheer": 0}
    })json");
    EXPECT_EQ(curation::apply(*c, manifest), summary(2, 1, 0));
    // An unknown code makes the visible entry invalid, so the hidden one wins.
    EXPECT_EQ(curation_row(*c, both), Json::parse(R"({"hidden":1,"display_name":null,"subtitle":null,"menu_cat":null})"));
    EXPECT_EQ(curation_row(*c, kheer), Json::parse(R"({"hidden":0,"display_name":"Kheer","subtitle":"","menu_cat":"SW"})"));
    EXPECT_TRUE(curation_row(*c, custom).is_null());
    EXPECT_EQ(recipe_value(*c, custom, "veg"), 1);
    EXPECT_TRUE(curation_row(*c, dropped).is_null());
    EXPECT_EQ(recipes_service::get_recipe(kheer)["category"], "Sweets & Desserts");
    EXPECT_EQ(recipes_service::get_recipe(dropped)["category"], "Soups");

    EXPECT_EQ(curation::apply(*c, manifest), summary(0, 0, 0));

    // Leaving the manifest deletes the row: the recipe shows under its derived category again.
    EXPECT_EQ(curation::apply(*c, Json::parse(R"json({"hidden": ["gajar halwa (2)"]})json")), summary(0, 1, 0));
    EXPECT_EQ(recipes_service::get_recipe(kheer)["category"], "Rice, Pulao & Biryani");
    EXPECT_EQ(recipes_service::get_recipe(kheer)["display_name"], "Rice Kheer");
}

TEST(RecipeCuration, VegCorrectionsSkipEditedRecipes) {
    RecipeDb db;
    auto c = db.conn();
    const long long edited = add_recipe(*c, {{"name", "Edited Cake"}, {"veg", 1}, {"edited", 1}});
    const long long plain = add_recipe(*c, {{"name", "Cake"}, {"veg", 1}});
    const long long unset = add_recipe(*c, {{"name", "Omelette"}});
    const long long flagged = add_recipe(*c, {{"name", "Paneer"}, {"veg", 0}});
    const Json manifest = Json::parse(R"({"veg": {"edited cake": 0, "cake": 0, "omelette": false, "paneer": true,
                                                 "nope": 0}})");
    EXPECT_EQ(curation::apply(*c, manifest), summary(0, 0, 2));
    EXPECT_EQ(recipe_value(*c, edited, "veg"), 1);
    EXPECT_EQ(recipe_value(*c, plain, "veg"), 0);
    EXPECT_TRUE(recipe_value(*c, unset, "veg").is_null());  // null counts as 0 already
    EXPECT_EQ(recipe_value(*c, flagged, "veg"), 1);
    EXPECT_EQ(curation::apply(*c, manifest), summary(0, 0, 0));
    EXPECT_EQ(curation::apply(*c, Json::parse(R"({"veg": {"cake": 2, "omelette": "1"}})")), summary(0, 0, 0));
}
