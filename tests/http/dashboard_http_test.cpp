#include <gtest/gtest.h>

#include <string>

#include "common/json.hpp"
#include "support/sched_fixtures.hpp"
#include "support/test_app.hpp"

using namespace sched_fixtures;
using test_support::TestServer;

namespace {

bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

class DashboardHttp : public ::testing::Test {
protected:
    FixedClock clock_;
    TestServer s_;
    Json get_json(const std::string& path, int* status) {
        auto res = s_.client().Get(path);
        *status = res ? res->status : 0;
        return res ? Json::parse(res->body, nullptr, false) : Json();
    }
};

}  // namespace

TEST_F(DashboardHttp, HomePageShowsTheDay) {
    insert_row("practice", {{"id", 1}, {"name", "Asha   Nutrition"}});
    const long long c = insert_client("Ravi <b>Kumar</b>", {{"goal", "loss"}});
    insert_appointment(c, TODAY, {{"time", "11:30"}});
    insert_appointment(c, day(-2));
    auto res = s_.client().Get("/");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    for (const char* text : {"Good morning, Asha Nutrition", "Tuesday, 15 Sep", "11:30 AM", "Today's queue",
                             "1 overdue", "Ravi &lt;b&gt;Kumar&lt;/b&gt;", "Weight Loss", "growth-chart"})
        EXPECT_TRUE(has(res->body, text)) << text;
    EXPECT_FALSE(has(res->body, "<b>Kumar"));
}

// At 10:00 with a 09:00 appointment done and a 14:30 one to come, the header names 2:30 PM in
// the queue's own format, and greets the dietitian when the profile names one.
TEST_F(DashboardHttp, HeaderNamesTheNextAppointmentStillToCome) {
    insert_row("practice", {{"id", 1}, {"name", "Asha Nutrition"}, {"dietitian_name", " Dr.  Asha Rao "}});
    const long long c = insert_client("Ravi Kumar");
    insert_appointment(c, TODAY, {{"time", "09:00"}});
    insert_appointment(c, TODAY, {{"time", "14:30"}});
    auto res = s_.client().Get("/");
    ASSERT_TRUE(res);
    EXPECT_TRUE(has(res->body, "1 of 2 appointments still to come today, the next at 2:30 PM.")) << res->body.substr(0, 2000);
    EXPECT_TRUE(has(res->body, "Good morning, Dr. Asha Rao"));
    EXPECT_FALSE(has(res->body, "the first at"));
}

TEST_F(DashboardHttp, SearchAndGrowthEndpoints) {
    insert_client("Asha Rao");
    int status = 0;
    Json r = get_json("/dashboard/search?q=as", &status);
    EXPECT_EQ(status, 200);
    ASSERT_EQ(r["clients"].size(), 1u);
    EXPECT_EQ(r["clients"][0]["name"], "Asha Rao");
    EXPECT_TRUE(r.contains("plans") && r.contains("foods"));
    EXPECT_EQ(get_json("/dashboard/search?q=a", &status)["clients"].size(), 0u);
    EXPECT_EQ(get_json("/dashboard/search", &status)["clients"].size(), 0u);

    r = get_json("/dashboard/growth", &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(r["period"], "8w");
    EXPECT_EQ(r["buckets"].size(), 8u);
    EXPECT_EQ(get_json("/dashboard/growth?period=1y", &status)["buckets"].size(), 12u);
    r = get_json("/dashboard/growth?period=2w", &status);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(r["error"], "Invalid growth period");
}
