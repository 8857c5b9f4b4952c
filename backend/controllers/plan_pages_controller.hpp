#pragma once
#include "common/json.hpp"
#include "web/app.hpp"

// The diet-plan pages: the plan list with its setup dialog, the client's new-plan form, the
// builder, the read-only plan view and the print view. Their JSON endpoints (save, status,
// picker, saved meals) live in plans_controller.
namespace plan_pages_controller {

void register_routes(web::App& app);

// The print layouts in the order the print view and the builder offer them:
// [{key, label, desc, family, numbers, ...extras}].
const Json& print_templates();

// "Target: 1850 kcal · P 92g · C 231g · F 51g", or "" when the plan has no energy target.
std::string target_line(const Json& plan);

// "8:00 AM" for "08:00"; nullopt for text that is not H:M.
std::optional<std::string> display_time(const Json& value);

}  // namespace plan_pages_controller
