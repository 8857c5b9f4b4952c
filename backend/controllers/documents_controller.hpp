#pragma once
#include "web/app.hpp"

// The documents printed straight from the records: the consent form of a client and the
// classic PDF of a plan, shown in the window or downloaded.
namespace documents_controller {

void register_routes(web::App& app);

}  // namespace documents_controller
