#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/form_values.hpp"
#include "common/regex.hpp"
#include "services/plans/recommendations_service.hpp"
#include "support/sched_fixtures.hpp"

namespace recs = recommendations_service;
using namespace sched_fixtures;

namespace {

class RecommendationsTest : public SchedDb {
protected:
    void SetUp() override {
        SchedDb::SetUp();
        recs::seed_recommendations();
    }
};

std::vector<std::string> conditions(const Json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["condition"].get<std::string>());
    return out;
}

std::vector<std::string> labels(const std::vector<recs::FoodRule>& rules) {
    std::vector<std::string> out;
    for (const auto& r : rules) out.push_back(r.label);
    return out;
}

using V = std::vector<std::string>;

}  // namespace

TEST_F(RecommendationsTest, SeedingRestoresMissingDefaultsAndNeverTouchesEdits) {
    EXPECT_EQ(count_rows("recommendations"), 10);
    EXPECT_EQ(recs::seed_recommendations(), std::make_pair(0, 10));

    Json rows = recs::list_recommendations();
    long long constipation = 0;
    for (const auto& r : rows)
        if (r["condition"] == "Constipation") constipation = r["id"].get<long long>();
    recs::update_recommendation(constipation, {{"condition", "Constipation care"}, {"keywords", "constipation"}});
    EXPECT_EQ(recs::seed_recommendations(), std::make_pair(1, 11));
    EXPECT_EQ(recs::get_recommendation(constipation)["condition"], "Constipation care");
    EXPECT_EQ(recs::get_recommendation(constipation)["eat"], "");  // a missing field is stored empty
}

TEST_F(RecommendationsTest, CrudTrimsFieldsAndListsByCondition) {
    const long long id = recs::add_recommendation({{"condition", "  Aardvark allergy "}, {"keywords", " x "}, {"notes", 5}});
    const Json row = recs::get_recommendation(id);
    EXPECT_EQ(row["condition"], "Aardvark allergy");
    EXPECT_EQ(row["keywords"], "x");
    EXPECT_EQ(row["avoid"], "");
    EXPECT_EQ(conditions(recs::list_recommendations()).front(), "Aardvark allergy");
    recs::delete_recommendation(id);
    EXPECT_TRUE(recs::get_recommendation(id).is_null());
    recs::delete_recommendation(id);  // unknown id: nothing happens
    EXPECT_EQ(count_rows("recommendations"), 10);
}

