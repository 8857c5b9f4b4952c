// Figures of the record format and the cache apply: serializing the fixture practice, applying
// one page of 250 changes, and a new device's bootstrap of 50,000 records from the local cloud
// service (pages read and applied), with the resident memory it took. Run by `make bench`; it
// starts its own throwaway PostgreSQL through scripts/with-postgres.sh when DATABASE_URL is unset.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "cloud/records/cache_apply.hpp"
#include "cloud/records/record_serializers.hpp"
#include "cloud_fixture.hpp"
#include "common/crypto.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "records_migration_fixture.hpp"
#include "services/practice/database_setup.hpp"
#include "support/practice_fixture.hpp"
#include "process_status.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::string root() {
    const char* r = std::getenv("QUORVINA_ROOT");
    return r && *r ? r : ".";
}

struct Copy {
    fs::path dir;
    std::unique_ptr<SQLite::Database> conn;
    explicit Copy(const char* name) {
        dir = fs::temp_directory_path() / ("quorvina-records-bench-" + std::string(name) + "-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::copy_file(root() + "/seed/diet-base-production.db", dir / "diet.db");
        conn = data_store::open_db((dir / "diet.db").string());
        database_setup::bring_up(*conn);
    }
    ~Copy() {
        conn.reset();
        fs::remove_all(dir);
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

// The app's side of a bootstrap in a process of its own, so its resident memory is its own:
// every page parsed from `pages_file` (one JSON text a line, as the client gets them) and
// applied to the fresh cache at `db`. Prints the peak resident size.
int apply_alone(const char* pages_file, const char* db) {
    std::ifstream in(pages_file);
    std::string line;
    Json pages = Json::array();
    while (std::getline(in, line)) pages.push_back(parse_json(line));
    auto conn = data_store::open_db(db);
    const Json result = cache_apply::apply_fresh_bootstrap_snapshot(pages, pages.back()["snapshot_cursor"], conn.get());
    std::printf("  app side alone (pages parsed and applied): peak resident %ld MB   (limit 150 MB)\n", status_kb("VmHWM:") / 1024);
    return result.is_object() ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--apply") return apply_alone(argv[2], argv[3]);
    if (cloud_test::rerun_with_postgres_unless_set(argc, argv) != 0) return 1;
    if (!fs::exists(root() + "/seed/diet-base-production.db")) {
        std::fprintf(stderr, "cloud_records_bench: build the catalog first\n");
        return 1;
    }
    if (!std::getenv("CLOUD_TLS_DIR")) setenv("CLOUD_TLS_DIR", "build/dev-tls", 1);
    cloud_test::Running svc;

    {
        Copy practice("serialize");
        test_support::build_practice(*practice.conn);
        std::vector<double> ms;
        std::size_t n = 0;
        for (int i = 0; i < 7; ++i) {
            const auto t = Clock::now();
            const Json out = record_serializers::serialize_implemented(practice.conn.get());
            ms.push_back(ms_since(t));
            n = 0;
            for (const auto& [k, v] : out.items()) n += v.size();
        }
        std::printf("serialize the 200-client practice (%zu records)     median %7.1f ms   (limit 300 ms)\n", n, median(ms));
    }

    {
        Copy cache("page");
        rows::exec(*cache.conn, "INSERT INTO cloud_sync_state (id, data_mode, last_cursor) VALUES (1, 'records', 0)");
        std::vector<double> ms;
        long long cursor = 0;
        for (int round = 0; round < 9; ++round) {
            Json changes = Json::array();
            std::vector<std::string> clients;
            for (int i = 0; i < 250; ++i) {
                const std::string id = crypto::uuid4();
                Json data = i % 5 == 0 ? Json{{"name", "Client " + std::to_string(i)}, {"phone", "98450"}, {"medical_conditions", {"Diabetes"}}}
                                       : Json{{"client_id", clients.back()}, {"entry_kind", "weigh_in"}, {"date", "2026-12-01"}, {"weight_kg", 61.5}};
                if (i % 5 == 0) clients.push_back(id);
                changes.push_back({{"entity", i % 5 == 0 ? "client" : "client_progress"}, {"entity_id", id}, {"version", 1},
                                   {"action", "create"}, {"cursor", ++cursor}, {"data", std::move(data)}});
            }
            const Json page = {{"changes", std::move(changes)}, {"next_cursor", cursor}, {"has_more", false}};
            const auto t = Clock::now();
            cache_apply::apply_delta_page(page, cache.conn.get());
            ms.push_back(ms_since(t));
        }
        std::printf("apply a page of 250 changes                         median %7.1f ms   (limit 20 ms)\n", median(ms));
    }

    {
        Copy practice("big");
        // --small: the 200-client practice, for a quick look at the same steps.
        const bool small = argc > 1 && std::string(argv[1]) == "--small";
        test_support::build_practice(*practice.conn, small ? test_support::PracticeSize{} : test_support::PracticeSize{1000, 2400, 3, 5});
        const auto s = cloud_test::new_account();
        const auto d = cloud_test::acquire(s);
        const auto t_mig = Clock::now();
        const auto migrated = cloud_test::migrate_practice(s, d, *practice.conn);
        long long total = 0;
        for (const auto& [k, v] : migrated.manifest["expected_counts"].items()) total += v.get<long long>();
        std::printf("migrate %lld records (upload, verify, snapshot)     %9.0f ms\n", total, ms_since(t_mig));

        Copy device("device");
        rows::exec(*device.conn, "INSERT INTO cloud_sync_state (id, data_mode, last_cursor) VALUES (1, 'fresh', 0)");
        const long rss_before = status_kb("VmRSS:");
        {
            std::ofstream("/proc/self/clear_refs") << "5";  // restarts the peak below from now
        }
        const auto t = Clock::now();
        const Json pages = cloud_test::bootstrap_pages(s, d, 0);
        const double fetched = ms_since(t);
        cache_apply::apply_fresh_bootstrap_snapshot(pages, migrated.cursor, device.conn.get());
        const double total_ms = ms_since(t);
        std::printf("bootstrap %lld records on a new device              %7.0f ms (pages %.0f ms)   (limit 3000 ms)\n", total, total_ms,
                    fetched);
        // Only an upper bound: the service and the migrated practice live in this process too.
        std::printf("  resident: %ld MB before, peak %ld MB during (this process also runs the service)   (limit 150 MB)\n",
                    rss_before / 1024, status_kb("VmHWM:") / 1024);

        Copy alone("alone");
        rows::exec(*alone.conn, "INSERT INTO cloud_sync_state (id, data_mode, last_cursor) VALUES (1, 'fresh', 0)");
        alone.conn.reset();
        const fs::path pages_file = alone.dir / "pages.jsonl";
        {
            std::ofstream out(pages_file);
            for (const auto& p : pages) out << p.dump() << '\n';
        }
        const std::string cmd = std::string("'") + argv[0] + "' --apply '" + pages_file.string() + "' '" + (alone.dir / "diet.db").string() + "'";
        std::fflush(stdout);
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "the separate apply failed\n");
    }
    return 0;
}
