// The practice's own name for a food: set and taken back, and shown wherever a plan or the
// picker names the food, with a plan item's own name still first.
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "db/rows.hpp"
#include "exports/export_snapshot.hpp"
#include "services/catalog/food_names_service.hpp"
#include "services/catalog/foods_service.hpp"
#include "services/practice/dashboard_service.hpp"
#include "services/plans/documents_pdf_service.hpp"
#include "services/plans/picker_service.hpp"
#include "services/plans/plans_service.hpp"
#include "support/fixtures.hpp"
#include "unit/pdf/poppler.hpp"

namespace fn = food_names_service;
using test_support::insert_row;

namespace {

constexpr const char* BUTTERMILK = "Milk, buttermilk, fluid, cultured, lowfat";

class FoodNames : public test_support::DbTest {
protected:
    std::unique_ptr<SQLite::Database> conn_ = db_.conn();
    long long chaas_ = test_support::insert_dish(*conn_, {{"name", BUTTERMILK}, {"source", "USDA"}, {"calories", 40}});
    long long dosa_ = test_support::insert_dish(*conn_, {{"name", "Plain dosa"}, {"source", "INDB"}, {"calories", 170}});

    Json stored() { return rows::query(*conn_, "SELECT dish_id, name FROM food_display_names ORDER BY dish_id"); }
};

TEST_F(FoodNames, SetChangeAndTakeBack) {
    struct Case {
        const char* what;
        Json name;
        Json practice_name;  // afterwards; null when the food has none
        const char* shown;
    };
    const std::vector<Case> cases = {
        {"set, trimmed", "  Chaas (low-fat) ", "Chaas (low-fat)", "Chaas (low-fat)"},
        {"changed in place", "Chaas", "Chaas", "Chaas"},
        {"blank takes it back", "   ", nullptr, BUTTERMILK},
        {"set again", "Chaas", "Chaas", "Chaas"},
        {"the catalog's own name takes it back", BUTTERMILK, nullptr, BUTTERMILK},
        {"null takes it back when there is none", nullptr, nullptr, BUTTERMILK},
    };
    for (const auto& c : cases) {
        const Json out = fn::set_name(chaas_, c.name);
        EXPECT_EQ(out["practice_name"], c.practice_name) << c.what;
        EXPECT_EQ(out["name"], c.shown) << c.what;
        EXPECT_EQ(out["catalog_name"], BUTTERMILK) << c.what;
        EXPECT_EQ(stored().size(), c.practice_name.is_null() ? 0u : 1u) << c.what;
    }
    // One row per food, whatever was set before.
    fn::set_name(chaas_, "Chaas");
    const long long row = rows::query_one(*conn_, "SELECT id FROM food_display_names")["id"].get<long long>();
    fn::set_name(chaas_, "Chaas (low-fat)");
    EXPECT_EQ(rows::query_one(*conn_, "SELECT id FROM food_display_names")["id"], row);

    EXPECT_THROW(fn::set_name(999999, "X"), NotFoundError);
    EXPECT_THROW(fn::set_name(chaas_, 5), ValidationError);
    EXPECT_THROW(fn::set_name(chaas_, std::string(201, 'a')), ValidationError);
    EXPECT_NO_THROW(fn::set_name(chaas_, std::string(200, 'a')));
    // Gone with its food.
    rows::exec(*conn_, "DELETE FROM dishes WHERE id = ?", {chaas_});
    EXPECT_EQ(stored(), Json::array());
}

TEST_F(FoodNames, PlansShowThePracticeNameUnlessTheItemHasItsOwn) {
    const long long client = test_support::insert_client(*conn_);
    const long long plan = test_support::insert_plan(*conn_, client, {{"days", 1}});
    insert_row(*conn_, "plan_meals", {{"plan_id", plan}, {"day_number", 1}, {"meal_slot", "breakfast"}, {"dish_id", chaas_}, {"quantity_g", 1}});
    insert_row(*conn_, "plan_meals", {{"plan_id", plan}, {"day_number", 1}, {"meal_slot", "lunch"}, {"dish_id", chaas_}, {"quantity_g", 1},
                                      {"custom_name", "Mattha"}});
    insert_row(*conn_, "plan_meals", {{"plan_id", plan}, {"day_number", 1}, {"meal_slot", "dinner"}, {"dish_id", dosa_}, {"quantity_g", 1}});
    fn::set_name(chaas_, "Chaas (low-fat)");

    const Json meals = plans_service::get_plan_meals(plan)["1"];
    EXPECT_EQ(meals["breakfast"][0]["name"], "Chaas (low-fat)");
    EXPECT_EQ(meals["lunch"][0]["name"], "Mattha");
    EXPECT_EQ(meals["dinner"][0]["name"], "Plain dosa");

    // So do the Export Studio documents, from their snapshot of the plan.
    const Json snapshot = export_snapshot::build_export_snapshot(plan);
    Json names = Json::array();
    for (const auto& meal : snapshot["days"][0]["meals"])
        for (const auto& item : meal["items"]) names.push_back(item["name"]);
    EXPECT_EQ(names, Json::array({"Chaas (low-fat)", "Mattha", "Plain dosa"}));

    // The printed plan names it so too.
    const auto pdf = documents_pdf_service::build_plan_pdf(plan);
    ASSERT_TRUE(pdf.has_value());
    const std::string text = pdf_test::run("pdftotext '" + pdf_test::PdfFile(pdf->bytes).path() + "' -");
    EXPECT_NE(text.find("Chaas (low-fat)"), std::string::npos) << text;
    EXPECT_EQ(text.find("buttermilk"), std::string::npos) << text;
}

TEST_F(FoodNames, ThePickerShowsAndFindsThePracticeName) {
    const auto before = picker_service::dishes_for_js_text();
    fn::set_name(chaas_, "Chaas (low-fat)");
    // The builder's catalog is cached until the catalog changes; a practice name changes it.
    const Json all = Json::parse(picker_service::dishes_for_js_text());
    EXPECT_NE(picker_service::dishes_for_js_text(), before);
    EXPECT_EQ(all[std::to_string(chaas_)]["name"], "Chaas (low-fat)");
    EXPECT_EQ(all[std::to_string(chaas_)]["catalog_name"], BUTTERMILK);
    EXPECT_FALSE(all[std::to_string(dosa_)].contains("catalog_name"));

    for (const char* query : {"chaas", "buttermilk"}) {
        const Json found = picker_service::picker_search(query);
        ASSERT_FALSE(found["results"].empty()) << query;
        EXPECT_EQ(found["results"][0]["id"], chaas_) << query;
        EXPECT_EQ(found["results"][0]["name"], "Chaas (low-fat)") << query;
    }
}

TEST_F(FoodNames, TheFoodDatabaseAndTheDashboardShowAndFindThePracticeName) {
    // An ingredient is named through the dish that serves it in plans.
    const long long rice = test_support::insert_ingredient(*conn_, {{"name", "Rice, raw, milled"}, {"source", "IFCT"}, {"calories", 356}});
    const long long rice_dish = test_support::insert_dish(*conn_, {{"name", "Rice, raw, milled"}, {"ingredient_ref", rice}});
    fn::set_name(chaas_, "Chaas (low-fat)");
    fn::set_name(rice_dish, "Chawal");
    const std::string chaas_key = "d" + std::to_string(chaas_), rice_key = "i" + std::to_string(rice);

    struct Case {
        const char* query;
        std::string key;
        const char* shown;
        const char* catalog_name;
    };
    for (const auto& c : std::vector<Case>{{"chaas", chaas_key, "Chaas (low-fat)", BUTTERMILK},  // by the practice's name
                                           {"buttermilk", chaas_key, "Chaas (low-fat)", BUTTERMILK},  // by the catalog's
                                           {"chawal", rice_key, "Chawal", "Rice, raw, milled"},
                                           {"dosa", "d" + std::to_string(dosa_), "Plain dosa", nullptr}}) {
        const auto view = foods_service::list_view(c.query, "", "", 1);
        const Json& rows = view.context["rows"];
        ASSERT_FALSE(rows.empty()) << c.query;
        EXPECT_EQ(rows[0]["key"], c.key) << c.query;
        EXPECT_EQ(rows[0]["name"], c.shown) << c.query;
        const Json detail = view.values()["detail"][c.key];
        EXPECT_EQ(detail["name"], c.shown) << c.query;
        if (c.catalog_name) {
            EXPECT_EQ(rows[0]["catalog_name"], c.catalog_name) << c.query;
            EXPECT_EQ(detail["catalog_name"], c.catalog_name) << c.query;
        } else {
            EXPECT_FALSE(rows[0].contains("catalog_name")) << c.query;
            EXPECT_FALSE(detail.contains("catalog_name")) << c.query;
        }

        // The dashboard names it so, with the catalog's name beside it.
        const Json foods = dashboard_service::global_search(c.query, 5)["foods"];
        ASSERT_FALSE(foods.empty()) << c.query;
        EXPECT_EQ(foods[0]["name"], c.shown) << c.query;
        if (c.catalog_name) EXPECT_EQ(foods[0]["meta"].get<std::string>().rfind(c.catalog_name, 0), 0u) << foods[0]["meta"];
    }
    // The detail fetched for an address shows it too.
    EXPECT_EQ(foods_service::food_detail("ingredient", rice)["name"], "Chawal");
    EXPECT_EQ(foods_service::food_detail("ingredient", rice)["catalog_name"], "Rice, raw, milled");
    EXPECT_EQ(foods_service::food_detail("dish", chaas_)["catalog_name"], BUTTERMILK);
}

}  // namespace
