#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "services/practice/appointments_service.hpp"
#include "support/sched_fixtures.hpp"

namespace appts = appointments_service;
using namespace sched_fixtures;

namespace {

class AppointmentsTest : public SchedDb {
protected:
    long long client_ = 0;
    void SetUp() override {
        SchedDb::SetUp();
        client_ = insert_client("Asha Rao");
    }
    Json form(const Json& fields) const {
        Json f = {{"client_id", std::to_string(client_)}, {"date", TODAY}, {"time", ""}, {"type", "follow-up"}, {"note", ""}};
        for (const auto& [k, v] : fields.items()) {
            if (v.is_null()) f.erase(k);
            else f[k] = v;
        }
        return f;
    }
    Json stored(long long id) const {
        auto conn = data_store::get_conn();
        return rows::query_one(*conn, "SELECT * FROM appointments WHERE id = ?", Json::array({id}));
    }
};

std::string refusal(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const ValidationError& e) {
        return e.what();
    }
    return "(accepted)";
}

}  // namespace

TEST(AppointmentsFmtTime, TwelveHourFormOrTheValueUnchanged) {
    const struct {
        Json in;
        const char* out;
    } cases[] = {
        {"14:30", "2:30 PM"}, {"00:05", "12:05 AM"}, {"9:00", "9:00 AM"}, {"12:00", "12:00 PM"},
        {" 23:59 ", "11:59 PM"}, {"24:00", "24:00"}, {"9:60", "9:60"}, {"930", "930"}, {"", ""},
        {nullptr, ""}, {"10:00:00", "10:00:00"}, {"ab:cd", "ab:cd"},
    };
    for (const auto& c : cases) EXPECT_EQ(appts::fmt_time(c.in), c.out) << c.in.dump();
}

TEST_F(AppointmentsTest, AddRefusesBadFieldsWithTheirMessageAndWritesNothing) {
    const std::string long_note(1001, 'x');
    const struct {
        Json fields;
        const char* message;
    } cases[] = {
        {{{"date", "2026-02-30"}}, "Please choose a valid appointment date."},
        {{{"date", "15/09/2026"}}, "Please choose a valid appointment date."},
        {{{"date", "10000-01-01"}}, "Please choose a valid appointment date."},
        {{{"date", nullptr}}, "Please choose a valid appointment date."},
        {{{"date", day(-1)}}, "Appointment date is in the past. Please choose today or a future date."},
        {{{"note", long_note}}, "The note can be at most 1000 characters."},
        {{{"time", "24:00"}}, "Please choose a valid time, or leave it empty."},
        {{{"time", "9:60"}}, "Please choose a valid time, or leave it empty."},
        {{{"time", "noon"}}, "Please choose a valid time, or leave it empty."},
        {{{"client_id", " "}}, "Please select a client for the appointment."},
        {{{"client_id", nullptr}}, "Please select a client for the appointment."},
        {{{"client_id", "999"}}, "The selected client no longer exists. Please choose another client."},
        {{{"client_id", "abc"}}, "The selected client no longer exists. Please choose another client."},
        {{{"client_id", "99999999999999999999"}}, "The selected client no longer exists. Please choose another client."},
        // The date is checked before the client, so the past-date message wins.
        {{{"date", day(-3)}, {"client_id", ""}}, "Appointment date is in the past. Please choose today or a future date."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal([&] { appts::add_appointment(form(c.fields)); }), c.message) << c.fields.dump();
    }
    EXPECT_EQ(count_rows("appointments"), 0);
}

TEST_F(AppointmentsTest, AddCleansTimeTypeAndNote) {
    const long long id = appts::add_appointment(form({{"time", " 9:05 "}, {"type", "home-visit"}, {"note", "  bring reports  "}}));
    const Json row = stored(id);
    EXPECT_EQ(row["time"], "09:05");
    EXPECT_EQ(row["type"], "consultation");
    EXPECT_EQ(row["note"], "bring reports");
    EXPECT_TRUE(row["status"].is_null());
    EXPECT_EQ(row["client_id"], client_);

    const Json untimed = stored(appts::add_appointment(form({{"time", "  "}, {"note", "   "}, {"date", day(400)}})));
    EXPECT_TRUE(untimed["time"].is_null());
    EXPECT_TRUE(untimed["note"].is_null());
    EXPECT_EQ(untimed["type"], "follow-up");
}

TEST_F(AppointmentsTest, NoteLimitCountsCharactersNotBytes) {
    std::string at_limit;
    for (int i = 0; i < 1000; ++i) at_limit += "é";
    EXPECT_NO_THROW(appts::add_appointment(form({{"note", at_limit}})));
    EXPECT_EQ(refusal([&] { appts::add_appointment(form({{"note", at_limit + "é"}})); }),
              "The note can be at most 1000 characters.");
}

