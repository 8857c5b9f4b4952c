#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <functional>
#include <iterator>
#include <tuple>
#include <vector>

#include "common/clock.hpp"
#include "common/paging.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "services/clients/clients_service.hpp"
#include "support/clients_fixtures.hpp"

namespace {

using clients_fixtures::Answer;
using clients_fixtures::ClientsServer;
using clients_fixtures::count_rows;
using clients_fixtures::day_from_today;
using clients_fixtures::get;
using clients_fixtures::insert_appointment;
using clients_fixtures::insert_client;
using clients_fixtures::insert_weigh_in;
using clients_fixtures::page_after;
using clients_fixtures::post;
using clients_fixtures::TODAY;

// A plain substring match on the raw HTML, so expected texts that include markup depend on the
// exact attribute order and spacing of the templates. It is case-sensitive, which is what lets a
// test tell "asha rao" as stored from "Asha Rao" as displayed.
bool has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

// Adds nothing to ClientsServer; it only gives these tests their own suite name. GoogleTest builds
// a new fixture object for each TEST_F, so one test cannot hand members on to the next.
class ClientsHttp : public ClientsServer {};

// Posts a complete new client with one filled and one blank recall row, then a client whose only
// recall row is blank. The repeated recall_ fields form rows by position: the first recall_time
// belongs to the first recall_day and the first recall_food. This works because httplib::Params is
// a multimap, which keeps equal keys in the order they were inserted.
TEST_F(ClientsHttp, AddingAClientWithAFirstRecall) {
    const Answer a = post(server(), "/clients/new",
                          {{"name", " Asha Rao "}, {"gender", "female"}, {"age", "30"}, {"weight_kg", "70"}, {"height_cm", "165"},
                           {"activity_level", "moderate"}, {"goal", "loss"}, {"conditions_present", "1"},
                           {"selected_conditions", "Type 2 Diabetes"}, {"recall_type", "24"}, {"recall_date", ""},
                           {"recall_day", "1"}, {"recall_time", "07:30"}, {"recall_food", "Tea"},
                           {"recall_day", "1"}, {"recall_time", ""}, {"recall_food", ""}});
    // Asserted rather than expected, since the remaining checks need the redirect and the client
    // it leads to.
    ASSERT_EQ(a.status, 302);
    EXPECT_EQ(a.location, "/clients/1");
    const std::string page = page_after(server(), a);
    EXPECT_TRUE(has(page, "Client added."));
    // The figure agrees with the Mifflin-St Jeor equation for a woman: 10 × 70 + 6.25 × 165 − 5 ×
    // 30 − 161 = 1420.25, times 1.55 for moderate activity gives 2201.39, less 500 for weight loss
    // leaves 1701.39, shown as 1701. A change to the activity factor or the deficit has to change
    // this number too.
    EXPECT_TRUE(has(page, "1701")) << "the computed calorie target is on the page";
    EXPECT_TRUE(has(page, "Diabetes (Type 2)")) << "the matching recommendation with its guidance";
    EXPECT_TRUE(has(page, "ADA / ICMR-NIN"));
    EXPECT_EQ(count_rows("food_recalls"), 1);
    // Two recall rows were posted but one entry is stored: the row with a day but neither time nor
    // food counts as blank and is dropped without an error.
    EXPECT_EQ(count_rows("food_recall_entries"), 1);

    // The recall_day alone does not make a row count as filled, and a food of one space is treated
    // like an empty one. The client itself is still saved.
    const Answer blank = post(server(), "/clients/new", {{"name", "No recall"}, {"recall_day", "1"}, {"recall_time", ""}, {"recall_food", " "}});
    EXPECT_EQ(blank.status, 302);
    EXPECT_EQ(count_rows("clients"), 2);
    EXPECT_EQ(count_rows("food_recalls"), 1) << "all-blank recall rows store no recall";
}

// Sends forms that each break one rule and expects status 400 with the form shown again, the
// rule's message and a field error. The later posts check that typed values survive the refusal
// and that the message sits at its own field. No client may be stored by any of them, which the
// closing row count confirms for the whole test.
TEST_F(ClientsHttp, RefusedClientFormsComeBackWithWhatWasTyped) {
    // Each entry pairs a form with its expected message, and every field but the faulty one has to
    // be acceptable, or another message could come first. Several sit just past a limit: 366 days
    // against 365, 0 kg against 1, Day 3 where only two days exist. Others fail on form: "7:30"
    // lacks the leading zero, 30 February does not exist, and 1e999 is beyond the range of a
    // double.
    const struct {
        httplib::Params fields;
        const char* message;
    } cases[] = {
        {{{"name", "  "}, {"phone", "98450 11111"}}, "Client name is required."},
        {{{"name", "Priya"}, {"age", "forty"}}, "Age must be a whole number."},
        {{{"name", "Priya"}, {"weight_kg", "0"}}, "Weight must be from 1 to 350 kg."},
        {{{"name", "Priya"}, {"height_cm", "1e999"}}, "Height must be a valid number."},
        {{{"name", "Priya"}, {"typical_lunch", std::string(5000, 'x')}}, "Typical Diet fields must contain at most 4000 characters."},
        {{{"name", "Priya"}, {"cycle_length_days", "366"}}, "Cycle length must be a whole number from 1 to 365 days."},
        {{{"name", "Priya"}, {"last_period_date", "2026-02-30"}}, "Enter a valid last period date."},
        {{{"name", "Priya"}, {"recall_day", "1"}, {"recall_time", "7:30"}, {"recall_food", "Tea"}},
         "Enter a valid time for every food recall entry."},
        {{{"name", "Priya"}, {"recall_date", "2999-01-01"}, {"recall_day", "1"}, {"recall_time", "07:30"}, {"recall_food", "Tea"}},
         "A food recall cannot be dated in the future."},
        {{{"name", "Priya"}, {"recall_type", "48"}, {"recall_day", "3"}, {"recall_time", "07:30"}, {"recall_food", "Tea"}},
         "Recall day must be Day 1 or Day 2."},
    };
    for (const auto& c : cases) {
        const Answer a = post(server(), "/clients/new", c.fields);
        // The message is streamed into every assertion because it is the only thing that
        // identifies which entry of the table failed.
        EXPECT_EQ(a.status, 400) << c.message;
        EXPECT_TRUE(has(a.body, c.message)) << c.message;
        EXPECT_TRUE(has(a.body, "class=\"field-error\"")) << c.message;
    }
    // One value is out of range here, 720 against a maximum of 350 kg, while the others are fine.
    // The refused number has to come back as typed, as do the valid text fields and the ticked
    // condition, so that the user corrects one field instead of filling in the form again.
    const Answer typed = post(server(), "/clients/new", {{"name", "Priya Menon"}, {"weight_kg", "720"}, {"occupation", "Teacher"},
                                                         {"conditions_present", "1"}, {"selected_conditions", "Gout"}});
    EXPECT_TRUE(has(typed.body, "value=\"Priya Menon\""));
    EXPECT_TRUE(has(typed.body, "value=\"720\""));
    EXPECT_TRUE(has(typed.body, "value=\"Teacher\""));
    EXPECT_TRUE(has(typed.body, "value=\"Gout\" checked"));
    EXPECT_TRUE(has(typed.body, "id=\"e-weight_kg\">Weight must be from 1 to 350 kg."));
    // Impossible ages and heights are refused beside their own field.
    for (const auto& [field, value, message] : {std::tuple{"age", "250", "Age must be from 1 to 120 years."},
                                               std::tuple{"height_cm", "17", "Height must be from 30 to 250 cm."}}) {
        const Answer refused = post(server(), "/clients/new", {{"name", "Priya"}, {field, value}});
        EXPECT_EQ(refused.status, 400) << field;
        // Matching the element id and the message as one string proves that the error stands at
        // that field; finding the message somewhere on the page would not.
        EXPECT_TRUE(has(refused.body, std::string("id=\"e-") + field + "\">" + message)) << field;
    }
    EXPECT_EQ(count_rows("clients"), 0) << "a refused form writes nothing";
}

// Separates two kinds of bad id. A well-formed number with no client behind it redirects to the
// list with "Client not found.", while text that is not a plain number gets 404. The issue forms
// differ from the other routes: for an unknown client they answer 404 with a bare text body
// instead of redirecting.
TEST_F(ClientsHttp, UnknownClientsAndMalformedIds) {
    Answer a = get(server(), "/clients/999");
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.location, "/clients");
    EXPECT_TRUE(has(page_after(server(), a), "Client not found."));
    for (const char* path : {"/clients/abc", "/clients/-1", "/clients/1.5/edit", "/clients/1/issues/x/edit"})
        EXPECT_EQ(get(server(), path).status, 404) << path;
    for (const char* path : {"/clients/999/edit", "/clients/999/targets", "/clients/999/targets/reset"}) {
        // Only the edit path is fetched with GET; the two target paths are posted to. Wrapping one
        // side in std::string makes this a comparison of the text, where two char pointers would
        // compare addresses.
        a = path == std::string("/clients/999/edit") ? get(server(), path) : post(server(), path, {{"custom_calories", "1500"}});
        EXPECT_EQ(a.status, 302) << path;
        EXPECT_EQ(a.location, "/clients") << path;
        EXPECT_TRUE(has(page_after(server(), a), "Client not found.")) << path;
    }
    a = post(server(), "/clients/999/progress/add", {{"date", TODAY}, {"weight_kg", "70"}});
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.location, "/clients");
    for (const char* path : {"/clients/999/issues/new", "/clients/999/issues/1/edit"}) {
        a = post(server(), path, {{"date", TODAY}, {"issue_title", "x"}});
        EXPECT_EQ(a.status, 404) << path;
        EXPECT_EQ(a.body, "Client not found.") << path;
    }
    // The weigh-in posted for client 999 must not leave a row that belongs to nobody.
    EXPECT_EQ(count_rows("client_progress"), 0);
}

