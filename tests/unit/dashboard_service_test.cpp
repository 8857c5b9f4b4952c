#include "services/practice/dashboard_service.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "support/sched_fixtures.hpp"

using namespace sched_fixtures;
namespace ds = dashboard_service;

namespace {

class Dashboard : public SchedDb {};

std::vector<std::string> labels_of(const Json& growth) {
    std::vector<std::string> out;
    for (const auto& b : growth["buckets"]) out.push_back(b["label"].get<std::string>());
    return out;
}

std::vector<std::string> names_of(const Json& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r["name"].get<std::string>());
    return out;
}

}  // namespace

TEST(DashboardGreeting, ChangesAtNoonAndFive) {
    const struct {
        const char* now;
        const char* greeting;
    } cases[] = {
        {"2026-09-15 00:00:00", "Good morning"},   {"2026-09-15 11:59:59", "Good morning"},
        {"2026-09-15 12:00:00", "Good afternoon"}, {"2026-09-15 16:59:59", "Good afternoon"},
        {"2026-09-15 17:00:00", "Good evening"},   {"2026-09-15 23:59:59", "Good evening"},
    };
    for (const auto& c : cases) EXPECT_EQ(ds::greeting_for(c.now), c.greeting) << c.now;
}

TEST_F(Dashboard, TodaysQueueSkipsCancelledAndPreviewsFive) {
    const long long asha = insert_client("Asha Rao");
    for (const char* t : {"09:00", "11:00", "14:30", "16:00"}) insert_appointment(asha, TODAY, {{"time", t}});
    insert_appointment(asha, TODAY, {{"time", "08:30"}, {"status", "completed"}});
    insert_appointment(std::nullopt, TODAY);  // no time: after the timed ones
    insert_appointment(asha, TODAY, {{"time", "12:00"}, {"status", "cancelled"}});

    const Json ctx = ds::build_context();
    ASSERT_EQ(ctx["today_queue"].size(), 6u);
    EXPECT_EQ(ctx["today_queue_preview"].size(), 5u);
    EXPECT_EQ(ctx["today_queue_extra"], 1);
    EXPECT_EQ(ctx["today_queue"][0]["time"], "08:30");
    EXPECT_TRUE(ctx["today_queue"][5]["time"].is_null());
    EXPECT_EQ(ctx["today_queue"][5]["client_name"], "General");
    EXPECT_EQ(ctx["next_appt_time"], "08:30");
    // The clock says 10:00: 11:00, 14:30 and 16:00 are still to come; done ones never are.
    EXPECT_EQ(ctx["n_upcoming"], 3);
    EXPECT_EQ(ctx["next_upcoming_time"], "11:00 AM") << "the next still to come, not the first of the day";
    EXPECT_EQ(ctx["greeting"], "Good morning");
    EXPECT_EQ(ctx["today_label"], "Tuesday, 15 Sep");
}

TEST_F(Dashboard, OverdueWindowAndNeedsAttention) {
    const long long c = insert_client("Meera");
    insert_appointment(c, day(-31));                             // too old to remind
    insert_appointment(c, day(-30));                             // last day of the window
    insert_appointment(c, day(-1));                              // yesterday
    insert_appointment(c, day(-2), {{"status", "completed"}});  // marked: never a reminder
    insert_appointment(c, day(-3), {{"status", "no_show"}});
    insert_appointment(c, day(-4));
    insert_appointment(c, day(-5));
    insert_appointment(c, TODAY);  // due but not overdue

    const Json ctx = ds::build_context();
    EXPECT_EQ(ctx["due_reminders"].size(), 5u);
    EXPECT_EQ(ctx["n_overdue"], 4);
    EXPECT_EQ(ctx["needs_attention_total"], 4);
    ASSERT_EQ(ctx["needs_attention"].size(), 3u);
    EXPECT_EQ(ctx["needs_attention"][0]["date"], day(-30));
    EXPECT_EQ(ctx["needs_attention"][0]["days_overdue"], 30);
    EXPECT_EQ(ctx["needs_attention_extra"], 1);
}

TEST_F(Dashboard, NextAppointmentLooksOnlyAfterToday) {
    const long long c = insert_client("Ravi Kumar");
    insert_appointment(c, TODAY, {{"time", "18:00"}});
    EXPECT_TRUE(ds::build_context()["next_appointment"].is_null());

    insert_appointment(c, day(1), {{"time", "09:00"}, {"status", "cancelled"}});
    insert_appointment(c, day(1), {{"time", "11:15"}, {"type", "follow-up"}});
    EXPECT_EQ(ds::build_context()["next_appointment"],
              (Json{{"day", "Tomorrow"}, {"time", "11:15 AM"}, {"client_name", "Ravi Kumar"}, {"type", "Follow-up"}}));
}

