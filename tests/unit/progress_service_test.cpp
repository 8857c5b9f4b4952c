#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/errors.hpp"
#include "services/clients/client_issues_service.hpp"
#include "services/clients/clients_service.hpp"
#include "services/clients/progress_service.hpp"
#include "support/clients_fixtures.hpp"

namespace {

using clients_fixtures::ClientsDb;
using clients_fixtures::count_rows;
using clients_fixtures::day_from_today;
using clients_fixtures::insert_client;
using clients_fixtures::insert_weigh_in;
using clients_fixtures::TODAY;

std::string refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const ValidationError& e) {
        return e.what();
    }
    return "";
}

class Progress : public ClientsDb {};

TEST_F(Progress, WeighInRefusals) {
    const long long id = insert_client({{"name", "P"}});
    const struct {
        Json form;
        const char* message;
    } cases[] = {
        {{{"date", day_from_today(1)}, {"weight_kg", "70"}}, "Progress date cannot be in the future."},
        {{{"date", "2999-01-01"}, {"weight_kg", "70"}}, "Progress date cannot be in the future."},
        {{{"date", "2026-02-30"}, {"weight_kg", "70"}}, "Enter a valid progress date."},
        {{{"date", "15/09/2026"}, {"weight_kg", "70"}}, "Enter a valid progress date."},
        {{{"weight_kg", "70"}}, "Enter a valid progress date."},
        {{{"date", TODAY}, {"weight_kg", "0"}}, "Weight must be from 1 to 350 kg."},
        {{{"date", TODAY}, {"hip_cm", "1,2"}}, "Hip must be a valid number."},
        {{{"date", TODAY}, {"notes", "   "}, {"measurements", ""}}, "Enter at least one measurement or a note."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal([&] { progress_service::add_progress(id, c.form); }), c.message) << c.form.dump();
    EXPECT_EQ(refusal([] { progress_service::add_progress(9999, {{"date", TODAY}, {"weight_kg", "70"}}); }), "Client not found.");
    EXPECT_EQ(count_rows("client_progress"), 0);
}

TEST_F(Progress, NoteOnlyWeighInAndChangesBetweenEntries) {
    const long long id = insert_client({{"name", "P"}});
    progress_service::add_progress(id, {{"date", TODAY}, {"notes", " felt good "}});
    progress_service::add_progress(id, {{"date", "2026-09-01"}, {"weight_kg", "72"}, {"waist_cm", "80"}, {"hip_cm", "100"}});
    progress_service::add_progress(id, {{"date", "2026-09-01"}, {"weight_kg", "71.4"}});
    const Json list = progress_service::list_progress(id);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["notes"], "felt good");
    EXPECT_EQ(list[0]["whr"], nullptr);
    EXPECT_EQ(list[0]["change"], nullptr);
    EXPECT_EQ(list[1]["weight_kg"], 71.4) << "on the same date the later entry is the newer";
    EXPECT_EQ(list[1]["change"], -0.6);
    EXPECT_EQ(list[2]["whr"], 0.8);
    EXPECT_EQ(list[2]["change"], nullptr);

    const Json summary = progress_service::progress_summary(id);
    EXPECT_EQ(summary, Json({{"start", 72.0}, {"current", 71.4}, {"change", -0.6}, {"count", 2}}));
    EXPECT_EQ(progress_service::progress_summary(insert_client({{"name", "Empty"}})), nullptr);
}

TEST_F(Progress, BackDatedWeighInNeverOverwritesANewerWeight) {
    const long long id = clients_service::add_client({{"name", "W"}, {"weight_kg", "75"}});
    progress_service::add_progress(id, {{"date", "2026-09-10"}, {"weight_kg", "68"}}, true);
    EXPECT_EQ(clients_service::get_client(id)["weight_kg"], 68.0);
    progress_service::add_progress(id, {{"date", "2026-09-01"}, {"weight_kg", "70"}}, true);
    EXPECT_EQ(clients_service::get_client(id)["weight_kg"], 68.0);
    progress_service::add_progress(id, {{"date", "2026-09-10"}, {"weight_kg", "67.5"}}, true);
    EXPECT_EQ(clients_service::get_client(id)["weight_kg"], 67.5) << "same date is not after";
    progress_service::add_progress(id, {{"date", TODAY}, {"weight_kg", "66"}}, false);
    EXPECT_EQ(clients_service::get_client(id)["weight_kg"], 67.5) << "without the flag the weight stays";
}