// Follows the first-recall section of the edit form through its life: offered while the client has
// no recall, accepted once, then gone. In between, a refused edit shows that the typed weight
// returns to the form while the stored one stays at 80.
TEST_F(ClientsHttp, EditingKeepsTheRecallOfferUntilOneExists) {
    const long long id = clients_service::add_client({{"name", "Ravi"}, {"weight_kg", "80"}});
    Answer a = get(server(), "/clients/1/edit");
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(has(a.body, "First food recall"));
    EXPECT_TRUE(has(a.body, "value=\"80\""));

    a = post(server(), "/clients/1/edit", {{"name", "Ravi Kumar"}, {"weight_kg", "abc"}});
    EXPECT_EQ(a.status, 400);
    EXPECT_TRUE(has(a.body, "value=\"abc\"")) << "the typed value, not the stored one";
    EXPECT_EQ(clients_service::get_client(id)["weight_kg"], 80.0);

    a = post(server(), "/clients/1/edit", {{"name", "Ravi Kumar"}, {"weight_kg", "79"}, {"recall_day", "1"},
                                           {"recall_time", "08:00"}, {"recall_food", "Poha"}});
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.location, "/clients/1");
    EXPECT_TRUE(has(page_after(server(), a), "Client updated."));
    EXPECT_EQ(count_rows("food_recalls"), 1);
    EXPECT_FALSE(has(get(server(), "/clients/1/edit").body, "First food recall")) << "offered only while there is none";
    // Posts recall fields although the form no longer offers them, as a page left open from before
    // would. The count stays at 1, so the handler checks for an existing recall itself and does
    // not rely on the section being hidden.
    post(server(), "/clients/1/edit", {{"name", "Ravi Kumar"}, {"recall_day", "1"}, {"recall_time", "09:00"}, {"recall_food", "Tea"}});
    EXPECT_EQ(count_rows("food_recalls"), 1) << "and only read then";
}

