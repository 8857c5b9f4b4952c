#pragma once
#include <set>
#include <string>

#include "web/app.hpp"

// Sign-in and sign-out in cloud mode: the sign-in pages, the e-mail code, the browser sign-in
// through the service, and the gate that keeps every other page behind a ready account.
namespace auth_controller {

// Endpoints the gate lets through whatever the sign-in state; they check it themselves.
extern const std::set<std::string> GATE_EXEMPT_ENDPOINTS;

// The sign-in routes and the values every page can read (cloud_mode, cloud_account, …).
void register_routes(web::App& app);

// The request gate: before every request, and before the write bridge's own step.
void register_gate(web::App& app);

// What the system browser may open without the window's access key: the return of a browser
// sign-in this window started (its one-time nonce is the proof) and the page that follows it.
bool admits_without_key(const web::Request& req);

}  // namespace auth_controller
