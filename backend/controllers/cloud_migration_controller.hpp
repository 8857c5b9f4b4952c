#pragma once
#include "web/app.hpp"

// The page that moves a local practice to the cloud account (review, backup, upload and
// verify, cutover) and the legacy archive's push endpoint.
namespace cloud_migration_controller {

void register_routes(web::App& app);

}  // namespace cloud_migration_controller
