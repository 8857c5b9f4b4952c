#pragma once
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "support/test_app.hpp"

// Scheduling and recommendation tests: a fresh database per test with the clock fixed at
// TODAY, and builders that write rows directly so a test states only what it cares about.
namespace sched_fixtures {

inline constexpr const char* TODAY = "2026-09-15";  // a Tuesday

// The date `days` days from TODAY (negative for the past).
std::string day(int days);

// Fixes the clock at TODAY 10:00 for the object's lifetime.
class FixedClock {
public:
    FixedClock();
    ~FixedClock();
    FixedClock(const FixedClock&) = delete;
    FixedClock& operator=(const FixedClock&) = delete;
};

// gtest fixture: a current database and the fixed clock.
class SchedDb : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

private:
    std::optional<test_support::TempDataDir> dir_;
    std::optional<FixedClock> clock_;
};

// Rows with exactly these columns (names are the test's own).
long long insert_row(const std::string& table, const Json& columns);
long long insert_client(const std::string& name, const Json& columns = Json::object());
// status null means scheduled; `columns` may set time, type, note, status.
long long insert_appointment(std::optional<long long> client_id, const std::string& date, const Json& columns = Json::object());
long long count_rows(const std::string& table, const std::string& where = "");

// A dish whose recipe items are ingredients with these names; returns the dish id.
long long insert_dish_with(const std::string& name, const std::vector<std::string>& ingredient_names,
                           const Json& columns = Json::object());
// A library recipe with these lines; returns the recipe id.
long long insert_recipe_with(const std::string& name, const std::vector<std::string>& lines);

// HTTP helpers over a TestServer. Redirect locations are reduced to path and query.
httplib::Result post_form(test_support::TestServer& s, const std::string& path, const httplib::Params& fields,
                          const httplib::Headers& headers = {});
std::string location(const httplib::Result& res);
// The page a redirect leads to, fetched with the response's session cookie (so it carries
// the one-time notices).
std::string follow(test_support::TestServer& s, const httplib::Result& res);

}  // namespace sched_fixtures
