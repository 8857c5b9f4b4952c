#include <gtest/gtest.h>

#include <optional>

#include <string>
#include <vector>

#include "common/errors.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "services/clients/clients_service.hpp"
#include "support/clients_fixtures.hpp"

namespace {

using clients_fixtures::ClientsDb;
using clients_fixtures::count_rows;
using clients_fixtures::insert_client;

std::string message_of(const Json& form) {
    try {
        clients_service::clean(form);
    } catch (const ValidationError& e) {
        return e.what();
    }
    return "";
}

std::vector<std::string> names(const Json& clients) {
    std::vector<std::string> out;
    for (const auto& c : clients) out.push_back(c["name"].is_string() ? c["name"].get<std::string>() : "<null>");
    return out;
}

TEST(ClientsClean, RefusalsCarryTheirMessage) {
    const struct {
        Json form;
        const char* message;
    } cases[] = {
        {{{"name", "A"}, {"age", "thirty"}}, "Age must be a whole number."},
        {{{"name", "A"}, {"age", "30.5"}}, "Age must be a whole number."},
        {{{"name", "A"}, {"height_cm", "5ft"}}, "Height must be a valid number."},
        {{{"name", "A"}, {"target_weight_kg", "1e"}}, "Target weight must be a valid number."},
        {{{"name", "A"}, {"weight_kg", "seventy"}}, "Weight must be a valid number."},
        {{{"name", "A"}, {"weight_kg", "0"}}, "Weight must be from 1 to 350 kg."},
        {{{"name", "A"}, {"age", "-3"}}, "Age must be from 1 to 120 years."},
        {{{"name", "A"}, {"age", "250"}}, "Age must be from 1 to 120 years."},
        {{{"name", "A"}, {"age", "0"}}, "Age must be from 1 to 120 years."},
        {{{"name", "A"}, {"age", "120"}, {"height_cm", "30"}, {"weight_kg", "350"}, {"target_weight_kg", "1"}}, ""},
        {{{"name", "A"}, {"height_cm", "29.9"}}, "Height must be from 30 to 250 cm."},
        {{{"name", "A"}, {"height_cm", "251"}}, "Height must be from 30 to 250 cm."},
        {{{"name", "A"}, {"weight_kg", "350.5"}}, "Weight must be from 1 to 350 kg."},
        {{{"name", "A"}, {"target_weight_kg", "0.5"}}, "Target weight must be from 1 to 350 kg."},
        {{{"name", "A"}, {"waist_cm", "300.5"}}, "Waist must be greater than 0 and at most 300."},
        {{{"name", "A"}, {"muac_cm", "-3"}}, "MUAC must be greater than 0 and at most 300."},
        {{{"name", "A"}, {"typical_lunch", std::string(4001, 'x')}}, "Typical Diet fields must contain at most 4000 characters."},
        {{{"name", "A"}, {"conditions_present", "1"}, {"selected_conditions", Json::array({" "})}},
         "Each condition must contain 1–120 characters."},
        {{{"name", "A"}, {"pregnancy_status", "maybe"}}, "Choose a valid Reproductive Health answer."},
        {{{"name", "A"}, {"cycle_length_days", "28.5"}}, "Cycle length must be a whole number from 1 to 365 days."},
        {{{"name", "A"}, {"last_period_date", "2026-2-3"}}, "Enter a valid last period date."},
    };
    for (const auto& c : cases) EXPECT_EQ(message_of(c.form), c.message) << c.form.dump().substr(0, 120);
}

TEST(ClientsClean, TypesAndTrimming) {
    const Json c = clients_service::clean(
        {{"name", "  Asha Rao "}, {"age", " 34 "}, {"height_cm", "162.5"}, {"phone", ""}, {"typical_lunch", std::string(4000, 'x')}});
    EXPECT_EQ(c["name"], "Asha Rao");
    EXPECT_EQ(c["age"], 34);
    EXPECT_EQ(c["height_cm"], 162.5);
    EXPECT_EQ(c["phone"], nullptr);
    EXPECT_FALSE(c.contains("medical_conditions")) << "no marker, no condition list";
    // A field sent twice reads as its first value, as every form field does.
    EXPECT_EQ(clients_service::clean({{"name", Json::array({"First", "Second"})}})["name"], "First");
}

class ClientsService : public ClientsDb {};

TEST_F(ClientsService, RefusedFormsWriteNothing) {
    EXPECT_THROW(clients_service::add_client({{"name", "A"}, {"weight_kg", "900"}}), ValidationError);
    EXPECT_EQ(count_rows("clients"), 0);
    const long long id = clients_service::add_client({{"name", "Asha"}, {"weight_kg", "70"}});
    EXPECT_THROW(clients_service::update_client(id, {{"name", "Asha B"}, {"cycle_length_days", "366"}}), ValidationError);
    EXPECT_EQ(clients_service::get_client(id)["name"], "Asha");
}

TEST_F(ClientsService, NewClientGetsABaselineDatedToday) {
    const long long bare = clients_service::add_client({{"name", "No measurements"}});
    const Json b = clients_service::get_client(bare);
    EXPECT_EQ(b["baseline_date"], clients_fixtures::TODAY);
    EXPECT_EQ(b["baseline_weight_kg"], nullptr);
    EXPECT_EQ(b["medical_conditions_json"], "[]");

    const long long measured = clients_service::add_client({{"name", "M"}, {"weight_kg", "72.5"}, {"waist_cm", "88"}});
    const Json m = clients_service::get_client(measured);
    EXPECT_EQ(m["baseline_weight_kg"], 72.5);
    EXPECT_EQ(m["baseline_waist_cm"], 88.0);
    EXPECT_EQ(m["baseline_hip_cm"], nullptr);
}

TEST_F(ClientsService, OverrideEntriesAreCleanedToWholePositiveNumbers) {
    const long long id = clients_service::add_client({{"name", "T"},
                                                      {"custom_calories", "1850.4"},
                                                      {"custom_fiber_g", ""}});
    Json c = clients_service::get_client(id);
    EXPECT_EQ(c["custom_calories"], 1850);
    for (const char* k : {"custom_protein_g", "custom_carbs_g", "custom_fat_g", "custom_fiber_g"}) EXPECT_EQ(c[k], nullptr) << k;

    clients_service::set_targets(id, {{"custom_calories", "1850.5"}, {"custom_protein_g", "1851.5"}});
    c = clients_service::get_client(id);
    EXPECT_EQ(c["custom_calories"], 1850);
    EXPECT_EQ(c["custom_protein_g"], 1852);

    // An entry that cannot be a target is refused and the targets set before stay.
    for (const char* typed : {"0", "-5", "abc", "1,800", "0.4", "10001", "1e300"}) {
        SCOPED_TRACE(typed);
        try {
            clients_service::set_targets(id, {{"custom_calories", "1600"}, {"custom_fat_g", typed}});
            ADD_FAILURE() << "saved";
        } catch (const ValidationError& e) {
            EXPECT_STREQ(e.what(), "Fat (g) must be a number from 1 to 10000, or blank to use the calculated value.");
        }
        EXPECT_EQ(clients_service::get_client(id)["custom_calories"], 1850);
    }

    clients_service::clear_targets(id);
    EXPECT_FALSE(clients_service::nutrition_profile(clients_service::get_client(id))["any_custom_target"].get<bool>());
}

TEST_F(ClientsService, UpdateKeepsWhatTheFormDidNotCarry) {
    const long long id = clients_service::add_client({{"name", "R"},
                                                      {"pregnancy_status", "no"},
                                                      {"cycle_length_days", "28"},
                                                      {"conditions_present", "1"},
                                                      {"selected_conditions", Json::array({"Gout", " gout ", "GOUT", "Hypertension"})},
                                                      {"custom_calories", "1600"},
                                                      {"weight_kg", "70"}});
    EXPECT_EQ(clients_service::get_client(id)["medical_conditions_json"], R"(["Gout","Hypertension"])");

    clients_service::update_client(id, {{"name", "R2"}, {"weight_kg", "68"}});
    Json c = clients_service::get_client(id);
    EXPECT_EQ(c["name"], "R2");
    EXPECT_EQ(c["pregnancy_status"], "no") << "absent reproductive fields keep their answers";
    EXPECT_EQ(c["cycle_length_days"], 28);
    EXPECT_EQ(c["medical_conditions_json"], R"(["Gout","Hypertension"])") << "no marker keeps the list";
    EXPECT_EQ(c["custom_calories"], nullptr) << "an override absent from the form is cleared";
    EXPECT_EQ(c["baseline_weight_kg"], 70.0) << "the baseline never changes";

    clients_service::update_client(id, {{"name", "R2"}, {"pregnancy_status", ""}, {"conditions_present", "1"}});
    c = clients_service::get_client(id);
    EXPECT_EQ(c["pregnancy_status"], nullptr) << "sent empty clears";
    EXPECT_EQ(c["medical_conditions_json"], "[]");

    clients_service::update_client(9999, {{"name", "Ghost"}});
    EXPECT_EQ(count_rows("clients"), 1);
}

TEST_F(ClientsService, SearchFindsNamesAndPhonesThenClientsOfMatchingGoals) {
    insert_client({{"name", "Zoya"}, {"goal", "diabetes"}, {"created_at", "2026-01-01 10:00:00"}});
    insert_client({{"name", "Diabolo"}, {"goal", "loss"}, {"created_at", "2026-01-02 10:00:00"}});
    insert_client({{"name", "Amit"}, {"phone", "98-DIAB"}, {"created_at", "2026-01-03 10:00:00"}});
    insert_client({{"name", "Bina"}, {"goal", "diabetes"}, {"created_at", "2026-01-04 10:00:00"}});
    insert_client({{"name", "Chetan"}, {"goal", "loss"}, {"created_at", "2026-01-05 10:00:00"}});
    insert_client({{"name", "100% Fit"}, {"created_at", "2026-01-06 10:00:00"}});

    EXPECT_EQ(names(clients_service::list_clients("diab")),
              (std::vector<std::string>{"Amit", "Diabolo", "Bina", "Zoya"}));
    EXPECT_EQ(names(clients_service::list_clients("LOSS")), (std::vector<std::string>{"Chetan", "Diabolo"}));
    EXPECT_EQ(names(clients_service::list_clients("  ")),
              (std::vector<std::string>{"100% Fit", "Chetan", "Bina", "Amit", "Diabolo", "Zoya"}))
        << "a blank search lists everyone, newest first";
    EXPECT_EQ(names(clients_service::list_clients("0%")), (std::vector<std::string>{"100% Fit"}));
    EXPECT_EQ(names(clients_service::list_clients("_")), (std::vector<std::string>{})) << "LIKE wildcards are literal";
}

TEST_F(ClientsService, ListSummariesComeInTheListsOrderWithItsValues) {
    // Ties on created_at fall back to the newest id; a client without one comes last, and a
    // date stored as a blob (a restore from elsewhere) sorts after every text.
    const long long a = insert_client({{"name", "Asha"}, {"goal", "loss"}, {"phone", "98450"}, {"age", 31},
                                       {"created_at", "2026-02-01 09:00:00"}});
    const long long b = insert_client({{"name", "Bina"}, {"email", "b@x.in"}, {"created_at", "2026-02-01 09:00:00"}});
    const long long c = insert_client({{"name", "Chetan"}, {"food_preference", "veg"}, {"created_at", nullptr}});
    const long long d = insert_client({{"name", "Dev"}, {"goal", "gain"}, {"created_at", "2026-03-01 09:00:00"}});
    const long long e = insert_client({{"name", "Esha"}, {"created_at", nullptr}});
    const long long f = insert_client({{"name", "Farah"}, {"age", 40.5}});
    {
        auto conn = data_store::get_conn();
        rows::exec(*conn, "UPDATE clients SET created_at = CAST('2020-01-01' AS BLOB) WHERE id = ?", {f});
    }
    auto ids_of = [](const std::vector<clients_service::ListedClient>& list) {
        std::vector<long long> out;
        for (const auto& x : list) out.push_back(x.id);
        return out;
    };
    auto json_ids = [](const Json& list) {
        std::vector<long long> out;
        for (const auto& x : list) out.push_back(x["id"].get<long long>());
        return out;
    };
    const auto all = clients_service::list_client_summaries(std::nullopt);
    EXPECT_EQ(ids_of(all), (std::vector<long long>{f, d, b, a, e, c}));
    for (const std::optional<std::string> search : {std::optional<std::string>(), std::optional<std::string>("  "),
                                                    std::optional<std::string>("a"), std::optional<std::string>("gain")})
        EXPECT_EQ(ids_of(clients_service::list_client_summaries(search)), json_ids(clients_service::list_clients(search)))
            << search.value_or("(none)");

    const auto& asha = all[3];
    EXPECT_EQ(asha.name, "Asha");
    EXPECT_EQ(asha.goal, "loss");
    EXPECT_EQ(asha.phone, "98450");
    EXPECT_EQ(asha.email, nullptr);
    EXPECT_EQ(asha.age, 31);
    EXPECT_EQ(asha.created_at, "2026-02-01 09:00:00");
    EXPECT_EQ(all[5].food_preference, "veg");
    EXPECT_EQ(all[5].created_at, "");
    EXPECT_EQ(all[0].age, 40.5);
}

TEST_F(ClientsService, PlanCreationEntries) {
    insert_client({{"name", "  asha  rao-k "}, {"goal", "loss"}, {"weight_kg", 70}, {"height_cm", 165}, {"age", 30},
                   {"gender", "female"}, {"activity_level", "moderate"}, {"food_preference", "veg"},
                   {"created_at", "2026-01-02 00:00:00"}});
    insert_client({{"name", "--"}, {"goal", "keto"}, {"created_at", "2026-01-01 00:00:00"}});
    const Json list = clients_service::plan_creation_clients();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["initials"], "AR");
    EXPECT_EQ(list[0]["goal"], "Weight Loss");
    EXPECT_EQ(list[0]["food_preference"], "Vegetarian");
    EXPECT_EQ(list[0]["target_calories"], 1701);
    EXPECT_EQ(list[0]["protein_g"], 112);
    EXPECT_TRUE(list[0]["has_targets"].get<bool>());
    EXPECT_EQ(list[1]["initials"], "?");
    EXPECT_EQ(list[1]["name"], "--");
    EXPECT_EQ(list[1]["goal"], "keto");
    EXPECT_EQ(list[1]["food_preference"], "Diet not set");
    EXPECT_FALSE(list[1]["has_targets"].get<bool>());
}

