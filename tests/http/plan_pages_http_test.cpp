#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "common/paging.hpp"
#include "controllers/plan_pages_controller.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "services/plans/plans_service.hpp"
#include "support/clients_fixtures.hpp"
#include "support/fixtures.hpp"

using namespace clients_fixtures;

namespace {

bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

long long row(const std::string& table, const Json& columns) {
    auto conn = data_store::get_conn();
    return test_support::insert_row(*conn, table, columns);
}

Json query_one(const std::string& sql, const Json& params = Json::array()) {
    auto conn = data_store::get_conn();
    return rows::query_one(*conn, sql, params);
}

// Several statements on one connection, so a PRAGMA applies to the statements after it.
void exec(const std::string& sql, const Json& params = Json::array()) {
    auto conn = data_store::get_conn();
    if (params.empty()) conn->exec(sql);
    else rows::exec(*conn, sql, params);
}

// A client with targets and intake times, two dishes and a two-day plan: day 1 holds a
// katori of dal (a measure snapshot) and two rotis (servings), day 2 a dish whose calcium is
// not recorded, so its totals are unknown there.
struct PlanFixture {
    long long client = 0;
    long long dal = 0;
    long long roti = 0;
    long long mystery = 0;
    long long plan = 0;

    PlanFixture() {
        client = insert_client({{"name", "Meera Iyer"}, {"age", 45}, {"gender", "female"}, {"height_cm", 158.0},
                                {"weight_kg", 70.0}, {"activity_level", "light"}, {"goal", "weight_loss"},
                                {"breakfast_time", "07:15"}, {"medical_condition", "Diabetes"}});
        dal = row("dishes", {{"name", "Moong dal"}, {"veg", 1}, {"meal_type", "lunch"}, {"serving_desc", "1 katori (150 g)"},
                             {"serving_grams", 150.0}, {"source", "Custom"}, {"category", "Dal & Legumes"},
                             {"calories", 180.0}, {"protein_g", 12.0}, {"carbs_g", 25.0}, {"fat_g", 4.0}, {"fiber_g", 6.0},
                             {"calcium_mg", 40.0}});
        roti = row("dishes", {{"name", "Phulka roti"}, {"veg", 1}, {"meal_type", "any"}, {"serving_desc", "1 roti"},
                              {"serving_grams", 40.0}, {"source", "Custom"}, {"category", "Breads"},
                              {"calories", 100.0}, {"protein_g", 3.0}, {"carbs_g", 18.0}, {"fat_g", 1.5}, {"fiber_g", 2.0}});
        mystery = row("dishes", {{"name", "Recipe </script><b>bold</b> curry"}, {"veg", 0}, {"meal_type", "dinner"},
                                 {"serving_desc", "1 bowl"}, {"serving_grams", 200.0}, {"source", "Recipe"},
                                 {"category", "Curries"}, {"calories", 300.0}, {"protein_g", 20.0}, {"carbs_g", 10.0},
                                 {"fat_g", 15.0}, {"calcium_mg", nullptr}});
        plan = insert_plan(client, {{"name", "Meera's week"}, {"days", 2}, {"target_calories", 1650.4},
                                    {"target_protein", 82.9}, {"target_carbs", 0}, {"target_fat", 45.0},
                                    {"meal_times_json", R"({"lunch":"12:45"})"}, {"guidelines_json", R"(["Walk after dinner"])"},
                                    {"day_notes_json", R"({"1":"Fasting blood sugar check"})"}});
        meal(1, "lunch", dal, 2.0, {{"measure_label", "1 katori (medium)"}, {"measure_quantity", 2.0},
                                    {"measure_grams", 150.0}, {"measure_unit", "g"}, {"total_grams", 300.0}});
        meal(1, "lunch", roti, 2.0);
        meal(2, "dinner", mystery, 1.0);
        row("plan_meal_notes", {{"plan_id", plan}, {"day_number", 1}, {"meal_slot", "lunch"}, {"note", "Less salt in dal"}});
    }

