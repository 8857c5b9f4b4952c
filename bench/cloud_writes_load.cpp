// Figures of server-first writes on the shipped catalog against the local cloud service: the
// clone of the cache alone, a bridged client edit end to end (clone, route, diff, commit,
// apply), a builder save of a 30-day plan of 900 items, and page latency with and without
// heartbeats running beside it. Run by `make bench`; it starts its own throwaway PostgreSQL
// through scripts/with-postgres.sh when DATABASE_URL is unset.
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>

#include "app/app_factory.hpp"
#include "app/launcher.hpp"
#include "cloud/auth_store.hpp"
#include "cloud/runtime/cloud_runtime_service.hpp"
#include "cloud/runtime/record_write_bridge.hpp"
#include "cloud_fixture.hpp"
#include "db/data_store.hpp"
#include "services/plans/meal_slots_service.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }
std::string root() {
    const char* r = std::getenv("QUORVINA_ROOT");
    return r && *r ? r : ".";
}
double pct(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    if (cloud_test::rerun_with_postgres_unless_set(argc, argv) != 0) return 1;
    if (!fs::exists(root() + "/seed/diet-base-production.db")) {
        std::fprintf(stderr, "cloud_writes_bench: build the catalog first\n");
        return 1;
    }
    if (!std::getenv("CLOUD_TLS_DIR")) setenv("CLOUD_TLS_DIR", "build/dev-tls", 1);
    cloud_test::Running svc;

    const fs::path dir = fs::temp_directory_path() / ("quorvina-writes-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "uploads");
    fs::copy_file(root() + "/seed/diet-base-production.db", dir / "diet.db");
    {
        SQLite::Database db((dir / "diet.db").string(), SQLite::OPEN_READWRITE);
        db.exec("INSERT OR REPLACE INTO cloud_sync_state (id, data_mode, last_cursor) VALUES (1, 'fresh', 0)");
    }
    setenv("DIET_DB", (dir / "diet.db").c_str(), 1);
    setenv("AUTH_FILE", (dir / ".auth.json").c_str(), 1);
    setenv("QUORVINA_UPLOAD_DIR", (dir / "uploads").c_str(), 1);
    int rc = 0;
    {
        auto app = app_factory::create_app({launcher::session_secret(dir), false, 8});
        cloud_runtime_service::configure({true, true, true, false, false});
        const auto s = cloud_test::new_account();
        auth_store::set_session(s.token, {{"email", s.email}});
        if (cloud_runtime_service::ensure_ready(true)["state"] != "ready") {
            std::fprintf(stderr, "cloud_writes_bench: the device did not get ready\n");
            return 1;
        }
        const int port = app->bind(0);
        std::thread server([&] { app->listen_after_bind(); });
        launcher::wait_until_listening(port, 5.0);
        httplib::Client http("127.0.0.1", port);
        http.set_read_timeout(60);

        std::vector<double> clone_ms;
        for (int i = 0; i < 20; ++i) {
            const auto t = Clock::now();
            record_write_bridge::Clone c(data_store::db_path());
            clone_ms.push_back(ms_since(t));
        }
        std::printf("clone of the cache (%.1f MB, shipped catalog)       median %7.1f ms\n",
                    static_cast<double>(fs::file_size(dir / "diet.db")) / 1e6, pct(clone_ms, 0.5));

        auto made = http.Post("/clients/new", httplib::Params{{"name", "Bench Client"}, {"gender", "female"}, {"age", "40"}});
        const std::string location = made ? made->get_header_value("Location") : "";
        const std::string client = location.substr(location.rfind('/') + 1);
        std::vector<double> edit_ms;
        for (int i = 0; i < 30; ++i) {
            const auto t = Clock::now();
            auto r = http.Post("/clients/" + client + "/edit",
                               httplib::Params{{"name", "Bench Client " + std::to_string(i)}, {"gender", "female"}, {"age", "40"}});
            edit_ms.push_back(ms_since(t));
            if (!r || r->status != 302) rc = 1;
        }
        std::printf("bridged client edit, end to end                    p50 %7.1f ms   p90 %7.1f ms   (limit p50 60 ms)\n",
                    pct(edit_ms, 0.5), pct(edit_ms, 0.9));

        auto plan = http.Post("/clients/" + client + "/plans/new", httplib::Params{{"name", "Bench plan"}, {"days", "30"}});
        const std::string builder = plan ? plan->get_header_value("Location") : "";
        std::string plan_id;
        for (char ch : builder.substr(builder.find("/plans/") + 7)) {
            if (!std::isdigit(static_cast<unsigned char>(ch))) break;
            plan_id += ch;
        }
        Json meals = Json::array();
        {
            SQLite::Database db(data_store::db_path(), SQLite::OPEN_READONLY);
            SQLite::Statement q(db, "SELECT id FROM dishes ORDER BY id LIMIT 400");
            std::vector<long long> dishes;
            while (q.executeStep()) dishes.push_back(q.getColumn(0).getInt64());
            std::size_t k = 0;
            for (int day = 1; day <= 30; ++day)
                for (const auto& slot : meal_slots_service::SLOTS)
                    for (int i = 0; i < 3; ++i)
                        meals.push_back({{"day", day}, {"slot", std::string(slot.key)}, {"dish_id", dishes[k++ % dishes.size()]}, {"servings", 1}});
        }
        const Json body = {{"meals", meals}, {"days", 30}};
        auto t = Clock::now();
        auto saved = http.Post("/plans/" + plan_id + "/save", body.dump(), "application/json");
        const double first = ms_since(t);
        if (!saved || saved->status != 200) {
            rc = 1;
            std::fprintf(stderr, "plan save: %d %s\n", saved ? saved->status : 0, saved ? saved->body.substr(0, 200).c_str() : "");
        }
        Json changed = body;
        changed["meals"][0]["servings"] = 2;
        t = Clock::now();
        saved = http.Post("/plans/" + plan_id + "/save", changed.dump(), "application/json");
        const double second = ms_since(t);
        std::printf("builder save, 30 days x 900 items (all new)         %7.1f ms   (limit 400 ms)\n", first);
        std::printf("builder save of the same plan, one item changed     %7.1f ms\n", second);

        auto page_ms = [&](bool beats) {
            std::atomic<bool> stop{false};
            std::thread beat([&] {
                httplib::Client h("127.0.0.1", port);
                while (beats && !stop) {
                    h.Post("/app/cloud/heartbeat", R"({"activity":true})", "application/json");
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            });
            std::vector<double> ms;
            for (int i = 0; i < 40; ++i) {
                const auto t0 = Clock::now();
                http.Get("/clients");
                ms.push_back(ms_since(t0));
            }
            stop = true;
            beat.join();
            return pct(ms, 0.5);
        };
        const double quiet = page_ms(false), busy = page_ms(true);
        std::printf("client list page: alone p50 %.1f ms, with a heartbeat every 100 ms p50 %.1f ms\n", quiet, busy);
        app->stop();
        server.join();
    }
    fs::remove_all(dir);
    return rc;
}
