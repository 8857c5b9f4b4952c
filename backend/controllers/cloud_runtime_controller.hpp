#pragma once
#include "web/app.hpp"

// The cloud session page and the endpoints its scripts call: status, heartbeat, retry and
// takeover of the active-device lease.
namespace cloud_runtime_controller {

void register_routes(web::App& app);

}  // namespace cloud_runtime_controller
