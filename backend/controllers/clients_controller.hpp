#pragma once
#include "web/app.hpp"

namespace clients_controller {

void register_routes(web::App& app);

}  // namespace clients_controller
