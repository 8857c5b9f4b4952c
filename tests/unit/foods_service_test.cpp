#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iomanip>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/numbers.hpp"
#include "nutrition/nutrients.hpp"
#include "db/rows.hpp"
#include "services/catalog/foods_service.hpp"
#include "support/fixtures.hpp"
#include "support/foods_fixtures.hpp"

namespace fs_ = foods_service;
using test_support::FoodsCatalog;

namespace {

// The connection must be declared before the catalogue, because members are initialised in order
// of declaration and the insert needs it open. The service calls in these tests take no
// connection; this one serves to prepare unusual rows and to read back what was stored.
class Foods : public test_support::DbTest {
protected:
    std::unique_ptr<SQLite::Database> conn_ = db_.conn();
    FoodsCatalog c_ = test_support::insert_foods_catalog(*conn_);

    // Gives the row as stored, or null when the id does not exist, which the deletion tests rely
    // on.
    Json dish_row(long long id) { return rows::query_one(*conn_, "SELECT * FROM dishes WHERE id = ?", {id}); }
    // Sorting by id gives the lines in the order they were inserted, so a comparison also checks
    // that order. A dish that is missing or has no lines gives an empty array.
    Json lines(long long dish_id) {
        return rows::query(*conn_, "SELECT ingredient_id, quantity_g FROM recipe_items WHERE dish_id = ? ORDER BY id",
                           {dish_id});
    }

