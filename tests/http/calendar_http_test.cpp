#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "support/sched_fixtures.hpp"
#include "support/test_app.hpp"

using namespace sched_fixtures;
using test_support::TestServer;

namespace {

bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

int count_of(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
    return n;
}

class CalendarHttp : public ::testing::Test {
protected:
    FixedClock clock_;
    TestServer s_;
    long long client_ = insert_client("Asha Rao");

    httplib::Params add_fields(const std::string& date, const httplib::Params& extra = {}) const {
        httplib::Params p = {{"client_id", std::to_string(client_)}, {"date", date}, {"time", "10:30"},
                             {"type", "follow-up"}, {"note", "Bring reports"}};
        for (const auto& [k, v] : extra) {
            p.erase(k);
            if (v != "<absent>") p.emplace(k, v);
        }
        return p;
    }
    httplib::Result get(const std::string& path) { return s_.client().Get(path); }
    std::string page(const std::string& path) {
        auto res = get(path);
        EXPECT_TRUE(res) << path;
        EXPECT_EQ(res ? res->status : 0, 200) << path;
        return res ? res->body : "";
    }
    Json stored(long long id) {
        auto conn = data_store::get_conn();
        return rows::query_one(*conn, "SELECT * FROM appointments WHERE id = ?", Json::array({id}));
    }
};

}  // namespace

TEST_F(CalendarHttp, MonthQueryIsClampedAndDefaultsToToday) {
    const struct {
        const char* query;
        const char* title;
    } cases[] = {
        {"", "September 2026"},
        {"?year=2026&month=13", "December 2026"},
        {"?year=2026&month=0", "January 2026"},
        {"?year=abc&month=3", "September 2026"},
        {"?year=2027", "September 2027"},
        {"?year=0&month=1", "January 1"},
        {"?year=123456&month=12", "December 9999"},
        {"?year=99999999999999999999999&month=2", "September 2026"},
    };
    for (const auto& c : cases) {
        const std::string body = page(std::string("/calendar") + c.query);
        EXPECT_TRUE(has(body, std::string(">") + c.title + "</h2>")) << c.query;
    }
}

// A practice larger than the client chooser: the page offers the newest clients and marks
// that there are more; the chooser's search finds any client by part of its name or phone.
TEST_F(CalendarHttp, TheClientChooserStaysBoundedAndSearchesTheRest) {
    EXPECT_FALSE(has(page("/calendar"), "data-more")) << "a small practice is listed whole";
    {
        auto conn = data_store::get_conn();
        rows::exec(*conn, "UPDATE clients SET created_at = '2026-01-01 10:00:00' WHERE id = ?", {client_});
    }
    for (int i = 0; i < 100; ++i) insert_client("Client " + std::to_string(i), {{"created_at", "2026-09-01 10:00:00"}});
    const std::string body = page("/calendar");
    EXPECT_TRUE(has(body, "data-more=\"1\""));
    EXPECT_FALSE(has(body, "value=\"" + std::to_string(client_) + "\"")) << "the oldest client is not in the page";

    const auto found = s_.client().Get("/calendar/clients?q=asha%20r");
    ASSERT_TRUE(found);
    ASSERT_EQ(found->status, 200);
    const Json clients = Json::parse(found->body)["clients"];
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0]["id"], client_);
    EXPECT_EQ(clients[0]["label"], "Asha Rao");
    EXPECT_EQ(Json::parse(s_.client().Get("/calendar/clients?q=_")->body)["clients"].size(), 0u) << "_ matches itself only";
    EXPECT_EQ(Json::parse(s_.client().Get("/calendar/clients?q=client")->body)["clients"].size(), 50u) << "at most 50";
}

TEST_F(CalendarHttp, GridHasWholeWeeks) {
    const struct {
        const char* query;
        int weeks;
        const char* first;
        const char* last;
    } cases[] = {
        {"?year=2027&month=2", 4, "2027-02-01", "2027-02-28"},
        {"?year=2026&month=3", 6, "2026-02-23", "2026-04-05"},
        {"?year=2026&month=9", 5, "2026-08-31", "2026-10-04"},
        // The last week keeps its days of year 10000, but only up to 9999-12-31 can be opened.
        {"?year=9999&month=12", 5, "9999-11-29", "9999-12-31"},
    };
    for (const auto& c : cases) {
        const std::string body = page(std::string("/calendar") + c.query);
        EXPECT_EQ(count_of(body, "<div class=\"cal-row\" role=\"row\">"), c.weeks) << c.query;
        EXPECT_EQ(count_of(body, "role=\"gridcell\""), c.weeks * 7) << c.query;
        EXPECT_TRUE(has(body, std::string("data-day=\"") + c.first + "\"")) << c.query;
        EXPECT_TRUE(has(body, std::string("data-day=\"") + c.last + "\"")) << c.query;
    }
}

