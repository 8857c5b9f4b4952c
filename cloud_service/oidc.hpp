#pragma once
#include <optional>
#include <string>

#include <pqxx/pqxx>

#include "common/json.hpp"

// Browser sign-in through an OpenID Connect issuer (authorization code with PKCE).
namespace cloud {

class Service;
void register_oidc_routes(Service& s);

// True when `url` is a loopback return address of the desktop application.
bool valid_return_url(const std::string& url);

// Opens a session for the account of this e-mail, creating the account on first sign-in.
std::string open_session(pqxx::work& tx, const std::string& email, const std::optional<std::string>& machine_id,
                         const std::optional<std::string>& app_version, Json* account_out);

}  // namespace cloud