TEST_F(AppointmentsTest, EventMapShape) {
    const long long id = insert_appointment(client_, TODAY, {{"time", "14:30"}, {"type", "plan-review"}, {"note", "n"}});
    const long long general = insert_appointment(std::nullopt, TODAY, {{"type", "home_visit call"}, {"status", "done"}});
    const long long nameless = insert_appointment(insert_client("  "), TODAY, {{"status", "cancelled"}});

    const Json ev = appts::get_appointment(id);
    EXPECT_EQ(ev.dump(), Json({{"id", id},
                               {"client_id", client_},
                               {"date", TODAY},
                               {"time", "14:30"},
                               {"type", "plan-review"},
                               {"note", "n"},
                               {"client_name", "Asha Rao"},
                               {"time_label", "2:30 PM"},
                               {"label", "Plan review"},
                               {"status", "scheduled"},
                               {"status_label", "Scheduled"}})
                             .dump());
    const Json g = appts::get_appointment(general);
    EXPECT_EQ(g["client_name"], "General");
    EXPECT_EQ(g["label"], "Home_Visit Call");
    EXPECT_EQ(g["status"], "scheduled");  // "done" is not one of the keys
    EXPECT_EQ(g["time_label"], "");
    const Json n = appts::get_appointment(nameless);
    EXPECT_EQ(n["client_name"], "General");
    EXPECT_EQ(n["status_label"], "Cancelled");
    EXPECT_TRUE(appts::get_appointment(9999).is_null());
}

TEST_F(AppointmentsTest, UpdateKeepsAnOldDateButRefusesMovingIntoThePast) {
    const long long id = insert_appointment(client_, day(-7), {{"time", "10:00"}, {"status", "completed"}});
    const Json ev = appts::update_appointment(id, form({{"date", day(-7)}, {"type", "check-in"}, {"note", "fixed"}}));
    EXPECT_EQ(ev["type"], "check-in");
    EXPECT_EQ(ev["note"], "fixed");
    EXPECT_TRUE(ev["time"].is_null());
    EXPECT_EQ(ev["status"], "completed");  // status is left alone

    EXPECT_EQ(refusal([&] { appts::update_appointment(id, form({{"date", day(-1)}})); }),
              "Appointment date is in the past. Please choose today or a future date.");
    EXPECT_EQ(stored(id)["date"], day(-7));

    // The client never changes, whatever the form says.
    const long long other = insert_client("Vikram");
    const Json moved = appts::update_appointment(id, form({{"date", day(3)}, {"client_id", std::to_string(other)}}));
    EXPECT_EQ(moved["date"], day(3));
    EXPECT_EQ(moved["client_id"], client_);

    EXPECT_EQ(refusal([&] { appts::update_appointment(9999, form({})); }), "This appointment no longer exists.");
    EXPECT_EQ(refusal([&] { appts::update_appointment(id, form({{"note", std::string(5000, 'n')}})); }),
              "The note can be at most 1000 characters.");
    EXPECT_EQ(stored(id)["date"], day(3));
}

TEST_F(AppointmentsTest, StatusRules) {
    const long long tomorrow = insert_appointment(client_, day(1));
    const long long today = insert_appointment(client_, TODAY);
    const struct {
        long long id;
        const char* status;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {tomorrow, "completed", "A future appointment can only be cancelled, not marked as done."},
        {tomorrow, "no_show", "A future appointment can only be cancelled, not marked as done."},
        {tomorrow, "cancelled", nullptr},
        {tomorrow, "scheduled", nullptr},
        {today, "no_show", nullptr},
        {today, "completed", nullptr},
        {today, "done", "Choose a valid appointment status."},
        {today, "", "Choose a valid appointment status."},
        {9999, "cancelled", "This appointment no longer exists."},
        {9999, "bogus", "Choose a valid appointment status."},
    };
    for (const auto& c : cases) {
        const std::string got = refusal([&] {
            const Json ev = appts::set_status(c.id, c.status);
            EXPECT_EQ(ev["status"], c.status);
        });
        EXPECT_EQ(got, c.message ? c.message : "(accepted)") << c.id << " " << c.status;
    }
    EXPECT_EQ(stored(today)["status"], "completed");
    EXPECT_EQ(stored(tomorrow)["status"], "scheduled");
}