    long long meal(int day, const std::string& slot, long long dish, double servings, const Json& extra = Json::object()) {
        Json c = {{"plan_id", plan}, {"day_number", day}, {"meal_slot", slot}, {"dish_id", dish}, {"quantity_g", servings}};
        for (const auto& [k, v] : extra.items()) c[k] = v;
        return row("plan_meals", c);
    }

    std::string path(const std::string& tail = "") const { return "/plans/" + std::to_string(plan) + tail; }
};

// The JSON text of one embedded <script type="application/json"> block.
std::string script_block(const std::string& page, const std::string& id) {
    const std::string open = "<script type=\"application/json\" id=\"" + id + "\"";
    const auto start = page.find(open);
    if (start == std::string::npos) return {};
    const auto body = page.find('>', start + open.size()) + 1;
    const auto end = page.find("</script>", body);
    return page.substr(body, end - body);
}

// The value of the first `name="..."` attribute on the page.
std::string attribute(const std::string& page, const std::string& name) {
    const auto start = page.find(name + "=\"");
    if (start == std::string::npos) return {};
    const auto from = start + name.size() + 2;
    return page.substr(from, page.find('"', from) - from);
}

using PlanPagesHttp = ClientsServer;

}  // namespace

TEST_F(PlanPagesHttp, UnknownPlansAndClientsRedirectWithANotice) {
    struct Case {
        std::string path;
        std::string to;
        std::string notice;
    };
    const Case cases[] = {
        {"/plans/999/edit", "/plans", "Plan not found."},
        {"/plans/999", "/plans", "Plan not found."},
        {"/plans/999/print?template=grid", "/plans", "Plan not found."},
        {"/clients/999/plans/new", "/clients", "Client not found."},
    };
    for (const auto& c : cases) {
        const Answer a = get(server(), c.path);
        EXPECT_EQ(a.status, 302) << c.path;
        EXPECT_EQ(a.location, c.to) << c.path;
        EXPECT_TRUE(has(page_after(server(), a), c.notice)) << c.path;
    }
    const Answer post_unknown = post(server(), "/clients/999/plans/new", {{"name", "x"}});
    EXPECT_EQ(post_unknown.location, "/clients");
    EXPECT_EQ(count_rows("diet_plans"), 0);
}

TEST_F(PlanPagesHttp, ClientFormCreatesAMondayPlanWithAClampedDayCount) {
    const long long client = insert_client({{"name", "Ravi Kumar"}, {"age", 30}, {"gender", "male"}, {"height_cm", 175.0},
                                            {"weight_kg", 80.0}, {"activity_level", "moderate"}, {"goal", "maintain"}});
    const std::string path = "/clients/" + std::to_string(client) + "/plans/new";
    const Answer form = get(server(), path);
    EXPECT_EQ(form.status, 200);
    EXPECT_TRUE(has(form.body, "Ravi Kumar&#39;s Diet Plan") || has(form.body, "Ravi Kumar's Diet Plan"));

    struct Case {
        std::string days;
        int stored;
    };
    for (const Case& c : {Case{"", 7}, {"abc", 7}, {"40", 30}, {"0", 1}, {"-3", 1}, {"5", 5}, {"14", 14}}) {
        const Answer a = post(server(), path, {{"name", "  "}, {"days", c.days}});
        ASSERT_EQ(a.status, 302) << c.days;
        const std::regex to_builder("^/plans/([0-9]+)/edit$");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(a.location, m, to_builder)) << a.location;
        const Json plan = query_one("SELECT * FROM diet_plans WHERE id = ?", Json::array({std::stoll(m[1])}));
        EXPECT_EQ(plan["days"], c.stored) << c.days;
        EXPECT_EQ(plan["name"], "Ravi Kumar's Diet Plan");
        EXPECT_TRUE(plan["day_labels_json"].is_null()) << "a Monday start keeps the default labels";
        EXPECT_TRUE(plan["target_calories"].is_number()) << "targets come from the client's profile";
        EXPECT_TRUE(has(page_after(server(), a), "Plan created \u2014 now add dishes."));
    }
    const Answer named = post(server(), path, {{"name", "  Cutting phase  "}, {"days", "3"}});
    EXPECT_EQ(query_one("SELECT name FROM diet_plans ORDER BY id DESC LIMIT 1")["name"], "Cutting phase");
    (void)named;
}