    // The (type letter + id) keys of a listing, in order.
    std::vector<std::string> keys(const std::string& q, const std::string& source = "", const std::string& cat = "") {
        // A single page of 100 holds the whole catalogue of 20 foods, so the result is complete. A
        // test that adds many more foods would see only the first 100 here.
        std::vector<std::string> out;
        for (const auto& r : fs_::list_foods_page(q, source, cat, 1, 100).rows) out.push_back(r["key"]);
        return out;
    }
    // Ingredients and dishes live in separate tables and can share a number; the letter keeps them
    // apart.
    static std::string i(long long id) { return "i" + std::to_string(id); }
    static std::string d(long long id) { return "d" + std::to_string(id); }
};

// ---------------------------------------------------------------- nutrition contracts

TEST_F(Foods, RecipeLineDishIsAServingTotalForPlansAndPer100gForTheDatabase) {
    // The recipe lines add up to 390 kcal for a serving of 250 g. The food database shows 390 *
    // 100 / 250 = 156 for the same dish, so a caller has to know which of the two functions it is
    // using.
    EXPECT_EQ(fs_::dish_nutrition(c_.pulao)["calories"], 390.0);
    EXPECT_EQ(fs_::dish_nutrition(c_.pulao)["protein_g"], 6.0);
    EXPECT_EQ(fs_::food_database_nutrition("dish", c_.pulao)["calories"], 156.0);
    // The last argument brings in the extended nutrients, which are otherwise left out. 1.0 mg of
    // vitamin C in 250 g gives 0.4 mg per 100 g.
    EXPECT_EQ(fs_::food_database_nutrition("dish", c_.pulao, true)["vit_c_mg"], 0.4);

    // Without a usable serving weight the serving total is all there is.
    for (const Json grams : {Json(0.0), Json(-5.0), Json(nullptr), Json("abc")}) {
        // The column accepts text and null as well as numbers, so the service meets such weights
        // when it reads the row. Dividing by any of them would give no meaningful figure per 100
        // g.
        rows::exec(*conn_, "UPDATE dishes SET serving_grams = ? WHERE id = ?", {grams, c_.pulao});
        EXPECT_EQ(fs_::food_database_nutrition("dish", c_.pulao)["calories"], 390.0) << grams.dump();
    }
}

// Keys are compared in the order they come out, so a map with the right keys in another order
// fails too. For an unknown id the core map is still complete and filled with zeros, while the
// full map is an empty object; only the latter shows that the food does not exist.
TEST_F(Foods, CoreMapsKeepTheCoreOrder) {
    const std::vector<std::string> expected = {"calories", "protein_g", "carbs_g", "fat_g", "fiber_g",
                                               "potassium_mg", "sodium_mg", "calcium_mg", "iron_mg"};
    for (const Json& m : {fs_::dish_nutrition(c_.pulao), fs_::dish_nutrition(c_.curd_rice),
                          fs_::food_database_nutrition("ingredient", c_.grain), fs_::dish_nutrition(999999)}) {
        std::vector<std::string> got;
        for (const auto& [k, v] : m.items()) got.push_back(k);
        EXPECT_EQ(got, expected);
    }
    EXPECT_EQ(fs_::dish_nutrition(999999)["calories"], 0.0);
    EXPECT_EQ(fs_::full_nutrition("dish", 999999), Json::object());
    EXPECT_EQ(fs_::full_nutrition("ingredient", 999999), Json::object());
    // Nine core and 24 extended nutrients. The keys are present even where no value is recorded,
    // as with this ingredient's vitamin D.
    EXPECT_EQ(fs_::full_nutrition("ingredient", c_.grain).size(), 33u);
}

// Unknown stays unknown where the contract says so, and becomes 0 only where it says so.
TEST_F(Foods, UnknownVersusZeroInEachContract) {
    struct Case {
        const char* what;
        Json value;
        Json expected;
    };
    const Json all = fs_::all_dishes_full_nutrition();
    auto entry = [&](long long id) {
        for (const auto& e : all)
            if (e["id"] == id) return e;
        return Json();
    };
    // Null and 0 compare as different here, so each case pins down one of them. The builder's form
    // varies with the kind of dish: curd rice loses its unknown core key but keeps vit_d_ug as
    // null, whereas the pulao loses vit_d_ug. Code that reads this form must cope with a missing
    // key as well as with a null.
    const Case cases[] = {
        // A recipe-line dish: an extended nutrient no line records is unknown ...
        {"lines full vit_d", fs_::full_nutrition("dish", c_.pulao)["vit_d_ug"], nullptr},
        {"lines full vit_c", fs_::full_nutrition("dish", c_.pulao)["vit_c_mg"], 1.0},
        // ... but a core one is 0 (ghee's unknown fibre counts as nothing).
        {"lines full fiber", fs_::full_nutrition("dish", c_.pulao)["fiber_g"], 2.0},
        {"lines database vit_d", fs_::food_database_nutrition("dish", c_.pulao, true)["vit_d_ug"], nullptr},
        // The builder's sparse form leaves the unknown-by-lines key out altogether.
        {"lines builder has vit_d", entry(c_.pulao)["nutrition"].contains("vit_d_ug"), false},
        {"lines builder vit_c", entry(c_.pulao)["nutrition"]["vit_c_mg"], 1.0},
        // A recipe-derived dish keeps an unknown core value unknown in every contract.
        {"recipe plan fiber", fs_::dish_nutrition(c_.recipe_dish)["fiber_g"], nullptr},
        {"recipe full fiber", fs_::full_nutrition("dish", c_.recipe_dish)["fiber_g"], nullptr},
        {"recipe database fiber", fs_::food_database_nutrition("dish", c_.recipe_dish)["fiber_g"], nullptr},
        {"recipe builder fiber", entry(c_.recipe_dish)["nutrition"]["fiber_g"], nullptr},
        // A stored INDB dish: unknown core is 0, unknown extended stays null.
        {"indb plan fiber", fs_::dish_nutrition(c_.curd_rice)["fiber_g"], 0.0},
        {"indb full fiber", fs_::full_nutrition("dish", c_.curd_rice)["fiber_g"], 0.0},
        {"indb full vit_d", fs_::full_nutrition("dish", c_.curd_rice)["vit_d_ug"], nullptr},
        {"indb builder has fiber", entry(c_.curd_rice)["nutrition"].contains("fiber_g"), false},
        {"indb builder vit_d", entry(c_.curd_rice)["nutrition"]["vit_d_ug"], nullptr},
        {"indb builder has vit_d", entry(c_.curd_rice)["nutrition"].contains("vit_d_ug"), true},
        {"indb builder vit_c", entry(c_.curd_rice)["nutrition"]["vit_c_mg"], 1.25},
        // An ingredient: unknown core 0, unknown extended null, values rounded by key.
        {"ingredient full fiber", fs_::full_nutrition("ingredient", c_.ghee)["fiber_g"], 0.0},
        {"ingredient full vit_c", fs_::full_nutrition("ingredient", c_.ghee)["vit_c_mg"], nullptr},
        {"ingredient iron rounds to 1 decimal", fs_::full_nutrition("ingredient", c_.grain)["iron_mg"], 0.0},
    };
    for (const auto& k : cases) EXPECT_EQ(k.value, k.expected) << k.what;
}

// Every value the catalog returns is rounded by its key, ties to even on the stored binary
// value, exactly as numbers::round_half_even does: checked over ties, near-ties and noise.
TEST_F(Foods, ValuesAreRoundedByKeyLikeTheSharedHelper) {
    // At one decimal 0.25 is an exact tie and goes to the even 0.2. 0.35 is stored slightly below
    // its decimal value and must give 0.3; multiplying by ten first would turn it into exactly 3.5
    // and lead to 0.4. The list also holds a negative, a tiny and some very large values.
    std::vector<double> values = {0.25, 0.35, 2.675, 1.005, 0.0005, 0.0015, 0.0025, 12.25, 12.35, -0.05, 1e-9,
                                  99999999.95, 123456789.125, 0.1 + 0.2, 2.5, 3.5, 0.45, 1.0005, 4.4445, 7.0};
    // A xorshift generator with a fixed seed gives the same samples on every run, so a failure can
    // be repeated. The seed must not be zero, since these shifts would then yield nothing but
    // zeros.
    std::uint64_t seed = 88172645463325252ull;
    auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    for (int k = 0; k < 2000; ++k) {
        // The exponent runs from -3 to 5, so the scattered samples reach from zero to almost ten
        // million.
        const double scale = std::pow(10.0, static_cast<double>(next() % 9) - 3);
        const double base = static_cast<double>(next() % 100000) / 1000.0 * scale;
        // Half the samples sit exactly on (or a hair off) a decimal tie of 1 or 3 places.
        const double tie = (static_cast<double>(next() % 20000) + 0.5) / (next() % 2 ? 10.0 : 1000.0);
        // Odd samples take the scattered value and even ones the tie, of which every second is
        // raised by 1e-12. Ties stay below 2000, where neighbouring doubles lie closer together
        // than that, so the addition is not lost and must tip the rounding upwards.
        values.push_back(k % 2 ? base : tie + (k % 4 == 0 ? 1e-12 : 0.0));
    }
    const auto keys = nutrients::ALL_KEYS;
    // Each round fills all the nutrient columns of one ingredient and reads them back through the
    // service. There are 20 fixed and 2000 generated values for 33 columns, so the last round has
    // only 7 new ones and the modulo fills it up from the start of the list.
    for (std::size_t start = 0; start < values.size(); start += keys.size()) {
        std::string sets;
        Json params = Json::array();
        for (std::size_t i = 0; i < keys.size(); ++i) {
            // Column names cannot be bound as parameters, so they are joined from the key list.
            // The values are bound in the same order, and the id must come last to meet the WHERE
            // clause.
            sets += (i ? ", " : "") + std::string(keys[i]) + " = ?";
            params.push_back(values[(start + i) % values.size()]);
        }
        params.push_back(c_.grain);
        rows::exec(*conn_, "UPDATE ingredients SET " + sets + " WHERE id = ?", params);
        const Json full = fs_::full_nutrition("ingredient", c_.grain);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const double v = values[(start + i) % values.size()];
            // Core nutrients have one decimal and the extended ones three. The comparison is
            // exact, with no tolerance, because a result one step off in the last binary digit
            // already means another way of rounding.
            const double want = numbers::round_half_even(v, nutrients::is_core(keys[i]) ? 1 : 3);
            ASSERT_EQ(full[std::string(keys[i])].get<double>(), want) << keys[i] << " of " << std::setprecision(17) << v;
        }
    }
}

// The function works from a row alone, so most cases are plain objects that need not exist in the
// database. The ingredient_ref key may be absent, and a null source counts as a serving. INDB
// dishes are per 100 g although they wrap no ingredient.
TEST_F(Foods, PlanNutritionBasis) {
    struct Case {
        Json row;
        const char* expected;
    };
    const Case cases[] = {
        {{{"source", "IFCT"}, {"ingredient_ref", 4}}, "per_100g"},
        {{{"source", "INDB"}, {"ingredient_ref", nullptr}}, "per_100g"},
        {{{"source", "Custom"}}, "per_serving"},
        {{{"source", nullptr}}, "per_serving"},
        {{{"source", "Recipe"}}, "per_serving"},
        {dish_row(c_.wrapper), "per_100g"},
        {dish_row(c_.pulao), "per_serving"},
    };
    for (const auto& k : cases) EXPECT_EQ(fs_::plan_nutrition_basis(k.row), k.expected) << k.row.dump();
}

