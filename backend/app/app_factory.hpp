#pragma once
#include <functional>
#include <memory>
#include <string>

#include "web/access_gate.hpp"
#include "web/app.hpp"

// Builds the one web application of the process: database, catalog fix-ups, default content,
// template filters, controllers, request hooks and the static cache policy, in that order.
namespace app_factory {

struct Options {
    std::string secret_key;  // required
    bool debug = false;      // `quorvina serve`: template reload and error details
    int threads = 32;  // a keep-alive connection holds a thread while it stays open
    // When set, only a browser that opened the address with this key is served
    // (web::require_access_key); the launcher makes one per start.
    std::string access_key{};
    // Also let in once each: the addresses the launcher hands to the browser.
    std::shared_ptr<web::OneTimeKeys> one_time_keys{};
    // Opens an address in the system's default browser (the desktop window's browser sign-in).
    std::function<bool(const std::string&)> open_browser{};
    // The sign-in gate in front of every request in cloud mode; off only where a test probes
    // the write bridge behind it without an account.
    bool request_gate = true;
};

// Runs every start-up step; throws on the first failure (the launcher reports it).
std::unique_ptr<web::App> create_app(const Options& options);

// The static URL builder (asset version `v`) and the cache-header after-request hook.
void install_static_cache_policy(web::App& app, bool desktop_app);

}  // namespace app_factory
