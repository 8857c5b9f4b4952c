#pragma once
#include <string>

#include "web/app.hpp"

// Who may use the local server. Every account on the computer can reach 127.0.0.1, so the
// launcher makes a key per start and gives it to its own window (or prints it, in browser
// mode) in the first address: "/?key=...". That request gets a cookie of its own, HttpOnly
// and SameSite=Strict, and is sent on to the same page without the key; every request without
// the cookie, any other local program's among them, gets 403 and nothing else.
namespace web {

// The query argument that carries the key.
inline constexpr const char* ACCESS_KEY_ARG = "key";

// Adds the gate as the application's first before-request hook; `key` must not be empty.
// `admit`, when given, lets through a request that carries a proof of its own (it sees the
// request after routing, so it can ask for the endpoint).
void require_access_key(App& app, const std::string& key, std::function<bool(const Request&)> admit = {});

// The first address to open: `base_url` (ending in "/") with the key.
std::string keyed_url(const std::string& base_url, const std::string& key);

}  // namespace web