TEST_F(Foods, AllDishesFullNutritionSelectsIdsAndKeepsTheFirst500) {
    const Json all = fs_::all_dishes_full_nutrition();
    EXPECT_EQ(all.size(), 7u);  // every dish, wrappers included
    EXPECT_EQ(all[0]["name"], "Curd rice");  // by name
    const Json& first = all[0];
    for (const char* key : {"id", "name", "veg", "meal_type", "serving_desc", "serving_grams", "category", "source",
                            "ingredient_ref", "verified", "nutrition_basis", "nutrition"})
        EXPECT_TRUE(first.contains(key)) << key;

    // An empty list selects nothing, while a call without the argument returns every dish. A
    // caller must not turn an empty choice into a missing argument.
    EXPECT_EQ(fs_::all_dishes_full_nutrition(Json::array()), Json::array());
    // Ids may come as text or as numbers; "x" is neither and is skipped without an error.
    const Json two = fs_::all_dishes_full_nutrition(Json::array({std::to_string(c_.pulao), c_.curd_rice, "x"}));
    ASSERT_EQ(two.size(), 2u);
    // The pulao was asked for first but comes second: the result is sorted by name, not by the
    // order of the ids.
    EXPECT_EQ(two[1]["nutrition"]["calories"], 390.0);

    Json many = Json::array();
    // The ids 999000 to 999499 belong to no dish, yet they use up the limit. The cut is made on
    // the list of ids before the dishes are looked up.
    for (int k = 0; k < 500; ++k) many.push_back(999000 + k);
    many.push_back(c_.pulao);  // the 501st id is ignored
    EXPECT_EQ(fs_::all_dishes_full_nutrition(many), Json::array());
}

// ---------------------------------------------------------------- writes

TEST_F(Foods, IngredientFormCleaningAndGroup) {
    // Form values arrive as text. "68" is read as a number, while "abc", the empty string and a
    // missing field are stored as 0 and not as unknown. The group is derived from the coarse
    // category, whose trailing blank does no harm.
    const long long id = fs_::add_ingredient({{"name", "  Guava  "}, {"category", "Fruit "}, {"veg", "on"},
                                              {"calories", "68"}, {"protein_g", "abc"}, {"fat_g", ""}});
    const Json row = fs_::get_ingredient(id);
    EXPECT_EQ(row["name"], "Guava");
    EXPECT_EQ(row["food_group"], "Fruits");
    EXPECT_EQ(row["source"], "Custom");
    EXPECT_EQ(row["veg"], 1);
    EXPECT_EQ(row["calories"], 68.0);
    EXPECT_EQ(row["protein_g"], 0.0);
    EXPECT_EQ(row["iron_mg"], 0.0);  // missing

    // "yes" is not one of the spellings that set the flag, so the food is stored as not
    // vegetarian.
    const long long other = fs_::add_ingredient({{"name", "Mystery"}, {"category", "snacks"}, {"veg", "yes"}});
    EXPECT_EQ(fs_::get_ingredient(other)["food_group"], "Prepared & Packaged");
    EXPECT_EQ(fs_::get_ingredient(other)["veg"], 0);
    EXPECT_TRUE(fs_::get_ingredient(123456).is_null());
}

// The wrapper is the dish that stands for an ingredient in plans. It holds its own copies of the
// name, the vegetarian flag and the group, and these have to be rewritten together with the
// ingredient or plans would go on showing the old ones.
TEST_F(Foods, UpdatingAnIngredientMovesItsWrapperAlongButKeepsTheSource) {
    fs_::update_ingredient(c_.rice, {{"name", "Rice, polished"}, {"category", "dairy"}, {"veg", "0"}, {"calories", 1}});
    const Json ing = fs_::get_ingredient(c_.rice);
    EXPECT_EQ(ing["source"], "IFCT");
    EXPECT_EQ(ing["food_group"], "Dairy");
    const Json wrapper = dish_row(c_.wrapper);
    EXPECT_EQ(wrapper["name"], "Rice, polished");
    EXPECT_EQ(wrapper["veg"], 0);
    EXPECT_EQ(wrapper["category"], "Dairy");
    // Values are read through the line, never copied.
    EXPECT_EQ(fs_::dish_nutrition(c_.wrapper)["calories"], 1.0);
    fs_::update_ingredient(999999, {{"name", "Nobody"}});  // changes nothing, no error
}

TEST_F(Foods, SavingAShippedIngredientKeepsItsGroupUntilTheCategoryChanges) {
    // A shipped wine: coarse category "misc", group "Beverages" from its source table.
    const long long wine = test_support::insert_ingredient(
        *conn_, {{"name", "Alcoholic beverage, wine, table, red"}, {"category", "misc"}, {"food_group", "Beverages"}, {"source", "USDA"}});
    const long long wrapper = test_support::insert_dish(
        *conn_, {{"name", "Alcoholic beverage, wine, table, red"}, {"source", "USDA"}, {"ingredient_ref", wine}, {"category", "Beverages"}});
    const long long bare = test_support::insert_ingredient(*conn_, {{"name", "Unsorted"}, {"category", "fruit"}, {"food_group", ""}});

    struct Case {
        const char* what;
        long long id;
        const char* category;
        const char* group;
    };
    // The cases build on each other: the first two must leave the wine's category as it was for
    // the third to count as a change. " Misc " equals "misc" once trimmed and lowered, so the
    // stored group stays. Deriving it afresh would give "Prepared & Packaged" and lose the more
    // precise "Beverages".
    for (const Case& c : {Case{"posted unchanged", wine, "misc", "Beverages"},
                          Case{"same category, other spelling", wine, " Misc ", "Beverages"},
                          Case{"category changed", wine, "fruit", "Fruits"},
                          Case{"no stored group", bare, "fruit", "Fruits"}}) {
        fs_::update_ingredient(c.id, {{"name", fs_::get_ingredient(c.id)["name"]}, {"category", c.category}, {"calories", 85}});
        EXPECT_EQ(fs_::get_ingredient(c.id)["food_group"], c.group) << c.what;
    }
    EXPECT_EQ(dish_row(wrapper)["category"], "Fruits") << "the wrapper follows its ingredient's group";
}