TEST_F(Progress, OlderClientsGetTheirBaselineFromTheirOwnRecord) {
    const long long id = insert_client({{"name", "Old"}, {"weight_kg", 80}, {"waist_cm", 90}, {"hip_cm", 100}});
    progress_service::add_progress(id, {{"date", "2026-09-01"}, {"weight_kg", "78"}, {"waist_cm", "88"}, {"hip_cm", "100"}});
    const Json c = clients_service::get_client(id);
    EXPECT_EQ(c["baseline_weight_kg"], 80.0);
    EXPECT_EQ(c["baseline_date"], TODAY);

    // A later weigh-in measures change from the baseline.
    progress_service::add_progress(id, {{"date", TODAY}, {"weight_kg", "77.25"}, {"waist_cm", "87"}, {"hip_cm", "100"}});
    Json s = progress_service::measurement_summary(id);
    EXPECT_EQ(s["date"], "2026-09-01") << "the 1 Sep weigh-in predates the baseline, so it is the initial one";
    ASSERT_EQ(s["rows"].size(), 5u);
    EXPECT_EQ(s["rows"][0], Json({{"label", "Weight"}, {"unit", "kg"}, {"initial", 78.0}, {"latest", 77.25},
                                  {"date", TODAY}, {"change", -0.75}}));
    EXPECT_EQ(s["rows"][3]["latest"], nullptr) << "no MUAC anywhere";
    EXPECT_EQ(s["rows"][3]["initial"], nullptr);
    EXPECT_EQ(s["rows"][4]["label"], "Waist-to-hip ratio");
    EXPECT_EQ(s["rows"][4]["initial"], 0.88);
    EXPECT_EQ(s["rows"][4]["latest"], 0.87);
    EXPECT_EQ(s["rows"][4]["change"], -0.01);
    EXPECT_THROW(progress_service::measurement_summary(9999), NotFoundError);
}

TEST_F(Progress, TheBaselineStaysInitialWhenTheWeighInsComeAfterIt) {
    const long long id = clients_service::add_client({{"name", "New"}, {"weight_kg", "80"}, {"waist_cm", "90"}});
    progress_service::add_progress(id, {{"date", TODAY}, {"weight_kg", "78"}});
    const Json s = progress_service::measurement_summary(id);
    EXPECT_EQ(s["date"], TODAY);
    EXPECT_EQ(s["rows"][0]["initial"], 80.0);
    EXPECT_EQ(s["rows"][0]["change"], -2.0);
    EXPECT_EQ(s["rows"][1]["initial"], 90.0);
    EXPECT_EQ(s["rows"][1]["latest"], nullptr);
}

TEST_F(Progress, DeleteTouchesOnlyThisClientsWeighIns) {
    const long long a = insert_client({{"name", "A"}});
    const long long b = insert_client({{"name", "B"}});
    const long long entry = insert_weigh_in(a, {{"date", "2026-09-01"}, {"weight_kg", 70}});
    const long long issue = client_issues_service::save(a, {{"date", TODAY}, {"issue_title", "Bloating"}});
    EXPECT_FALSE(progress_service::delete_progress(entry, b));
    EXPECT_FALSE(progress_service::delete_progress(issue, a)) << "an issue is not a weigh-in";
    EXPECT_EQ(count_rows("client_progress"), 2);
    EXPECT_TRUE(progress_service::delete_progress(entry, a));
    EXPECT_EQ(progress_service::list_progress(a).size(), 0u) << "issues never show among weigh-ins";
}

class Issues : public ClientsDb {};

