#pragma once
#include "web/app.hpp"

namespace dashboard_controller {

void register_routes(web::App& app);

}  // namespace dashboard_controller