TEST_F(Foods, DeletingAnIngredientIsRefusedWhileDishesUseIt) {
    const long long second = test_support::insert_dish(*conn_, {{"name", "Ghee rice"}});
    test_support::insert_recipe_item(*conn_, second, c_.ghee, 10);
    auto r = fs_::delete_ingredient(c_.ghee);
    EXPECT_FALSE(r.ok);
    // The two dishes are the catalogue's pulao and the one added above. The number is part of the
    // message, so both lines must be found.
    EXPECT_EQ(r.message, "This ingredient is used in 2 dish(es); remove it there first.");
    EXPECT_FALSE(fs_::get_ingredient(c_.ghee).is_null());

    // The plan wrapper counts, even after its line was removed by hand.
    rows::exec(*conn_, "DELETE FROM recipe_items WHERE dish_id = ?", {c_.wrapper});
    // The wrapper still points to the rice through ingredient_ref, and that link alone makes up
    // the 1. Counting recipe lines only would give 0 and let the deletion through.
    EXPECT_EQ(fs_::delete_ingredient(c_.rice).message, "This ingredient is used in 1 dish(es); remove it there first.");

    r = fs_::delete_ingredient(c_.axb);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "Ingredient deleted.");
    EXPECT_TRUE(fs_::get_ingredient(c_.axb).is_null());
}

TEST_F(Foods, RecipeLinesSkipUnusablePairs) {
    const std::string a = std::to_string(c_.grain);
    const std::string b = std::to_string(c_.ghee);
    // Ids [a, b, ""] with quantities ["100", "0"]: only (a, 100) survives.
    const long long id = fs_::add_dish({{"name", "Test"}}, Json::array({a, b, ""}), Json::array({"100", "0"}));
    EXPECT_EQ(lines(id), Json::parse("[{\"ingredient_id\":" + a + ",\"quantity_g\":100.0}]"));

    fs_::update_dish(id, {{"name", "Test"}},
                     Json::array({"1.5", "abc", a, "999999", b, Json(c_.rice)}),
                     Json::array({"10", "10", "x", "10", " 25 ", 5}));
    // Not whole, not a number, no grams, unknown ingredient: skipped; JSON numbers are fine.
    EXPECT_EQ(lines(id), Json::parse("[{\"ingredient_id\":" + b + ",\"quantity_g\":25.0},{\"ingredient_id\":" +
                                     std::to_string(c_.rice) + ",\"quantity_g\":5.0}]"));
    fs_::update_dish(id, {{"name", "Test"}}, nullptr, nullptr);
    EXPECT_EQ(lines(id), Json::array());
}

TEST_F(Foods, AddAndUpdateDish) {
    // A serving weight that is not a number becomes 100 g and a missing meal type becomes "any".
    // The form has no category: it is worked out from the name and the vegetarian flag.
    const long long id = fs_::add_dish({{"name", "  Chicken biryani "}, {"veg", "0"}, {"serving_grams", "abc"},
                                        {"serving_desc", " 1 plate "}},
                                       Json::array(), Json::array());
    Json row = dish_row(id);
    EXPECT_EQ(row["name"], "Chicken biryani");
    EXPECT_EQ(row["category"], "Non-veg Dishes");
    EXPECT_EQ(row["meal_type"], "any");
    EXPECT_EQ(row["serving_desc"], "1 plate");
    EXPECT_EQ(row["serving_grams"], 100.0);
    EXPECT_EQ(row["source"], "Custom");
    EXPECT_EQ(row["verified"], 1);

    // The text "veg" sets the flag, so the name that gave "Non-veg Dishes" above now gives another
    // category.
    fs_::update_dish(c_.unverified, {{"name", "Chicken biryani"}, {"veg", "veg"}, {"meal_type", "lunch"}},
                     Json::array(), Json::array());
    row = dish_row(c_.unverified);
    EXPECT_EQ(row["category"], "Rice Dishes");  // vegetarian: the keyword lists decide
    EXPECT_EQ(row["verified"], 1);             // saving the form verifies
    EXPECT_EQ(row["meal_type"], "lunch");
    fs_::update_dish(999999, {{"name", "x"}}, Json::array({c_.grain}), Json::array({10}));  // no error, no lines
    EXPECT_EQ(lines(999999), Json::array());

    // get_dish adds the recipe lines, with the names of their ingredients, and the nutrition to
    // the stored row. The figure is the total of a serving, 390, and not the 156 per 100 g of the
    // food database.
    const Json dish = fs_::get_dish(c_.pulao);
    ASSERT_EQ(dish["recipe"].size(), 2u);
    EXPECT_EQ(dish["recipe"][0]["ingredient_name"], "Basmati grain");
    EXPECT_EQ(dish["nutrition"]["calories"], 390.0);
    EXPECT_TRUE(fs_::get_dish(999999).is_null());
}

// A dish in use is reported by an exception, unlike an ingredient in use, for which the delete
// function returns a result with a message. Callers have to handle the two differently.
TEST_F(Foods, DeletingADishUsedByAPlanIsRefused) {
    const long long client = test_support::insert_client(*conn_);
    const long long plan = test_support::insert_plan(*conn_, client);
    test_support::insert_row(*conn_, "plan_meals", {{"plan_id", plan}, {"day_number", 1}, {"meal_slot", "lunch"},
                                                    {"dish_id", c_.jeera_rice}, {"quantity_g", 1.0}});
    EXPECT_THROW(fs_::delete_dish(c_.jeera_rice), ConflictError);
    EXPECT_FALSE(dish_row(c_.jeera_rice).is_null());

    // The recipe lines must go with the dish; lines left behind would keep counting as a use of
    // their ingredients.
    fs_::delete_dish(c_.pulao);
    EXPECT_TRUE(dish_row(c_.pulao).is_null());
    EXPECT_EQ(lines(c_.pulao), Json::array());
    fs_::delete_dish(999999);  // missing: nothing to report
}

// A successful rename returns the cleaned name, trimmed and cut to 200 characters. Everything else
// gives nullopt: a dish from a published source, a blank name, a value that is not text and an
// unknown id. The caller cannot tell these apart.
TEST_F(Foods, RenameOnlyCustomDishes) {
    EXPECT_EQ(fs_::rename_custom_dish(c_.jeera_rice, "  Zeera rice "), "Zeera rice");
    EXPECT_EQ(fs_::rename_custom_dish(c_.jeera_rice, std::string(250, 'x')), std::string(200, 'x'));
    EXPECT_EQ(fs_::rename_custom_dish(c_.curd_rice, "Dahi chawal"), std::nullopt);
    EXPECT_EQ(dish_row(c_.curd_rice)["name"], "Curd rice");
    EXPECT_EQ(fs_::rename_custom_dish(c_.jeera_rice, "   "), std::nullopt);
    EXPECT_EQ(fs_::rename_custom_dish(c_.jeera_rice, 12), std::nullopt);
    EXPECT_EQ(fs_::rename_custom_dish(999999, "x"), std::nullopt);
}

