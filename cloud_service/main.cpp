// quorvina-cloud: the multi-tenant cloud service, configured from the environment.
#include <csignal>
#include <iostream>
#include <thread>

#include "cloud_service/documents.hpp"
#include "cloud_service/retention.hpp"
#include "cloud_service/service.hpp"

namespace {
cloud::Service* g_service = nullptr;
void on_signal(int) {
    if (g_service) g_service->stop();
}
}  // namespace

// Operator command: ends a migration that was never verified, discarding what it staged. A
// verified one can only be committed, since devices may already hold its records.
int abort_migration(const cloud::Config& cfg, const std::string& migration_id) {
    cloud::pg::Pool pool(cfg.database_url, 1);
    auto conn = pool.get();
    cloud::pg::migrate(*conn, cfg.migrations_dir);
    pqxx::work tx(*conn);
    auto rows = tx.exec_params("SELECT account_id::text, status FROM migrations WHERE migration_id = $1 FOR UPDATE", migration_id);
    if (rows.empty()) {
        std::cerr << "no such migration\n";
        return 1;
    }
    const std::string account = rows[0][0].as<std::string>(), status = rows[0][1].as<std::string>();
    if (status != "started" && status != "uploading") {
        std::cerr << "the migration is " << status << "; only one not yet verified can be aborted\n";
        return 1;
    }
    tx.exec_params("SELECT 1 FROM accounts WHERE id = $1 FOR UPDATE", account);
    for (const char* table : {"staged_records", "staged_chunks", "staged_keys"})
        tx.exec_params(std::string("DELETE FROM ") + table + " WHERE account_id = $1 AND migration_id = $2", account, migration_id);
    auto objects = tx.exec_params("DELETE FROM uploads WHERE account_id = $1 AND migration_id = $2 RETURNING object_key", account, migration_id);
    tx.exec_params("UPDATE migrations SET status = 'aborted' WHERE account_id = $1 AND migration_id = $2", account, migration_id);
    tx.commit();
    cloud::FileStorage storage(cfg.storage_dir);
    for (const auto& o : objects) storage.remove(o[0].as<std::string>());
    std::cout << "migration " << migration_id << " aborted\n";
    return 0;
}

int main(int argc, char** argv) {
    try {
        cloud::Config cfg = cloud::config_from_env();
        if (argc == 3 && std::string(argv[1]) == "abort-migration") return abort_migration(cfg, argv[2]);
        if (argc > 1) {
            std::cerr << "usage: quorvina-cloud [abort-migration <migration_id>]\n";
            return 2;
        }
        cloud::Service service(cfg);
        if (!service.bind()) {
            std::cerr << "quorvina-cloud: cannot listen on the configured addresses\n";
            return 1;
        }
        g_service = &service;
        std::signal(SIGINT, on_signal);
        std::signal(SIGTERM, on_signal);
        std::signal(SIGPIPE, SIG_IGN);
        std::cout << "quorvina-cloud listening on http port " << service.http_port();
        if (service.tls_port() > 0) std::cout << " and https port " << service.tls_port();
        std::cout << std::endl;
        std::atomic<bool> done{false};
        std::thread keeper([&] {
            for (int minute = 0; !done; ++minute) {
                try {
                    if (minute % 10 == 0) cloud::housekeeping(service);
                    if (minute % 10 == 5 && cfg.change_retention_days > 0) cloud::prune_changes(service, cfg.change_retention_days);
                    cloud::send_scheduled_digests(service);
                } catch (const std::exception& e) {
                    std::cerr << "housekeeping failed: " << e.what() << "\n";
                }
                for (int i = 0; i < 60 && !done; ++i) std::this_thread::sleep_for(std::chrono::seconds(1));
            }
        });
        service.serve();
        done = true;
        keeper.join();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "quorvina-cloud: " << e.what() << "\n";
        return 1;
    }
}
