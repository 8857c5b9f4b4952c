/*
 * Checks how dish names and ingredient rows are sorted into display groups, from the plain
 * functions up to the passes that write to a database. The keyword classifier, the coarse, IFCT
 * and USDA maps and the name normaliser are tried on their own first, then the lookup that joins
 * source files and maps into one table of name to group. That lookup feeds the ingredient pass,
 * where a found name decides and the stored group or the coarse category serves otherwise. Both
 * passes are also repeated on the same rows, and the repeat must update nothing.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

#include "nutrition/food_categories.hpp"
#include "support/fixtures.hpp"

namespace {

namespace fs = std::filesystem;

// The variable counts only when it is set and not empty. Without it the working directory is
// taken, so the tests must then be started from the repository root, or the fixture tables are not
// found.
fs::path repo_root() {
    if (const char* root = std::getenv("QUORVINA_ROOT"); root && *root) return root;
    return fs::current_path();
}

// The catalog builder's fixture tables: a few IFCT and SR28 foods.
food_categories::SourceFiles fixture_sources() {
    const fs::path f = repo_root() / "tests" / "unit" / "catalog" / "fixtures";
    return {f / "ifct" / "index.csv", f / "sources" / "usda_sr28"};
}

// A false vegetarian flag is not enough for "Non-veg Dishes": "Steak" and the empty name both
// carry it and still end in "Other", so a keyword has to match as well. With the flag true that
// category is passed over, and "Chicken Biryani" goes by its rice word.
TEST(ClassifyDish, KeywordOrderWordEdgesAndTheVegetarianFlag) {
    struct Case {
        const char* name;
        bool veg;
        const char* category;
    };
    const Case cases[] = {
        {"Masala Chai", true, "Beverages"},          // "chai" is found before "masala" is tried
        {"Green tea", true, "Beverages"},            // " tea"
        {"Steak", false, "Other"},                   // no blank before "tea"
        {"Chicken Biryani", false, "Non-veg Dishes"},
        {"Chicken Biryani", true, "Rice Dishes"},    // a vegetarian flag is believed
        {"Veg Seekh Kebab", true, "Snacks & Starters"},
        {"Dal Makhani", true, "Dal & Legumes"},      // "dal " with its blank
        {"Dalia", true, "Other"},
        {"Paneer Butter Masala", true, "Sabzi & Curries"},
        {"Bhindi Fry", true, "Sabzi & Curries"},
        {"Gulab jamun", true, "Sweets & Desserts"},
        {"Masala dosa", true, "South Indian"},
        {"Tomato soup", true, "Soups"},
        {"Mint chutney", true, "Salads & Sides"},
        {"Aloo paratha", true, "Breads & Rotis"},
        {"", true, "Other"},
        {"", false, "Other"},
    };
    for (const auto& c : cases) EXPECT_EQ(food_categories::classify_dish(c.name, c.veg), c.category) << c.name << " veg=" << c.veg;
}

// Coarse categories are compared trimmed and without regard to case. One that is empty still gets
// a group, whereas the IFCT and USDA functions answer an empty string when they have none, so
// their callers must be ready for that.
TEST(IngredientGroups, SourceAndCoarseMaps) {
    struct Case {
        const char* coarse;
        const char* group;
    };
    const Case cases[] = {
        {"cereal", "Cereals & Millets"}, {"Fruit ", "Fruits"}, {" NONVEG", "Meat"}, {"fat", "Fats & Oils"},
        {"misc", "Prepared & Packaged"}, {"snacks", "Prepared & Packaged"}, {"", "Prepared & Packaged"},
    };
    for (const auto& c : cases) EXPECT_EQ(food_categories::group_for_coarse(c.coarse), c.group) << c.coarse;

    EXPECT_EQ(food_categories::group_for_ifct("Marine Mollusks"), "Fish & Seafood");
    EXPECT_EQ(food_categories::group_for_ifct("Egg and Egg Products"), "Eggs");
    EXPECT_EQ(food_categories::group_for_ifct("Other"), "");
    EXPECT_EQ(food_categories::group_for_usda("Dairy and Egg Products"), "Dairy");
    EXPECT_EQ(food_categories::group_for_usda("Alcoholic Beverages"), "Beverages");
    EXPECT_EQ(food_categories::group_for_usda("dairy and egg products"), "") << "the descriptions are exact";
    // Walks both maps in full, so a target that is not one of the ingredient groups fails with its
    // source description in the message.
    for (const auto& [from, to] : food_categories::IFCT_GROUP_MAP) EXPECT_TRUE(food_categories::is_ingredient_group(to)) << from;
    for (const auto& [from, to] : food_categories::USDA_GROUP_MAP) EXPECT_TRUE(food_categories::is_ingredient_group(to)) << from;

    // The commas inside the name stay; only the run at its end goes. The lookup keys below have
    // this same form.
    EXPECT_EQ(food_categories::normalise_name("  Egg, whole, raw, fresh,, "), "egg, whole, raw, fresh");
}

TEST(SourceGroupLookup, ReadsIfctAndUsdaAndSkipsMissingFiles) {
    const auto lookup = food_categories::source_group_lookup(fixture_sources());
    EXPECT_EQ(lookup.at("rice, raw, milled"), "Cereals & Millets");
    EXPECT_EQ(lookup.at("chicken mushroom, fresh"), "Mushrooms");
    EXPECT_EQ(lookup.at("egg, whole, raw, fresh"), "Dairy");
    EXPECT_EQ(lookup.at("fish, salmon, atlantic, wild, raw"), "Fish & Seafood");
    EXPECT_TRUE(food_categories::source_group_lookup({"/no/such/file.csv", "/no/such/dir"}).empty());

    test_support::TempDb tmp(test_support::TempDb::Init::none);
    // A missing file is skipped, but a file that is there with other column names throws, so a
    // damaged table cannot pass for an absent one.
    const fs::path bad = tmp.dir() / "index.csv";
    std::ofstream(bad) << "code,title\nA1,Rice\n";
    EXPECT_THROW(food_categories::source_group_lookup({bad, ""}), std::runtime_error);
}

class Categorize : public test_support::DbTest {};

TEST_F(Categorize, IngredientsTakeTheSourceGroupKeepTheirCatalogGroupOrFallBack) {
    auto conn = db_.conn();
    const long long rice = test_support::insert_row(*conn, "ingredients",
                                                    {{"name", "Rice, raw, milled"}, {"category", "misc"}, {"source", "IFCT"}});
    const long long egg = test_support::insert_row(
        *conn, "ingredients", {{"name", "Egg, whole, raw, fresh,"}, {"category", "nonveg"}, {"source", "USDA"}, {"food_group", "Meat"}});
    const long long uk = test_support::insert_row(
        *conn, "ingredients", {{"name", "Chilli powder"}, {"category", "misc"}, {"source", "UKFCT"}, {"food_group", "Spices & Condiments"}});
    // "Meat" is a valid group, yet it is not kept: for a custom row the coarse category decides
    // each time.
    const long long custom = test_support::insert_row(
        *conn, "ingredients", {{"name", "My mix"}, {"category", "Fruit "}, {"source", "Custom"}, {"food_group", "Meat"}});
    // No source table has this name and "Junk" is not a known group, so neither of the first two
    // rules applies and "pulse" decides.
    const long long junk = test_support::insert_row(
        *conn, "ingredients", {{"name", "Odd row"}, {"category", "pulse"}, {"source", "IFCT"}, {"food_group", "Junk"}});

    // Rice and egg match by name, the UKFCT row is kept, the custom and the junk row fall back: 2
    // + 1 + 2 = 5 rows. The kept one already has its group, which leaves 4 updates.
    const auto counts = food_categories::categorize_ingredients(*conn, fixture_sources());
    EXPECT_EQ(counts.matched, 2);
    EXPECT_EQ(counts.kept, 1);
    EXPECT_EQ(counts.fallback, 2);
    EXPECT_EQ(counts.updated, 4);
    auto group = [&](long long id) {
        return conn->execAndGet("SELECT food_group FROM ingredients WHERE id = " + std::to_string(id)).getString();
    };
    EXPECT_EQ(group(rice), "Cereals & Millets");
    EXPECT_EQ(group(egg), "Dairy") << "trailing commas do not stop the match";
    EXPECT_EQ(group(uk), "Spices & Condiments");
    EXPECT_EQ(group(custom), "Fruits") << "the dietitian's row follows its coarse category";
    EXPECT_EQ(group(junk), "Pulses & Legumes");

    EXPECT_EQ(food_categories::categorize_ingredients(*conn, fixture_sources()).updated, 0) << "a second pass changes nothing";
    // Without the source tables a shipped row keeps the group it was built with.
    const auto bare = food_categories::categorize_ingredients(*conn, {"", ""});
    // With no tables nothing can match. Rice, egg, chilli powder and the former junk row now hold
    // valid groups and make up the 4 kept; the custom row is not among them.
    EXPECT_EQ(bare.updated, 0);
    EXPECT_EQ(bare.kept, 4);
    EXPECT_EQ(group(rice), "Cereals & Millets");
}

TEST_F(Categorize, RunClassifiesEveryDishAndReportsItsCounts) {
    auto conn = db_.conn();
    test_support::insert_row(*conn, "dishes", {{"name", "Masala Chai"}, {"veg", 1}, {"category", "Other"}});
    test_support::insert_row(*conn, "dishes", {{"name", "Chicken Biryani"}, {"veg", 0}});
    test_support::insert_row(*conn, "dishes", {{"name", "Lemon tea"}, {"veg", 1}, {"category", "Beverages"}});
    test_support::insert_row(*conn, "ingredients", {{"name", "Rice, raw, milled"}, {"category", "cereal"}});

    const Json counts = food_categories::run(*conn, fixture_sources());
    // "Lemon tea" already has the category its name leads to, so it shows in the category counts
    // but not among the updates.
    EXPECT_EQ(counts.at("dishes").at("updated"), 2);
    EXPECT_EQ(counts.at("dish_categories"), Json::parse(R"([["Beverages", 2], ["Non-veg Dishes", 1]])"));
    EXPECT_EQ(counts.at("ingredients").at("matched"), 1);
    EXPECT_EQ(counts.at("ingredient_groups"), Json::parse(R"([["Cereals & Millets", 1]])"));
    const std::string text = food_categories::format_counts(counts);
    EXPECT_NE(text.find("Dishes: 2 updated"), std::string::npos) << text;
    EXPECT_NE(text.find("  Beverages: 2"), std::string::npos) << text;

    EXPECT_EQ(food_categories::run(*conn, fixture_sources()).at("dishes").at("updated"), 0);
}

}  // namespace