TEST_F(Foods, QuickCustomFood) {
    // Null means that no food was created. The argument may be any JSON, so the function has to
    // check that it is an object before it looks for a name.
    EXPECT_TRUE(fs_::create_custom_food({{"name", "   "}}).is_null());
    EXPECT_TRUE(fs_::create_custom_food({{"name", 5}}).is_null());
    EXPECT_TRUE(fs_::create_custom_food(Json::array({"x"})).is_null());
    EXPECT_TRUE(fs_::create_custom_food(nullptr).is_null());

    const Json e = fs_::create_custom_food({{"name", "Masala chai"}, {"calories", "-50"}, {"protein_g", "abc"},
                                            {"carbs_g", "12.25"}, {"fat_g", 3}, {"veg", "True"}, {"verified", false}});
    ASSERT_TRUE(e.is_object());
    // "-50" is raised to 0 and "abc" read as 0. 12.25 is a tie at one decimal and goes to the even
    // digit, 12.2. The nutrients that were not given appear as 0.
    EXPECT_EQ(e["nutrition"], Json::parse(R"({"calories":0.0,"protein_g":0.0,"carbs_g":12.2,"fat_g":3.0,"fiber_g":0.0,
        "potassium_mg":0.0,"sodium_mg":0.0,"calcium_mg":0.0,"iron_mg":0.0})"));
    EXPECT_EQ(e["serving_desc"], "1 serving");
    EXPECT_EQ(e["serving_grams"], 100);
    EXPECT_EQ(e["nutrition_basis"], "per_serving");
    EXPECT_EQ(e["category"], "Beverages");
    EXPECT_EQ(e["veg"], 1);
    EXPECT_EQ(e["verified"], 0);
    EXPECT_EQ(e["seasoning"], false);
    const Json row = dish_row(e["id"]);
    EXPECT_EQ(row["calories"], 0.0);
    EXPECT_EQ(row["carbs_g"], 12.25);  // stored as given, only the entry rounds
    EXPECT_EQ(row["verified"], 0);
    // An unverified custom food is listed as such.
    const auto page = fs_::list_foods_page("Masala chai");
    ASSERT_EQ(page.rows.size(), 1u);
    EXPECT_EQ(page.rows[0]["source"], "Unverified");
    EXPECT_EQ(page.rows[0]["verified"], 0);

    for (const Json v : {Json("0"), Json("false"), Json("False")})
        EXPECT_EQ(fs_::create_custom_food({{"name", "x"}, {"verified", v}})["verified"], 0) << v.dump();
    // Only the recognised false values clear the flag. The word "no", null and 0.5 are not among
    // them and leave the food verified.
    for (const Json v : {Json("no"), Json(true), Json(nullptr), Json(0.5)})
        EXPECT_EQ(fs_::create_custom_food({{"name", "x"}, {"verified", v}})["verified"], 1) << v.dump();
}

// Plans refer to a food by the id of its wrapper, so a second call must find the first wrapper. A
// new dish each time would spread one food over several ids.
TEST_F(Foods, WrappingAnIngredientIsIdempotent) {
    const Json a = fs_::materialize_ingredient_as_dish(c_.grain);
    const Json b = fs_::materialize_ingredient_as_dish(c_.grain);
    ASSERT_TRUE(a.is_object());
    EXPECT_EQ(a["id"], b["id"]);
    // One line of exactly 100 g makes the dish's total equal to the ingredient's values per 100 g,
    // which is why the basis below is per_100g.
    EXPECT_EQ(lines(a["id"]), Json::parse("[{\"ingredient_id\":" + std::to_string(c_.grain) + ",\"quantity_g\":100.0}]"));
    EXPECT_EQ(a["nutrition_basis"], "per_100g");
    EXPECT_EQ(a["item_type"], "ingredient");
    EXPECT_EQ(a["_ingredient"], c_.grain);
    EXPECT_EQ(a["category"], "Cereals & Millets");
    EXPECT_EQ(a["source"], "IFCT");
    EXPECT_EQ(a["nutrition"]["calories"], 120.0);
    EXPECT_FALSE(a["nutrition"].contains("iron_mg"));   // 0.04 rounds to 0.0 and is left out
    EXPECT_FALSE(a["nutrition"].contains("vit_d_ug"));  // unknown is left out too
    EXPECT_EQ(a["nutrition"]["vit_c_mg"], 0.5);
    // The existing wrapper of the fixture is reused.
    EXPECT_EQ(fs_::materialize_ingredient_as_dish(c_.rice)["id"], c_.wrapper);
    EXPECT_TRUE(fs_::materialize_ingredient_as_dish(999999).is_null());

    // No group and no source: the coarse category, and "Custom".
    const long long bare = test_support::insert_ingredient(*conn_, {{"name", "Bare"}, {"food_group", nullptr},
                                                                    {"source", nullptr}, {"category", "nuts"}});
    const Json w = fs_::materialize_ingredient_as_dish(bare);
    EXPECT_EQ(w["category"], "Nuts");
    EXPECT_EQ(w["source"], "Custom");
}

TEST_F(Foods, IngredientsForJsKeepsUnknowns) {
    // Each entry holds the name and the nine core nutrients. Ghee's unknown fibre stays null here,
    // while full_nutrition turns the same value into 0.
    const Json m = fs_::ingredients_for_js();
    const Json& ghee = m[std::to_string(c_.ghee)];
    EXPECT_EQ(ghee["name"], "Ghee");
    EXPECT_TRUE(ghee["fiber_g"].is_null());
    EXPECT_EQ(ghee["calories"], 300.0);
    EXPECT_EQ(ghee.size(), 10u);
}

// ---------------------------------------------------------------- listing

TEST_F(Foods, RiceRanksByRelevanceThenSourceThenName) {
    const std::vector<std::string> expected = {
        i(c_.rice),                                                    // "Rice": exact
        i(c_.rice_raw_ifct), i(c_.fried_rice),                         // rice itself, by its head or its noun: IFCT first,
        d(c_.curd_rice), d(c_.jeera_rice), i(c_.jeera_rice_ing),       // then the Indian dishes and own foods by name,
        i(c_.rice_raw_usda), i(c_.brown_rice),                         // the international table last
    };
    EXPECT_EQ(keys("rice"), expected);
    EXPECT_EQ(keys("  RICE "), expected);
    EXPECT_EQ(keys("RiCe"), expected);
}