TEST_F(ClientsHttp, ConsentTargetsAndDelete) {
    const long long id = clients_service::add_client({{"name", "C"}, {"weight_kg", "70"}, {"height_cm", "165"}, {"age", "30"},
                                                      {"gender", "female"}, {"activity_level", "moderate"}, {"goal", "loss"}});
    Answer a = post(server(), "/clients/1/consent/mark", {});
    EXPECT_EQ(a.location, "/clients/1");
    EXPECT_TRUE(has(page_after(server(), a), "Consent marked as received."));
    EXPECT_EQ(clients_service::get_client(id)["consent_date"], TODAY);
    a = post(server(), "/clients/1/consent/clear", {});
    EXPECT_TRUE(has(page_after(server(), a), "Consent status cleared."));
    EXPECT_EQ(clients_service::get_client(id)["consent_date"], nullptr);

    a = post(server(), "/clients/1/targets", {{"custom_calories", "1500.5"}, {"custom_protein_g", ""}});
    EXPECT_EQ(a.location, "/clients/1");
    std::string page = page_after(server(), a);
    EXPECT_TRUE(has(page, "Nutrition targets updated."));
    EXPECT_TRUE(has(page, "1500"));
    EXPECT_EQ(clients_service::get_client(id)["custom_calories"], 1500);
    EXPECT_EQ(clients_service::get_client(id)["custom_protein_g"], nullptr);
    // "1,800" used to clear the target set before while the page said the targets were updated.
    a = post(server(), "/clients/1/targets", {{"custom_calories", "1,800"}});
    EXPECT_EQ(a.location, "/clients/1");
    page = page_after(server(), a);
    EXPECT_FALSE(has(page, "Nutrition targets updated."));
    EXPECT_TRUE(has(page, "Calories (kcal) must be a number from 1 to 10000, or blank to use the calculated value."));
    EXPECT_EQ(clients_service::get_client(id)["custom_calories"], 1500);
    a = post(server(), "/clients/1/edit", {{"name", "Asha"}, {"custom_calories", "1,800"}});
    EXPECT_EQ(a.status, 400);
    EXPECT_TRUE(has(a.body, "value=\"1,800\""));
    EXPECT_TRUE(has(a.body, "Calories (kcal) must be a number from 1 to 10000"));
    EXPECT_EQ(clients_service::get_client(id)["custom_calories"], 1500);
    a = post(server(), "/clients/1/targets/reset", {});
    EXPECT_TRUE(has(page_after(server(), a), "Targets reset to the auto-calculated values."));
    EXPECT_EQ(clients_service::get_client(id)["custom_calories"], nullptr);

    insert_weigh_in(id, {{"date", TODAY}, {"weight_kg", 70}});
    a = post(server(), "/clients/1/delete", {});
    EXPECT_EQ(a.location, "/clients");
    EXPECT_TRUE(has(page_after(server(), a), "Client deleted."));
    EXPECT_EQ(count_rows("clients") + count_rows("client_progress"), 0);
    EXPECT_EQ(post(server(), "/clients/1/delete", {}).status, 302) << "deleting again changes nothing";
}

TEST_F(ClientsHttp, WeighIns) {
    const long long id = clients_service::add_client({{"name", "W"}, {"weight_kg", "72"}});
    Answer a = post(server(), "/clients/1/progress/add", {{"date", TODAY}, {"weight_kg", "71.2"}, {"update_weight", "1"}});
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.location, "/clients/1#progress");
    EXPECT_TRUE(has(page_after(server(), a), "Progress recorded."));
    EXPECT_EQ(clients_service::get_client(id)["weight_kg"], 71.2);

    a = post(server(), "/clients/1/progress/add", {{"date", day_from_today(1)}, {"weight_kg", "69.9"}, {"notes", "typed note"}});
    EXPECT_EQ(a.status, 400);
    EXPECT_TRUE(has(a.body, "Progress date cannot be in the future."));
    EXPECT_TRUE(has(a.body, "value=\"69.9\""));
    EXPECT_TRUE(has(a.body, "typed note"));
    // A weigh-in of year 1 would become the client's start and stretch the chart over centuries.
    a = post(server(), "/clients/1/progress/add", {{"date", "0001-01-01"}, {"weight_kg", "70"}});
    EXPECT_EQ(a.status, 400);
    EXPECT_TRUE(has(a.body, "Progress date cannot be before 1900."));
    EXPECT_TRUE(has(post(server(), "/clients/1/issues/new", {{"date", "1899-12-31"}, {"issue_title", "Old"}}).body,
                    "Reported date cannot be before 1900."));
    a = post(server(), "/clients/1/progress/add", {{"date", TODAY}, {"weight_kg", std::string(5000, '9')}});
    EXPECT_EQ(a.status, 400);
    a = post(server(), "/clients/1/progress/add", {{"date", TODAY}});
    EXPECT_EQ(a.status, 400);
    EXPECT_TRUE(has(a.body, "Enter at least one measurement or a note."));
    EXPECT_EQ(count_rows("client_progress"), 1);

    const long long other = insert_client({{"name", "Other"}});
    const long long foreign = insert_weigh_in(other, {{"date", TODAY}, {"weight_kg", 60}});
    a = post(server(), "/clients/1/progress/" + std::to_string(foreign) + "/delete", {});
    EXPECT_EQ(a.location, "/clients/1#progress");
    EXPECT_EQ(count_rows("client_progress"), 2) << "another client's weigh-in is not deleted";
    a = post(server(), "/clients/1/progress/1/delete", {});
    EXPECT_TRUE(has(page_after(server(), a), "Entry deleted."));
    EXPECT_EQ(count_rows("client_progress"), 1);
}

