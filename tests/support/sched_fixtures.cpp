#include "support/sched_fixtures.hpp"

#include "common/clock.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "common/form_values.hpp"
#include "support/fixtures.hpp"
#include "services/practice/database_setup.hpp"

namespace sched_fixtures {

std::string day(int days) { return form_values::date_of_day_index(*form_values::day_index(TODAY) + days); }

FixedClock::FixedClock() { clock_util::set_fixed_now(std::string(TODAY) + " 10:00:00"); }
FixedClock::~FixedClock() { clock_util::set_fixed_now(std::nullopt); }

void SchedDb::SetUp() {
    dir_.emplace();
    database_setup::init_db();
    clock_.emplace();
}

void SchedDb::TearDown() {
    clock_.reset();
    dir_.reset();
}

long long insert_row(const std::string& table, const Json& columns) {
    auto conn = data_store::get_conn();
    return test_support::insert_row(*conn, table, columns);
}

long long insert_client(const std::string& name, const Json& columns) {
    Json c = columns;
    c["name"] = name;
    return insert_row("clients", c);
}

long long insert_appointment(std::optional<long long> client_id, const std::string& date, const Json& columns) {
    Json c = columns;
    c["client_id"] = client_id ? Json(*client_id) : Json(nullptr);
    c["date"] = date;
    if (!c.contains("type")) c["type"] = "consultation";
    return insert_row("appointments", c);
}

long long count_rows(const std::string& table, const std::string& where) {
    auto conn = data_store::get_conn();
    return conn->execAndGet("SELECT COUNT(*) FROM " + table + (where.empty() ? "" : " WHERE " + where)).getInt64();
}

long long insert_dish_with(const std::string& name, const std::vector<std::string>& ingredient_names, const Json& columns) {
    Json c = columns;
    c["name"] = name;
    const long long dish = insert_row("dishes", c);
    for (const auto& ing : ingredient_names) {
        const long long id = insert_row("ingredients", {{"name", ing}, {"source", "Custom"}});
        insert_row("recipe_items", {{"dish_id", dish}, {"ingredient_id", id}, {"quantity_g", 50.0}});
    }
    return dish;
}

long long insert_recipe_with(const std::string& name, const std::vector<std::string>& lines) {
    static int counter = 0;
    const long long id = insert_row("recipes", {{"name", name}, {"name_key", name + " #" + std::to_string(++counter)}});
    int seq = 0;
    for (const auto& line : lines) insert_row("recipe_lines", {{"recipe_id", id}, {"seq", ++seq}, {"item", line}});
    return id;
}

httplib::Result post_form(test_support::TestServer& s, const std::string& path, const httplib::Params& fields,
                          const httplib::Headers& headers) {
    return s.client().Post(path, headers, fields);
}

std::string location(const httplib::Result& res) {
    if (!res) return "";
    std::string loc = res->get_header_value("Location");
    if (loc.rfind("http://", 0) == 0) {
        const auto slash = loc.find('/', 7);
        loc = slash == std::string::npos ? "/" : loc.substr(slash);
    }
    return loc;
}

std::string follow(test_support::TestServer& s, const httplib::Result& res) {
    const std::string loc = location(res);
    if (loc.empty()) return "";
    httplib::Headers h;
    if (const std::string c = test_support::cookie_from(res); !c.empty()) h.emplace("Cookie", c);
    const auto page = s.client().Get(loc.substr(0, loc.find('#')), h);
    return page ? page->body : "";
}

}  // namespace sched_fixtures