TEST_F(Foods, SearchTextIsMatchedLiterally) {
    struct Case {
        std::string q;
        std::vector<std::string> expected;
    };
    // Unescaped, "%" would match every name and "a_b" would find the food "axb" as well. The cases
    // with quotes show that the text reaches the query as a value: the piece of SQL is searched
    // for as a name and finds nothing.
    const std::vector<Case> cases = {
        {"50%", {i(c_.choc_50)}},
        {"%", {i(c_.choc_50)}},
        {"a_b", {i(c_.a_b)}},
        {"_", {i(c_.a_b)}},
        {"\\", {i(c_.backslash)}},
        {"t\\p", {i(c_.backslash)}},
        {"'", {i(c_.quoted)}},
        {"\"best\"", {i(c_.quoted)}},
        {"' OR 1=1 --", {}},
        {std::string(1000, 'x'), {}},
        {"%%%%", {}},
    };
    for (const auto& k : cases) EXPECT_EQ(keys(k.q), k.expected) << k.q.substr(0, 20);
}

TEST_F(Foods, EveryPieceOfEveryNameFindsWhatSqlLikeFinds) {
    // Searches of three bytes or more go through the name index; whichever piece of a name is
    // typed, the foods found must be exactly those SQL's LIKE finds.
    std::set<std::string> pieces = {"zzz", "ricex", "\xe0\xa4"};
    // Pieces of one to five bytes cover both the short searches that go past the index and the
    // longer ones that use it. They are cut by bytes, so a search may begin or end inside a
    // multi-byte character. Wrapper dishes are left out because the listing never shows them.
    for (const auto& r : rows::query(*conn_, "SELECT name FROM ingredients UNION ALL SELECT name FROM dishes WHERE ingredient_ref IS NULL")) {
        const std::string name = r["name"].is_string() ? r["name"].get<std::string>() : "";
        for (std::size_t len = 1; len <= 5; ++len)
            for (std::size_t at = 0; at + len <= name.size(); at += 2) {
                const std::string piece = name.substr(at, len);
                if (piece.front() != ' ' && piece.back() != ' ') pieces.insert(piece);  // a search is trimmed
            }
    }
    // LIKE knows no ranking, so both results are compared as sets. The pattern goes through
    // like_pattern, and the query must name the same escape character. The check holds only while
    // a search finds no more than the 100 foods that keys() reads.
    for (const auto& q : pieces) {
        std::set<std::string> expected;
        const Json like = Json::array({fs_::like_pattern(q)});
        for (const auto& r : rows::query(*conn_, "SELECT id FROM ingredients WHERE name LIKE ? ESCAPE '\\'", like))
            expected.insert(i(r["id"].get<long long>()));
        for (const auto& r : rows::query(*conn_, "SELECT id FROM dishes WHERE ingredient_ref IS NULL AND name LIKE ? ESCAPE '\\'", like))
            expected.insert(d(r["id"].get<long long>()));
        const auto found = keys(q);
        EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), expected) << "search " << q;
    }
}

TEST_F(Foods, SourceFiltersCollectTheRightKinds) {
    auto kinds = [&](const std::string& source) {
        std::set<std::string> out;
        for (const auto& r : fs_::list_foods_page("", source, "", 1, 100).rows) out.insert(r["type"]);
        return out;
    };
    EXPECT_EQ(kinds("INDB"), (std::set<std::string>{"dish"}));
    EXPECT_EQ(kinds("IFCT"), (std::set<std::string>{"ingredient"}));
    EXPECT_EQ(kinds("Custom"), (std::set<std::string>{"dish", "ingredient"}));
    EXPECT_EQ(keys("", "Unverified"), std::vector<std::string>{d(c_.unverified)});
    EXPECT_EQ(keys("", "Manual"), std::vector<std::string>{d(c_.manual)});
    EXPECT_EQ(keys("", "Recipe"), std::vector<std::string>{d(c_.recipe_dish)});
    // An unknown source gives an empty list. It must not be taken for "no filter", which would
    // show the whole catalogue.
    EXPECT_EQ(keys("", "Nonsense"), std::vector<std::string>{});

    // A custom dish whose verified flag is null lists under both custom filters.
    rows::exec(*conn_, "UPDATE dishes SET verified = NULL WHERE id = ?", {c_.jeera_rice});
    // In SQL a null satisfies neither verified = 1 nor verified = 0. With plain comparisons this
    // dish would drop out of both filters and could be found only without one.
    const auto custom = keys("", "Custom");
    EXPECT_NE(std::find(custom.begin(), custom.end(), d(c_.jeera_rice)), custom.end());
    EXPECT_EQ(keys("", "Unverified"), (std::vector<std::string>{d(c_.jeera_rice), d(c_.unverified)}));

    // A null-source dish with lines is "Curated".
    rows::exec(*conn_, "UPDATE dishes SET source = NULL WHERE id = ?", {c_.pulao});
    EXPECT_EQ(keys("", "Curated"), std::vector<std::string>{d(c_.pulao)});
    EXPECT_EQ(fs_::list_foods_page("pulao").rows[0]["source"], "Curated");

    // Category filters both vocabularies by plain name.
    EXPECT_EQ(keys("", "", "Fats & Oils"), std::vector<std::string>{i(c_.ghee)});
    // Text and category narrow the list together. The ingredient of the same name as the jeera
    // rice dish matches the text too, but it has an ingredient group and drops out.
    EXPECT_EQ(keys("rice", "", "Rice Dishes"), (std::vector<std::string>{d(c_.curd_rice), d(c_.jeera_rice)}));
}

TEST_F(Foods, WrapperDishesAreNeverListedOrCounted) {
    const auto all = keys("");
    EXPECT_EQ(std::find(all.begin(), all.end(), d(c_.wrapper)), all.end());
    EXPECT_EQ(keys("", "IFCT", "Cereals & Millets").size(), 4u);  // ingredients only
    // 6 dishes and 14 ingredients make the 20 foods of the listing. The table holds 7 dishes; the
    // wrapper is the difference, and counting it would show one food twice.
    const auto f = fs_::food_facets();
    EXPECT_EQ(f.n_dishes, 6);
    EXPECT_EQ(f.total_ing, 14);
    EXPECT_EQ(fs_::list_foods_page("").total, 20);
    // A wrapper takes its ingredient's group as its category, so an ingredient group among the
    // dish categories would reveal that one was counted.
    for (const auto& pair : f.dish_cats) EXPECT_NE(pair[0], "Cereals & Millets");
}