TEST_F(PlanPagesHttp, ListShowsEveryPlanWithItsClientStatusAndTheSetupDialog) {
    PlanFixture f;
    const long long other = insert_client({{"name", "Zoya Khan"}});
    insert_plan(other, {{"name", "Zoya maintenance"}, {"status", "active"},
                        {"updated_at", day_from_today(-8) + " 09:00:00"}});
    exec("UPDATE diet_plans SET updated_at = ? WHERE id = ?", Json::array({std::string(TODAY) + " 09:58:30", f.plan}));

    const Answer a = get(server(), "/plans");
    ASSERT_EQ(a.status, 200);
    EXPECT_TRUE(has(a.body, "Meera&#39;s week") || has(a.body, "Meera's week"));
    EXPECT_TRUE(has(a.body, "Zoya maintenance"));
    EXPECT_LT(a.body.find("Meera"), a.body.find("Zoya maintenance")) << "most recently updated first";
    EXPECT_TRUE(has(a.body, "1 min ago"));
    EXPECT_TRUE(has(a.body, "1 week ago"));
    EXPECT_TRUE(has(a.body, R"(data-stat="total">2<)"));
    EXPECT_TRUE(has(a.body, R"(data-stat="active">1<)"));
    EXPECT_TRUE(has(a.body, R"(data-stat="drafts">1<)"));
    // The setup dialog: every client with its targets, the offered durations and weekdays.
    EXPECT_TRUE(has(a.body, "value=\"" + std::to_string(other) + "\""));
    EXPECT_TRUE(has(a.body, "1 Week (7 days)"));
    EXPECT_TRUE(has(a.body, "4 Weeks (28 days)"));
    EXPECT_TRUE(has(a.body, R"(<option value="6">Sunday</option>)"));
    EXPECT_TRUE(has(a.body, "data-kcal=\""));
}

