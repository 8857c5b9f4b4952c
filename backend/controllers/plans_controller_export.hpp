#pragma once
#include "web/app.hpp"

// The Export Studio's endpoints beside the plan routes: the studio state, settings saves,
// custom presets, and the preview and download PDFs.
namespace plans_controller {

void register_export_routes(web::App& app);

}  // namespace plans_controller