TEST_F(AppointmentsTest, ListsOrderTimedBeforeUntimedThenByTime) {
    const long long untimed = insert_appointment(client_, TODAY);
    const long long ten = insert_appointment(client_, TODAY, {{"time", "10:00"}});
    const long long nine = insert_appointment(client_, TODAY, {{"time", "09:00"}});
    const long long earlier_day = insert_appointment(client_, day(-1));
    Json ids = Json::array();
    for (const auto& e : appts::for_client(client_, false)) ids.push_back(e["id"]);
    EXPECT_EQ(ids, Json::array({earlier_day, nine, ten, untimed}));

    const Json days = appts::range_events(TODAY, TODAY);
    ASSERT_EQ(days.size(), 1u);
    EXPECT_EQ(days[TODAY].size(), 3u);
    EXPECT_EQ(days[TODAY][0]["id"], nine);
    EXPECT_EQ(appts::for_client(client_).size(), 3u);  // upcoming only: today and later
}

TEST_F(AppointmentsTest, DueListHonoursTheWindowAndOpenness) {
    const long long thirty = insert_appointment(client_, day(-30));
    insert_appointment(client_, day(-31));
    insert_appointment(client_, day(-2), {{"status", "done"}});       // shown as scheduled, not open
    insert_appointment(client_, day(-2), {{"status", "completed"}});
    insert_appointment(client_, day(-1), {{"status", "cancelled"}});
    const long long today = insert_appointment(std::nullopt, TODAY, {{"status", "scheduled"}});
    insert_appointment(client_, day(1));

    const Json due = appts::due();
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0]["id"], thirty);
    EXPECT_EQ(due[0]["days_overdue"], 30);
    EXPECT_EQ(due[0]["overdue"], true);
    EXPECT_EQ(due[1]["id"], today);
    EXPECT_EQ(due[1]["days_overdue"], 0);
    EXPECT_EQ(due[1]["overdue"], false);
    EXPECT_EQ(appts::due(TODAY, 29).size(), 1u);
}

TEST_F(AppointmentsTest, NextUpcomingIsTheSoonestOpenOnePerClient) {
    const long long b = insert_client("Vikram");
    insert_appointment(client_, day(1), {{"status", "cancelled"}});
    const long long soonest = insert_appointment(client_, day(2), {{"time", "09:00"}});
    insert_appointment(client_, day(2));
    insert_appointment(client_, day(-1));
    insert_appointment(b, day(5), {{"status", "completed"}});
    insert_appointment(std::nullopt, day(1));
    const Json next = appts::next_upcoming_by_client();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[std::to_string(client_)]["id"], soonest);
}

TEST_F(AppointmentsTest, FirstOpenPerClientChoosesWhatDueAndNextUpcomingChoose) {
    // Per client: untimed ones before and after timed ones on the same day, empty and missing
    // times, closed and client-less appointments, days on both sides of today.
    const long long b = insert_client("Vikram");
    const long long c = insert_client("Meena");
    const long long d = insert_client("Ravi");
    insert_appointment(client_, day(-3), {{"time", ""}, {"type", "check-in"}});
    insert_appointment(client_, day(-3), {{"time", "18:00"}, {"type", "home visit"}});
    insert_appointment(client_, day(-3), {{"time", "09:00"}, {"status", "completed"}});
    insert_appointment(client_, day(-3));
    insert_appointment(b, day(0), {{"type", "plan-review"}});
    insert_appointment(b, day(0), {{"time", "23:30"}, {"type", "consultation"}});
    insert_appointment(b, day(-40), {{"type", "check-in"}});
    insert_appointment(c, day(4), {{"time", ""}, {"type", "check-in"}});
    insert_appointment(c, day(4), {{"time", "07:15"}, {"type", "home visit"}});
    insert_appointment(c, day(1), {{"status", "no_show"}});
    insert_appointment(d, day(-1), {{"status", "cancelled"}});
    insert_appointment(std::nullopt, day(-2));

    const std::string floor = day(-30);
    const auto slots = appts::first_open_per_client(floor, TODAY);
    const Json due = appts::due(TODAY);
    const Json next = appts::next_upcoming_by_client(TODAY);
    std::vector<long long> expected_clients;
    for (const auto& ev : due)
        if (ev["client_id"].is_number_integer() &&
            std::find(expected_clients.begin(), expected_clients.end(), ev["client_id"].get<long long>()) == expected_clients.end())
            expected_clients.push_back(ev["client_id"].get<long long>());
    EXPECT_EQ(expected_clients, (std::vector<long long>{client_, b}));
    ASSERT_EQ(slots.size(), 3u);
    for (const auto& slot : slots) {
        SCOPED_TRACE(slot.client_id);
        Json chosen = nullptr;
        if (slot.due) {
            for (const auto& ev : due)
                if (ev["client_id"] == slot.client_id) {
                    chosen = ev;
                    break;
                }
        } else {
            chosen = next[std::to_string(slot.client_id)];
        }
        ASSERT_TRUE(chosen.is_object());
        EXPECT_EQ(chosen["date"], slot.date);
        EXPECT_EQ(chosen["type"], slot.type);
    }
    EXPECT_EQ(slots[0].client_id, client_);
    EXPECT_EQ(slots[0].type, "home visit") << "a timed appointment comes before the untimed ones of its day";
    EXPECT_EQ(slots[1].client_id, b);
    EXPECT_TRUE(slots[1].due);
    EXPECT_EQ(slots[1].type, "consultation");
    EXPECT_EQ(slots[2].client_id, c);
    EXPECT_FALSE(slots[2].due);
    EXPECT_EQ(slots[2].type, "home visit");
}

