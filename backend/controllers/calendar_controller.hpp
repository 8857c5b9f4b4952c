#pragma once
#include "web/app.hpp"

// The month calendar and the forms that add, reschedule, mark and delete appointments; the
// client page posts its follow-ups here too.
namespace calendar_controller {

void register_routes(web::App& app);

}  // namespace calendar_controller