TEST_F(Foods, PagingPastTheEndKeepsTheTotal) {
    // 51 is one more than two full pages of 25, so the third page holds a single row.
    for (int k = 0; k < 51; ++k) test_support::insert_ingredient(*conn_, {{"name", "Zq item " + std::to_string(k)}});
    struct Case {
        long long page;
        std::size_t rows;
    };
    // Page 0 and negative pages are read as page 1. For INT64_MAX the offset (page - 1) * 25 does
    // not fit in 64 bits, so it must not be computed unguarded: an overflow could lead to a wrong
    // page instead of an empty one. The total stays 51 even where no rows come back.
    for (const auto& k : {Case{1, 25}, Case{2, 25}, Case{3, 1}, Case{4, 0}, Case{0, 25}, Case{-3, 25},
                          Case{INT64_MAX, 0}}) {
        const auto p = fs_::list_foods_page("zq item", "", "", k.page, 25);
        EXPECT_EQ(p.rows.size(), k.rows) << k.page;
        EXPECT_EQ(p.total, 51) << k.page;
    }
    // 51 foods at 25 a page make 3 pages, and the third starts at 2 * 25 + 1 = 51, which is also
    // its end.
    const Json v = fs_::list_view("zq item", "", "", 3).values();
    EXPECT_EQ(v["total_pages"], 3);
    EXPECT_EQ(v["page_start"], 51);
    EXPECT_EQ(v["page_end"], 51);
    const Json past = fs_::list_view("zq item", "", "", INT64_MAX).values();
    EXPECT_EQ(past["rows"], Json::array());
    EXPECT_EQ(past["total"], 51);
}

TEST_F(Foods, ListRowsOfBothKinds) {
    const Json ing = fs_::list_foods_page("Basmati grain").rows.at(0);
    EXPECT_EQ(ing["key"], i(c_.grain));
    EXPECT_EQ(ing["category"], "Cereals & Millets");
    EXPECT_EQ(ing["source"], "IFCT");
    EXPECT_EQ(ing["nutrition"]["iron_mg"], 0.04);  // as stored, not rounded
    EXPECT_TRUE(ing["serving_desc"].is_null());

    const Json dish = fs_::list_foods_page("Veg pulao").rows.at(0);
    EXPECT_EQ(dish["key"], d(c_.pulao));
    EXPECT_EQ(dish["nutrition"]["calories"], 156.0);  // per 100 g
    EXPECT_EQ(dish["serving_grams"], 250.0);
    EXPECT_TRUE(dish["scie"].is_null());

    rows::exec(*conn_, "UPDATE dishes SET category = NULL WHERE id = ?", {c_.manual});
    EXPECT_EQ(fs_::list_foods_page("Old khichdi").rows.at(0)["category"], "Other");
    EXPECT_EQ(fs_::list_foods_page("Old khichdi").rows.at(0)["source"], "Manual");
    // Without a group the coarse category is shown with a capital letter: "nonveg" becomes
    // "Nonveg", not the group "Meat" it is mapped to elsewhere. A null source is listed as
    // "Manual", whereas a wrapper made from such an ingredient gets "Custom".
    rows::exec(*conn_, "UPDATE ingredients SET food_group = NULL, source = NULL, category = 'nonveg' WHERE id = ?",
               {c_.axb});
    EXPECT_EQ(fs_::list_foods_page("axb").rows.at(0)["category"], "Nonveg");
    EXPECT_EQ(fs_::list_foods_page("axb").rows.at(0)["source"], "Manual");
}

TEST_F(Foods, FacetsAndSourceOptions) {
    // Until now only a dish counts as "Manual". The null source adds an ingredient, so the facet
    // has to sum both tables under one name.
    rows::exec(*conn_, "UPDATE ingredients SET source = NULL WHERE id = ?", {c_.axb});
    const auto f = fs_::food_facets();
    EXPECT_EQ(f.by_source["IFCT"], 5);
    EXPECT_EQ(f.by_source["USDA"], 5);
    EXPECT_EQ(f.by_source["INDB"], 1);
    EXPECT_EQ(f.by_source["Unverified"], 1);
    EXPECT_EQ(f.by_source["Recipe"], 1);
    EXPECT_EQ(f.by_source["Manual"], 2);  // one ingredient and one dish
    EXPECT_EQ(f.by_source["Custom"], 4);  // two ingredients and two dishes
    // The entries are pairs of name and count. 8 of the 14 ingredients and 5 of the 6 listed
    // dishes put these two at the front.
    EXPECT_EQ(f.ing_cats[0], Json::array({"Cereals & Millets", 8}));
    EXPECT_EQ(f.dish_cats[0], Json::array({"Rice Dishes", 5}));

    // The options follow a fixed order of their own, not that of the counts passed in: IFCT comes
    // before "Custom" although it was given later. A source with the count 0 is left out. Each
    // entry holds the filter value, the label and the count.
    const Json opts = fs_::source_options({{"Custom", 3}, {"Unverified", 0}, {"IFCT", 1}, {"Manual", 9}});
    EXPECT_EQ(opts, Json::parse(R"j([["IFCT","Indian (IFCT)",1],["Custom","Custom (Verified)",3],["Manual","Manual",9]])j"));
    EXPECT_EQ(fs_::source_options(Json::object()), Json::array());
}

TEST(CalorieDensity, Bands) {
    struct Case {
        std::optional<double> kcal;
        const char* css;
        const char* label;
    };
    // The limits 60, 150 and 400 belong to the band above them: 59.9 is still very low and 60 is
    // low. A missing value is a band of its own and must not be passed as 0, which would read as
    // very low.
    const Case cases[] = {{std::nullopt, "unknown", "Unknown"}, {0, "very-low", "Very low"},
                          {59.9, "very-low", "Very low"},      {60, "low", "Low"},
                          {149.99, "low", "Low"},              {150, "med", "Med"},
                          {399.9, "med", "Med"},               {400, "high", "High"},
                          {-1, "very-low", "Very low"}};
    for (const auto& k : cases) {
        const auto d = fs_::calorie_density(k.kcal);
        EXPECT_EQ(d.css, k.css) << k.kcal.value_or(-999);
        EXPECT_EQ(d.label, k.label);
    }
}

// The outer percent signs make it a search for text anywhere in a name. The backslashes work only
// in a query that says ESCAPE '\'. A quote is left as it is, because the pattern is bound as a
// parameter and not pasted into the SQL.
TEST(LikePattern, EscapesTheWildcardsAndTheEscape) {
    EXPECT_EQ(fs_::like_pattern("50%"), "%50\\%%");
    EXPECT_EQ(fs_::like_pattern("a_b"), "%a\\_b%");
    EXPECT_EQ(fs_::like_pattern("c:\\x"), "%c:\\\\x%");
    EXPECT_EQ(fs_::like_pattern("it's"), "%it's%");
}

