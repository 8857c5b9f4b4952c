#pragma once
#include <string>

#include "web/app.hpp"

// The catalog as the plan builder and the dish form fetch it: the picker's dishes and recipes
// and the dish form's ingredient table, each a resource of its own whose address carries its
// content version, so the window keeps it across opens and restarts until the catalog changes.
namespace catalog_data_controller {

void register_routes(web::App& app);

// The addresses of the current resources (with their version).
std::string picker_dishes_url();
std::string picker_recipes_url();
std::string ingredients_url();

}  // namespace catalog_data_controller