TEST_F(RecommendationsTest, MatchingUsesWholeWordsInConditionOrder) {
    const struct {
        const char* text;
        V expected;
    } cases[] = {
        {"Hypothyroid, borderline diabetes", {"Diabetes (Type 2)", "Hypothyroidism"}},
        {"bp", {"Hypertension (High BP)"}},
        {"bpm", {}},
        {"High BP and GERD", {"Acidity / GERD", "Hypertension (High BP)"}},
        {"T2DM since 2019", {"Diabetes (Type 2)"}},
        {"sugarcane farmer", {}},
        {"low haemoglobin (Hb 9)", {"Anemia (Iron deficiency)"}},
        {"diabetes diabetic sugar", {"Diabetes (Type 2)"}},  // each recommendation once
        {"", {}},
        {"   ", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(conditions(recs::match_for_condition(c.text)), c.expected) << c.text;
}

TEST_F(RecommendationsTest, KeywordsAreTakenLiterally) {
    recs::add_recommendation({{"condition", "Odd"}, {"keywords", "c++, (x), a.b"}});
    EXPECT_EQ(conditions(recs::match_for_condition("likes a.b")), V{"Odd"});
    EXPECT_EQ(conditions(recs::match_for_condition("likes axb")), V{});
    EXPECT_EQ(conditions(recs::match_for_condition("c++ coder")), V{});  // no word boundary after "+"
}

TEST_F(RecommendationsTest, TextThatIsNotUtf8NeverFailsAPage) {
    recs::add_recommendation({{"condition", "Broken"}, {"keywords", "\xff\xfe, broken"}});
    EXPECT_EQ(conditions(recs::match_for_condition("broken \xff")), V{"Broken"});
    insert_dish_with("Peanut chikki", {});
    const Json client = {{"allergies", "\xff\xfe nuts\xc3, peanut"}};
    EXPECT_EQ(recs::client_food_rules(client).size(), 2u);
    EXPECT_EQ(recs::dish_allergen_flags(client).size(), 1u);
}

TEST(RecommendationsConditionText, ChipsFreeTextAndAliases) {
    const struct {
        Json client;
        const char* expected;
    } cases[] = {
        {{{"medical_conditions_json", R"(["Prediabetes"])"}}, "blood sugar"},
        {{{"medical_conditions_json", R"(["Type 1 Diabetes", "Hypertension", "Thyroid nodules"])"}},
         "hypertension, Thyroid nodules"},
        {{{"medical_conditions_json", R"(["Gout"])"}, {"medical_condition", " Insulin resistance "}, {"digestive_issues", "Bloating"}},
         "gout, Insulin resistance, Bloating, blood sugar"},
        {{{"medical_condition", "pre-diabetic, prediabetes"}}, "pre-diabetic, prediabetes, blood sugar"},
        {{{"medical_conditions_json", "not json"}, {"medical_condition", nullptr}}, ""},
        {Json::object(), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(recs::client_condition_text(c.client), c.expected) << c.client.dump();
}

TEST_F(RecommendationsTest, ChipOnlyPrediabetesMatchesDiabetes) {
    const Json client = {{"medical_conditions_json", R"(["Prediabetes"])"}};
    EXPECT_EQ(conditions(recs::match_for_condition(recs::client_condition_text(client))), V{"Diabetes (Type 2)"});
}

TEST_F(RecommendationsTest, GuidanceFollowsTheMatchesThatHaveIt) {
    const Json g = recs::macro_guidance("diabetes, constipation, hypertension");
    ASSERT_EQ(g.size(), 2u);  // constipation has no numeric guidance
    EXPECT_EQ(g[0]["condition"], "Diabetes (Type 2)");
    EXPECT_EQ(g[0]["rows"].size(), 3u);
    EXPECT_EQ(g[0]["rows"][0].dump(),
              Json({{"label", "Carbs"}, {"value", "≈ 45-50% of energy, low-GI, spread across meals"}, {"source", "ADA / ICMR-NIN"}}).dump());
    EXPECT_EQ(g[1]["condition"], "Hypertension (High BP)");
    EXPECT_EQ(recs::macro_guidance("").size(), 0u);
}

TEST_F(RecommendationsTest, DishFlagsFromEatAndAvoidProse) {
    const long long sweet = insert_dish_with("Gulab jamun", {"Sugar, white"});
    const long long oats = insert_dish_with("Oats porridge", {"Oats", "Water"});
    const long long banana = insert_dish_with("Banana shake", {"Banana, ripe"});  // in both eat and avoid
    const long long plain = insert_dish_with("Plain water", {});
    const long long by_name = insert_dish_with("Honey lemon tea", {});

    const Json flags = recs::dish_flags_for_client("type 2 diabetes");
    EXPECT_EQ(flags.value(std::to_string(sweet), ""), "avoid");
    EXPECT_EQ(flags.value(std::to_string(oats), ""), "good");
    EXPECT_FALSE(flags.contains(std::to_string(banana)));
    EXPECT_FALSE(flags.contains(std::to_string(plain)));
    EXPECT_EQ(flags.value(std::to_string(by_name), ""), "avoid");
    EXPECT_TRUE(recs::dish_flags_for_client("no known condition").empty());

    // The catalog's texts are kept between pages: a food added or renamed since is read anew.
    const long long added = insert_dish_with("Jaggery laddoo", {});
    insert_row("recipe_items", {{"dish_id", plain}, {"ingredient_id", insert_row("ingredients", {{"name", "Honey"}})},
                                {"quantity_g", 10}});
    const Json again = recs::dish_flags_for_client("type 2 diabetes");
    EXPECT_EQ(again.value(std::to_string(added), ""), "avoid");
    EXPECT_EQ(again.value(std::to_string(plain), ""), "avoid");
}

TEST(RecommendationsFoodRules, FromAllergiesDislikesAndCannotEat) {
    const struct {
        Json client;
        V expected;
    } cases[] = {
        {{{"allergies", "Peanuts (roasted ok)"}, {"dislikes", "no onion and garlic; mushroom on Tuesdays"}, {"foods_cannot_eat", "NA"}},
         {"peanut", "onion", "garlic"}},
        {{{"allergies", "lactose intolerance"}}, {"milk"}},
        {{{"dislikes", "no onion on mondays"}}, {}},
        {{{"allergies", "None"}, {"dislikes", "nil / n/a"}, {"foods_cannot_eat", "nothing"}}, {}},
        {{{"allergies", "Allergic to shrimps, tree nuts"}, {"dislikes", "dairy products & baingan"}}, {"shellfish", "nuts", "milk", "brinjal"}},
        {{{"foods_cannot_eat", "Jackfruit; no jackfruit items"}}, {"jackfruit"}},
        {{{"allergies", "gluten"}, {"medical_conditions_json", R"(["Celiac Disease"])"}}, {"wheat"}},
        {{{"medical_conditions_json", R"(["lactose intolerance"])"}}, {"milk"}},
        {{{"allergies", "fructose intolerance, ok, strictly no eggs, fasting on ekadashi, vrat food"}}, {"egg"}},
        {{{"dislikes", "Meat\nseafood"}}, {"mutton", "fish", "shellfish"}},
        {{{"dislikes", "paneer, kaju"}}, {"paneer", "cashew"}},
    };
    for (const auto& c : cases) EXPECT_EQ(labels(recs::client_food_rules(c.client)), c.expected) << c.client.dump();
}

TEST(RecommendationsFoodRules, PatternsMatchVariantsAsWholeWordsButNotPlantMilks) {
    const auto rules = recs::client_food_rules({{"allergies", "lactose intolerance, groundnuts"}});
    ASSERT_EQ(rules.size(), 2u);
    const regex::Regex milk(rules[0].pattern, {.caseless = true});
    const regex::Regex peanut(rules[1].pattern, {.caseless = true});
    const struct {
        const regex::Regex& re;
        const char* text;
        bool hit;
    } cases[] = {
        {milk, "Milk, toned", true},      {milk, "Rice kheer", true},         {milk, "Coconut milk", false},
        {milk, "almond  milk", true},     {milk, "Soya milk curry", false},   {milk, "buttermilk", true},
        {milk, "Peanut butter toast", false}, {milk, "Butter naan", true},  {milk, "Coconut cream", false},
        {milk, "Kulfis", true},           {peanut, "Ground   nut oil", true}, {peanut, "Peanuts", true},
        {peanut, "Peanutty bar", false},  {peanut, "Moongphali chikki", true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.re.search(c.text), c.hit) << c.text;
}

TEST_F(RecommendationsTest, AllergenFlagsNameTheIngredientLine) {
    const long long recipe = insert_recipe_with("Sambar", {"Toor dal", "  Groundnut oil for tempering, cold pressed and filtered  "});
    const long long dal = insert_dish_with("Dal tadka", {}, {{"recipe_ref", recipe}});
    const long long chikki = insert_dish_with("Peanut chikki", {});
    const long long salad = insert_dish_with("Salad", {"Cucumber", "Roasted peanuts"});
    const long long safe = insert_dish_with("Rice", {"Rice, raw"});
    const long long library = insert_recipe_with("Chutney", {"Coconut"});
    const long long curated = insert_recipe_with("Laddoo", {"Sugar"});
    insert_row("recipe_curation", {{"recipe_id", curated}, {"display_name", "Moongfali laddoo"}});

    const Json client = {{"allergies", "peanut"}};
    const Json without_library = recs::dish_allergen_flags(client);
    EXPECT_EQ(without_library.value(std::to_string(dal), ""), "peanut – Groundnut oil for tempering, cold presse");
    EXPECT_EQ(without_library.value(std::to_string(chikki), ""), "peanut");
    EXPECT_EQ(without_library.value(std::to_string(salad), ""), "peanut – Roasted peanuts");
    EXPECT_FALSE(without_library.contains(std::to_string(safe)));
    EXPECT_EQ(without_library.size(), 3u);

    const Json with_library = recs::dish_allergen_flags(client, 10000000);
    EXPECT_EQ(with_library.value(std::to_string(10000000 + recipe), ""), "peanut – Groundnut oil for tempering, cold presse");
    EXPECT_EQ(with_library.value(std::to_string(10000000 + curated), ""), "peanut");
    EXPECT_FALSE(with_library.contains(std::to_string(10000000 + library)));

    EXPECT_TRUE(recs::dish_allergen_flags({{"allergies", "none"}}).empty());
}

// A miss here is an allergic reaction: each allergen must reach what contains it under any of
// its names, through a dish's recipe lines (an INDB dish's are those of the recipe of its name),
// its ingredients, or a catalog food group, and must not flag the look-alikes.
TEST_F(RecommendationsTest, AllergiesFlagEveryFoodThatContainsTheAllergen) {
    constexpr long long ING = 20000000;
    const auto dish = [](const char* name) { return std::to_string(insert_dish_with(name, {})); };
    const auto ingredient = [&](const char* name, const char* group) {
        return std::to_string(ING + insert_row("ingredients", {{"name", name}, {"source", "IFCT"}, {"food_group", group}}));
    };
    const auto indb_with_recipe = [](const char* name, const std::vector<std::string>& lines) {
        const long long r = insert_row("recipes", {{"name", name}, {"name_key", form_values::ascii_lower(name)}});
        int seq = 0;
        for (const auto& l : lines) insert_row("recipe_lines", {{"recipe_id", r}, {"seq", ++seq}, {"item", l}});
        return std::to_string(insert_row("dishes", {{"name", name}, {"source", "INDB"}}));
    };

    const std::string pulihora = indb_with_recipe("Lemon rice (Pulihora)", {"Rice, parboiled", "Ground nut", "Lemons"});
    const std::string poha = indb_with_recipe("Poha", {"Rice flakes", "Peanuts, roasted"});
    const std::string upma = indb_with_recipe("Upma", {"Semolina", "Ghee"});
    const std::string curd_rice = dish("Curd rice");
    const std::string ifct_paneer = ingredient("Paneer", "Dairy");
    const std::string ifct_khoa = ingredient("Khoa", "Dairy");
    const std::string channa = ingredient("Channa, cow milk", "Dairy");
    const std::string coconut_milk = ingredient("Coconut milk", "Nuts & Seeds");
    const std::string rohu = ingredient("Rohu", "Fish & Seafood");
    const std::string egg_white = ingredient("Hen, white", "Eggs");
    const std::string custom = std::to_string(insert_dish_with("Party salad", {"Lettuce", "Cashew nut, roasted"}));
    const std::string wrapped =
        std::to_string(insert_row("dishes", {{"name", "Cheddar"}, {"ingredient_ref", std::stoll(ingredient("Cheddar", "Dairy")) - ING}}));

    const struct {
        const char* allergy;
        std::vector<std::string> flagged;
        std::vector<std::string> not_flagged;
    } cases[] = {
        {"peanut", {pulihora, poha, dish("Moongphali chaat"), dish("Groundnut chutney")},
         {upma, curd_rice, dish("Chana chaat"), coconut_milk}},
        {"milk",
         {curd_rice, ifct_paneer, ifct_khoa, channa, upma, wrapped, dish("Paneer tikka"), dish("Dahi vada"), dish("Ghee rice"),
          dish("Butter naan"), dish("Khoya barfi"), dish("Cheese toast"), dish("Mango lassi"), dish("Masala chaas"),
          dish("Malai kofta"), dish("Cream of tomato soup")},
         {coconut_milk, pulihora, dish("Peanut butter toast"), dish("Coconut milk rice"), dish("Aloo gobi")}},
        {"gluten",
         {upma, dish("Aloo paratha"), dish("Suji halwa"), dish("Rava dosa"), dish("Dalia khichdi"), dish("Seviyan kheer"),
          dish("Bread pakora"), dish("Atta ladoo"), dish("Maida puri")},
         {pulihora, dish("Besan sev"), dish("Jowar bhakri")}},
        {"eggs", {egg_white, dish("Egg curry"), dish("Anda bhurji"), dish("Masala omelette")}, {dish("Eggplant bharta")}},
        {"fish", {rohu, dish("Fish curry"), dish("Machli fry"), dish("Surmai tawa fry")}, {dish("Prawn masala"), dish("Starfish")}},
        {"shellfish", {dish("Prawn masala"), dish("Crab curry"), dish("Jhinga fry")}, {dish("Fish curry")}},
        {"soya", {dish("Soya chunks curry"), dish("Tofu stir fry")}, {dish("Rajma")}},
        {"til", {dish("Til ladoo"), dish("Sesame chikki")}, {dish("Peanut chikki")}},
        {"tree nuts", {custom, dish("Kaju katli"), dish("Badam milk"), dish("Pista kulfi"), dish("Akhrot halwa")},
         {dish("Peanut chikki"), dish("Coconut barfi")}},
    };
    for (const auto& c : cases) {
        const Json flags = recs::dish_allergen_flags({{"allergies", c.allergy}}, 10000000, ING);
        for (const auto& id : c.flagged) EXPECT_TRUE(flags.contains(id)) << c.allergy << " misses food " << id;
        for (const auto& id : c.not_flagged)
            EXPECT_FALSE(flags.contains(id)) << c.allergy << " flags food " << id << ": " << flags.value(id, "");
    }
    const Json peanut = recs::dish_allergen_flags({{"allergies", "peanut"}});
    EXPECT_EQ(peanut.value(pulihora, ""), "peanut – Ground nut") << "the INDB dish names its recipe's line";
    const Json milk = recs::dish_allergen_flags({{"allergies", "milk"}}, std::nullopt, ING);
    EXPECT_EQ(milk.value(ifct_khoa, ""), "milk");
}

TEST_F(RecommendationsTest, AvoidFlagsReadAnIndbDishThroughItsRecipe) {
    const long long r = insert_row("recipes", {{"name", "Kesari bath"}, {"name_key", "kesari bath"}});
    insert_row("recipe_lines", {{"recipe_id", r}, {"seq", 1}, {"item", "Sugar, white"}});
    const long long dish = insert_row("dishes", {{"name", "Kesari bath"}, {"source", "INDB"}});
    EXPECT_EQ(recs::dish_flags_for_client("type 2 diabetes").value(std::to_string(dish), ""), "avoid");
}
