#include <gtest/gtest.h>

#include <string>

#include "curation.hpp"

namespace {

TEST(DisplayName, IndianNameInParenthesesBecomesTheTitle) {
    struct Case {
        const char* name;
        const char* display;
        const char* subtitle;
    };
    const Case cases[] = {
        {"Hot tea (Garam Chai)", "Garam Chai", "Hot tea"},
        {"Carrot halwa (Gajar ka halwa)", "Gajar ka halwa", "Carrot halwa"},
        {"Stuffed bittergourd (dry) (Bharwa karela)", "Bharwa karela", "Stuffed bittergourd (dry)"},
        {"Cabbage rolls (curry) ((Pattagobhi rolls)(curry))", "Pattagobhi rolls (curry)", "Cabbage rolls (curry)"},
        {"Lassi (salted)", "Lassi (salted)", ""},
        {"Instant idli (with semolina)", "Instant idli (with semolina)", ""},
        {"Club sandwich ", "Club sandwich", ""},
        {"Poha  with curd", "Poha with curd", ""},
        {"(Odd)", "(Odd)", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        const auto d = catalog::split_display_name(c.name);
        EXPECT_EQ(d.display, c.display) << c.name;
        EXPECT_EQ(d.subtitle, c.subtitle) << c.name;
    }
}

TEST(MenuCode, FollowsTheDishCategoryWithFinerMenuGroups) {
    struct Case {
        const char* name;
        bool veg;
        const char* category;
        const char* code;
    };
    const Case cases[] = {
        {"Chicken biryani", false, "Non-veg Dishes", "CH"},  {"Prawn curry", false, "Non-veg Dishes", "FS"},
        {"Mutton do piaza", false, "Non-veg Dishes", "MT"},  {"Egg bhurji", false, "Non-veg Dishes", "EG"},
        {"Mixed grill", false, "Non-veg Dishes", "CH"},      {"Palak paneer", true, "Sabzi & Curries", "PN"},
        {"Paneer pakora", true, "Snacks & Starters", "SN"},  {"Ragi porridge", true, "Rice Dishes", "ML"},
        {"Masala dosa", true, "South Indian", "BF"},         {"Vegetable poha", true, "Rice Dishes", "BF"},
        {"Mint chutney", true, "Salads & Sides", "CA"},      {"Cucumber raita", true, "Salads & Sides", "SR"},
        {"Jeera rice", true, "Rice Dishes", "RC"},           {"Gajar ka halwa", true, "Sweets & Desserts", "SW"},
        {"Tomato soup", true, "Soups", "SP"},                {"Plain paratha", true, "Breads & Rotis", "RT"},
        {"Dal makhani", true, "Dal & Legumes", "DL"},        {"Masala chai", true, "Beverages", "BV"},
        {"Something", true, "Other", "SB"},                  {"Something", true, "", "SB"},
    };
    for (const auto& c : cases) EXPECT_EQ(catalog::menu_code_for(c.name, c.veg, c.category), c.code) << c.name;
}

TEST(VegetarianWords, WholeWordsWithTheirVegetarianLookAlikes) {
    struct Case {
        const char* text;
        bool nonveg;
    };
    const Case cases[] = {
        {"Chicken, broilers or fryers, meat only, raw", true},
        {"Egg, whole, raw, fresh", true},
        {"Gelatine", true},
        {"Stock cubes, chicken", true},
        {"Soup, chicken broth cubes, dry, prepared with water", true},
        {"Fish oil, cod liver", true},
        {"Eggplant, raw", false},
        {"Chicken mushroom, fresh", false},
        {"Mushrooms, oyster, raw", false},
        {"Chicken masala powder", false},
        {"Eggless sponge cake", false},
        {"Egg-free mayonnaise", false},
        {"Soya keema", false},
        {"Turkey berry", false},
        {"Hamburger buns", false},
        {"Butter, salted", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(catalog::names_nonveg_food(c.text), c.nonveg) << c.text;
}

TEST(VegetarianWords, TheStartUpNameTest) {
    struct Case {
        const char* name;
        bool nonveg;
    };
    const Case cases[] = {
        {"Egg curry", true},           {"Eggless cake", false},       {"Egg-free brownies", false},
        {"Soya keema matar", false},   {"Veg fish fingers", false},   {"Laal  maas", true},
        {"Murgh makhani", true},       {"Vegetarian egg kofta curry", true},
    };
    for (const auto& c : cases) EXPECT_EQ(catalog::name_test_nonveg(c.name), c.nonveg) << c.name;
}

TEST(Manifest, HidesDuplicatesAndBrokenImportsAndKeepsTrueVegetarians) {
    const auto m = catalog::build_manifest({
        {"hot tea (garam chai)", "Hot tea (Garam Chai)", "Beverages", true, false, false},
        {"garam chai", "Garam chai", "Beverages", true, false, false},
        {"broken", "Broken", "Other", true, true, false},
        {"vegetarian egg kofta curry", "Vegetarian egg kofta curry", "Sabzi & Curries", true, false, true},
        {"egg curry", "Egg curry", "Non-veg Dishes", false, false, false},
    });
    EXPECT_EQ(m.at("visible").at("hot tea (garam chai)"), Json::array({"Garam Chai", "Hot tea", "BV"}));
    EXPECT_EQ(m.at("visible").at("egg curry"), Json::array({"Egg curry", nullptr, "EG"}));
    EXPECT_FALSE(m.at("visible").contains("garam chai")) << "same display name as a recipe shown before";
    EXPECT_EQ(m.at("hidden"), Json::array({"garam chai", "broken"}));
    EXPECT_EQ(m.at("veg"), (Json{{"vegetarian egg kofta curry", 1}}));
}

}  // namespace

namespace {

TEST(ReviewedNonVegetarian, NamesTheWordTestMisses) {
    struct Case {
        const char* name;
        bool nonveg;
    };
    for (const Case& c : {Case{"Sauce, worcestershire", true}, Case{"Salad dressing, caesar dressing, regular", true},
                          Case{"Candies, marshmallows", true}, Case{"Gravy, brown, instant, dry", true},
                          Case{"Soup, bouillon cubes and granules, low sodium, dry", true},
                          Case{"Refried beans, canned, traditional style", true}, Case{"Gravy, mushroom, canned", false},
                          Case{"Soup, vegetable broth, ready to serve", false}, Case{"Soup, bouillon, vegetable", false},
                          Case{"Sauce, hoisin, ready-to-serve", false}})
        EXPECT_EQ(!catalog::reviewed_nonveg_reason(c.name).empty(), c.nonveg) << c.name;
}

}  // namespace