TEST_F(CalendarHttp, SummaryCountsTheMonthOnlyAndTheGridShowsNeighbours) {
    insert_appointment(client_, "2026-09-14", {{"time", "09:00"}});                // open, past
    insert_appointment(client_, "2026-09-14", {{"status", "completed"}});
    insert_appointment(client_, "2026-09-20", {{"status", "cancelled"}});
    const long long next_month = insert_appointment(client_, "2026-10-01");
    const std::string body = page("/calendar?year=2026&month=9");
    EXPECT_TRUE(has(body, "data-summary=\"total\">2 appointments")) << "cancelled and next month's are not counted";
    EXPECT_TRUE(has(body, ">1 not marked</span>"));
    EXPECT_TRUE(has(body, "data-id=\"" + std::to_string(next_month) + "\"")) << "1 October is in the last grid week";
    EXPECT_TRUE(has(body, "Asha Rao"));
}

TEST_F(CalendarHttp, DayListAnswersJson) {
    const long long id = insert_appointment(client_, TODAY, {{"time", "10:30"}});
    auto ok = get(std::string("/calendar/day/") + TODAY);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    const Json body = Json::parse(ok->body);
    EXPECT_EQ(body["ok"], true);
    ASSERT_EQ(body["events"].size(), 1u);
    EXPECT_EQ(body["events"][0]["id"], id);
    EXPECT_EQ(body["events"][0]["time_label"], "10:30 AM");

    for (const char* bad : {"2026-02-30", "tomorrow", "2026-9-1", "10000-01-01"}) {
        auto res = get(std::string("/calendar/day/") + bad);
        ASSERT_TRUE(res) << bad;
        EXPECT_EQ(res->status, 400) << bad;
        EXPECT_EQ(Json::parse(res->body), Json({{"ok", false}, {"error", "Invalid date."}})) << bad;
    }
}

TEST_F(CalendarHttp, AddingRedirectsToTheDayWithANotice) {
    auto res = post_form(s_, "/calendar/appointment/new", add_fields(day(3)));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(location(res), "/calendar?year=2026&month=9&day=" + day(3) + "&added=1");
    const std::string body = follow(s_, res);
    EXPECT_TRUE(has(body, "Appointment added."));
    EXPECT_TRUE(has(body, "\"open_day\":\"" + day(3) + "\"")) << "the day panel opens on the new date";
    EXPECT_EQ(stored(1)["time"], "10:30");
}

TEST_F(CalendarHttp, RefusedAddGoesBackToTheMonthShownAndWritesNothing) {
    const struct {
        httplib::Params extra;
        const char* message;
    } cases[] = {
        {{{"date", day(-1)}}, "Appointment date is in the past. Please choose today or a future date."},
        {{{"date", "2026-02-30"}}, "Please choose a valid appointment date."},
        {{{"date", "<absent>"}}, "Please choose a valid appointment date."},
        {{{"time", "25:00"}}, "Please choose a valid time, or leave it empty."},
        {{{"note", std::string(5000, 'x')}}, "The note can be at most 1000 characters."},
        {{{"client_id", ""}}, "Please select a client for the appointment."},
        {{{"client_id", "4242"}}, "The selected client no longer exists. Please choose another client."},
    };
    for (const auto& c : cases) {
        httplib::Params p = add_fields(day(1), c.extra);
        p.emplace("ret_year", "2026");
        p.emplace("ret_month", "11");
        auto res = post_form(s_, "/calendar/appointment/new", p);
        ASSERT_TRUE(res) << c.message;
        EXPECT_EQ(res->status, 302) << c.message;
        EXPECT_EQ(location(res), "/calendar?year=2026&month=11") << c.message;
        EXPECT_TRUE(has(follow(s_, res), c.message)) << c.message;
    }
    EXPECT_EQ(count_rows("appointments"), 0);
}