TEST_F(AppointmentsTest, MonthSummaryCountsByAggregate) {
    insert_appointment(client_, "2026-09-01", {{"status", "cancelled"}});
    insert_appointment(client_, "2026-09-14");                              // open, past
    insert_appointment(client_, "2026-09-14", {{"status", "completed"}});  // past, marked
    insert_appointment(client_, "2026-09-30", {{"status", "scheduled"}});
    insert_appointment(client_, "2026-10-01");                              // next month
    const Json s = appts::month_summary("2026-09-01", "2026-09-30");
    EXPECT_EQ(s["total"], 3);
    EXPECT_EQ(s["open_past"], 1);
    EXPECT_EQ(appts::month_events(2026, 9).size(), 3u);
    EXPECT_EQ(appts::month_events(2026, 2).size(), 0u);
}

TEST_F(AppointmentsTest, DeleteReportsWhetherARowWent) {
    const long long id = insert_appointment(client_, TODAY);
    EXPECT_TRUE(appts::delete_appointment(id));
    EXPECT_FALSE(appts::delete_appointment(id));
}

TEST(AppointmentsDaysAway, WhenLabels) {
    const struct {
        const char* date;
        Json days;
        const char* when;
    } cases[] = {
        {"2026-09-15", 0, "Today"},          {"2026-09-16 10:00", 1, "Tomorrow"}, {"2026-09-20", 5, "In 5 days"},
        {"2026-09-14", -1, "Yesterday"},     {"2026-09-12", -3, "3 days ago"},    {"someday", nullptr, ""},
        {"", nullptr, ""},
    };
    for (const auto& c : cases) {
        const Json d = appts::days_away(c.date, "2026-09-15");
        EXPECT_EQ(d, c.days) << c.date;
        EXPECT_EQ(appts::when_label(d), c.when) << c.date;
    }
}

TEST_F(AppointmentsTest, LegacyFollowUpImportIsIdempotent) {
    const long long b = insert_client("Vikram");
    insert_row("client_progress", {{"client_id", client_}, {"date", "2024-01-01"}, {"next_followup", "2024-02-01"}});
    insert_row("client_progress", {{"client_id", client_}, {"date", "2024-01-05"}, {"next_followup", "2024-02-01"}});
    insert_row("client_progress", {{"client_id", client_}, {"date", "2024-01-09"}, {"next_followup", "  "}});
    insert_row("client_progress", {{"client_id", b}, {"date", "2024-01-09"}, {"next_followup", "2024-03-03"}});
    insert_row("client_progress", {{"client_id", b}, {"date", "2024-01-10"}});
    // Already scheduled as a follow-up: not imported again. A consultation that day does not count.
    insert_appointment(b, "2024-03-03", {{"type", "follow-up"}});
    insert_appointment(client_, "2024-02-01", {{"type", "consultation"}});

    EXPECT_EQ(appts::import_legacy_followups(), 1);
    EXPECT_EQ(appts::import_legacy_followups(), 0);
    auto conn = data_store::get_conn();
    const Json imported = rows::query(*conn, "SELECT * FROM appointments WHERE note = 'Imported from client record'");
    ASSERT_EQ(imported.size(), 1u);
    EXPECT_EQ(imported[0]["client_id"], client_);
    EXPECT_EQ(imported[0]["date"], "2024-02-01");
    EXPECT_EQ(imported[0]["type"], "follow-up");
    EXPECT_TRUE(imported[0]["time"].is_null());
    EXPECT_TRUE(imported[0]["status"].is_null());
}

TEST_F(AppointmentsTest, ImportCommandPrintsTheCount) {
    insert_row("client_progress", {{"client_id", client_}, {"date", "2024-01-01"}, {"next_followup", "2024-02-01"}});
    testing::internal::CaptureStdout();
    const int rc = appts::import_followups_command();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("Imported legacy follow-ups: 1"), std::string::npos) << out;
}
