#pragma once
#include "web/app.hpp"

// The plan builder's JSON endpoints: creating, saving, status, copies and deletion of plans,
// saved meals, and the food picker's search, dish entries and materialising of recipes and
// ingredients as dishes. The plan pages register in plan_pages_controller.
namespace plans_controller {

void register_routes(web::App& app);

}  // namespace plans_controller