TEST_F(CalendarHttp, ClientPageFollowUpsReturnToTheClient) {
    const std::string back = "/clients/" + std::to_string(client_) + "#followups";
    auto refused = post_form(s_, "/calendar/appointment/new", add_fields(day(-2), {{"ret", "client"}}));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 302);
    EXPECT_EQ(location(refused), back);
    EXPECT_TRUE(has(follow(s_, refused), "Appointment date is in the past. Please choose today or a future date."));
    EXPECT_EQ(count_rows("appointments"), 0);

    auto added = post_form(s_, "/calendar/appointment/new", add_fields(day(7), {{"ret", "client"}}));
    ASSERT_TRUE(added);
    EXPECT_EQ(location(added), back);
    EXPECT_EQ(count_rows("appointments"), 1);

    // A client id that is not a number cannot name a client page: back to the calendar.
    auto odd = post_form(s_, "/calendar/appointment/new", add_fields(day(7), {{"ret", "client"}, {"client_id", "x"}}));
    ASSERT_TRUE(odd);
    EXPECT_EQ(location(odd), "/calendar");
}

TEST_F(CalendarHttp, RepeatedFieldsUseTheFirstValue) {
    httplib::Params p = add_fields(day(2));
    p.emplace("date", day(-5));
    p.emplace("client_id", "999");
    auto res = post_form(s_, "/calendar/appointment/new", p);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(count_rows("appointments"), 1);
    EXPECT_EQ(count_rows("appointments", "date = '" + day(2) + "'"), 1);
}

TEST_F(CalendarHttp, FarFutureDatesWork) {
    auto res = post_form(s_, "/calendar/appointment/new", add_fields("9999-12-31"));
    ASSERT_TRUE(res);
    EXPECT_EQ(location(res), "/calendar?year=9999&month=12&day=9999-12-31&added=1");
    const std::string body = page(location(res));
    EXPECT_TRUE(has(body, "December 9999"));
    EXPECT_TRUE(has(body, "data-id=\"1\""));
}

// The arrows at the first and last months a date can have lead nowhere rather than to a
// clamped month the arrow does not promise, and the days of year 10000 in the last week offer
// nothing to open or book.
TEST_F(CalendarHttp, TheEndsOfTheCalendarStopTheArrowsAndTheDaysBeyond) {
    const std::string first = page("/calendar?year=1&month=1");
    EXPECT_TRUE(has(first, "aria-label=\"No earlier month\""));
    EXPECT_FALSE(has(first, "year=0"));
    EXPECT_TRUE(has(first, "/calendar?year=1&amp;month=2\""));
    EXPECT_TRUE(has(first, "data-day=\"0001-01-01\""));

    const std::string last = page("/calendar?year=9999&month=12");
    EXPECT_TRUE(has(last, "aria-label=\"No later month\""));
    EXPECT_FALSE(has(last, "year=10000"));
    EXPECT_TRUE(has(last, "/calendar?year=9999&amp;month=11\""));
    EXPECT_TRUE(has(last, "data-day=\"9999-12-31\""));
    EXPECT_FALSE(has(last, "10000-01-01\""));
    EXPECT_EQ(count_of(last, "is-beyond"), 2);

    const std::string middle = page("/calendar?year=2026&month=1");
    EXPECT_TRUE(has(middle, "/calendar?year=2025&amp;month=12\""));
    EXPECT_TRUE(has(middle, "/calendar?year=2026&amp;month=2\""));
}

