#pragma once
#include "web/app.hpp"

// The plan template library: saving a plan as a template, the library page with its search
// and tags, renaming and deleting, and starting a client's plan from a template.
namespace templates_controller {

void register_routes(web::App& app);

}  // namespace templates_controller
