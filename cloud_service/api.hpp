#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/json.hpp"
#include "web/http.hpp"

// What every endpoint of the service shares: the error answer, reading the JSON body and its
// fields strictly, the text forms of ids and times.
namespace cloud {

// A refusal with its status and code; the route layer turns it into the error body.
struct ApiError : std::runtime_error {
    int status;
    std::string code;
    Json details;
    Json extra;  // members added at the top level of the error body (the lease of device_in_use)
    ApiError(int status, std::string code, const std::string& message, Json details = Json::object(),
             Json extra = Json::object())
        : std::runtime_error(message), status(status), code(std::move(code)), details(std::move(details)),
          extra(std::move(extra)) {}
};

[[noreturn]] void fail(int status, const std::string& code, const std::string& message,
                       Json details = Json::object());
[[noreturn]] inline void invalid(const std::string& message) { fail(400, "invalid_request", message); }

web::Response error_response(const ApiError& e);
web::Response error_response(int status, const std::string& code, const std::string& message);
// {ok: true, ...body}
web::Response ok(Json body = Json::object());

// The body as a JSON object: refuses bodies that are not JSON objects or nest too deeply.
Json body_object(const web::Request& req);

// Strict field readers: a missing or wrongly typed field is invalid_request.
std::string req_string(const Json& o, const char* name, std::size_t max_chars = 100000);
std::optional<std::string> opt_string(const Json& o, const char* name, std::size_t max_chars = 100000);
std::int64_t req_int(const Json& o, const char* name);
bool is_int(const Json& v);

// Canonical lower-case form of a UUID, or nullopt when `text` is not one; `v4` asks for version 4.
std::optional<std::string> parse_uuid(const std::string& text, bool v4 = false);
std::string req_uuid(const Json& o, const char* name, bool v4 = false);

bool is_hex(const std::string& s, std::size_t length);  // lower-case hex of exactly that length

// Microseconds since the epoch, and the fixed-width UTC text of such a time.
std::int64_t now_us();
std::string time_text(std::int64_t us);

}  // namespace cloud