// Creates an issue for client 1, then edits it and changes its status, with client 2 present to
// try the same issue id under the wrong owner. The edit route reports bad input as 400 and a wrong
// owner as 404, whereas the status route redirects in both cases and puts the reason on the next
// page.
TEST_F(ClientsHttp, Issues) {
    clients_service::add_client({{"name", "A"}});
    clients_service::add_client({{"name", "B"}});
    Answer a = post(server(), "/clients/1/issues/new", {{"date", TODAY}, {"issue_title", "Bloating"}, {"issue_action", "Less rajma"}});
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.location, "/clients/1#progress");
    EXPECT_TRUE(has(page_after(server(), a), "Client issue saved."));

    // One character over the limit of 160. The details typed beside the title must still come back
    // with the refused form.
    a = post(server(), "/clients/1/issues/new", {{"date", TODAY}, {"issue_title", std::string(161, 'x')}, {"notes", "typed details"}});
    EXPECT_EQ(a.status, 400);
    EXPECT_TRUE(has(a.body, "Issue title must contain 1–160 characters."));
    EXPECT_TRUE(has(a.body, "typed details"));

    a = get(server(), "/clients/1/issues/1/edit");
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(has(a.body, "Edit issue"));
    EXPECT_TRUE(has(a.body, "value=\"Bloating\""));
    // The first path names a real issue under the wrong client, the second an issue id that does
    // not exist. Both get the same 404 and text, so an issue is looked up by client and id
    // together.
    for (const char* path : {"/clients/2/issues/1/edit", "/clients/1/issues/99/edit"}) {
        EXPECT_EQ(get(server(), path).status, 404) << path;
        a = post(server(), path, {{"date", TODAY}, {"issue_title", "Hijack"}});
        EXPECT_EQ(a.status, 404) << path;
        EXPECT_EQ(a.body, "Issue not found.") << path;
    }
    a = post(server(), "/clients/1/issues/1/edit", {{"date", "2026-13-01"}, {"issue_title", "Bloating"}});
    EXPECT_EQ(a.status, 400);
    EXPECT_TRUE(has(a.body, "Enter a valid reported date."));
    a = post(server(), "/clients/1/issues/1/edit", {{"date", TODAY}, {"issue_title", "Bloating, better"}});
    EXPECT_EQ(a.location, "/clients/1#progress");

    a = post(server(), "/clients/1/issues/1/status", {{"issue_status", "resolved"}});
    EXPECT_EQ(a.location, "/clients/1#progress");
    EXPECT_TRUE(has(page_after(server(), a), "Issue status updated."));
    // "closed" is not one of the two accepted states, so the user is sent back with a message
    // telling them to choose Open or Resolved.
    a = post(server(), "/clients/1/issues/1/status", {{"issue_status", "closed"}});
    EXPECT_TRUE(has(page_after(server(), a), "Choose Open or Resolved."));
    a = post(server(), "/clients/2/issues/1/status", {{"issue_status", "open"}});
    EXPECT_EQ(a.location, "/clients/2#progress");
    EXPECT_TRUE(has(page_after(server(), a), "Issue not found for this client."));
}

