// Unknown is not zero: the nutrient value helpers and the display filters built on them.
#include <gtest/gtest.h>

#include <limits>

#include "app/template_filters.hpp"
#include "nutrition/nutrient_values.hpp"

namespace {

using nutrient_values::Value;
const Value unknown = std::nullopt;

TEST(NutrientValues, ArithmeticCarriesUnknownThrough) {
    EXPECT_EQ(nutrient_values::rounded(unknown), unknown);
    EXPECT_EQ(nutrient_values::rounded(2.25), 2.2);  // ties to even
    EXPECT_EQ(nutrient_values::rounded(2.35), 2.4);  // the stored double is above 2.35
    EXPECT_EQ(nutrient_values::rounded(1.005, 2), 1.0);
    EXPECT_EQ(nutrient_values::rounded(0.0), 0.0);

    EXPECT_EQ(nutrient_values::scaled(unknown, 0), 0.0);  // a zero portion is zero even of an unknown
    EXPECT_EQ(nutrient_values::scaled(unknown, 2), unknown);
    EXPECT_EQ(nutrient_values::scaled(5.0, 0), 0.0);
    EXPECT_EQ(nutrient_values::scaled(2.5, 2), 5.0);

    EXPECT_EQ(nutrient_values::added(0.0, unknown), unknown);
    EXPECT_EQ(nutrient_values::added(unknown, 0.0), unknown);
    EXPECT_EQ(nutrient_values::added(1.5, 2.0), 3.5);
    EXPECT_EQ(nutrient_values::added(0.0, 0.0), 0.0);
}

struct DisplayCase {
    Value value;
    int digits;
    const char* expected;
};

TEST(NutrientValues, Display) {
    const DisplayCase cases[] = {
        {unknown, 0, "—"}, {unknown, 2, "—"},  {0.0, 0, "0"},        {12.5, 0, "12"},     {13.5, 0, "14"},
        {2.0, 1, "2.0"},   {0.25, 1, "0.2"},   {2.675, 2, "2.67"},   {-0.4, 0, "0"},      {-0.04, 1, "0.0"},
        {1234.56, 1, "1234.6"}, {100.0, 2, "100.0"}, {1e-9, 1, "0.0"}, {0.05, 1, "0.1"},   {250.0, 0, "250"},
        {-12.5, 0, "-12"}, {7.25, 3, "7.25"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nutrient_values::display(c.value, c.digits), c.expected)
            << (c.value ? std::to_string(*c.value) : "null") << " to " << c.digits;
    }
}

TEST(NutrientValues, MealSum) {
    const Json three = Json::parse(R"([{"nutrition": {"calories": 100, "protein_g": 2.5}},
                                      {"nutrition": {"calories": 50.5, "protein_g": 0}},
                                      {"nutrition": {"protein_g": 1}}])");
    EXPECT_EQ(nutrient_values::meal_sum(Json::array(), "calories"), 0.0);
    EXPECT_EQ(nutrient_values::meal_sum(three, "calories"), unknown);  // the third lacks it
    EXPECT_EQ(nutrient_values::meal_sum(three, "protein_g"), 3.5);
    EXPECT_EQ(nutrient_values::meal_sum(three, "fiber_g"), unknown);
    EXPECT_EQ(nutrient_values::meal_sum(Json::parse(R"([{"nutrition": {"k": 0}}, {"nutrition": {"k": 0.0}}])"), "k"), 0.0);
    EXPECT_EQ(nutrient_values::meal_sum(Json::parse(R"([{"nutrition": {"k": null}}])"), "k"), unknown);
    EXPECT_EQ(nutrient_values::meal_sum(Json::parse(R"([{"nutrition": {"k": "12"}}])"), "k"), unknown);
    EXPECT_EQ(nutrient_values::meal_sum(Json::parse(R"([{"nutrition": null}, {"name": "x"}])"), "k"), unknown);
    // No list at all is not an empty meal.
    EXPECT_EQ(nutrient_values::meal_sum(Json(), "k"), unknown);
}

TEST(NutrientValues, JsonBoundary) {
    EXPECT_EQ(nutrient_values::from_json(5), 5.0);
    EXPECT_EQ(nutrient_values::from_json(0.0), 0.0);
    EXPECT_EQ(nutrient_values::from_json(Json()), unknown);
    EXPECT_EQ(nutrient_values::from_json("5"), unknown);
    EXPECT_EQ(nutrient_values::from_json(true), unknown);
    EXPECT_EQ(nutrient_values::from_json(Json::object()), unknown);
    EXPECT_TRUE(nutrient_values::to_json(unknown).is_null());
    EXPECT_EQ(nutrient_values::to_json(1.5), Json(1.5));
    EXPECT_EQ(nutrient_values::to_json(0.0), Json(0.0));
}