TEST_F(CalendarHttp, RescheduleRedirectsToTheNewMonthOrBackWithTheRefusal) {
    const long long id = insert_appointment(client_, day(-7), {{"time", "09:00"}});
    const std::string path = "/calendar/appointment/" + std::to_string(id) + "/edit";
    auto ok = post_form(s_, path, {{"date", "2026-10-02"}, {"time", "11:15"}, {"type", "check-in"}, {"note", ""}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(location(ok), "/calendar?year=2026&month=10&day=2026-10-02&updated=" + std::to_string(id));
    EXPECT_TRUE(has(follow(s_, ok), "Appointment updated."));
    EXPECT_EQ(stored(id)["time"], "11:15");

    const httplib::Headers from = {{"Referer", s_.base_url() + "/calendar?year=2026&month=10"}};
    auto past = post_form(s_, path, {{"date", day(-1)}, {"type", "check-in"}}, from);
    ASSERT_TRUE(past);
    EXPECT_EQ(location(past), "/calendar?year=2026&month=10");
    EXPECT_TRUE(has(follow(s_, past), "Appointment date is in the past."));
    EXPECT_EQ(stored(id)["date"], "2026-10-02");

    // Without a referrer, or with a foreign one, the refusal lands on the calendar.
    for (const httplib::Headers& h : {httplib::Headers{}, httplib::Headers{{"Referer", "http://evil.example/x"}}}) {
        auto gone = post_form(s_, "/calendar/appointment/9999/edit", {{"date", day(1)}}, h);
        ASSERT_TRUE(gone);
        EXPECT_EQ(gone->status, h.empty() ? 302 : 403);
        if (h.empty()) {
            EXPECT_EQ(location(gone), "/calendar");
            EXPECT_TRUE(has(follow(s_, gone), "This appointment no longer exists."));
        }
    }
    auto huge = post_form(s_, "/calendar/appointment/99999999999999999999/edit", {{"date", day(1)}});
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->status, 404);
    EXPECT_EQ(get("/calendar/appointment/abc/edit")->status, 404);
}

TEST_F(CalendarHttp, StatusAnswersJsonOrRedirects) {
    const long long tomorrow = insert_appointment(client_, day(1));
    const long long today = insert_appointment(client_, TODAY);
    const auto url = [](long long id) { return "/calendar/appointment/" + std::to_string(id) + "/status"; };

    auto done = s_.client().Post(url(today), R"({"status": "completed"})", "application/json");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 200);
    const Json body = Json::parse(done->body);
    EXPECT_EQ(body["ok"], true);
    EXPECT_EQ(body["event"]["status"], "completed");
    EXPECT_EQ(body["event"]["status_label"], "Done");

    const struct {
        long long id;
        const char* body;
        const char* error;
    } refusals[] = {
        {tomorrow, R"({"status": "completed"})", "A future appointment can only be cancelled, not marked as done."},
        {today, R"({"status": "done"})", "Choose a valid appointment status."},
        {today, R"({"status": 3})", "Choose a valid appointment status."},
        {today, R"([1, 2])", "Choose a valid appointment status."},
        {9999, R"({"status": "cancelled"})", "This appointment no longer exists."},
    };
    for (const auto& r : refusals) {
        auto res = s_.client().Post(url(r.id), r.body, "application/json");
        ASSERT_TRUE(res) << r.body;
        EXPECT_EQ(res->status, 400) << r.body;
        EXPECT_EQ(Json::parse(res->body), Json({{"ok", false}, {"error", r.error}})) << r.body;
    }
    EXPECT_EQ(stored(tomorrow)["status"], nullptr);

    // A form post, even one that also accepts JSON at a lower quality, gets a redirect.
    const httplib::Headers browser = {{"Accept", "text/html,application/xhtml+xml,application/json;q=0.9,*/*;q=0.8"},
                                      {"Referer", s_.base_url() + "/clients/" + std::to_string(client_)}};
    auto refused = post_form(s_, url(tomorrow), {{"status", "no_show"}}, browser);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 302);
    EXPECT_EQ(location(refused), "/clients/" + std::to_string(client_));
    auto cancelled = post_form(s_, url(tomorrow), {{"status", "cancelled"}}, browser);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status, 302);
    EXPECT_EQ(stored(tomorrow)["status"], "cancelled");

    auto accept_json = post_form(s_, url(today), {{"status", "no_show"}}, {{"Accept", "application/json"}});
    ASSERT_TRUE(accept_json);
    EXPECT_EQ(accept_json->status, 200);
    EXPECT_EQ(Json::parse(accept_json->body)["event"]["status"], "no_show");
}

TEST_F(CalendarHttp, DeleteAnswersOkForJsonAndANoticeForForms) {
    const long long id = insert_appointment(client_, TODAY);
    auto gone = s_.client().Post("/calendar/appointment/" + std::to_string(id) + "/delete", "{}", "application/json");
    ASSERT_TRUE(gone);
    EXPECT_EQ(Json::parse(gone->body), Json({{"ok", true}}));
    EXPECT_EQ(count_rows("appointments"), 0);
    auto again = s_.client().Post("/calendar/appointment/" + std::to_string(id) + "/delete", "{}", "application/json");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    EXPECT_EQ(Json::parse(again->body), Json({{"ok", true}}));

    auto form = post_form(s_, "/calendar/appointment/77/delete", {});
    ASSERT_TRUE(form);
    EXPECT_EQ(form->status, 302);
    EXPECT_EQ(location(form), "/calendar");
    EXPECT_TRUE(has(follow(s_, form), "Appointment removed."));
}