TEST_F(Issues, PrepareRefusals) {
    const struct {
        Json form;
        const char* message;
    } cases[] = {
        {{{"issue_title", "T"}}, "Enter a valid reported date."},
        {{{"date", "2026-9-1"}, {"issue_title", "T"}}, "Enter a valid reported date."},
        {{{"date", day_from_today(1)}, {"issue_title", "T"}}, "Reported date cannot be in the future."},
        {{{"date", TODAY}, {"issue_title", "   "}}, "Issue title must contain 1–160 characters."},
        {{{"date", TODAY}, {"issue_title", std::string(161, 'x')}}, "Issue title must contain 1–160 characters."},
        {{{"date", TODAY}, {"issue_title", "T"}, {"notes", std::string(4001, 'x')}}, "Details must contain at most 4000 characters."},
        {{{"date", TODAY}, {"issue_title", "T"}, {"issue_action", std::string(5000, 'x')}},
         "Dietitian action must contain at most 4000 characters."},
        {{{"date", TODAY}, {"issue_title", "T"}, {"issue_status", "closed"}}, "Choose Open or Resolved."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal([&] { client_issues_service::prepare(c.form); }), c.message) << c.message;
    const Json ok = client_issues_service::prepare({{"date", TODAY}, {"issue_title", std::string(160, 'x')}, {"notes", " "}});
    EXPECT_EQ(ok["issue_status"], "open");
    EXPECT_EQ(ok["notes"], nullptr);
}

TEST_F(Issues, OpenIssuesComeFirst) {
    const long long id = insert_client({{"name", "I"}});
    const long long old_open = client_issues_service::save(id, {{"date", "2026-08-10"}, {"issue_title", "Acidity"}});
    const long long resolved =
        client_issues_service::save(id, {{"date", TODAY}, {"issue_title", "Headache"}, {"issue_status", "resolved"}});
    const Json list = client_issues_service::list_issues(id);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], old_open);
    EXPECT_EQ(list[1]["id"], resolved);
    EXPECT_EQ(list[0]["entry_kind"], "issue");
}

TEST_F(Issues, OtherClientsIssuesAreRefused) {
    const long long a = insert_client({{"name", "A"}});
    const long long b = insert_client({{"name", "B"}});
    const long long issue = client_issues_service::save(a, {{"date", TODAY}, {"issue_title", "Acidity"}});
    const long long weigh_in = insert_weigh_in(b, {{"date", TODAY}, {"weight_kg", 60}});
    const Json form = {{"date", TODAY}, {"issue_title", "Hijacked"}};
    EXPECT_EQ(refusal([&] { client_issues_service::save(b, form, issue); }), "Issue not found for this client.");
    EXPECT_EQ(refusal([&] { client_issues_service::save(b, form, weigh_in); }), "Issue not found for this client.");
    EXPECT_EQ(refusal([&] { client_issues_service::save(9999, form); }), "Client not found.");
    EXPECT_EQ(refusal([&] { client_issues_service::set_status(b, issue, "resolved"); }), "Issue not found for this client.");
    EXPECT_EQ(refusal([&] { client_issues_service::set_status(a, issue, "done"); }), "Choose Open or Resolved.");
    EXPECT_EQ(client_issues_service::get_issue(b, issue), nullptr);
    EXPECT_EQ(client_issues_service::get_issue(b, weigh_in), nullptr);
    EXPECT_EQ(client_issues_service::get_issue(a, issue)["issue_title"], "Acidity");

    client_issues_service::set_status(a, issue, "resolved");
    client_issues_service::save(a, {{"date", "2026-09-01"}, {"issue_title", "Acidity, better"}, {"issue_status", "resolved"}}, issue);
    const Json stored = client_issues_service::get_issue(a, issue);
    EXPECT_EQ(stored["issue_title"], "Acidity, better");
    EXPECT_EQ(stored["issue_status"], "resolved");
    EXPECT_EQ(count_rows("client_progress"), 2);
}

}  // namespace

