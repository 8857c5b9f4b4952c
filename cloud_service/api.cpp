#include "cloud_service/api.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "common/canonical_json.hpp"
#include "common/text.hpp"

namespace cloud {

void fail(int status, const std::string& code, const std::string& message, Json details) {
    throw ApiError(status, code, message, std::move(details));
}

web::Response error_response(const ApiError& e) {
    Json body = Json::object();
    body["ok"] = false;
    body["error"] = {{"code", e.code}, {"message", e.what()}, {"details", e.details.is_null() ? Json::object() : e.details}};
    if (e.extra.is_object())
        for (auto it = e.extra.begin(); it != e.extra.end(); ++it) body[it.key()] = it.value();
    web::Response r;
    r.status = e.status;
    r.content_type = "application/json";
    r.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    return r;
}

web::Response error_response(int status, const std::string& code, const std::string& message) {
    return error_response(ApiError(status, code, message));
}

web::Response ok(Json body) {
    Json out = Json::object();
    out["ok"] = true;
    for (auto it = body.begin(); it != body.end(); ++it) json_append_new_key(out, it.key(), it.value());
    web::Response r;
    r.content_type = "application/json";
    r.body = out.dump(-1, ' ', false, Json::error_handler_t::replace);
    return r;
}

namespace {

// Depth of raw JSON text, counted before parsing so that a hostile body is refused cheaply.
int text_depth(const std::string& s) {
    int d = 0, best = 0;
    bool in_string = false, escaped = false;
    for (char c : s) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '{' || c == '[') best = std::max(best, ++d);
        else if (c == '}' || c == ']') --d;
    }
    return best;
}

// PostgreSQL's text cannot hold U+0000: stored, a text would end at it without a word.
bool holds_nul(const Json& v) {
    std::vector<const Json*> todo{&v};
    while (!todo.empty()) {
        const Json* x = todo.back();
        todo.pop_back();
        if (x->is_string()) {
            if (x->get_ref<const std::string&>().find('\0') != std::string::npos) return true;
        } else if (x->is_structured()) {
            for (auto it = x->begin(); it != x->end(); ++it) {
                if (x->is_object() && it.key().find('\0') != std::string::npos) return true;
                todo.push_back(&*it);
            }
        }
    }
    return false;
}

}  // namespace

Json body_object(const web::Request& req) {
    const std::string& b = req.body();
    if (text_depth(b) > 64) invalid("The body nests too deeply.");
    Json v = Json::parse(b, nullptr, false);
    if (v.is_discarded() || !v.is_object()) invalid("The body must be a JSON object.");
    if (holds_nul(v)) invalid("Text must not contain the character U+0000.");
    return v;
}

std::optional<std::string> opt_string(const Json& o, const char* name, std::size_t max_chars) {
    auto it = o.find(name);
    if (it == o.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) invalid(std::string(name) + " must be text.");
    std::string s = it->get<std::string>();
    if (text::char_count(s) > max_chars) invalid(std::string(name) + " is too long.");
    return s;
}

std::string req_string(const Json& o, const char* name, std::size_t max_chars) {
    auto s = opt_string(o, name, max_chars);
    if (!s) invalid(std::string(name) + " is required.");
    return *s;
}

bool is_int(const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

std::int64_t req_int(const Json& o, const char* name) {
    auto it = o.find(name);
    if (it == o.end() || !is_int(*it)) invalid(std::string(name) + " must be an integer.");
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        invalid(std::string(name) + " is out of range.");
    return it->get<std::int64_t>();
}

std::optional<std::string> parse_uuid(const std::string& t, bool v4) {
    if (t.size() != 36) return std::nullopt;
    std::string out(36, '-');
    for (std::size_t i = 0; i < 36; ++i) {
        char c = t[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return std::nullopt;
            continue;
        }
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
        out[i] = c;
    }
    if (v4 && (out[14] != '4' || (out[19] != '8' && out[19] != '9' && out[19] != 'a' && out[19] != 'b')))
        return std::nullopt;
    return out;
}

std::string req_uuid(const Json& o, const char* name, bool v4) {
    auto it = o.find(name);
    if (it == o.end() || !it->is_string()) invalid(std::string(name) + " must be a UUID.");
    auto u = parse_uuid(it->get<std::string>(), v4);
    if (!u) invalid(std::string(name) + " must be a UUID.");
    return *u;
}

bool is_hex(const std::string& s, std::size_t length) {
    if (s.size() != length) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string time_text(std::int64_t us) {
    std::time_t secs = static_cast<std::time_t>(us / 1000000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(us % 1000000));
    return buf;
}

}  // namespace cloud
