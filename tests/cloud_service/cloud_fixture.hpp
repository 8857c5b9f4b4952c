#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cloud/cloud_client.hpp"
#include "cloud_service/service.hpp"
#include "common/json.hpp"

// The cloud service running in this test process against the throwaway PostgreSQL that
// scripts/with-postgres.sh started (DATABASE_URL), over HTTP and HTTPS with the development
// certificate. The app's cloud_client is pointed at it.
namespace cloud_test {

// For a program that needs a PostgreSQL (a benchmark): without DATABASE_URL, runs the program
// again under scripts/with-postgres.sh (under QUORVINA_ROOT, else the working folder) with the
// same arguments and does not return; returns when DATABASE_URL is set, and returns 1 after
// saying why when the script could not be run.
int rerun_with_postgres_unless_set(int argc, char** argv);

// The settings of a test service whose files live under `dir`.
cloud::Config test_config(const std::filesystem::path& dir);

class Running {
public:
    Running();
    explicit Running(cloud::Config config);
    ~Running();
    cloud::Service& service() { return *service_; }
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::unique_ptr<cloud::Service> service_;
    std::thread thread_;
};

// One service for the whole test binary.
Running& running();

// A signed-in account with a fresh address: its token and e-mail.
struct Session {
    std::string token, email, account_id;
};
Session new_account();

// A device holding the lease of `s`.
struct Device {
    std::string id;
    long long generation = 0;
};
Device acquire(const Session& s);
std::string new_device_id();

// One create mutation; `data` is the record's data.
Json create(const std::string& entity, const std::string& temp_id, Json data);
Json update(const std::string& entity, const std::string& id, int expected, Json data);
Json remove(const std::string& entity, const std::string& id, int expected);
Json ref(const std::string& kind, const std::string& id);  // account reference
Json temp_ref(const std::string& temp_id, const std::string& kind = "");

// Runs one operation (a new operation id) and expects success; returns the answer's data.
Json mutate_ok(const Session& s, const Device& d, const Json& mutations);

// Every change after `after`, paging as a device does.
Json all_changes(const Session& s, const Device& d, long long after = 0, long long limit = 250);

// Raw SQL against the service's database (to look behind the API).
Json sql(const std::string& query);

std::string error_of(const cloud_client::Result& r);

}  // namespace cloud_test