TEST_F(Foods, SearchByNutrient) {
    // The exception is caught by hand because its text is checked too: it names the refused key
    // and lists the nine core nutrients in their order. ADD_FAILURE covers the case that nothing
    // is thrown.
    try {
        fs_::search_by_nutrient("vit_c_mg");
        ADD_FAILURE() << "accepted an extended nutrient";
    } catch (const ValidationError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Unknown nutrient: vit_c_mg. Choose from ['calories', 'protein_g', 'carbs_g', 'fat_g', 'fiber_g', "
                  "'potassium_mg', 'sodium_mg', 'calcium_mg', 'iron_mg']");
    }
    // The figures are ranked as they stand, although 390 is for a serving and 345 for 100 g;
    // nutrition_basis tells the reader which one applies. Unlike the food listing, this search
    // includes wrapper dishes.
    const Json top = fs_::search_by_nutrient("calories", 3);
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[0]["id"], c_.pulao);      // 390 a serving
    EXPECT_EQ(top[1]["id"], c_.wrapper);    // the wrapper of Rice: 345 per 100 g
    EXPECT_EQ(top[2]["id"], c_.recipe_dish);
    EXPECT_EQ(top[0]["nutrition_basis"], "per_serving");

    // Unknown values drop out; ties keep name order.
    const Json fiber = fs_::search_by_nutrient("fiber_g", 100);
    for (const auto& e : fiber) EXPECT_NE(e["id"], c_.recipe_dish);
    // Of the 7 dishes only the one derived from a recipe has an unknown value here. Curd rice has
    // no recorded fibre either, but for a stored dish an unknown core nutrient counts as 0, so it
    // stays in the list.
    EXPECT_EQ(fiber.size(), 6u);
    rows::exec(*conn_, "UPDATE dishes SET veg = 0 WHERE id = ?", {c_.pulao});
    for (const auto& e : fs_::search_by_nutrient("calories", 10, true)) EXPECT_NE(e["id"], c_.pulao);
    // SQLite takes a negative LIMIT as no limit at all, so a limit of -4 passed on unchanged would
    // return every dish.
    EXPECT_EQ(fs_::search_by_nutrient("calories", 0), Json::array());
    EXPECT_EQ(fs_::search_by_nutrient("calories", -4), Json::array());
}

TEST_F(Foods, DishesWithNutritionFilters) {
    rows::exec(*conn_, "UPDATE dishes SET meal_type = 'lunch' WHERE id = ?", {c_.pulao});
    rows::exec(*conn_, "UPDATE dishes SET meal_type = 'dinner' WHERE id = ?", {c_.curd_rice});
    auto ids = [](const Json& list) {
        std::set<long long> out;
        for (const auto& e : list) out.insert(e["id"].get<long long>());
        return out;
    };
    const auto lunch = ids(fs_::dishes_with_nutrition(false, "lunch", ""));
    EXPECT_TRUE(lunch.count(c_.pulao));
    EXPECT_FALSE(lunch.count(c_.curd_rice));
    EXPECT_TRUE(lunch.count(c_.jeera_rice));  // "any" suits every meal
    // As a filter "any" means no restriction: the lunch and the dinner dish are both included, and
    // so is the wrapper.
    EXPECT_EQ(ids(fs_::dishes_with_nutrition(false, "any", "")).size(), 7u);
    EXPECT_EQ(ids(fs_::dishes_with_nutrition(false, "", "Snacks & Starters")), std::set<long long>{c_.recipe_dish});
}

TEST_F(Foods, ListViewContext) {
    const Json v = fs_::list_view("pulao", "", "", 1).values();
    ASSERT_EQ(v["rows"].size(), 1u);
    const Json& r = v["rows"][0];
    // The pulao's serving of 250 g has 6.0 g of protein, so 100 g have 2.4 g. 2.4 / 35 is 6.9
    // percent and gives a bar of 7. 156 kcal lies between 150 and 400, hence the medium band.
    EXPECT_EQ(r["kcal"], 156.0);
    EXPECT_EQ(r["p_w"], 7);   // 2.4 g of 35 g
    EXPECT_EQ(r["density"], "med");
    EXPECT_EQ(r["density_label"], "Med");
    const Json& detail = v["detail"][r["key"].get<std::string>()];
    EXPECT_EQ(detail["calories"], 156.0);
    EXPECT_TRUE(detail["vit_d_ug"].is_null());
    EXPECT_EQ(detail["nutrition_basis"], "per_100g");
    EXPECT_EQ(detail["reference_amount"], 100);
    EXPECT_EQ(detail["type"], "dish");
    EXPECT_EQ(detail["id"], c_.pulao);
    // The 33 nutrients and 13 other fields share one flat object, so a new field must not take the
    // name of a nutrient. Adding one to the panel changes this number.
    EXPECT_EQ(detail.size(), 33u + 13u);
    EXPECT_EQ(detail["local_names"], Json::array()) << "a dish has no local names of its own";
    EXPECT_EQ(v["page_start"], 1);
    EXPECT_EQ(v["page_end"], 1);
    EXPECT_EQ(v["nutrient_meta"].size(), 4u);
    EXPECT_EQ(v["portions"], Json::array());  // none seeded in this database

    // Bars are capped at 100 and never negative. The page shown before the change is kept
    // per catalog revision; the change must show on the next one, row and panel alike.
    const Json before = fs_::list_view("Ghee", "", "", 1).values();
    // 90 g of 35 g would be a bar of 257 percent, and -5 g one below zero. The update goes through
    // the fixture's connection and not through the service, so the service has to notice by itself
    // that its kept page is out of date.
    rows::exec(*conn_, "UPDATE ingredients SET protein_g = 90, fat_g = -5 WHERE id = ?", {c_.ghee});
    const Json after = fs_::list_view("Ghee", "", "", 1).values();
    const Json& g = after["rows"][0];
    EXPECT_EQ(g["p_w"], 100);
    EXPECT_EQ(g["f_w"], 0);
    EXPECT_NE(before["detail"], after["detail"]);
    EXPECT_EQ(after["detail"][g["key"].get<std::string>()]["protein_g"], 90.0);

    // An empty result still has one page, so the page count is never 0 here, but the range shown
    // is 0 to 0 and does not start at 1.
    const Json empty = fs_::list_view("no such food", "", "", 1).values();
    EXPECT_EQ(empty["total"], 0);
    EXPECT_EQ(empty["total_pages"], 1);
    EXPECT_EQ(empty["page_start"], 0);
    EXPECT_EQ(empty["page_end"], 0);
}

}  // namespace
