#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"

// Request and response values of our web layer, independent of the HTTP server library so
// that handlers and tests can build them directly.
namespace web {

struct UploadedFile {
    std::string filename;
    std::string content_type;
    std::string content;
};

class Request {
public:
    std::string method_;
    std::string path_;
    std::string query_string_;
    std::multimap<std::string, std::string> args_;     // query arguments, in arrival order
    std::vector<std::pair<std::string, std::string>> form_;  // form fields, in arrival order
    std::multimap<std::string, UploadedFile> files_;   // uploads (non-empty filename)
    std::multimap<std::string, std::string> headers_;  // names lower-cased
    std::map<std::string, std::string> cookies_;
    std::map<std::string, std::string> view_args_;
    std::string endpoint_;
    std::string body_;
    std::string remote_addr_;
    int local_port_ = 0;

    const std::string& method() const { return method_; }
    const std::string& path() const { return path_; }
    const std::string& endpoint() const { return endpoint_; }
    const std::string& body() const { return body_; }

    // Query arguments. arg() gives the first value; args_list() every value in order.
    std::optional<std::string> arg(const std::string& name) const;
    std::string arg_or(const std::string& name, const std::string& fallback = "") const;
    std::vector<std::string> args_list(const std::string& name) const;
    const std::multimap<std::string, std::string>& args() const { return args_; }

    // Form fields (urlencoded or multipart text parts). Repeated fields keep every value.
    std::optional<std::string> form(const std::string& name) const;
    std::string form_or(const std::string& name, const std::string& fallback = "") const;
    std::vector<std::string> form_list(const std::string& name) const;
    bool has_form(const std::string& name) const;
    const std::vector<std::pair<std::string, std::string>>& form_fields() const { return form_; }
    // All form fields as an object; a repeated field keeps its first value.
    Json form_json() const;

    // The uploaded file of a field, or nullptr when none was sent.
    const UploadedFile* file(const std::string& name) const;

    // The body parsed as JSON, leniently: an absent or unparsable body gives null.
    const Json& json() const;

    std::string header(const std::string& name) const;  // "" when absent
    std::optional<std::string> cookie(const std::string& name) const;

    // Path parts of the matched rule. view_arg_int throws std::out_of_range when missing.
    std::string view_arg(const std::string& name) const;
    long long view_arg_int(const std::string& name) const;

    // True when the client asked for JSON (Accept or a JSON body).
    bool wants_json() const;

private:
    mutable bool json_parsed_ = false;
    mutable Json json_;
};

struct Response {
    int status = 200;
    std::string body;
    // Bytes many answers share (a cached resource): sent in place of `body`, never copied.
    std::shared_ptr<const std::string> shared_body;
    std::string content_type = "text/html; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;

    void set_header(const std::string& name, const std::string& value);
    std::string header(const std::string& name) const;  // "" when absent
    bool has_header(const std::string& name) const;
};

// A redirect (302 unless told otherwise) to `location`.
Response redirect(const std::string& location, int status = 302);

// A JSON answer.
Response json(const Json& body, int status = 200);

// {"ok": false, "error": message} with the given status.
Response json_error(const std::string& message, int status);

// Plain text.
Response text(const std::string& body, int status = 200, const std::string& content_type = "text/plain; charset=utf-8");

struct SendOptions {
    std::string filename;       // empty: no Content-Disposition
    bool as_attachment = false; // attachment rather than inline
    std::vector<std::pair<std::string, std::string>> extra_headers;
};
// Bytes with a content type, optionally named for download.
Response send_bytes(std::string bytes, const std::string& content_type, const SendOptions& options = {});

// HTML-escapes text for the few pages the layer writes itself.
std::string escape_html(const std::string& text);

}  // namespace web