namespace {

using clients_fixtures::insert_appointment;

class FollowUps : public ClientsDb {};

TEST_F(FollowUps, StatusComesFromOpenAppointments) {
    const long long overdue = insert_client({{"name", "Overdue"}});
    insert_appointment(overdue, day_from_today(-1), {{"type", "follow-up"}});
    insert_appointment(overdue, day_from_today(7), {{"type", "consultation"}});
    const long long today_only = insert_client({{"name", "Today"}});
    insert_appointment(today_only, TODAY, {{"type", "check-in"}, {"status", "scheduled"}});
    const long long too_old = insert_client({{"name", "Too old"}});
    insert_appointment(too_old, day_from_today(-31), {{"type", "follow-up"}});
    const long long marked = insert_client({{"name", "Marked"}});
    insert_appointment(marked, day_from_today(-2), {{"type", "follow-up"}, {"status", "completed"}});
    insert_appointment(marked, "2026-10-05", {{"type", nullptr}, {"status", "cancelled"}});
    insert_appointment(marked, "2026-10-05", {{"type", nullptr}});
    insert_appointment(std::nullopt, TODAY, {{"type", "follow-up"}});

    const auto s = progress_service::follow_up_statuses();
    EXPECT_EQ(s.at(overdue).kind, "overdue");
    EXPECT_EQ(s.at(overdue).date, "14 Sep 2026");
    EXPECT_EQ(s.at(overdue).label, "Follow-up");
    EXPECT_TRUE(s.at(overdue).needs_follow_up());
    EXPECT_EQ(s.at(today_only).kind, "today");
    EXPECT_TRUE(s.at(today_only).needs_follow_up());
    EXPECT_EQ(s.count(too_old), 0u) << "an open appointment 31 days ago is no longer a reminder";
    EXPECT_EQ(s.at(marked).kind, "next");
    EXPECT_EQ(s.at(marked).date, "05 Oct 2026");
    EXPECT_EQ(s.at(marked).label, "Appointment");
    EXPECT_FALSE(s.at(marked).needs_follow_up());
    EXPECT_EQ(s.size(), 3u) << "appointments without a client are left out";
}

TEST_F(FollowUps, EachClientShowsItsFirstAppointmentInListOrder) {
    // Overdue: the earliest date wins, and within a day a timed appointment comes before an
    // untimed one entered first; upcoming: the soonest, whatever order they were booked in.
    const long long overdue = insert_client({{"name", "Overdue"}});
    insert_appointment(overdue, day_from_today(-2), {{"type", "consultation"}});
    insert_appointment(overdue, day_from_today(-5), {{"type", "home visit"}});
    insert_appointment(overdue, day_from_today(-5), {{"type", "check-in"}, {"time", "09:30"}});
    insert_appointment(overdue, day_from_today(3), {{"type", "follow-up"}});
    const long long upcoming = insert_client({{"name", "Upcoming"}});
    insert_appointment(upcoming, day_from_today(9), {{"type", "follow-up"}});
    insert_appointment(upcoming, day_from_today(2), {{"type", "home visit"}});
    insert_appointment(upcoming, day_from_today(1), {{"type", "plan-review"}, {"status", "no_show"}});
    const long long none = insert_client({{"name", "None"}});
    insert_appointment(none, day_from_today(4), {{"type", "follow-up"}, {"status", "mystery"}});

    const auto s = progress_service::follow_up_statuses();
    EXPECT_EQ(s.at(overdue).kind, "overdue");
    EXPECT_EQ(s.at(overdue).date, "10 Sep 2026");
    EXPECT_EQ(s.at(overdue).label, "Check-in");
    EXPECT_EQ(s.at(upcoming).kind, "next");
    EXPECT_EQ(s.at(upcoming).date, "17 Sep 2026");
    EXPECT_EQ(s.at(upcoming).label, "Home Visit") << "a type of our own reads with capitalised words";
    EXPECT_EQ(s.count(none), 0u) << "an unknown stored status was set by someone, so it is not open";

    EXPECT_EQ(progress_service::follow_up_json(s.at(overdue)),
              Json({{"kind", "overdue"}, {"date", "10 Sep 2026"}, {"label", "Check-in"}, {"needs_follow_up", true}}));
    EXPECT_EQ(progress_service::follow_up_json(s.at(upcoming))["needs_follow_up"], false);
    EXPECT_EQ(progress_service::no_follow_up(), Json({{"kind", "none"}, {"needs_follow_up", false}}));
}

}  // namespace