TEST_F(ClientsService, DeleteTakesTheDependentRows) {
    const long long id = clients_service::add_client({{"name", "Gone"}});
    clients_fixtures::insert_weigh_in(id, {{"date", "2026-09-01"}, {"weight_kg", 70}});
    clients_fixtures::insert_plan(id, {{"name", "P"}, {"days", 7}});
    clients_fixtures::insert_appointment(id, "2026-09-20");
    clients_service::set_consent(id, "2026-09-15");
    EXPECT_EQ(clients_service::get_client(id)["consent_date"], "2026-09-15");
    clients_service::delete_client(id);
    EXPECT_EQ(count_rows("clients") + count_rows("client_progress") + count_rows("diet_plans") + count_rows("appointments"), 0);
    EXPECT_EQ(clients_service::count_clients(), 0);
}

TEST_F(ClientsService, NewestPlanOfEachClientInOneRead) {
    const long long a = insert_client({{"name", "A"}});
    const long long b = insert_client({{"name", "B"}});
    insert_client({{"name", "C"}});
    clients_fixtures::insert_plan(a, {{"status", "active"}, {"days", 7}});
    const long long newest = clients_fixtures::insert_plan(a, {{"status", "needs_review"}, {"days", 3}});
    clients_fixtures::insert_plan(b, {{"status", nullptr}, {"days", nullptr}});
    const auto plans = clients_service::newest_plans();
    ASSERT_EQ(plans.size(), 2u);
    EXPECT_EQ(plans.at(a).id, newest);
    EXPECT_EQ(plans.at(a).status, "needs_review");
    EXPECT_EQ(plans.at(a).days, 3);
    EXPECT_EQ(plans.at(b).status, nullptr);
    EXPECT_EQ(plans.at(b).days, nullptr);
}

}  // namespace

