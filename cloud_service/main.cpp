// quorvina-cloud: the multi-tenant cloud service, configured from the environment.
#include <csignal>
#include <iostream>
#include <thread>

#include "cloud_service/documents.hpp"
#include "cloud_service/operator_commands.hpp"
#include "cloud_service/retention.hpp"
#include "cloud_service/service.hpp"

namespace {
cloud::Service* g_service = nullptr;
void on_signal(int) {
    if (g_service) g_service->stop();
}
}  // namespace

int main(int argc, char** argv) {
    try {
        cloud::Config cfg = cloud::config_from_env();
        if (argc == 3 && std::string(argv[1]) == "abort-migration") return cloud::abort_migration_command(cfg, argv[2]);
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