// Seeds three clients that differ in goal, diet, phone, appointments and plan, then reads the list
// as a full page and, with partial=1, as rows only. Each filter is checked for a client that must
// appear and, in most cases, one that must not.
TEST_F(ClientsHttp, ListFiltersSearchAndFragment) {
    const long long asha = insert_client({{"name", "asha rao"}, {"goal", "loss"}, {"food_preference", "jain"}});
    const long long bina = insert_client({{"name", "Bina"}, {"goal", "diabetes"}, {"food_preference", "nonveg"}, {"phone", "98450"}});
    insert_client({{"name", "Chetan"}, {"goal", "gain"}});
    insert_appointment(asha, day_from_today(-1), {{"type", "follow-up"}});
    insert_appointment(asha, day_from_today(7), {{"type", "follow-up"}});
    // This appointment is 31 days past and Bina does not add to the count: data-needs-count is 1
    // and the needs tab lists Asha, who is one day overdue.
    insert_appointment(bina, day_from_today(-31), {{"type", "follow-up"}});
    clients_fixtures::insert_plan(bina, {{"status", "needs_review"}, {"days", 7}});

    Answer a = get(server(), "/clients");
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(has(a.body, "Asha Rao")) << "display name";
    EXPECT_TRUE(has(a.body, "Overdue · 14 Sep 2026"));
    EXPECT_TRUE(has(a.body, "Needs Review"));
    EXPECT_TRUE(has(a.body, "7-day plan"));
    EXPECT_TRUE(has(a.body, "data-needs-count=\"1\""));

    // No name contains "loss", so this match comes from the goal: the search covers more than
    // names. The "9845" query below likewise finds Bina by the start of her phone number.
    a = get(server(), "/clients?q=loss&partial=1");
    EXPECT_EQ(a.status, 200);
    EXPECT_FALSE(has(a.body, "<html")) << "only the rows";
    EXPECT_TRUE(has(a.body, "Asha Rao"));
    EXPECT_FALSE(has(a.body, "Bina"));
    a = get(server(), "/clients?q=9845&partial=1");
    EXPECT_TRUE(has(a.body, "Bina"));
    a = get(server(), "/clients?tab=needs&partial=1");
    EXPECT_TRUE(has(a.body, "Asha Rao"));
    EXPECT_FALSE(has(a.body, "Chetan"));
    // The total stays at 3 although the tab filters the rows, so it counts all clients and not the
    // ones shown.
    EXPECT_TRUE(has(a.body, "data-total-count=\"3\""));
    a = get(server(), "/clients?diet=nonveg&goal=diabetes&partial=1");
    EXPECT_TRUE(has(a.body, "Bina"));
    EXPECT_FALSE(has(a.body, "Chetan"));
    a = get(server(), "/clients?sort=name_desc&partial=1");
    EXPECT_LT(a.body.find("Chetan"), a.body.find("Bina"));
    // Decodes to a search for %'"<script> and a sort key of <x>. The percent sign and the quote
    // have meaning in SQL, the rest in HTML, and an unknown sort key must still give a normal
    // page.
    a = get(server(), "/clients?q=%25%27%22%3Cscript%3E&sort=%3Cx%3E");
    EXPECT_EQ(a.status, 200);
    EXPECT_FALSE(has(a.body, "<script>\"")) << "the search text is escaped";
}

// The rows of the list without a search are kept between requests; whatever writes a client,
// an appointment or a plan, and the turn of the day, must show on the next one.
TEST_F(ClientsHttp, TheListShowsEveryChangeOnTheNextRequest) {
    const long long asha = insert_client({{"name", "Asha"}});
    const long long bina = insert_client({{"name", "Bina"}});
    // Reads the rows afresh on each call. The name also hides the rows namespace, yet rows::exec
    // below still compiles, because a name in front of :: is looked up only among namespaces and
    // types.
    const auto rows = [&] { return get(server(), "/clients?partial=1").body; };
    // Writes straight to the database without going through clients_service, so the kept rows have
    // to be renewed even when no service function took part in the change.
    const auto sql = [](const std::string& statement, const Json& params) {
        auto conn = data_store::get_conn();
        rows::exec(*conn, statement, params);
    };
    // These two requests come first so that the list has been built once before anything changes;
    // without them the later checks could pass on rows made for the first time.
    EXPECT_TRUE(has(get(server(), "/clients").body, "data-needs-count=\"0\""));
    EXPECT_TRUE(has(rows(), "None scheduled"));

    const long long appt = insert_appointment(asha, TODAY, {{"type", "follow-up"}});
    EXPECT_TRUE(has(rows(), "Today · Follow-up"));
    EXPECT_TRUE(has(get(server(), "/clients").body, "data-needs-count=\"1\"")) << "the full page too";
    sql("UPDATE appointments SET status = 'completed' WHERE id = ?", {appt});
    EXPECT_FALSE(has(rows(), "Today · Follow-up"));

    sql("UPDATE clients SET name = 'Asha Rao' WHERE id = ?", {asha});
    EXPECT_TRUE(has(rows(), "Asha Rao"));
    const long long plan = clients_fixtures::insert_plan(bina, {{"status", "draft"}, {"days", 5}});
    EXPECT_TRUE(has(rows(), "5-day plan"));
    sql("UPDATE diet_plans SET status = 'active' WHERE id = ?", {plan});
    EXPECT_TRUE(has(rows(), "Active"));
    sql("DELETE FROM diet_plans WHERE id = ?", {plan});
    EXPECT_FALSE(has(rows(), "5-day plan"));

    insert_appointment(bina, day_from_today(1), {{"type", "follow-up"}});
    EXPECT_TRUE(has(rows(), "Next · "));
    // Moves the clock one day on, which turns Bina's appointment from "Next" into "Today" with no
    // write at all. Kept rows therefore have to depend on the date as well as on the data.
    clock_util::set_fixed_now(day_from_today(1) + " 10:00:00");
    EXPECT_TRUE(has(rows(), "Today · Follow-up")) << "a new day, with nothing written";
    // Puts the fixed time back on TODAY, so that the deletion below is checked on the original
    // day.
    clock_util::set_fixed_now(std::string(TODAY) + " 10:00:00");

    sql("DELETE FROM clients WHERE id = ?", {bina});
    EXPECT_FALSE(has(rows(), "Bina"));
    EXPECT_TRUE(has(rows(), "data-total-count=\"1\""));
}

// The ids of the rows, in page order, and the page's "next" and "previous" links.
struct ListedPage {
    std::vector<long long> ids;
    std::string next, prev;
};

std::string unescape_amp(std::string s) {
    for (std::size_t at; (at = s.find("&amp;")) != std::string::npos;) s.replace(at, 5, "&");
    return s;
}

