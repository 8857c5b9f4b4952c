#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/rows.hpp"
#include "services/practice/dashboard_service.hpp"
#include "services/catalog/food_aliases_service.hpp"
#include "services/catalog/foods_service.hpp"
#include "services/plans/picker_service.hpp"
#include "support/fixtures.hpp"

namespace fa = food_aliases_service;

namespace {

class FoodAliases : public test_support::DbTest {
protected:
    std::unique_ptr<SQLite::Database> conn_ = db_.conn();
    long long rice_ = test_support::insert_ingredient(*conn_, {{"name", "Rice, raw, milled"}, {"source", "IFCT"}});
    long long rice_flakes_ = test_support::insert_ingredient(*conn_, {{"name", "Rice flakes"}, {"source", "IFCT"}});
    long long bajra_ = test_support::insert_ingredient(*conn_, {{"name", "Bajra"}, {"source", "IFCT"}});

    void SetUp() override {
        alias(rice_, "Kannada", "Akki");
        alias(rice_, "Hindi", "Chawal");
        alias(rice_, "Tamil", "Arisi");
        alias(rice_, "Telugu", "Biyyam");
        alias(rice_flakes_, "Kannada", "Avalakki");
        alias(rice_flakes_, "Hindi", "Chawal ka chiwda");
        alias(bajra_, "Kannada", "Sajje");
        alias(bajra_, "Malayalam", "Kambam");
        alias(bajra_, "Tamil", "Kambu");
    }
    void alias(long long id, const std::string& language, const std::string& name) {
        rows::exec(*conn_, "INSERT INTO food_aliases (ingredient_id, language, alias, search_key) VALUES (?,?,?,?)",
                   {id, language, name, fa::search_key(name)});
    }
    std::vector<std::string> found(const std::string& q) {
        std::vector<std::string> out;
        for (const auto& m : fa::match(q))
            out.push_back(std::to_string(m.ingredient_id) + " " + fa::match_label(m) + " " + std::to_string(static_cast<int>(m.kind)));
        return out;
    }
    std::string hit(long long id, const char* label, int kind) { return std::to_string(id) + " " + label + " " + std::to_string(kind); }
};

TEST_F(FoodAliases, MatchKindsFollowTheNameRanking) {
    struct Case {
        const char* query;
        std::vector<std::string> hits;
    };
    const std::vector<Case> cases = {
        {"akki", {hit(rice_, "Kannada: Akki", 0), hit(rice_flakes_, "Kannada: Avalakki", 2)}},
        {"  AKKI ", {hit(rice_, "Kannada: Akki", 0), hit(rice_flakes_, "Kannada: Avalakki", 2)}},
        // One hit per food, the closest alias: rice flakes by its prefix, not a contains.
        {"chawal", {hit(rice_, "Hindi: Chawal", 0), hit(rice_flakes_, "Hindi: Chawal ka chiwda", 1)}},
        {"kamb", {hit(bajra_, "Tamil: Kambu", 1)}},  // the shorter of two prefix matches
        {"kambu", {hit(bajra_, "Tamil: Kambu", 0)}},
        {"sa_je", {}},
        {"%", {}},
        {"   ", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(found(c.query), c.hits) << c.query;
}

TEST_F(FoodAliases, LocalNamesByLanguageForThePanel) {
    alias(rice_, "Hindi", "Chaul");
    const Json names = fa::local_names(rice_);
    EXPECT_EQ(names, Json::parse(R"([{"language":"Hindi","names":["Chawal","Chaul"]},{"language":"Kannada","names":["Akki"]},
        {"language":"Tamil","names":["Arisi"]},{"language":"Telugu","names":["Biyyam"]}])"));
    EXPECT_EQ(fa::local_names(999999), Json::array());
    EXPECT_EQ(fa::local_names_of({rice_, bajra_, 999999}, *conn_).size(), 2u);

    // The food detail panel of the Food Database carries them; a dish has none.
    EXPECT_EQ(foods_service::food_detail("ingredient", bajra_)["local_names"][0]["language"], "Kannada");
    EXPECT_EQ(foods_service::food_detail("ingredient", rice_flakes_)["local_names"].size(), 2u);
}

TEST_F(FoodAliases, TheFoodDatabaseFindsFoodsByTheirLocalNames) {
    // A name that merely contains the text ranks after an exact local name.
    const long long makki = test_support::insert_ingredient(*conn_, {{"name", "Makki flour"}, {"source", "USDA"}});
    const long long akki_dish = test_support::insert_dish(*conn_, {{"name", "Akki roti"}, {"source", "INDB"}});
    const auto page = foods_service::list_foods_page("Akki", "", "", 1, 25);
    std::vector<std::string> got;
    for (const auto& r : page.rows) got.push_back(r["key"].get<std::string>() + " " + r.value("alias", std::string("-")));
    // At equal relevance the source decides, as for names: IFCT's rice flakes before USDA's flour.
    EXPECT_EQ(got, (std::vector<std::string>{"i" + std::to_string(rice_) + " Kannada: Akki",  // exact local name
                                             "d" + std::to_string(akki_dish) + " -",          // name starts with
                                             "i" + std::to_string(rice_flakes_) + " Kannada: Avalakki",
                                             "i" + std::to_string(makki) + " -"}));            // name contains
    EXPECT_EQ(page.total, 4);

    // Filters apply to foods found by a local name as to any other; a dish-only source has none.
    EXPECT_EQ(foods_service::list_foods_page("akki", "IFCT", "", 1, 25).total, 2);
    EXPECT_EQ(foods_service::list_foods_page("akki", "USDA", "", 1, 25).total, 1);
    EXPECT_EQ(foods_service::list_foods_page("akki", "INDB", "", 1, 25).total, 1);

    // A food matched by its own name shows no alias; the list page carries the alias to the row.
    EXPECT_FALSE(foods_service::list_foods_page("Bajra", "", "", 1, 25).rows[0].contains("alias"));
    const Json view = foods_service::list_view("sajje", "", "", 1).values();
    ASSERT_EQ(view["rows"].size(), 1u);
    EXPECT_EQ(view["rows"][0]["name"], "Bajra");
    EXPECT_EQ(view["rows"][0]["alias"], "Kannada: Sajje");

    // The dashboard's search answers from the same listing and says which local name matched.
    const Json foods = dashboard_service::global_search("kambam")["foods"];
    ASSERT_EQ(foods.size(), 1u);
    EXPECT_EQ(foods[0]["name"], "Bajra");
    EXPECT_EQ(foods[0]["meta"].get<std::string>().rfind("Malayalam: Kambam", 0), 0u) << foods[0]["meta"];
}

TEST_F(FoodAliases, ThePlanBuildersPickerFindsFoodsAndTheirWrappersByLocalNames) {
    const Json found = picker_service::picker_search("arisi");
    ASSERT_FALSE(found["ids"].empty());
    EXPECT_EQ(found["ids"][0], picker_service::INGREDIENT_ID_BASE + rice_);
    EXPECT_EQ(found["results"][0]["alias"], "Tamil: Arisi");
    EXPECT_EQ(found["ingredients"][std::to_string(picker_service::INGREDIENT_ID_BASE + rice_)]["name"], "Rice, raw, milled");

    // Once the ingredient has been used in a plan it is its 100 g wrapper dish that is found.
    const Json entry = foods_service::materialize_ingredient_as_dish(bajra_);
    ASSERT_TRUE(entry.is_object());
    const Json wrapped = picker_service::picker_search("Sajje");
    ASSERT_FALSE(wrapped["ids"].empty());
    EXPECT_LT(wrapped["ids"][0].get<long long>(), picker_service::RECIPE_ID_BASE) << "a dish id";
    EXPECT_EQ(wrapped["results"][0]["name"], "Bajra");
    EXPECT_EQ(wrapped["results"][0]["item_type"], "ingredient");
    EXPECT_EQ(wrapped["results"][0]["alias"], "Kannada: Sajje");
}

TEST_F(FoodAliases, AliasesGoWithTheirIngredient) {
    rows::exec(*conn_, "DELETE FROM ingredients WHERE id = ?", {bajra_});
    EXPECT_EQ(found("kambam"), std::vector<std::string>{});
}

}  // namespace
