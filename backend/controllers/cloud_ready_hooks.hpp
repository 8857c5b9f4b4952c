#pragma once
#include "web/app.hpp"

// What record mode does for an account once its device is ready, before the page is served:
// the account's starter content, and this device's copy of the practice logo. Neither ever
// fails or delays the page. Register after the request gate and before the write bridge.
namespace cloud_ready_hooks {

// Whether a request to this endpoint is a page of the account (not sign-in, the cloud
// session's own routes or a static file).
bool serves_account_page(const std::string& endpoint);

void register_hooks(web::App& app);

}  // namespace cloud_ready_hooks