// Walking "next" from the first page visits the plans of the whole list once, in its order
// (equal change times and plans without one among them); the counts are the whole list's, and
// the setup dialog offers a bounded number of clients plus the one a link asks for.
TEST_F(PlanPagesHttp, ThePlanListPagesInTheWholeListsOrder) {
    paging::set_page_size_for_testing(5);
    const long long a = insert_client({{"name", "Asha"}, {"created_at", "2026-01-01 09:00:00"}});
    const long long b = insert_client({{"name", "Bina"}, {"created_at", "2026-02-01 09:00:00"}});
    const char* stamps[] = {"2026-09-01 10:00:00", nullptr, "2026-09-01 10:00:00", "2026-08-01 10:00:00", nullptr,
                            "2026-09-10 10:00:00", "2026-09-01 10:00:00", nullptr, "2026-07-01 10:00:00", "2026-09-12 10:00:00",
                            "2026-09-01 10:00:00", "2026-06-01 10:00:00"};
    for (int i = 0; i < 12; ++i) {
        Json cols = {{"name", "Plan " + std::to_string(i)}, {"status", i % 3 ? "active" : "draft"}, {"created_at", "2026-05-01 09:00:00"}};
        if (stamps[i]) cols["updated_at"] = stamps[i];
        insert_plan(i % 2 ? a : b, cols);
    }
    insert_plan(b, {{"status", nullptr}});
    // A plan whose client row is gone is neither listed nor counted.
    exec("PRAGMA foreign_keys = OFF; INSERT INTO diet_plans (client_id, name) VALUES (999, 'Orphan');");

    std::vector<long long> want;
    for (const auto& p : plans_service::list_all_plans()) want.push_back(p["id"].get<long long>());
    ASSERT_EQ(want.size(), 13u);

    const std::regex row(R"#(<tr data-plan-id="(\d+)")#");
    const std::regex next(R"#(href="([^"]+)" rel="next")#");
    const std::regex prev(R"#(href="([^"]+)" rel="prev")#");
    std::vector<long long> seen;
    std::vector<std::string> urls;
    std::string url = "/plans";
    for (int guard = 0; !url.empty() && guard < 10; ++guard) {
        const Answer page = get(server(), url);
        ASSERT_EQ(page.status, 200);
        EXPECT_TRUE(has(page.body, R"(data-stat="total">13<)")) << url;
        EXPECT_TRUE(has(page.body, R"(data-stat="drafts">5<)")) << "a null status counts as a draft";
        EXPECT_FALSE(has(page.body, "Orphan"));
        for (std::sregex_iterator it(page.body.begin(), page.body.end(), row), end; it != end; ++it)
            seen.push_back(std::stoll((*it)[1]));
        urls.push_back(url);
        std::smatch m;
        url = std::regex_search(page.body, m, next) ? std::string(m[1]) : std::string();
    }
    EXPECT_EQ(seen, want);
    ASSERT_EQ(urls.size(), 3u);
    std::smatch m;
    const std::string last = get(server(), urls[2]).body;
    ASSERT_TRUE(std::regex_search(last, m, prev));
    EXPECT_EQ(get(server(), m[1]).body, get(server(), urls[1]).body) << "previous from page three is page two";
    EXPECT_FALSE(has(get(server(), "/plans").body, "rel=\"prev\""));

    // One page: no paging controls.
    paging::set_page_size_for_testing(50);
    EXPECT_FALSE(has(get(server(), "/plans").body, "Plan pages"));

    // The dialog's search finds a client by any part of the name or phone.
    const Answer found = get(server(), "/plans/setup-clients?q=bin");
    ASSERT_EQ(found.status, 200);
    const Json clients = Json::parse(found.body)["clients"];
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0]["id"], b);
    EXPECT_TRUE(clients[0].contains("target_calories"));
    EXPECT_EQ(Json::parse(get(server(), "/plans/setup-clients?q=%25").body)["clients"].size(), 0u) << "% matches itself only";
    paging::set_page_size_for_testing(0);
}

TEST_F(PlanPagesHttp, BuilderCarriesThePlanAndItsFoodsSafelyAndPointsAtTheCatalog) {
    PlanFixture f;
    const long long unused = row("dishes", {{"name", "Not in this plan"}, {"serving_grams", 100.0}});
    const long long in_saved_meal = row("dishes", {{"name", "Only in a saved meal"}, {"serving_grams", 100.0}});
    const long long alternative = row("dishes", {{"name", "Offered instead"}, {"serving_grams", 100.0}});
    f.meal(2, "dinner", f.roti, 1.0, {{"alternatives_json", R"([{"dish_id":)" + std::to_string(alternative) + R"(,"servings":2}])"}});
    // A food deleted after it was planned is simply absent, never a failed page.
    const long long gone = row("dishes", {{"name", "Deleted later"}, {"serving_grams", 100.0}});
    f.meal(2, "breakfast", gone, 1.0);
    exec("PRAGMA foreign_keys = OFF; DELETE FROM dishes WHERE id = " + std::to_string(gone));
    row("saved_meals", {{"name", "Quick lunch"},
                        {"items_json", R"([{"dish_id":)" + std::to_string(in_saved_meal) + R"(,"servings":1}])"}});

    const Answer a = get(server(), f.path("/edit"));
    ASSERT_EQ(a.status, 200);
    const std::string dishes = script_block(a.body, "builder-dishes");
    EXPECT_FALSE(has(dishes, "</script>")) << "a dish name cannot end the data block";
    const Json used = Json::parse(dishes);
    EXPECT_EQ(used[std::to_string(f.mystery)]["name"], "Recipe </script><b>bold</b> curry");
    EXPECT_TRUE(used.contains(std::to_string(f.dal)) && used.contains(std::to_string(f.roti)));
    EXPECT_TRUE(used.contains(std::to_string(in_saved_meal))) << "saved meals show their foods at once too";
    EXPECT_TRUE(used.contains(std::to_string(alternative))) << "so do the alternatives offered";
    EXPECT_FALSE(used.contains(std::to_string(gone)));
    EXPECT_FALSE(used.contains(std::to_string(unused))) << "the page carries only what the plan uses";

    // The picker's whole catalog is fetched from the addresses the page names.
    const Json all = Json::parse(get(server(), attribute(a.body, "data-catalog-dishes")).body);
    EXPECT_TRUE(all.contains(std::to_string(unused)));
    EXPECT_EQ(all[std::to_string(f.mystery)], used[std::to_string(f.mystery)]);
    EXPECT_TRUE(Json::parse(get(server(), attribute(a.body, "data-catalog-recipes")).body).is_object());

    const Json data = Json::parse(script_block(a.body, "builder-data"));
    EXPECT_EQ(data["plan_id"], f.plan);
    EXPECT_EQ(data["existing"]["1"]["lunch"].size(), 2u);
    EXPECT_EQ(data["existing"]["1"]["lunch"][0]["measure_label"], "1 katori (medium)");
    // An item carries its amounts; its food's name and figures come from the entry beside it,
    // so a month's plan does not repeat them for every item.
    const Json& roti = data["existing"]["1"]["lunch"][1];
    EXPECT_EQ(roti, Json({{"dish_id", f.roti}, {"servings", 2.0}})) << roti.dump();
    const Json& offered = data["existing"]["2"]["dinner"].back()["alternatives"];
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0], Json({{"dish_id", alternative}, {"servings", 2.0}})) << offered.dump();
    EXPECT_FALSE(data["existing"].contains("2") && data["existing"]["2"].contains("breakfast"));
    EXPECT_EQ(data["existing_notes"]["1"]["lunch"], "Less salt in dal");
    EXPECT_EQ(data["day_labels"], Json::array({"Monday", "Tuesday"}));
    EXPECT_EQ(data["plan_extras"]["meal_times"]["lunch"], "12:45");
    EXPECT_EQ(data["analysis_micros"].size(), 4u);
    EXPECT_EQ(data["analysis_micros"][3]["key"], "sodium_mg");
    EXPECT_EQ(data["analysis_micros"][3]["limit"], true);
    EXPECT_TRUE(data["fiber_rda"].is_number());
    EXPECT_GT(data["fiber_rda"].get<double>(), 0);
    EXPECT_EQ(data["nutrients"].size(), 9u);
    EXPECT_TRUE(data["slot_types"].contains("dinner"));
    EXPECT_EQ(data["simple_mode"], false);
    // Builder times: the settings default, replaced by the client's own breakfast time.
    EXPECT_EQ(data["meal_times"]["breakfast"], "7:15 AM");
    EXPECT_EQ(data["meal_times"]["lunch"], "1:00 PM");
    EXPECT_EQ(data["meal_times"]["early_morning"], "6:00 AM");
    EXPECT_FALSE(data["meal_times"].contains("bedtime")) << "only enabled slots";
    EXPECT_TRUE(has(a.body, "Target: 1650 kcal"));

    // The practice's simple mode reaches the page, which then hides every figure.
    exec("INSERT OR REPLACE INTO practice (id, plan_simple_mode, accent_color) VALUES (1, 1, '#0c7c90')");
    const Answer simple = get(server(), f.path("/edit"));
    EXPECT_EQ(Json::parse(script_block(simple.body, "builder-data"))["simple_mode"], true);
    EXPECT_TRUE(has(simple.body, "builder is-simple"));
}