TEST_F(Dashboard, NextAppointmentDayLabelAndUntimedFirst) {
    insert_appointment(std::nullopt, day(6), {{"time", "09:00"}});
    insert_appointment(std::nullopt, day(6), {{"type", "weird"}});
    EXPECT_EQ(ds::build_context()["next_appointment"],
              (Json{{"day", "Mon, 21 Sep"}, {"time", ""}, {"client_name", "General"}, {"type", "Appointment"}}));
}

TEST_F(Dashboard, CountsAndNewestLists) {
    insert_client("Old", {{"created_at", "2026-08-20 09:00:00"}});
    insert_client("This month", {{"created_at", "2026-09-02 09:00:00"}});
    insert_client("  asha   rao ", {{"created_at", "2026-09-14 18:00:00"}, {"goal", "loss"}});
    const long long newest = insert_client("", {{"created_at", "2026-09-15 08:00:00"}});
    insert_row("diet_plans", {{"client_id", newest}, {"name", "Week 1"}, {"created_at", "2026-09-01 10:00:00"}, {"status", "final"}});
    insert_row("diet_plans", {{"client_id", newest}, {"name", "Draft A"}, {"created_at", "2026-09-10 10:00:00"},
                              {"updated_at", "2026-09-15 09:00:00"}, {"status", nullptr}});
    insert_row("diet_plans", {{"client_id", newest}, {"name", "Draft B"}, {"created_at", "2026-09-12 10:00:00"}, {"status", "draft"}});
    insert_row("client_progress", {{"client_id", newest}, {"date", day(-7)}, {"weight_kg", 70.0}});
    insert_row("client_progress", {{"client_id", newest}, {"date", day(-8)}, {"weight_kg", 71.0}});
    insert_row("client_progress", {{"client_id", newest}, {"date", day(-1)}, {"entry_kind", "issue"}});

    const Json ctx = ds::build_context();
    EXPECT_EQ(ctx["total_clients"], 4);
    EXPECT_EQ(ctx["new_this_week"], 2);
    EXPECT_EQ(ctx["new_this_month"], 3);
    EXPECT_EQ(ctx["n_plans"], 3);
    EXPECT_EQ(ctx["plans_this_week"], 2);
    EXPECT_EQ(ctx["n_drafts"], 2);
    EXPECT_EQ(ctx["drafts_updated_today"], 1);
    EXPECT_EQ(ctx["weighins_week"], 1);
    EXPECT_EQ(ctx["n_foods"], ctx["n_dishes"].get<long long>() + ctx["n_ing"].get<long long>());

    ASSERT_EQ(ctx["clients"].size(), 4u);
    EXPECT_EQ(ctx["clients"][0]["initials"], "?");
    EXPECT_EQ(ctx["clients"][0]["ago"], "today");
    EXPECT_EQ(ctx["clients"][1]["initials"], "AR");
    EXPECT_EQ(ctx["clients"][1]["goal_label"], "Weight Loss");
    EXPECT_EQ(ctx["clients"][1]["ago"], "yesterday");
    EXPECT_EQ(ctx["clients"][3]["ago"], "26d ago");
    EXPECT_EQ(ctx["clients"][1]["av_idx"], ctx["clients"][1]["id"].get<long long>() % 6);

    ASSERT_EQ(ctx["recent_plans"].size(), 3u);
    EXPECT_EQ(ctx["recent_plans"][0]["name"], "Draft A");
    EXPECT_EQ(ctx["recent_plans"][0]["status"], "draft");
    EXPECT_EQ(ctx["recent_plans"][0]["ago"], "today");
    EXPECT_EQ(ctx["recent_plans"][1]["name"], "Draft B");
    EXPECT_EQ(ctx["recent_plans"][2]["ago"], "14d ago");

    // The totals are kept between visits: any write to clients or plans must show on the next.
    auto conn = data_store::get_conn();
    rows::exec(*conn, "UPDATE diet_plans SET status = 'active' WHERE name = 'Draft B'");
    rows::exec(*conn, "DELETE FROM clients WHERE name = 'Old'");
    conn.reset();
    const Json after = ds::build_context();
    EXPECT_EQ(after["n_drafts"], 1);
    EXPECT_EQ(after["total_clients"], 3);
    EXPECT_EQ(after["n_plans"], 3);
}

TEST_F(Dashboard, PracticeNameIsCollapsed) {
    insert_row("practice", {{"id", 1}, {"name", "  Asha \t Nutrition\n Clinic "}});
    EXPECT_EQ(ds::build_context()["practice_name"], "Asha Nutrition Clinic");
}

TEST_F(Dashboard, GrowthOfAYearEndingInMarch) {
    const Json g = ds::client_growth("1y", Json::array(), "2026-03-10");
    EXPECT_EQ(labels_of(g), (std::vector<std::string>{"Apr '25", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec",
                                                      "Jan '26", "Feb", "Mar"}));
    EXPECT_EQ(g["buckets"][0]["title"], "April 2025");
    EXPECT_EQ(g["label"], "1 year");
    EXPECT_EQ(labels_of(ds::client_growth("3m", Json::array(), "2026-01-31")), (std::vector<std::string>{"Nov", "Dec", "Jan"}));
}