TEST(NutrientValues, Num) {
    const std::pair<Json, const char*> cases[] = {
        {74.0, "74"},   {71.90, "71.9"}, {1.005, "1"},      {-0.001, "0"},  {"n/a", "n/a"}, {0.0, "0"},
        {"12.50", "12.5"}, {"", ""},     {Json(), ""},      {3, "3"},       {2.675, "2.67"}, {1234.5, "1234.5"},
        {" 7 ", "7"},   {-2.5, "-2.5"},  {0.004, "0"},      {0.005, "0.01"}, {"abc1", "abc1"}, {100, "100"},
    };
    for (const auto& [in, expected] : cases) EXPECT_EQ(nutrient_values::num(in), expected) << in.dump();
}

TEST(NutrientValues, NiceDate) {
    const std::pair<Json, const char*> cases[] = {
        {"2026-03-05", "5 Mar 2026"},
        {"2026-09-28", "28 Sep 2026"},
        {"2026-09-28 10:15:00", "28 Sep 2026"},
        {"2024-02-29", "29 Feb 2024"},
        {"2026-12-31T23:59", "31 Dec 2026"},
        {"", ""},
        {Json(), ""},
        {"not a date", "not a date"},
        {"2026-02-30", "2026-02-30"},
        {"2025-02-29", "2025-02-29"},
        {"2026-13-01", "2026-13-01"},
        {"05/03/2026", "05/03/2026"},
    };
    for (const auto& [in, expected] : cases) EXPECT_EQ(nutrient_values::nice_date(in), expected) << in.dump();
}

class DisplayFilters : public ::testing::Test {
protected:
    DisplayFilters() : env_("/nonexistent-template-dir") { template_filters::register_filters(env_); }
    std::string render(const std::string& source, const Json& ctx = Json::object()) { return env_.render_string(source, ctx); }
    templating::Environment env_;
};

TEST_F(DisplayFilters, NutShowsUnknownAsADash) {
    const Json ctx = {{"none", nullptr}, {"two", 2}, {"half", 12.5}, {"text", "12"}};
    EXPECT_EQ(render("{{ none|nut }} {{ missing|nut }} {{ two|nut(1) }} {{ half|nut }} {{ 13.5|nut }} {{ 0.25|nut(digits=1) }} {{ text|nut }}", ctx),
              "— — 2.0 12 14 0.2 —");
    EXPECT_THROW(render("{{ 1|nut('x') }}"), templating::TemplateError);
}

TEST_F(DisplayFilters, NutSumFeedsNut) {
    const Json ctx = {{"empty", Json::array()},
                      {"meal", Json::parse(R"([{"nutrition": {"calories": 120.4, "iron_mg": 1.25}},
                                              {"nutrition": {"calories": 80, "iron_mg": 0.5}},
                                              {"nutrition": {"calories": 0}}])")}};
    EXPECT_EQ(render("{{ empty|nut_sum('calories')|nut }} {{ meal|nut_sum('calories')|nut }} {{ meal|nut_sum('iron_mg')|nut(1) }}"
                     " {{ meal|nut_sum(key='calories') }} {{ meal|nut_sum('iron_mg') is none }}",
                     ctx),
              "0 200 — 200.4 True");
    try {
        render("{{ meal|nut_sum }}", ctx);
        FAIL();
    } catch (const templating::TemplateError& e) {
        EXPECT_EQ(std::string(e.what()), "<string>:1:9: filter 'nut_sum' failed: a nutrient key is required");
    }
}

TEST_F(DisplayFilters, NumAndNiceDate) {
    const Json ctx = {{"w", 71.90}, {"d", "2026-03-05"}, {"dt", "2026-09-28 10:15:00"}, {"odd", "<soon>"}};
    EXPECT_EQ(render("{{ w|num }} {{ '12.50'|num }} {{ none|num }}|{{ d|nice_date }} {{ dt|nice_date }} {{ odd|nice_date }} [{{ missing|nice_date }}]", ctx),
              "71.9 12.5 |5 Mar 2026 28 Sep 2026 &lt;soon&gt; []");
}

}  // namespace
