#pragma once
#include <set>
#include <string>

#include "web/app.hpp"

// The write bridge on the web layer: in record mode every mutating route that is not exempt
// runs on a clone of the cache, and only what the cloud acknowledged reaches the cache.
namespace record_write_hooks {

// Endpoints that write nothing of the account's records, or talk to the cloud themselves.
extern const std::set<std::string> EXEMPT_ENDPOINTS;

// Whether a request of this method to this endpoint goes through the bridge (record mode on).
bool is_bridged(const std::string& method, const std::string& endpoint);

// How many requests have run on a clone since the start (for the check that none bypasses it).
long long bridged_requests();

// The before-request, after-request and teardown steps. Register after the controllers.
void register_hooks(web::App& app);

}  // namespace record_write_hooks