TEST_F(CalendarHttp, NoFormABrowserCanPostAnswers500) {
    const long long id = insert_appointment(client_, TODAY);
    const std::string a = "/calendar/appointment/" + std::to_string(id);
    const std::string big(20000, 'z');
    const httplib::Params garbage[] = {
        {},
        {{"date", big}, {"time", big}, {"type", big}, {"note", big}, {"client_id", big}, {"status", big}},
        {{"date", "\xff\xfe"}, {"time", "\xc3"}, {"client_id", "-1"}, {"ret", "client"}, {"ret_year", "x"}, {"ret_month", "99999999999999999999"}},
        {{"client_id", "1e3"}, {"date", "2026-13-01"}, {"ret", "client"}},
    };
    for (const char* path : {"/calendar/appointment/new", "edit", "status", "delete"}) {
        const std::string url = path[0] == '/' ? path : a + "/" + path;
        for (const auto& p : garbage) {
            auto res = post_form(s_, url, p);
            ASSERT_TRUE(res) << url;
            EXPECT_LT(res->status, 500) << url << "\n" << res->body.substr(0, 300);
        }
    }
    for (const char* q : {"?year=-5&month=-5", "?day=9999-99-99", "?day=2026-09-15&added=%00", "?year=1&month=1"}) {
        auto res = get(std::string("/calendar") + q);
        ASSERT_TRUE(res) << q;
        EXPECT_EQ(res->status, 200) << q;
    }
}

// Browsers drop the #fragment from the Referer, so the client page names its own way back; only
// a path of this server is followed.
TEST_F(CalendarHttp, StatusAndDeleteFollowTheFormsReturnPathWhenItIsLocal) {
    const long long id = insert_appointment(client_, TODAY);
    const std::string back = "/clients/" + std::to_string(client_) + "#followups";
    const std::string status_url = "/calendar/appointment/" + std::to_string(id) + "/status";
    const struct {
        const char* next;
        std::string expected;
    } cases[] = {
        {"/clients/1#followups", "/clients/1#followups"},
        {"//evil.example/x", "/calendar"},
        {"/\\evil.example", "/calendar"},
        {"http://evil.example/", "/calendar"},
        {"", "/calendar"},
    };
    for (const auto& c : cases) {
        auto res = post_form(s_, status_url, {{"status", "cancelled"}, {"next", c.next}});
        ASSERT_TRUE(res) << c.next;
        EXPECT_EQ(res->status, 302) << c.next;
        EXPECT_EQ(location(res), c.expected) << c.next;
    }
    EXPECT_TRUE(has(page("/clients/" + std::to_string(client_)), "name=\"next\" value=\"" + back + "\""));
    auto gone = post_form(s_, "/calendar/appointment/" + std::to_string(id) + "/delete", {{"next", back}});
    ASSERT_TRUE(gone);
    EXPECT_EQ(location(gone), back);
    EXPECT_EQ(count_rows("appointments"), 0);
}

// Url-encoded bodies stop at 8 KB in the HTTP library; a 1000-character note in Devanagari is
// larger, so the appointment forms post multipart.
TEST_F(CalendarHttp, AppointmentFormsPostMultipart) {
    EXPECT_EQ(count_of(page("/calendar"), "method=\"post\" enctype=\"multipart/form-data\""), 2);
    std::string note;
    for (int i = 0; i < 1000; ++i) note += "न";  // 1000 characters, 9 KB url-encoded
    auto res = s_.client().Post("/calendar/appointment/new",
                                httplib::MultipartFormDataItems{{"client_id", std::to_string(client_), "", ""},
                                                                {"date", day(1), "", ""},
                                                                {"note", note, "", ""}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(count_rows("appointments"), 1) << location(res);
}

// A double submit lands two writes at once; the second must wait for the first, not fail with
// "database is locked".
TEST_F(CalendarHttp, SimultaneousStatusChangesAllSucceed) {
    const long long id = insert_appointment(client_, TODAY);
    std::vector<int> statuses(16, 0);
    std::vector<std::thread> posts;
    for (std::size_t i = 0; i < statuses.size(); ++i)
        posts.emplace_back([&, i] {
            httplib::Client c(s_.base_url());
            auto res = c.Post("/calendar/appointment/" + std::to_string(id) + "/status",
                              i % 2 ? R"({"status": "cancelled"})" : R"({"status": "scheduled"})", "application/json");
            statuses[i] = res ? res->status : -1;
        });
    for (auto& t : posts) t.join();
    for (const int st : statuses) EXPECT_EQ(st, 200);
}
