#include "web/http.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace web {

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// RFC 6266: an ASCII fallback name plus the exact UTF-8 name percent-encoded.
std::string content_disposition(const std::string& kind, const std::string& filename) {
    std::string ascii;
    std::string encoded;
    bool plain = true;
    for (unsigned char c : filename) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            ascii += static_cast<char>(c);
        } else {
            plain = false;
            if (c >= 0x80 || c < 0x20) ascii += '_';
            else ascii += '_';
        }
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '~') {
            encoded += static_cast<char>(c);
        } else {
            static const char* hex = "0123456789ABCDEF";
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 15];
        }
    }
    std::string out = kind + "; filename=\"" + ascii + "\"";
    if (!plain) out += "; filename*=UTF-8''" + encoded;
    return out;
}

}  // namespace

std::optional<std::string> Request::arg(const std::string& name) const {
    auto it = args_.find(name);
    if (it == args_.end()) return std::nullopt;
    return it->second;
}

std::string Request::arg_or(const std::string& name, const std::string& fallback) const {
    auto v = arg(name);
    return v ? *v : fallback;
}

std::vector<std::string> Request::args_list(const std::string& name) const {
    std::vector<std::string> out;
    auto range = args_.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
    return out;
}

std::optional<std::string> Request::form(const std::string& name) const {
    for (const auto& [k, v] : form_)
        if (k == name) return v;
    return std::nullopt;
}

std::string Request::form_or(const std::string& name, const std::string& fallback) const {
    auto v = form(name);
    return v ? *v : fallback;
}

std::vector<std::string> Request::form_list(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : form_)
        if (k == name) out.push_back(v);
    return out;
}

bool Request::has_form(const std::string& name) const { return form(name).has_value(); }

Json Request::form_json() const {
    Json out = Json::object();
    for (const auto& [k, v] : form_)
        if (!out.contains(k)) out[k] = v;
    return out;
}

const UploadedFile* Request::file(const std::string& name) const {
    auto it = files_.find(name);
    return it == files_.end() ? nullptr : &it->second;
}

const Json& Request::json() const {
    if (!json_parsed_) {
        json_parsed_ = true;
        json_ = parse_json(body_);
    }
    return json_;
}

std::string Request::header(const std::string& name) const {
    auto it = headers_.find(lower(name));
    return it == headers_.end() ? std::string() : it->second;
}

std::optional<std::string> Request::cookie(const std::string& name) const {
    auto it = cookies_.find(name);
    if (it == cookies_.end()) return std::nullopt;
    return it->second;
}

std::string Request::view_arg(const std::string& name) const {
    auto it = view_args_.find(name);
    return it == view_args_.end() ? std::string() : it->second;
}

long long Request::view_arg_int(const std::string& name) const {
    auto it = view_args_.find(name);
    if (it == view_args_.end()) throw std::out_of_range("no path part named " + name);
    return std::stoll(it->second);
}

bool Request::wants_json() const {
    const std::string accept = header("accept");
    const std::string ctype = header("content-type");
    return accept.find("application/json") != std::string::npos ||
           ctype.find("application/json") != std::string::npos;
}

void Response::set_header(const std::string& name, const std::string& value) {
    const std::string key = lower(name);
    if (key == "content-type") {
        content_type = value;
        return;
    }
    for (auto& [k, v] : headers) {
        if (lower(k) == key) {
            v = value;
            return;
        }
    }
    headers.emplace_back(name, value);
}

std::string Response::header(const std::string& name) const {
    const std::string key = lower(name);
    if (key == "content-type") return content_type;
    for (const auto& [k, v] : headers)
        if (lower(k) == key) return v;
    return {};
}

bool Response::has_header(const std::string& name) const {
    const std::string key = lower(name);
    if (key == "content-type") return !content_type.empty();
    for (const auto& [k, v] : headers)
        if (lower(k) == key) return true;
    return false;
}

Response redirect(const std::string& location, int status) {
    Response r;
    r.status = status;
    r.set_header("Location", location);
    r.body = "<!doctype html><title>Redirecting</title><p>Redirecting to <a href=\"" + escape_html(location) +
             "\">" + escape_html(location) + "</a>.</p>";
    return r;
}

Response json(const Json& body, int status) {
    Response r;
    r.status = status;
    r.content_type = "application/json";
    r.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    return r;
}

Response json_error(const std::string& message, int status) {
    return json(Json{{"ok", false}, {"error", message}}, status);
}

Response text(const std::string& body, int status, const std::string& content_type) {
    Response r;
    r.status = status;
    r.body = body;
    r.content_type = content_type;
    return r;
}

Response send_bytes(std::string bytes, const std::string& content_type, const SendOptions& options) {
    Response r;
    r.body = std::move(bytes);
    r.content_type = content_type;
    if (!options.filename.empty())
        r.set_header("Content-Disposition",
                     content_disposition(options.as_attachment ? "attachment" : "inline", options.filename));
    for (const auto& [k, v] : options.extra_headers) r.set_header(k, v);
    return r;
}

std::string escape_html(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace web
