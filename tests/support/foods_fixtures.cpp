#include "support/foods_fixtures.hpp"

#include "support/fixtures.hpp"

namespace test_support {

namespace {

long long ingredient(SQLite::Database& conn, const std::string& name, const std::string& source,
                     const std::string& group, Json extra = Json::object()) {
    Json fields = {{"name", name}, {"source", source}, {"food_group", group}};
    for (const auto& [k, v] : extra.items()) fields[k] = v;
    return insert_ingredient(conn, fields);
}

}  // namespace

FoodsCatalog insert_foods_catalog(SQLite::Database& conn) {
    FoodsCatalog c;
    c.grain = ingredient(conn, "Basmati grain", "IFCT", "Cereals & Millets",
                         {{"category", "cereal"}, {"calories", 120.0}, {"protein_g", 3.0}, {"fiber_g", 1.0},
                          {"vit_c_mg", 0.5}, {"iron_mg", 0.04}});
    c.ghee = ingredient(conn, "Ghee", "IFCT", "Fats & Oils",
                        {{"category", "fat"}, {"calories", 300.0}, {"protein_g", 0.0}, {"fiber_g", nullptr}});

    c.rice = ingredient(conn, "Rice", "IFCT", "Cereals & Millets", {{"category", "cereal"}, {"calories", 345.0}});
    c.rice_raw_ifct = ingredient(conn, "Rice, raw", "IFCT", "Cereals & Millets", {{"category", "cereal"}});
    c.rice_raw_usda = ingredient(conn, "Rice, raw", "USDA", "Cereals & Millets", {{"category", "cereal"}});
    c.fried_rice = ingredient(conn, "Fried rice", "IFCT", "Cereals & Millets", {{"category", "cereal"}});
    c.brown_rice = ingredient(conn, "Brown rice", "USDA", "Cereals & Millets", {{"category", "cereal"}});
    c.jeera_rice_ing = ingredient(conn, "Jeera rice", "Custom", "Cereals & Millets", {{"category", "cereal"}});

    c.choc_50 = ingredient(conn, "50% Dark chocolate", "USDA", "Sweets & Sugars", {{"category", "misc"}});
    c.flour_500 = ingredient(conn, "500 g flour", "USDA", "Cereals & Millets", {{"category", "cereal"}});
    c.a_b = ingredient(conn, "a_b mix", "USDA", "Prepared & Packaged", {{"category", "misc"}});
    c.axb = ingredient(conn, "axb mix", "USDA", "Prepared & Packaged", {{"category", "misc"}});
    c.backslash = ingredient(conn, "Salt\\pepper", "UKFCT", "Spices & Condiments", {{"category", "misc"}});
    c.quoted = ingredient(conn, "Mom's \"best\" pickle", "Custom", "Spices & Condiments", {{"category", "misc"}});

    c.pulao = insert_dish(conn, {{"name", "Veg pulao"}, {"serving_grams", 250.0}, {"category", "Rice Dishes"}});
    insert_recipe_item(conn, c.pulao, c.grain, 200);
    insert_recipe_item(conn, c.pulao, c.ghee, 50);

    c.curd_rice = insert_dish(conn, {{"name", "Curd rice"}, {"source", "INDB"}, {"category", "Rice Dishes"},
                                     {"serving_desc", "100 g"}, {"calories", 140.0}, {"protein_g", 3.5},
                                     {"fiber_g", nullptr}, {"calcium_mg", 90.0}, {"vit_c_mg", 1.25}});
    c.jeera_rice = insert_dish(conn, {{"name", "Jeera rice"}, {"category", "Rice Dishes"}, {"calories", 180.0}});
    c.recipe_dish = insert_dish(conn, {{"name", "Paneer tikka (recipe)"}, {"source", "Recipe"},
                                       {"category", "Snacks & Starters"}, {"calories", 250.0}, {"protein_g", 14.0},
                                       {"fiber_g", nullptr}, {"veg", 1}});
    c.unverified = insert_dish(conn, {{"name", "Quick poha"}, {"verified", 0}, {"category", "Rice Dishes"},
                                      {"calories", 200.0}});
    c.manual = insert_dish(conn, {{"name", "Old khichdi"}, {"source", nullptr}, {"category", "Rice Dishes"},
                                  {"calories", 160.0}});
    c.wrapper = insert_dish(conn, {{"name", "Rice"}, {"source", "IFCT"}, {"ingredient_ref", c.rice},
                                   {"serving_desc", "100 g"}, {"category", "Cereals & Millets"}});
    insert_recipe_item(conn, c.wrapper, c.rice, 100);
    return c;
}

}  // namespace test_support
