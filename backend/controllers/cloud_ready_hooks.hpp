#pragma once
#include "web/app.hpp"

// What record mode does for an account once its device is ready, before the page is served:
// the account's starter content, and this device's copy of the practice logo. Neither ever
// fails the page; each costs a cloud call only when there is something to do (the first page of
// a new account, the first page after another device changed the logo). Register after the
// request gate and before the write bridge.
namespace cloud_ready_hooks {

// Whether a request to this endpoint is a page of the account (not sign-in, the cloud
// session's own routes or a static file).
bool serves_account_page(const std::string& endpoint);

void register_hooks(web::App& app);

}  // namespace cloud_ready_hooks
