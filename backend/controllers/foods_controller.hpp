#pragma once
#include "web/app.hpp"

// The Food Database pages: the unified list with its detail panel, the dish and ingredient
// forms, and the JSON endpoints the list page and the plan builder call.
namespace foods_controller {

void register_routes(web::App& app);

}  // namespace foods_controller