TEST_F(PlanPagesHttp, SwitchedOffSlotsStillShowWhatAPlanHoldsThere) {
    PlanFixture f;
    f.meal(1, "pre_workout", f.roti, 1.0);
    const Json data = Json::parse(script_block(get(server(), f.path("/edit")).body, "builder-data"));
    bool found = false;
    for (const auto& s : data["meal_slots"]) found = found || s[0] == "pre_workout";
    EXPECT_TRUE(found);
    EXPECT_TRUE(has(get(server(), f.path()).body, "Pre-Workout"));
    EXPECT_TRUE(has(get(server(), f.path("/print")).body, "Pre-Workout"));
}

TEST_F(PlanPagesHttp, ViewShowsPortionsTotalsAndThePlansOwnTimesFirst) {
    PlanFixture f;
    const Answer a = get(server(), f.path());
    ASSERT_EQ(a.status, 200);
    EXPECT_TRUE(has(a.body, "2 katori (medium) (300 g)"));
    EXPECT_TRUE(has(a.body, "2 roti"));
    EXPECT_TRUE(has(a.body, "Less salt in dal"));
    EXPECT_TRUE(has(a.body, "Fasting blood sugar check"));
    EXPECT_TRUE(has(a.body, "Walk after dinner"));
    // Day 1: 2 katori of dal (2 servings: 360 kcal) and 2 rotis (200 kcal).
    // Against the plan's 1650 kcal the day is more than 10% under: marked as the builder marks it.
    EXPECT_TRUE(has(a.body, "<span class=\"target-judged is-under\" data-target-state=\"calories:under\" "
                            "title=\"Under the plan's target\">560 kcal<span class=\"sr-only\"> (under target)</span></span>"));
    EXPECT_TRUE(has(a.body, "12:45 PM")) << "the plan's lunch time over the settings default";
    EXPECT_TRUE(has(a.body, "Target: 1650 kcal \u00b7 P 82g \u00b7 F 45g"));
    const Json editable = Json::parse(script_block(a.body, "editable-meals"));
    ASSERT_EQ(editable.size(), 3u);
    EXPECT_EQ(editable[0]["measure_quantity"], 2.0);
}

