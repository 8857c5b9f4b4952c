#include <gtest/gtest.h>

#include <string>
#include <vector>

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
        {{{"allergies", "Allergic to shrimps, tree nuts"}, {"dislikes", "dairy products & baingan"}}, {"prawn", "nuts", "dairy", "brinjal"}},
        {{{"foods_cannot_eat", "Jackfruit; no jackfruit items"}}, {"jackfruit"}},
        {{{"allergies", "gluten"}, {"medical_conditions_json", R"(["Celiac Disease"])"}}, {"wheat"}},
        {{{"medical_conditions_json", R"(["lactose intolerance"])"}}, {"milk"}},
        {{{"allergies", "fructose intolerance, ok, strictly no eggs, fasting on ekadashi, vrat food"}}, {"egg"}},
        {{{"dislikes", "Meat\nseafood"}}, {"mutton", "prawn"}},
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
        {milk, "almond  milk", true},     {milk, "Soya milk curry", false},   {milk, "buttermilk", false},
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