ListedPage listed(const std::string& body) {
    ListedPage p;
    static const std::regex row(R"#(class="client-cell" href="/clients/(\d+)")#");
    for (std::sregex_iterator it(body.begin(), body.end(), row), end; it != end; ++it) p.ids.push_back(std::stoll((*it)[1]));
    std::smatch m;
    if (std::regex_search(body, m, std::regex(R"#(href="([^"]+)" rel="next")#"))) p.next = unescape_amp(m[1]);
    if (std::regex_search(body, m, std::regex(R"#(href="([^"]+)" rel="prev")#"))) p.prev = unescape_amp(m[1]);
    return p;
}

class ClientListPages : public ClientsServer {
protected:
    void SetUp() override {
        ClientsServer::SetUp();
        paging::set_page_size_for_testing(4);
    }
    void TearDown() override {
        paging::set_page_size_for_testing(0);
        ClientsServer::TearDown();
    }
};

// Following "next" from the first page must visit every matching client once, in the order the
// whole list has, with equal names and equal dates among them.
TEST_F(ClientListPages, NextLinksWalkTheWholeListInOrderWithItsFilters) {
    struct Made {
        long long id;
        std::string name, created, goal;
        bool due;
    };
    std::vector<Made> made;
    const struct {
        const char* name;
        const char* created;
        const char* goal;
    } rows[] = {{"priya", "2026-03-01 09:00:00", "loss"}, {"Asha", "2026-01-01 09:00:00", "loss"},
                {"asha", "2026-05-01 09:00:00", "gain"},  {"Zoya", "", "loss"},
                {"Meena", "2026-05-01 09:00:00", "loss"}, {"Asha", "2026-02-01 09:00:00", "loss"},
                {"Bina", nullptr, "loss"},                {"kavya", "2026-04-01 09:00:00", "gain"},
                {"Divya", "2026-05-01 09:00:00", "loss"}, {"Imran", "2026-06-01 09:00:00", "loss"},
                {"Rohit", "2026-07-01 09:00:00", "loss"}, {"Surya", "2026-07-01 09:00:00", "gain"}};
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        Json cols = {{"name", rows[i].name}, {"goal", rows[i].goal}};
        cols["created_at"] = rows[i].created ? Json(rows[i].created) : Json(nullptr);
        const long long id = insert_client(cols);
        const bool due = i % 3 == 0;
        if (due) insert_appointment(id, day_from_today(-2), {{"type", "follow-up"}});
        made.push_back({id, rows[i].name, rows[i].created ? rows[i].created : "", rows[i].goal, due});
    }
    const auto lower = [](std::string s) {
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    const struct {
        const char* query;
        std::function<bool(const Made&)> keep;
        std::function<bool(const Made&, const Made&)> before;
    } views[] = {
        {"", [](const Made&) { return true; },
         [&](const Made& a, const Made& b) { return lower(a.name) != lower(b.name) ? lower(a.name) < lower(b.name) : a.id > b.id; }},
        {"sort=name_desc", [](const Made&) { return true; },
         [&](const Made& a, const Made& b) { return lower(a.name) != lower(b.name) ? lower(a.name) > lower(b.name) : a.id > b.id; }},
        {"sort=recent&goal=loss", [](const Made& m) { return m.goal == "loss"; },
         [](const Made& a, const Made& b) { return a.created != b.created ? a.created > b.created : a.id > b.id; }},
        {"tab=needs", [](const Made& m) { return m.due; },
         [&](const Made& a, const Made& b) { return lower(a.name) != lower(b.name) ? lower(a.name) < lower(b.name) : a.id > b.id; }},
        {"q=YA&sort=name_desc", [&](const Made& m) { return lower(m.name).find("ya") != std::string::npos; },
         [&](const Made& a, const Made& b) { return lower(a.name) != lower(b.name) ? lower(a.name) > lower(b.name) : a.id > b.id; }},
    };
    for (const auto& v : views) {
        std::vector<Made> want;
        std::copy_if(made.begin(), made.end(), std::back_inserter(want), v.keep);
        std::stable_sort(want.begin(), want.end(), v.before);
        std::vector<long long> want_ids, seen;
        for (const auto& m : want) want_ids.push_back(m.id);

        std::string url = std::string("/clients?") + v.query;
        std::vector<std::string> pages;
        for (int guard = 0; !url.empty() && guard < 10; ++guard) {
            const Answer a = get(server(), url);
            ASSERT_EQ(a.status, 200) << url;
            const ListedPage p = listed(a.body);
            EXPECT_LE(p.ids.size(), 4u) << url;
            EXPECT_TRUE(has(a.body, "data-total-count=\"" + std::to_string(std::count_if(made.begin(), made.end(), [&](const Made& m) {
                                        return v.query == std::string("tab=needs") || v.keep(m);
                                    })) + "\""))
                << "every page counts the whole view: " << url;
            if (!p.next.empty())
                for (const std::string part : {"sort=", "goal=", "q=", "tab="})
                    if (std::string(v.query).find(part) != std::string::npos)
                        EXPECT_NE(p.next.find(part), std::string::npos) << "the link keeps " << part << ": " << p.next;
            seen.insert(seen.end(), p.ids.begin(), p.ids.end());
            pages.push_back(url);
            url = p.next;
        }
        EXPECT_EQ(seen, want_ids) << v.query;

        // "Previous" from the last page comes back through the same pages.
        if (pages.size() >= 3) {
            const ListedPage last = listed(get(server(), pages.back()).body);
            const ListedPage back = listed(get(server(), last.prev).body);
            EXPECT_EQ(back.ids, listed(get(server(), pages[pages.size() - 2]).body).ids) << v.query;
            const ListedPage first = listed(get(server(), listed(get(server(), pages[1]).body).prev).body);
            EXPECT_EQ(first.ids, listed(get(server(), pages[0]).body).ids) << "previous from page two is page one";
            EXPECT_TRUE(first.prev.empty());
        }
    }
}

TEST_F(ClientListPages, PagingShowsOnlyPastAPageAndSurvivesAGoneCursor) {
    for (const char* name : {"Asha", "Bina", "Chetan", "Divya"}) insert_client({{"name", name}});
    Answer a = get(server(), "/clients");
    EXPECT_FALSE(has(a.body, "rows-pager")) << "a list of one page has no paging controls";
    EXPECT_EQ(listed(a.body).ids.size(), 4u);

    const long long eve = insert_client({{"name", "Eve"}});
    a = get(server(), "/clients?partial=1");
    EXPECT_TRUE(has(a.body, "rows-pager")) << "the live search's rows page too";
    EXPECT_TRUE(has(a.body, "Showing 4 of 5"));
    const ListedPage first = listed(a.body);
    ASSERT_FALSE(first.next.empty());
    EXPECT_EQ(listed(get(server(), first.next).body).ids, std::vector<long long>{eve});

    auto conn = data_store::get_conn();
    rows::exec(*conn, "DELETE FROM clients WHERE id = ?", {first.ids.back()});
    conn.reset();
    EXPECT_EQ(listed(get(server(), first.next).body).ids.size(), 4u) << "a deleted cursor row gives the first page";
    EXPECT_EQ(get(server(), "/clients?after=abc&before=1%20OR%201").status, 200);
}

// Seeds one coming and one completed appointment and expects them in relative words: one day ahead
// reads "Tomorrow", three days back "3 days ago", and the stored 09:00 becomes 9:00 AM.
TEST_F(ClientsHttp, DetailShowsAppointmentsThroughTheAppointmentsService) {
    const long long id = insert_client({{"name", "D"}, {"phone", "1"}, {"gender", "male"}});
    insert_appointment(id, day_from_today(1), {{"type", "follow-up"}, {"time", "09:00"}});
    insert_appointment(id, day_from_today(-3), {{"type", "check-in"}, {"status", "completed"}});
    const Answer a = get(server(), "/clients/1");
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(has(a.body, "Tomorrow"));
    EXPECT_TRUE(has(a.body, "3 days ago"));
    EXPECT_TRUE(has(a.body, "9:00 AM"));
    EXPECT_TRUE(has(a.body, "name=\"ret\" value=\"client\"")) << "the follow-up form returns to this page";
}

// Whatever a browser can post, no route answers with a server error.
TEST_F(ClientsHttp, NoFormAnswersAServerError) {
    clients_service::add_client({{"name", "Z"}});
    insert_weigh_in(1, {{"date", TODAY}, {"weight_kg", 60}});
    const std::string big(5000, 'y');
    // Besides the empty form these cover oversized text, numbers outside double and 64-bit range,
    // repeated keys, recall rows with more days than times, impossible dates and broken UTF-8. In
    // the last two, \xff can never occur in UTF-8, \xc3 lacks its second byte, and \xe2\x82 is a
    // three-byte character cut short.
    const std::vector<httplib::Params> forms = {
        {},
        {{"name", big}, {"age", big}, {"height_cm", "NaN"}, {"weight_kg", "inf"}, {"date", big}, {"issue_title", big},
         {"issue_status", big}, {"recall_type", big}, {"recall_date", big}, {"recall_day", big}, {"recall_time", big},
         {"recall_food", big}, {"custom_calories", "1e400"}, {"update_weight", "1"}},
        {{"name", "A"}, {"name", "B"}, {"date", TODAY}, {"date", "x"}, {"selected_conditions", ""}, {"conditions_present", "1"},
         {"recall_day", "1"}, {"recall_day", "2"}, {"recall_time", "08:00"}},
        {{"age", "99999999999999999999"}, {"cycle_length_days", "-1"}, {"weight_kg", "-0"}, {"date", "0000-00-00"},
         {"last_period_date", "9999-99-99"}, {"name", "\xff\xfe"}},
        {{"name", "Bytes \xff"}, {"conditions_present", "1"}, {"selected_conditions", "Gout \xc3"}, {"notes", "\xe2\x82"}},
    };
    // The id in the last path has 18 digits and still fits a signed 64-bit integer, so it is a
    // well-formed id with no client behind it.
    const std::vector<std::string> paths = {
        "/clients/new", "/clients/1/edit", "/clients/1/targets", "/clients/1/targets/reset", "/clients/1/progress/add",
        "/clients/1/progress/1/delete", "/clients/1/issues/new", "/clients/1/issues/1/edit", "/clients/1/issues/1/status",
        "/clients/1/consent/mark", "/clients/1/consent/clear", "/clients/999999999999999999/edit",
    };
    for (const auto& path : paths)
        for (std::size_t i = 0; i < forms.size(); ++i) {
            const Answer a = post(server(), path, forms[i]);
            // The lower bound makes a post that yields no HTTP status at all fail too.
            EXPECT_GT(a.status, 0) << path << " form " << i;
            EXPECT_LT(a.status, 500) << path << " form " << i;
        }
    // Client 2 can only come from the posts to /clients/new above, so at least one of the odd
    // forms must have been accepted. The pages then have to render whatever text was stored.
    for (const char* page : {"/clients", "/clients/1", "/clients/2", "/clients/1/edit", "/clients?q=%FF&partial=1"})
        EXPECT_EQ(get(server(), page).status, 200) << page;
    // Comes after the page checks because it may remove client 1, which they read.
    EXPECT_LT(post(server(), "/clients/1/delete", forms[1]).status, 500);
}

}  // namespace

namespace {

// An unknown target is a bare dash: "— g" or "— kcal" reads as a measured amount.
TEST_F(ClientsHttp, UnknownTargetsCarryNoUnit) {
    const long long bare = insert_client({{"name", "No Body Data"}});
    const Answer a = get(server(), "/clients/" + std::to_string(bare));
    ASSERT_EQ(a.status, 200);
    EXPECT_FALSE(has(a.body, "— g"));
    EXPECT_FALSE(has(a.body, "— kcal"));
    const long long full = clients_service::add_client({{"name", "Full"}, {"weight_kg", "70"}, {"height_cm", "165"}, {"age", "30"},
                                                        {"gender", "female"}, {"activity_level", "moderate"}, {"goal", "loss"}});
    // The counterpart with full body data: without it, the checks above would also pass on a page
    // that had lost its units altogether.
    const std::string page = get(server(), "/clients/" + std::to_string(full)).body;
    EXPECT_TRUE(has(page, " g")) << "known grams keep their unit";
    EXPECT_TRUE(has(page, " kcal</dd>"));
}

}  // namespace

namespace {

// The HTTP library refuses url-encoded bodies over 8 KB, which about 900 Devanagari characters
// reach, so every form with free text posts multipart; long notes in Hindi must get through.
TEST_F(ClientsHttp, FreeTextFormsPostMultipartSoLongHindiNotesArrive) {
    for (const std::string path : {"/clients/new", "/recommendations/new"})
        EXPECT_TRUE(has(get(server(), path).body, "enctype=\"multipart/form-data\"")) << path;
    // Each repetition is three Devanagari characters of three bytes and a space, 10 bytes in
    // UTF-8, so the note is 6000 bytes long.
    std::string note;
    for (int i = 0; i < 600; ++i) note += "नोट ";  // 2400 characters, about 22 KB url-encoded
    // The two empty strings of each item are the file name and the content type, which makes it an
    // ordinary form field and not an upload.
    const httplib::MultipartFormDataItems items = {
        {"name", "Lakshmi", "", ""}, {"notes", note, "", ""}, {"recall_day", "1", "", ""},
        {"recall_time", "07:30", "", ""}, {"recall_food", "चाय", "", ""}};
    auto res = server().client().Post("/clients/new", items);
    // The result is false when no response arrived, and reading res->status would then dereference
    // nothing, so the test has to stop here.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302);
    const Json stored = clients_service::get_client(1);
    ASSERT_TRUE(stored.is_object());
    // size() counts bytes: 6000 were sent and 5999 are expected, the one byte less being the final
    // space.
    EXPECT_EQ(stored["notes"].get<std::string>().size(), note.size() - 1) << "stored whole, trailing blank trimmed";
    EXPECT_EQ(count_rows("food_recall_entries"), 1);
    EXPECT_TRUE(has(get(server(), "/clients/1").body, "id=\"progress-form\""));
    EXPECT_TRUE(has(get(server(), "/clients/1").body, "enctype=\"multipart/form-data\" action=\"/clients/1/progress/add\""));
}

}  // namespace

namespace {

// Checks two clients for whom the usual adult reading would mislead: a boy of 8 and a pregnant
// woman. It also fixes how weights are rounded on the detail page.
TEST_F(ClientsHttp, ChildrenAndPregnancyGetTheirNotesAndGainReadsAsProgress) {
    // His BMI is 33 / 1.28² = 20.1, inside the adult normal range, so the "Normal" label would
    // show up if the adult categories were applied to him.
    const long long child = insert_client({{"name", "aarav nair"}, {"age", 8}, {"gender", "male"}, {"height_cm", 128},
                                           {"weight_kg", 33}, {"activity_level", "active"}, {"goal", "general"}});
    std::string page = get(server(), "/clients/" + std::to_string(child)).body;
    EXPECT_TRUE(has(page, "data-life-stage=\"child\""));
    EXPECT_TRUE(has(page, "adult categories do not apply under 18"));
    EXPECT_FALSE(has(page, ">Normal</span>")) << "no adult BMI category for a child";
    EXPECT_TRUE(has(page, "Aarav Nair")) << "the name reads as on every other page";

    // A last period 70 days back gives the expected week 10, as 70 / 7 = 10.
    const long long mother = insert_client({{"name", "Anjali"}, {"age", 29}, {"gender", "female"}, {"height_cm", 160},
                                            {"weight_kg", 62}, {"goal", "pregnancy"}, {"pregnancy_status", "yes"},
                                            {"last_period_date", day_from_today(-70)}});
    insert_weigh_in(mother, {{"date", day_from_today(-60)}, {"weight_kg", 60.5}});
    insert_weigh_in(mother, {{"date", day_from_today(-1)}, {"weight_kg", 63.25}});
    page = get(server(), "/clients/" + std::to_string(mother)).body;
    EXPECT_TRUE(has(page, "data-life-stage=\"pregnant\""));
    EXPECT_TRUE(has(page, "Week 10 of gestation"));
    // The change runs from the first weigh-in to the latest, 63.25 − 60.5 = 2.75, and not from the
    // 62 kg on the client. Both 2.75 and 63.25 are exact in binary, so rounding to one decimal
    // meets a true tie and goes to the even digit: 2.8 and 63.2. Rounding halves up would show
    // 63.3 and fail the next check.
    EXPECT_TRUE(has(page, "text-success\" data-weight-change>+2.8")) << "a planned gain is progress, to one decimal";
    EXPECT_TRUE(has(page, "63.2 kg")) << "a stored 63.25 reads like the computed figures";
    EXPECT_FALSE(has(page, "63.25 kg"));
}

}  // namespace