TEST_F(PlanPagesHttp, EveryPrintTemplateRendersAndAnUnknownOneFallsBackToDetailed) {
    PlanFixture f;
    exec("INSERT OR REPLACE INTO practice (id, name, dietitian_name, credentials, phone, accent_color, logo_file) "
         "VALUES (1, 'NutriCare Clinic', 'Dr. Anita Desai', 'MSc, RD', '+91 98200 00000', '#0c7c90', 'practice_logo.png')");
    for (const auto& t : plan_pages_controller::print_templates()) {
        const std::string key = t["key"].get<std::string>();
        const Answer a = get(server(), f.path("/print?template=" + key));
        ASSERT_EQ(a.status, 200) << key;
        EXPECT_TRUE(has(a.body, "data-template=\"" + key + "\"")) << key;
        EXPECT_TRUE(has(a.body, "NutriCare Clinic")) << key;
        EXPECT_TRUE(has(a.body, "Dr. Anita Desai")) << key;
        EXPECT_TRUE(has(a.body, "src=\"/uploads/practice_logo.png")) << key;
        EXPECT_TRUE(has(a.body, "15 Sep 2026")) << key;
        EXPECT_TRUE(has(a.body, "Tuesday")) << key;
        EXPECT_TRUE(has(a.body, "Phulka roti")) << key;
        EXPECT_EQ(has(a.body, "Target: 1650 kcal"), t["numbers"].get<bool>()) << key;
    }
    for (const std::string& bad : {"unknown", "", "DETAILED", "../grid"}) {
        const Answer a = get(server(), f.path("/print?template=" + bad));
        EXPECT_EQ(a.status, 200);
        EXPECT_TRUE(has(a.body, "data-template=\"detailed\"")) << bad;
    }
    const Answer plain = get(server(), f.path("/print"));
    EXPECT_TRUE(has(plain.body, "print-toolbar"));
    EXPECT_TRUE(has(plain.body, "kcal"));
    const Answer embedded = get(server(), f.path("/print?template=full&embed=1&nutrition=0"));
    EXPECT_FALSE(has(embedded.body, "print-toolbar"));
    EXPECT_FALSE(has(embedded.body, "Target:"));
    EXPECT_FALSE(has(embedded.body, "kcal</span>"));
    EXPECT_TRUE(has(embedded.body, "2 katori (medium) (300 g)"));

    // Only our own pages may frame the embedded view; every other page stays unframeable.
    auto framed = server().client().Get(f.path("/print?embed=1"));
    ASSERT_TRUE(framed);
    EXPECT_EQ(framed->get_header_value("X-Frame-Options"), "SAMEORIGIN");
    EXPECT_EQ(framed->get_header_value("Content-Security-Policy"), "frame-ancestors 'self'");
    auto standalone = server().client().Get(f.path("/print"));
    EXPECT_EQ(standalone->get_header_value("X-Frame-Options"), "DENY");

    // A day with nothing on it takes no page of its own; the week grid keeps its column.
    exec("UPDATE diet_plans SET days = 3 WHERE id = ?", Json::array({f.plan}));
    EXPECT_FALSE(has(get(server(), f.path("/print?template=detailed")).body, "Wednesday"));
    EXPECT_TRUE(has(get(server(), f.path("/print?template=grid")).body, "Wednesday"));
}

