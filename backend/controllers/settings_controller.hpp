#pragma once
#include "web/app.hpp"

// The settings page and its routes.
namespace settings_controller {

void register_routes(web::App& app);

}  // namespace settings_controller
