#pragma once
#include "web/app.hpp"

// The Recipes menu: the card library, the detail panel's JSON (read, save, reset, delete),
// the ingredient search of line editing and the add-recipe form.
namespace recipes_controller {

void register_routes(web::App& app);

}  // namespace recipes_controller
