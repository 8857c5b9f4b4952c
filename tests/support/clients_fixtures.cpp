#include "support/clients_fixtures.hpp"

#include "common/clock.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "common/form_values.hpp"
#include "support/fixtures.hpp"
#include "services/practice/database_setup.hpp"

namespace clients_fixtures {

namespace {

long long insert_row(const std::string& table, const Json& columns) {
    auto conn = data_store::get_conn();
    return test_support::insert_row(*conn, table, columns);
}

}  // namespace

void ClientsDb::SetUp() {
    dir_.emplace();
    database_setup::init_db();
    clock_util::set_fixed_now(std::string(TODAY) + " 10:00:00");
}

void ClientsDb::TearDown() {
    clock_util::set_fixed_now(std::nullopt);
    dir_.reset();
}

void ClientsServer::SetUp() {
    server_ = std::make_unique<test_support::TestServer>();
    clock_util::set_fixed_now(std::string(TODAY) + " 10:00:00");
}

void ClientsServer::TearDown() {
    clock_util::set_fixed_now(std::nullopt);
    server_.reset();
}

namespace {

Answer answer_of(const httplib::Result& res) {
    Answer a;
    if (!res) return a;
    a.status = res->status;
    a.location = res->get_header_value("Location");
    a.body = res->body;
    a.cookie = test_support::cookie_from(res);
    return a;
}

}  // namespace

Answer get(test_support::TestServer& s, const std::string& path, const std::string& cookie) {
    httplib::Headers h;
    if (!cookie.empty()) h.emplace("Cookie", cookie);
    return answer_of(s.client().Get(path, h));
}

Answer post(test_support::TestServer& s, const std::string& path, const httplib::Params& fields, const std::string& cookie) {
    httplib::Headers h;
    if (!cookie.empty()) h.emplace("Cookie", cookie);
    return answer_of(s.client().Post(path, h, fields));
}

std::string page_after(test_support::TestServer& s, const Answer& a) {
    std::string path = a.location;
    if (const auto hash = path.find('#'); hash != std::string::npos) path.erase(hash);
    return get(s, path, a.cookie).body;
}

long long insert_client(const Json& columns) { return insert_row("clients", columns); }

long long insert_weigh_in(long long client_id, const Json& columns) {
    Json c = columns;
    c["client_id"] = client_id;
    return insert_row("client_progress", c);
}

long long insert_plan(long long client_id, const Json& columns) {
    Json c = columns;
    c["client_id"] = client_id;
    return insert_row("diet_plans", c);
}

long long insert_appointment(std::optional<long long> client_id, const std::string& date, const Json& columns) {
    Json c = columns;
    c["client_id"] = client_id ? Json(*client_id) : Json(nullptr);
    c["date"] = date;
    return insert_row("appointments", c);
}

long long count_rows(const std::string& table) {
    auto conn = data_store::get_conn();
    return conn->execAndGet("SELECT COUNT(*) FROM " + table).getInt64();
}

std::string day_from_today(int days) {
    return form_values::date_of_day_index(*form_values::day_index(TODAY) + days);
}

}  // namespace clients_fixtures
