#pragma once
#include "web/app.hpp"

// The pages that list, add, edit and delete the practice's diet recommendations.
namespace recommendations_controller {

void register_routes(web::App& app);

}  // namespace recommendations_controller