TEST(ClientsLifeStage, ChildrenPregnancyAndLactationAreNamed) {
    const Json child = clients_service::life_stage({{"age", 8}}, "2026-12-21");
    EXPECT_EQ(child["child"], true);
    EXPECT_EQ(clients_service::life_stage({{"age", 18}}, "2026-12-21")["child"], false);
    EXPECT_EQ(clients_service::life_stage(Json::object(), "2026-12-21")["child"], false) << "no age, no note";

    const Json pregnant =
        clients_service::life_stage({{"pregnancy_status", "yes"}, {"last_period_date", "2026-09-10"}}, "2026-12-21");
    EXPECT_EQ(pregnant["pregnant"], true);
    EXPECT_EQ(pregnant["gestation_week"], 14);  // 102 days
    EXPECT_EQ(pregnant["gestation_day"], 4);
    for (const char* lmp : {"2027-01-01", "2025-01-01", "not a date"})
        EXPECT_EQ(clients_service::life_stage({{"pregnancy_status", "yes"}, {"last_period_date", lmp}}, "2026-12-21")["gestation_week"],
                  nullptr)
            << lmp;
    EXPECT_EQ(clients_service::life_stage({{"pregnancy_status", "no"}, {"last_period_date", "2026-09-10"}}, "2026-12-21")["gestation_week"],
              nullptr);
    EXPECT_EQ(clients_service::life_stage({{"breastfeeding_status", "yes"}}, "2026-12-21")["lactating"], true);
    EXPECT_EQ(clients_service::life_stage({{"goal", "postpartum"}}, "2026-12-21")["lactating"], true);
}

TEST(ClientsLifeStage, TheWeightIsMeantToMoveTowardTheGoal) {
    const struct {
        Json client;
        std::optional<double> start;
        int direction;
    } cases[] = {
        {{{"goal", "loss"}, {"weight_kg", 80}}, std::nullopt, -1},
        {{{"goal", "gain"}}, std::nullopt, 1},
        {{{"goal", "muscle"}}, std::nullopt, 1},
        {{{"goal", "maintain"}}, std::nullopt, 0},
        {{{"goal", "diabetes"}, {"weight_kg", 84}, {"target_weight_kg", 76}}, std::nullopt, -1},
        {{{"goal", "general"}, {"weight_kg", 50}, {"target_weight_kg", 55}}, std::nullopt, 1},
        // The first recorded weight, not the current one, says which way the target lies.
        {{{"goal", "general"}, {"weight_kg", 75}, {"target_weight_kg", 76}}, 80.0, -1},
        {{{"goal", "loss"}, {"pregnancy_status", "yes"}, {"target_weight_kg", 55}, {"weight_kg", 62}}, std::nullopt, 1},
        {{{"goal", "general"}, {"age", 8}}, std::nullopt, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clients_service::weight_goal_direction(c.client, c.start), c.direction) << c.client.dump();
}