TEST_F(Dashboard, GrowthCountsEachDayOnceAcrossAYearBoundary) {
    const Json clients = Json::array({
        {{"created_at", "2025-11-11 23:59:59"}},  // the day before the first week starts
        {{"created_at", "2025-11-12 00:00:00"}},  // first day of the first week
        {{"created_at", "2025-12-30"}},           // bare dates count too
        {{"created_at", "2026-01-06 12:00:00"}},  // today
        {{"created_at", "not a date"}},
    });
    const Json g = ds::client_growth("8w", clients, "2026-01-06");
    EXPECT_EQ(labels_of(g), (std::vector<std::string>{"18 Nov", "25 Nov", "02 Dec", "09 Dec", "16 Dec", "23 Dec", "30 Dec",
                                                      "06 Jan"}));
    EXPECT_EQ(g["buckets"][7]["title"], "Week ending 06 January 2026");
    EXPECT_EQ(g["buckets"][0]["count"], 1);
    EXPECT_EQ(g["buckets"][6]["count"], 1);
    EXPECT_EQ(g["buckets"][7]["count"], 1);
    EXPECT_EQ(g["total"], 3);

    // The database path counts the same way.
    for (const auto& c : clients) insert_client("c", {{"created_at", c["created_at"]}});
    EXPECT_EQ(ds::client_growth("8w", nullptr, "2026-01-06"), g);
    const Json month = ds::client_growth("3m", nullptr, "2026-01-06");
    EXPECT_EQ(month["buckets"][0]["count"], 2);  // November from the 1st
    EXPECT_EQ(month["total"], 4);
}

TEST_F(Dashboard, GrowthRefusesUnknownPeriods) {
    for (const char* p : {"2w", "", "1Y"}) EXPECT_THROW(ds::client_growth(p), ValidationError) << p;
}

TEST_F(Dashboard, SearchIsLiteralAndRanked) {
    insert_client("Sale 50% off", {{"phone", "99"}});
    insert_client("Sale 500");
    insert_client("A_B test");
    insert_client("AXB test");
    insert_client("Priya", {{"phone", "98450 11111"}});
    insert_client("Anita Priya");
    insert_client("priya sharma");
    insert_client("Diabetic", {{"goal", "diabetes"}});

    EXPECT_EQ(ds::global_search("5"), (Json{{"clients", Json::array()}, {"plans", Json::array()}, {"foods", Json::array()}}));
    EXPECT_EQ(ds::global_search("  p  ")["clients"].size(), 0u);
    EXPECT_EQ(names_of(ds::global_search("50%")["clients"]), (std::vector<std::string>{"Sale 50% off"}));
    EXPECT_EQ(names_of(ds::global_search("A_B")["clients"]), (std::vector<std::string>{"A_B test"}));
    EXPECT_EQ(names_of(ds::global_search("PRIYA")["clients"]), (std::vector<std::string>{"Priya", "priya sharma", "Anita Priya"}));
    const Json phone = ds::global_search("98450 ")["clients"];
    ASSERT_EQ(phone.size(), 1u);
    EXPECT_EQ(phone[0]["meta"], "98450 11111");
    const Json goal = ds::global_search("diabetes man")["clients"];
    ASSERT_EQ(goal.size(), 1u);
    EXPECT_EQ(goal[0]["meta"], "Diabetes Management");
    EXPECT_EQ(ds::global_search("priya", 1)["clients"].size(), 1u);
    EXPECT_EQ(ds::global_search("priya", "x")["clients"].size(), 3u);
    EXPECT_EQ(ds::global_search("priya", 0)["clients"].size(), 1u);
}

TEST_F(Dashboard, SearchFindsPlansByPlanOrClientName) {
    const long long asha = insert_client("Asha Rao");
    insert_row("diet_plans", {{"client_id", asha}, {"name", "Weight loss week"}});
    insert_row("diet_plans", {{"client_id", asha}, {"name", nullptr}});
    insert_row("diet_plans", {{"client_id", nullptr}, {"name", "Orphan loss plan"}});
    const Json byClient = ds::global_search("asha")["plans"];
    ASSERT_EQ(byClient.size(), 2u);
    EXPECT_EQ(byClient[0]["name"], "Diet plan");
    EXPECT_EQ(byClient[0]["meta"], "Asha Rao");
    EXPECT_EQ(names_of(ds::global_search("loss")["plans"]), (std::vector<std::string>{"Weight loss week"}));
}

TEST_F(Dashboard, SearchFindsFoodsThroughTheListing) {
    insert_row("ingredients", {{"name", "Toor dal"}, {"source", "IFCT"}, {"food_group", "Pulses & Legumes"}});
    const Json foods = ds::global_search("toor")["foods"];
    ASSERT_EQ(foods.size(), 1u);
    EXPECT_EQ(foods[0]["food_type"], "ingredient");
    EXPECT_EQ(foods[0]["name"], "Toor dal");
    EXPECT_FALSE(foods[0]["meta"].get<std::string>().empty());
}