TEST_F(PlanPagesHttp, PagesRenderForAPlanWithoutItsClientAndForAFullMonth) {
    PlanFixture f;
    // A plan that names a client id no longer present.
    exec("PRAGMA foreign_keys = OFF; UPDATE diet_plans SET client_id = 4242 WHERE id = " + std::to_string(f.plan));
    for (const std::string& tail : {"", "/edit", "/print", "/print?template=grid"})
        EXPECT_EQ(get(server(), f.path(tail)).status, 200) << tail;

    // 30 days x 10 slots, three items each.
    const long long big = insert_plan(f.client, {{"name", "Full month"}, {"days", 30}, {"target_calories", 1800}});
    {
        auto conn = data_store::get_conn();
        SQLite::Transaction tx(*conn);
        for (int d = 1; d <= 30; ++d)
            for (const char* slot : {"early_morning", "breakfast", "mid_morning", "lunch", "evening", "dinner",
                                     "post_dinner", "pre_workout", "post_workout", "bedtime"})
                for (long long dish : {f.dal, f.roti, f.mystery})
                    test_support::insert_row(*conn, "plan_meals", {{"plan_id", big}, {"day_number", d}, {"meal_slot", slot},
                                                                    {"dish_id", dish}, {"quantity_g", 1.5}});
        tx.commit();
    }
    const std::string base = "/plans/" + std::to_string(big);
    for (const std::string& tail : {"", "/edit", "/print", "/print?template=grid", "/print?template=twocol"}) {
        const Answer a = get(server(), base + tail);
        EXPECT_EQ(a.status, 200) << tail;
        EXPECT_TRUE(has(a.body, "Week 5 \u00b7 Tuesday")) << tail;
    }
}

TEST(PlanPageValues, TargetLineAndDisplayTimes) {
    using plan_pages_controller::display_time;
    using plan_pages_controller::target_line;
    struct Line {
        Json plan;
        std::string text;
    };
    const Line lines[] = {
        {{{"target_calories", 1850.9}, {"target_protein", 92.4}, {"target_carbs", 231}, {"target_fat", 51.99}},
         "Target: 1850 kcal \u00b7 P 92g \u00b7 C 231g \u00b7 F 51g"},
        {{{"target_calories", 1500}, {"target_protein", nullptr}, {"target_carbs", 0}}, "Target: 1500 kcal"},
        {{{"target_calories", 0}, {"target_protein", 90}}, ""},
        {{{"target_calories", nullptr}}, ""},
        {Json::object(), ""},
    };
    for (const auto& l : lines) EXPECT_EQ(target_line(l.plan), l.text) << l.plan.dump();

    struct Time {
        Json in;
        std::optional<std::string> out;
    };
    const Time times[] = {{"08:00", "8:00 AM"}, {"13:05", "1:05 PM"}, {"00:30", "12:30 AM"}, {"12:00", "12:00 PM"},
                          {"7:5", "7:05 AM"},   {"abc", std::nullopt}, {"", std::nullopt},   {nullptr, std::nullopt},
                          {"7", std::nullopt}};
    for (const auto& t : times) EXPECT_EQ(display_time(t.in), t.out) << t.in.dump();
}
