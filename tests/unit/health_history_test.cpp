#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/errors.hpp"
#include "services/clients/food_recalls_service.hpp"
#include "services/clients/measurements_service.hpp"
#include "services/clients/medical_conditions_service.hpp"
#include "services/clients/reproductive_health_service.hpp"
#include "support/clients_fixtures.hpp"

namespace {

using clients_fixtures::ClientsDb;
using clients_fixtures::count_rows;

std::string refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const ValidationError& e) {
        return e.what();
    }
    return "";
}

Json many(std::size_t n, const std::string& prefix) {
    Json out = Json::array();
    for (std::size_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

TEST(MedicalConditions, TrimsAndDropsCaseInsensitiveRepeats) {
    EXPECT_EQ(medical_conditions_service::validate(Json::array({"Gout", "  gout ", "GOUT", "Straße", "STRASSE"})),
              Json::array({"Gout", "Straße"}));
    EXPECT_EQ(medical_conditions_service::validate(many(30, "c")).size(), 30u);
}

TEST(MedicalConditions, Refusals) {
    using medical_conditions_service::validate;
    EXPECT_EQ(refusal([] { validate(many(31, "c")); }), "Choose at most 30 medical conditions.");
    EXPECT_EQ(refusal([] { validate("Gout"); }), "Choose at most 30 medical conditions.") << "not a list";
    EXPECT_EQ(refusal([] { validate(Json::array({std::string(121, 'x')})); }), "Each condition must contain 1–120 characters.");
    EXPECT_EQ(refusal([] { validate(Json::array({""})); }), "Each condition must contain 1–120 characters.");
    EXPECT_EQ(refusal([] { validate(Json::array({7})); }), "Each condition must contain 1–120 characters.");
    EXPECT_EQ(refusal([] { validate(Json::array({std::string(120, 'x')})); }), "");
}

TEST(MedicalConditions, StoredListsAndSummary) {
    using namespace medical_conditions_service;
    EXPECT_EQ(selected({{"medical_conditions_json", "{not json"}}), Json::array());
    EXPECT_EQ(selected({{"medical_conditions_json", many(31, "c").dump()}}), Json::array()) << "invalid stored list";
    EXPECT_EQ(selected({{"medical_conditions_json", nullptr}}), Json::array());
    EXPECT_EQ(summary({{"medical_conditions_json", R"(["Gout","Hypertension"])"}, {"medical_condition", " borderline BP "}}),
              "Gout; Hypertension; borderline BP");
    EXPECT_EQ(form_selection({{"selected_conditions", many(40, "c")}}).size(), 30u);
}

TEST(ReproductiveHealth, AbsentAnswersStayUnknown) {
    const Json c = reproductive_health_service::clean(Json::object());
    ASSERT_EQ(c.size(), 8u);
    for (const auto& [k, v] : c.items()) EXPECT_TRUE(v.is_null()) << k;
    const Json ok = reproductive_health_service::clean({{"cycle_regularity", " regular "},
                                                        {"cycle_length_days", "028"},
                                                        {"last_period_date", "2030-01-31"},
                                                        {"contraception_type", std::string(255, 'x')}});
    EXPECT_EQ(ok["cycle_regularity"], "regular");
    EXPECT_EQ(ok["cycle_length_days"], 28);
    EXPECT_EQ(ok["last_period_date"], "2030-01-31") << "a future date is accepted";
}

TEST(ReproductiveHealth, Refusals) {
    const struct {
        Json form;
        const char* message;
    } cases[] = {
        {{{"menopausal_status", "Premenopause"}}, "Choose a valid Reproductive Health answer."},
        {{{"cycle_length_days", "28.5"}}, "Cycle length must be a whole number from 1 to 365 days."},
        {{{"cycle_length_days", "0"}}, "Cycle length must be a whole number from 1 to 365 days."},
        {{{"cycle_length_days", "366"}}, "Cycle length must be a whole number from 1 to 365 days."},
        {{{"cycle_length_days", "99999999999999999999999"}}, "Cycle length must be a whole number from 1 to 365 days."},
        {{{"last_period_date", "2026-2-3"}}, "Enter a valid last period date."},
        {{{"last_period_date", "2026-02-30"}}, "Enter a valid last period date."},
        {{{"contraception_type", std::string(256, 'x')}}, "Contraception type allows 255 characters; reproductive notes allow 4000."},
        {{{"reproductive_notes", std::string(4001, 'x')}}, "Contraception type allows 255 characters; reproductive notes allow 4000."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal([&] { reproductive_health_service::clean(c.form); }), c.message) << c.form.dump().substr(0, 80);
}

TEST(Measurements, BoundsAndRatio) {
    const struct {
        Json form;
        const char* message;
    } cases[] = {
        {{{"weight_kg", "0.9"}}, "Weight must be from 1 to 350 kg."},
        {{{"weight_kg", "350.01"}}, "Weight must be from 1 to 350 kg."},
        {{{"hip_cm", "abc"}}, "Hip must be a valid number."},
        {{{"hip_cm", "nan"}}, "Hip must be a valid number."},
        {{{"waist_cm", "301"}}, "Waist must be greater than 0 and at most 300."},
        {{{"weight_kg", "350"}, {"muac_cm", "300"}}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal([&] { measurements_service::clean(c.form); }), c.message) << c.form.dump();
    EXPECT_EQ(measurements_service::whr({{"waist_cm", 80}, {"hip_cm", 100}}), 0.8);
    EXPECT_EQ(measurements_service::whr({{"waist_cm", 80}, {"hip_cm", 0}}), std::nullopt);
    EXPECT_EQ(measurements_service::whr({{"waist_cm", 80}}), std::nullopt);
}

Json row(const char* day, const char* time, const std::string& food) {
    return {{"day_number", day}, {"consumed_time", time}, {"food_name", food}};
}

class FoodRecalls : public ClientsDb {};

TEST_F(FoodRecalls, PreparingEntries) {
    using food_recalls_service::prepare_recall;
    const Json r24 = prepare_recall({{"recall_type", "24"}}, Json::array({row("2", "07:30", "Tea"), row("", "", "")}));
    ASSERT_EQ(r24["entries"].size(), 1u);
    EXPECT_EQ(r24["entries"][0]["day_number"], 1) << "a 24-hour recall has one day";
    EXPECT_EQ(r24["recall_date"], clients_fixtures::TODAY) << "an empty date means today";

    const Json r48 = prepare_recall({{"recall_type", "48-hour"}, {"recall_date", "2026-09-14"}},
                                    Json::array({row("", "", ""), row("2", "21:00", std::string(600, 'x'))}));
    EXPECT_EQ(r48["recall_type"], "48");
    EXPECT_EQ(r48["entries"][0]["day_number"], 2);
    EXPECT_EQ(r48["entries"][0]["sort_order"], 1) << "skipped rows keep their place";
    EXPECT_EQ(r48["entries"][0]["food_name"].get<std::string>().size(), 500u);

    EXPECT_EQ(prepare_recall(Json::object(), Json::array({row("", " ", " ")}), true), nullptr);
}

TEST_F(FoodRecalls, Refusals) {
    using food_recalls_service::prepare_recall;
    Json too_many = Json::array();
    for (int i = 0; i < 97; ++i) too_many.push_back(row("1", "08:00", "x"));
    const struct {
        Json form;
        Json entries;
        const char* message;
    } cases[] = {
        {{{"recall_type", "72"}}, Json::array({row("1", "08:00", "Tea")}), "Choose a 24-hour or 48-hour recall."},
        {Json::object(), "rows", "Food recall entries are malformed."},
        {Json::object(), too_many, "A food recall can contain at most 96 entries."},
        {Json::object(), Json::array({"Tea"}), "A food recall entry is malformed."},
        {Json::object(), Json::array({row("1", "08:00", "")}), "Enter what the client ate or drank for every recall time."},
        {Json::object(), Json::array({row("1", "7:30", "Tea")}), "Enter a valid time for every food recall entry."},
        {Json::object(), Json::array({row("1", "", "Tea")}), "Enter a valid time for every food recall entry."},
        {Json::object(), Json::array({row("1", "24:00", "Tea")}), "Enter a valid time for every food recall entry."},
        {{{"recall_type", "48"}}, Json::array({row("3", "08:00", "Tea")}), "Recall day must be Day 1 or Day 2."},
        {{{"recall_type", "48"}}, Json::array({row("one", "08:00", "Tea")}), "Recall day must be Day 1 or Day 2."},
        {Json::object(), Json::array({row("", "", "")}), "Add at least one food or drink to the recall."},
        {{{"recall_date", "2026-13-01"}}, Json::array({row("1", "08:00", "Tea")}), "Enter a valid recall date."},
        {{{"recall_date", "2026-09-16"}}, Json::array({row("1", "08:00", "Tea")}), "A food recall cannot be dated in the future."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal([&] { prepare_recall(c.form, c.entries); }), c.message) << c.message;
}

class FoodRecallStore : public ClientsDb {};

TEST_F(FoodRecallStore, SavesInOneGoAndListsNewestFirst) {
    const long long id = clients_fixtures::insert_client({{"name", "R"}});
    EXPECT_EQ(refusal([] { food_recalls_service::create_recall(9999, Json::object(), Json::array({row("1", "08:00", "Tea")})); }),
              "Client not found.");
    EXPECT_EQ(count_rows("food_recalls") + count_rows("food_recall_entries"), 0);
    EXPECT_EQ(food_recalls_service::save_prepared(id, nullptr), std::nullopt);

    food_recalls_service::create_recall(id, {{"recall_date", "2026-09-01"}}, Json::array({row("1", "08:00", "Old")}));
    food_recalls_service::create_recall(
        id, {{"recall_type", "48"}, {"recall_date", "2026-09-10"}},
        Json::array({row("2", "07:00", "Day two"), row("1", "21:00", "Late"), row("1", "08:00", "Early")}));
    const Json list = food_recalls_service::list_for_client(id);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["recall_date"], "2026-09-10");
    EXPECT_EQ(list[0]["type_label"], "48-hour recall");
    ASSERT_EQ(list[0]["entries"].size(), 3u);
    EXPECT_EQ(list[0]["entries"][0]["food_name"], "Early");
    EXPECT_EQ(list[0]["entries"][2]["food_name"], "Day two");
    EXPECT_EQ(list[1]["entries"][0].size(), 6u) << "entries carry only the listed keys";
}

}  // namespace
