#pragma once
#include <string>

#include "web/app.hpp"

// What the app serves when its database failed the check at start: one page that says so and
// offers the newest verified backups to restore, instead of an error on every page.
namespace recovery_controller {

// `problem` is what the check found, shown on the page.
void register_routes(web::App& app, const std::string& problem);

}  // namespace recovery_controller
