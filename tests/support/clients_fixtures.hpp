#pragma once
#include <gtest/gtest.h>

#include <httplib.h>

#include <memory>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "support/test_app.hpp"

// A fresh database per test for the client services, with the clock fixed, and builders that
// write rows directly so a test states only the columns it cares about.
namespace clients_fixtures {

inline constexpr const char* TODAY = "2026-09-15";

class ClientsDb : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

private:
    std::optional<test_support::TempDataDir> dir_;
};

// The real application over a fresh database with the clock fixed, for the route tests.
class ClientsServer : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    test_support::TestServer& server() { return *server_; }

private:
    std::unique_ptr<test_support::TestServer> server_;
};

// One answer of the server, with the session cookie it set (for reading its notices).
struct Answer {
    int status = 0;
    std::string location;
    std::string body;
    std::string cookie;
};

Answer get(test_support::TestServer& s, const std::string& path, const std::string& cookie = "");
Answer post(test_support::TestServer& s, const std::string& path, const httplib::Params& fields,
            const std::string& cookie = "");

// The page the answer redirects to, fetched with the answer's cookie, so its notices show.
std::string page_after(test_support::TestServer& s, const Answer& a);

// Inserts a clients row with exactly these columns (column names are the test's own).
long long insert_client(const Json& columns = Json::object());

// A weigh-in (entry_kind null) with these columns; client_id is added.
long long insert_weigh_in(long long client_id, const Json& columns);

// A diet_plans row for the client.
long long insert_plan(long long client_id, const Json& columns = Json::object());

// An appointments row; `status` null means scheduled.
long long insert_appointment(std::optional<long long> client_id, const std::string& date, const Json& columns = Json::object());

// A row count of a table (the name is the test's own).
long long count_rows(const std::string& table);

// The date `days` days from TODAY (negative for the past).
std::string day_from_today(int days);

}  // namespace clients_fixtures
