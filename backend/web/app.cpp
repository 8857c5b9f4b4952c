#include "web/app.hpp"

#include "web/worker_pool.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "common/crypto.hpp"
#include "common/log.hpp"
#include "common/memory.hpp"
#include "common/numbers.hpp"
#include "common/errors.hpp"
#include "web/empty_multipart.hpp"
#include "web/static_files.hpp"

namespace web {

namespace detail {

// One stretch between slashes in a rule. Segment takes any non-empty stretch, Int takes digits,
// and Path takes the rest of the address, slashes included.
struct Part {
    enum Kind { Literal, Segment, Int, Path } kind = Literal;
    std::string text;  // literal text, or the parameter name
};

// The method names are upper-case and compared exactly with the request's. route() adds HEAD
// wherever GET is present.
struct Rule {
    std::string pattern;
    std::string endpoint;
    std::vector<std::string> methods;
    std::vector<Part> parts;  // split at '/' boundaries; a Path part swallows the rest
    Handler handler;
};

// Turns "get, post" into GET and POST. Spaces are removed and letters raised because handle
// compares the names exactly; empty items are dropped.
std::vector<std::string> split_methods(const std::string& methods) {
    std::vector<std::string> out;
    std::stringstream ss(methods);
    std::string m;
    while (std::getline(ss, m, ',')) {
        m.erase(std::remove_if(m.begin(), m.end(), ::isspace), m.end());
        std::transform(m.begin(), m.end(), m.begin(), ::toupper);
        if (!m.empty()) out.push_back(m);
    }
    return out;
}

// "/clients/<int:client_id>/edit" -> ["clients", Int(client_id), "edit"]; a leading "/" and
// a trailing "/" are kept as part of the literal comparison through `trailing_slash`.
std::vector<Part> parse_rule(const std::string& rule) {
    // A malformed rule is a programming mistake, so it is thrown at registration, before the rule
    // can be stored.
    if (rule.empty() || rule[0] != '/') throw std::logic_error("URL rules start with '/': " + rule);
    std::vector<Part> parts;
    std::size_t i = 1;
    // The test is <= so that the empty stretch after a final slash is kept: "/" gives one empty
    // literal, and "/a/" gives "a" and an empty literal. That is what makes "/a" and "/a/"
    // different addresses.
    while (i <= rule.size()) {
        std::size_t j = rule.find('/', i);
        if (j == std::string::npos) j = rule.size();
        std::string seg = rule.substr(i, j - i);
        Part p;
        if (seg.size() > 2 && seg.front() == '<' && seg.back() == '>') {
            std::string inner = seg.substr(1, seg.size() - 2);
            auto colon = inner.find(':');
            std::string conv = colon == std::string::npos ? "" : inner.substr(0, colon);
            p.text = colon == std::string::npos ? inner : inner.substr(colon + 1);
            // A parameter without a converter, such as <name>, is treated like <string:name>.
            if (conv.empty() || conv == "string") p.kind = Part::Segment;
            else if (conv == "int") p.kind = Part::Int;
            else if (conv == "path") p.kind = Part::Path;
            else throw std::logic_error("unknown path converter in " + rule);
        } else {
            p.kind = Part::Literal;
            p.text = seg;
        }
        parts.push_back(p);
        if (j == rule.size()) break;
        i = j + 1;
    }
    return parts;
}

// Walks the rule's parts and the path together, with pos at the start of the current stretch. args
// can already hold entries when the match fails at a later part, so give each rule a fresh map.
bool match_rule(const Rule& rule, const std::string& path, std::map<std::string, std::string>& args) {
    if (path.empty() || path[0] != '/') return false;
    std::size_t pos = 1;
    for (std::size_t k = 0; k < rule.parts.size(); ++k) {
        const Part& part = rule.parts[k];
        if (part.kind == Part::Path) {
            if (pos >= path.size()) return false;
            args[part.text] = path.substr(pos);
            // A Path part takes the remainder at once, so it has to be the last part; a rule that
            // goes on after it never matches.
            return k + 1 == rule.parts.size();
        }
        std::size_t end = path.find('/', pos);
        const bool last = k + 1 == rule.parts.size();
        if (end == std::string::npos) end = path.size();
        // The last part has to reach the end of the path and an earlier one must not. The rule
        // "/clients" refuses "/clients/7", where the stretch ends at 8 of 10, and
        // "/clients/<int:id>" refuses "/clients", which ends before the second part.
        if (last && end != path.size()) return false;
        if (!last && end == path.size()) return false;
        std::string seg = path.substr(pos, end - pos);
        switch (part.kind) {
            case Part::Literal:
                if (seg != part.text) return false;
                break;
            case Part::Segment:
                if (seg.empty()) return false;
                args[part.text] = seg;
                break;
            case Part::Int:
                // At most 18 digits are accepted, so the number always fits a signed 64-bit
                // integer. A sign is not a digit, so "-5" does not match.
                if (seg.empty() || seg.size() > 18 ||
                    !std::all_of(seg.begin(), seg.end(), [](unsigned char c) { return std::isdigit(c); }))
                    return false;
                args[part.text] = seg;
                break;
            case Part::Path: break;
        }
        pos = end + 1;
    }
    return true;
}

// Percent-encodes byte by byte: "é" becomes %C3%A9 and a space becomes %20, never "+". The bytes
// are unsigned so that c >> 4 stays within the 16 hex digits.
void url_quote_into(std::string& out, std::string_view s, bool keep_slash) {
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
}

std::string url_quote(const std::string& s, bool keep_slash) {
    std::string out;
    url_quote_into(out, s, keep_slash);
    return out;
}

// Gives the text of a parameter before quoting. Bools are written as Python writes them, "True"
// and "False", and lists, dicts and null fall through to their JSON text.
std::string json_to_url_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // A whole float loses its fraction, so 3.0 goes into an address as "3" and can still match
        // an Int part.
        if (d == static_cast<double>(static_cast<long long>(d))) return std::to_string(static_cast<long long>(d));
        std::ostringstream ss;
        ss << d;
        return ss.str();
    }
    return v.dump();
}

// State of one request, living on the stack of App::handle; app and request are borrowed, not
// owned. The session is sent back to the browser only if session_modified was set.
struct RequestContext {
    App* app = nullptr;
    Request* request = nullptr;
    Json session = Json::object();
    bool session_modified = false;
    bool flashes_taken = false;
    Json flashes = Json::array();  // a page may ask for its notices more than once
};

// Null while the thread is not handling a request. Each worker thread has its own, so requests
// running side by side do not see each other's session.
thread_local RequestContext* tl_context = nullptr;
// Lets current_app() work outside a request, for instance when a template is rendered by other
// code. It names the App constructed last.
std::atomic<App*> last_app{nullptr};

const char* SESSION_COOKIE = "session";

// The cookie is the encoded JSON, a dot and the encoded signature. The signature covers the
// encoded text, so load_session can check it before decoding anything. The data is signed but not
// encrypted: whoever holds the cookie can read it.
std::string sign_session(const std::string& key, const Json& data) {
    const std::string payload = crypto::base64url_encode(data.dump());
    return payload + "." + crypto::base64url_encode(crypto::hmac_sha256(key, payload));
}

// A missing dot, text that does not decode, a wrong signature or JSON that is not an object all
// give an empty session, so such a cookie acts as a fresh start and not as an error.
Json load_session(const std::string& key, const std::string& cookie) {
    auto dot = cookie.rfind('.');
    if (dot == std::string::npos) return Json::object();
    const std::string payload = cookie.substr(0, dot);
    std::string sig;
    if (!crypto::base64url_decode(cookie.substr(dot + 1), sig)) return Json::object();
    // The signature is checked before the payload is decoded or parsed. After the signing key
    // changes, existing cookies fail here and their sessions start empty.
    if (!crypto::equal_constant_time(sig, crypto::hmac_sha256(key, payload))) return Json::object();
    std::string raw;
    if (!crypto::base64url_decode(payload, raw)) return Json::object();
    Json data = parse_json(raw);
    if (!data.is_object()) return Json::object();
    return data;
}

// Splits a header such as a=1; b="x y" into names and values. When a name is repeated the first
// one is kept, and items without "=" or without a name are skipped.
std::map<std::string, std::string> parse_cookies(const std::string& header) {
    std::map<std::string, std::string> out;
    std::size_t i = 0;
    while (i < header.size()) {
        std::size_t j = header.find(';', i);
        if (j == std::string::npos) j = header.size();
        std::string item = header.substr(i, j - i);
        // Splitting at the first "=" keeps further ones in the value, as in "a=b=c".
        auto eq = item.find('=');
        if (eq != std::string::npos) {
            auto trim = [](std::string s) {
                s.erase(0, s.find_first_not_of(" \t"));
                // For blank text the erase before this has removed everything; find_last_not_of
                // then gives npos, and npos + 1 wraps to 0, which is a valid place to erase from
                // in an empty string.
                s.erase(s.find_last_not_of(" \t") + 1);
                return s;
            };
            std::string name = trim(item.substr(0, eq));
            std::string value = trim(item.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            if (!name.empty() && !out.count(name)) out[name] = value;
        }
        i = j + 1;
    }
    return out;
}

// The lambda takes an unsigned char because tolower is undefined for negative values, which a
// plain char can have for bytes above 127.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The loopback names this server answers to, with its port.
bool is_loopback_host(const std::string& host_header, int port) {
    // The port is part of the comparison: with port 8080, "LocalHost:8080" matches, but
    // "localhost" alone or with another port does not.
    const std::string h = lower(host_header);
    const std::string p = ":" + std::to_string(port);
    return h == "127.0.0.1" + p || h == "localhost" + p || h == "[::1]" + p;
}

// The scheme://host:port part of a URL, lower-cased.
std::string origin_of(const std::string& url) {
    auto scheme = url.find("://");
    if (scheme == std::string::npos) return lower(url);
    auto end = url.find_first_of("/?#", scheme + 3);
    return lower(url.substr(0, end));
}

}  // namespace detail

using namespace detail;

struct App::Impl {
    std::vector<Rule> rules;
    std::map<std::string, std::size_t> by_endpoint;
    std::vector<BeforeHook> before;
    std::vector<AfterHook> after;
    std::vector<TeardownHook> teardowns;
    std::vector<std::function<Json()>> context_values;
    std::vector<std::pair<std::optional<std::string>, UrlDefaults>> url_defaults;  // (endpoint or any, fn)
    std::unique_ptr<templating::Environment> env;
    std::unique_ptr<httplib::Server> server;
    std::atomic<bool> listen_entered{false};
    std::atomic<bool> listen_returned{false};
    std::atomic<bool> stopped{false};
};

App::App(AppConfig config) : impl_(std::make_unique<Impl>()), config_(std::move(config)) {
    if (config_.secret_key.empty()) throw std::invalid_argument("the session-signing key must not be empty");
    impl_->env = std::make_unique<templating::Environment>(config_.templates_dir, config_.debug);
    auto& env = *impl_->env;
    env.add_function("url_for", [this](const templating::Args& args, const templating::Kwargs& kwargs) -> Json {
        if (args.empty() || !args[0].is_string()) throw std::invalid_argument("url_for needs an endpoint name");
        const auto anchor_at = kwargs.find("_anchor");
        if (anchor_at == kwargs.end()) return url_for(args[0].get<std::string>(), kwargs);
        const std::string anchor = anchor_at->is_string() ? anchor_at->get<std::string>() : anchor_at->dump();
        Json params = kwargs;
        params.erase("_anchor");
        return url_for(args[0].get<std::string>(), params, anchor);
    });
    env.add_function("endpoint_exists", [this](const templating::Args& args, const templating::Kwargs&) -> Json {
        return !args.empty() && args[0].is_string() && has_endpoint(args[0].get<std::string>());
    });
    env.add_function("get_flashed_messages", [](const templating::Args&, const templating::Kwargs&) -> Json {
        return tl_context ? take_flashed_messages() : Json::array();
    });
    env.set_context_provider([this]() -> Json {
        Json ctx = Json::object();
        for (const auto& values : impl_->context_values) {
            const Json more = values();
            for (const auto& [k, v] : more.items()) ctx[k] = v;
        }
        if (tl_context && tl_context->request) {
            const Request& r = *tl_context->request;
            Json args = Json::object();
            for (const auto& [k, v] : r.args())
                if (!args.contains(k)) args[k] = v;
            ctx["request"] = {{"endpoint", r.endpoint()}, {"path", r.path()}, {"method", r.method()}, {"args", args}};
        }
        return ctx;
    });
    route("GET", "/static/<path:filename>", "static", [this](Request& req) {
        return serve_static(config_.static_dir, req.view_arg("filename"), req);
    });
    last_app.store(this);
}

App::~App() {
    // Clears last_app only if it still points here, so destroying an older App leaves a newer one
    // in place. A failed exchange writes into its first argument, hence the local copy.
    App* self = this;
    last_app.compare_exchange_strong(self, nullptr);
}

// Rules are tried in the order they are registered, so put a specific address before a general one
// that also matches it. Endpoint names must be unique, because url_for finds the rule by name.
void App::route(const std::string& methods, const std::string& rule, const std::string& endpoint, Handler handler) {
    if (impl_->by_endpoint.count(endpoint)) throw std::logic_error("endpoint registered twice: " + endpoint);
    // parse_rule can throw, so the rule is built completely before either container is changed.
    Rule r{rule, endpoint, split_methods(methods), parse_rule(rule), std::move(handler)};
    // HEAD requests run the GET handler; without this they would get a 405.
    if (std::find(r.methods.begin(), r.methods.end(), "GET") != r.methods.end()) r.methods.push_back("HEAD");
    // The size before the push_back is the position the new rule will have.
    impl_->by_endpoint[endpoint] = impl_->rules.size();
    impl_->rules.push_back(std::move(r));
}

void App::context_values(std::function<Json()> values) { impl_->context_values.push_back(std::move(values)); }

void App::before_request(BeforeHook hook) { impl_->before.push_back(std::move(hook)); }
void App::after_request(AfterHook hook) { impl_->after.push_back(std::move(hook)); }
void App::teardown(TeardownHook hook) { impl_->teardowns.push_back(std::move(hook)); }
// An empty endpoint means the function runs for every endpoint.
void App::url_defaults(UrlDefaults fn) { impl_->url_defaults.emplace_back(std::nullopt, std::move(fn)); }
void App::url_defaults(const std::string& endpoint, UrlDefaults fn) { impl_->url_defaults.emplace_back(endpoint, std::move(fn)); }

std::vector<App::RouteInfo> App::routes() const {
    std::vector<RouteInfo> out;
    for (const Rule& r : impl_->rules) out.push_back({r.pattern, r.endpoint, r.methods});
    return out;
}

bool App::has_endpoint(const std::string& endpoint) const { return impl_->by_endpoint.count(endpoint) > 0; }

templating::Environment& App::templates() { return *impl_->env; }

// Builds an address from a rule: parameters named in the rule fill the path, and the others become
// the query. The rule "/clients/<int:client_id>/edit" with client_id 7 and tab "notes" gives
// "/clients/7/edit?tab=notes".
std::string App::url_for(const std::string& endpoint, const Json& params_in, const std::string& anchor) const {
    auto it = impl_->by_endpoint.find(endpoint);
    if (it == impl_->by_endpoint.end()) throw std::invalid_argument("Could not build url for endpoint '" + endpoint + "'.");
    static const Json no_params = Json::object();
    const Json* params = params_in.is_object() ? &params_in : &no_params;
    // Pages build thousands of links; the values are copied only when a default may add to them.
    Json with_defaults;
    for (const auto& [only, fn] : impl_->url_defaults) {
        if (only && *only != endpoint) continue;
        // True only for the first default that applies; later ones work on the same copy and see
        // what earlier ones added. The caller's object is never changed.
        if (params != &with_defaults) {
            with_defaults = *params;
            params = &with_defaults;
        }
        fn(endpoint, with_defaults);
    }
    const Rule& rule = impl_->rules[it->second];
    std::string url;
    url.reserve(64);
    // The views refer to names stored in the rule, which outlives this call. They keep a parameter
    // used in the path from being repeated in the query.
    std::vector<std::string_view> in_path;
    for (const auto& part : rule.parts) {
        url += '/';
        if (part.kind == Part::Literal) {
            url += part.text;
            continue;
        }
        const auto value = params->find(part.text);
        // A null counts as missing, since a path cannot leave a part out.
        if (value == params->end() || value->is_null())
            throw std::invalid_argument("Could not build url for endpoint '" + endpoint + "': missing " + part.text + ".");
        // Slashes survive only in a Path part: "css/a b.css" becomes "css/a%20b.css", while in a
        // Segment a slash turns into %2F and so stays within its stretch.
        url_quote_into(url, json_to_url_text(*value), part.kind == Part::Path);
        in_path.push_back(part.text);
    }
    if (url.empty()) url = "/";
    bool first = true;
    for (auto p = params->begin(); p != params->end(); ++p) {
        if (std::find(in_path.begin(), in_path.end(), p.key()) != in_path.end()) continue;
        auto add = [&](const Json& v) {
            // A null leaves the parameter out of the query, so a caller can pass an optional value
            // without testing it first.
            if (v.is_null()) return;
            url += first ? '?' : '&';
            first = false;
            url_quote_into(url, p.key(), false);
            url += '=';
            url_quote_into(url, json_to_url_text(v), false);
        };
        // A list repeats the name: tag with "a" and "b" gives "?tag=a&tag=b", and an empty list
        // adds nothing.
        if (p.value().is_array()) for (const auto& v : p.value()) add(v);
        else add(p.value());
    }
    if (!anchor.empty()) {
        url += '#';
        url_quote_into(url, anchor, false);
    }
    return url;
}

namespace {

// 100,000 characters of Latin text, or about a third of that in an Indian script.
constexpr std::size_t MAX_FORM_FIELD_BYTES = 100000;

// Answers in JSON or HTML, whichever the request asks for. It reads tl_context, so handle calls it
// before putting the outer context back.
Response error_page(App& app, int code, const std::string& title, const std::string& message) {
    const bool json_wanted = tl_context && tl_context->request && tl_context->request->wants_json();
    if (json_wanted) return json_error(message.empty() ? title : message, code);
    Response r;
    r.status = code;
    // error.html may be missing or be the very template that failed, so a failure here falls back
    // to a small built-in page. No template escapes that page, so escape_html is called on each
    // value.
    try {
        r.body = app.templates().render("error.html", {{"code", code}, {"title", title}, {"message", message}});
    } catch (const std::exception&) {
        r.body = "<!doctype html><meta charset=\"utf-8\"><title>" + escape_html(title) + "</title><h1>" +
                 escape_html(title) + "</h1><p>" + escape_html(message) + "</p>";
    }
    return r;
}

}  // namespace

// Takes a request through its stages: origin and size checks, route matching, before hooks,
// handler, after hooks, teardown hooks and session cookie. Once answered is set, the remaining
// stages up to the handler are skipped, but after and teardown hooks still run, for refused and
// failed requests too.
Response App::handle(Request& req) {
    RequestContext ctx;
    ctx.app = this;
    ctx.request = &req;
    // Kept so that a handler can call handle again on the same thread, after which the outer
    // request gets its own context back.
    RequestContext* outer = tl_context;
    tl_context = &ctx;
    if (auto c = req.cookie(SESSION_COOKIE)) ctx.session = load_session(config_.secret_key, *c);

    Response res;
    bool answered = false;
    try {
        // Any web page the user opens can send requests to a loopback port: refuse requests
        // that name another host (DNS rebinding) or come from another origin's page.
        if (req.local_port_ > 0 && !is_loopback_host(req.header("host"), req.local_port_)) {
            // The check needs the port the request arrived on, which bind's handler fills in; a
            // request whose local_port_ is not above 0 skips it.
            res = text("Forbidden: unknown host.", 403);
            answered = true;
        } else if (req.method() != "GET" && req.method() != "HEAD" && req.method() != "OPTIONS") {
            // GET, HEAD and OPTIONS are not checked for origin, so a handler registered for them
            // must not change data. For other methods the Referer stands in when there is no
            // Origin header.
            std::string origin = req.header("origin");
            if (origin.empty() && !req.header("referer").empty()) origin = origin_of(req.header("referer"));
            if (!origin.empty()) {
                const std::string o = lower(origin);
                const std::string host = o.rfind("http://", 0) == 0 ? o.substr(7) : std::string();
                // With a known port the origin must be one of the loopback names. Without one,
                // marked by -1, it must equal the request's own Host header.
                const int port = req.local_port_ > 0 ? req.local_port_ : -1;
                if (host.empty() || (port > 0 && !is_loopback_host(host, port)) ||
                    (port <= 0 && lower(req.header("host")) != host)) {
                    res = text("Forbidden: cross-origin request.", 403);
                    answered = true;
                }
            }
        }
        if (!answered) {
            // The forms' own limits give the message beside a field; this is the backstop for
            // whatever a page does not limit, so that no record ever holds megabytes of text.
            for (const auto& [name, value] : req.form_) {
                if (value.size() <= MAX_FORM_FIELD_BYTES) continue;
                const std::string message = "A field is too long to save (at most 100,000 characters).";
                res = req.wants_json() ? json_error(message, 400) : text(message, 400);
                answered = true;
                break;
            }
        }
        const Rule* matched = nullptr;
        // Remembers that the address exists under another method, which gives a 405 in place of a
        // 404. The search goes on, as a later rule may have the same path with the right method.
        bool method_mismatch = false;
        if (!answered) {
            for (const auto& rule : impl_->rules) {
                // Fresh for each rule, since a failed match can leave entries behind.
                std::map<std::string, std::string> args;
                if (!match_rule(rule, req.path(), args)) continue;
                if (std::find(rule.methods.begin(), rule.methods.end(), req.method()) == rule.methods.end()) {
                    method_mismatch = true;
                    continue;
                }
                matched = &rule;
                req.view_args_ = std::move(args);
                req.endpoint_ = rule.endpoint;
                break;
            }
        }
        if (!answered) {
            // Hooks run after matching, so they can read the endpoint and path arguments, and they
            // also run when no rule matched. The first hook to return a response ends the loop and
            // the handler is not called.
            for (const auto& hook : impl_->before) {
                if (auto r = hook(req)) {
                    res = std::move(*r);
                    answered = true;
                    break;
                }
            }
        }
        if (!answered) {
            if (matched) res = matched->handler(req);
            else if (method_mismatch) res = error_page(*this, 405, "Method Not Allowed", "This address does not accept that kind of request.");
            else res = error_page(*this, 404, "Not Found", "The page you asked for does not exist.");
        }
    } catch (const ValidationError& e) {
        // Validation, not-found and conflict errors show their own message to the user, so word it
        // for the page. The handlers for 500 answers show theirs only in debug mode and log it in
        // any case.
        res = error_page(*this, 400, "Bad Request", e.what());
    } catch (const NotFoundError& e) {
        res = error_page(*this, 404, "Not Found", e.what());
    } catch (const ConflictError& e) {
        res = error_page(*this, 409, "Conflict", e.what());
    } catch (const templating::TemplateError& e) {
        log_lines::error(std::string("Template error: ") + e.what());
        res = error_page(*this, 500, "Internal Server Error", config_.debug ? e.what() : "Something went wrong on our side.");
    } catch (const std::exception& e) {
        log_lines::error("Request failed: " + req.method() + " " + req.path() + ": " + e.what());
        res = error_page(*this, 500, "Internal Server Error", config_.debug ? e.what() : "Something went wrong on our side.");
    }
    try {
        // After hooks run in reverse order of registration, so the one registered first has the
        // last word on the response.
        for (auto it = impl_->after.rbegin(); it != impl_->after.rend(); ++it) (*it)(req, res);
    } catch (const std::exception& e) {
        log_lines::error(std::string("After-request hook failed: ") + e.what());
        // The whole response is replaced, including headers set by hooks that had already run, and
        // the remaining after hooks are skipped.
        res = error_page(*this, 500, "Internal Server Error", config_.debug ? e.what() : "Something went wrong on our side.");
    }
    for (const auto& hook : impl_->teardowns) {
        // Each hook has its own try, so one that fails does not keep the others from running.
        try {
            hook(req);
        } catch (const std::exception& e) {
            log_lines::error(std::string("Teardown hook failed: ") + e.what());
        }
    }
    // Comes after all hooks and rendering, so changes they make to the session are still saved,
    // such as notices removed when a page shows them.
    if (ctx.session_modified) {
        std::string cookie = std::string(SESSION_COOKIE) + "=";
        // An empty session deletes the cookie: an empty value with Max-Age=0 makes the browser
        // drop it.
        if (ctx.session.empty()) cookie += "; Max-Age=0";
        else cookie += sign_session(config_.secret_key, ctx.session);
        cookie += "; Path=/; HttpOnly; SameSite=Lax";
        // Appended, not assigned, so cookies the handler has set itself are kept.
        res.headers.emplace_back("Set-Cookie", cookie);
    }
    tl_context = outer;
    return res;
}

namespace {

// 524,288 bytes; a body of this size or more is streamed.
constexpr std::size_t LARGE_ANSWER_BYTES = 512u << 10;

// Where the pre-routing handler keeps the content type of a multipart body it reads raw.
constexpr const char* HELD_MULTIPART_TYPE = "X-Quorvina-Held-Multipart-Type";

// Any page the user opens elsewhere could otherwise frame ours and trick clicks into it, or
// have a download read as script.
void add_protective_headers(httplib::Response& res) {
    const auto set = [&res](const char* name, const char* value) {
        // A header already set by a handler is kept, so a page can choose its own policy. The test
        // also prevents duplicates when this runs again in the error handler for the same answer.
        if (!res.has_header(name)) res.set_header(name, value);
    };
    set("X-Frame-Options", "DENY");
    set("Content-Security-Policy", "frame-ancestors 'none'");
    set("X-Content-Type-Options", "nosniff");
}

}  // namespace

int App::bind(int port) {
    impl_->server = std::make_unique<httplib::Server>();
    auto& svr = *impl_->server;
    const auto threads = static_cast<std::size_t>(std::max(2, config_.threads));
    const auto max_threads = std::max(threads, static_cast<std::size_t>(config_.max_threads));
    svr.new_task_queue = [threads, max_threads] { return new detail::WorkerPool(threads, max_threads); };
    svr.set_payload_max_length(config_.max_body_bytes);
    svr.set_keep_alive_max_count(1000);
    // An idle kept-alive connection holds a worker, and the server notices a stop only when
    // it times out: the library's 5 s made every stop (and every test's teardown) wait that
    // long. A new connection on 127.0.0.1 costs a fraction of a millisecond.
    svr.set_keep_alive_timeout(1);
    // Headers and body go out in separate writes; without this, Nagle and delayed ACKs add
    // about 40 ms to every keep-alive answer.
    svr.set_tcp_nodelay(true);
    // The library's default also sets SO_REUSEPORT, which lets a second server bind a port
    // that is in use; keep only SO_REUSEADDR so a taken port is refused.
    auto listening = std::make_shared<socket_t>(INVALID_SOCKET);
    svr.set_socket_options([listening](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&yes), sizeof yes);
        *listening = sock;
    });
    auto handler = [this](const httplib::Request& hreq, httplib::Response& hres) {
        // Compressing answers to a browser on the same machine costs time and saves nothing
        // (the library's brotli took seconds on a 2 MB page), so the library is never asked to:
        // it decides from this header after the handler returns, so the header is taken out
        // once our copy of the request has it (resources compressed once ahead of time read
        // it). The request object is the library's own mutable local, handed to handlers as
        // const.
        if (hreq.has_header(HELD_MULTIPART_TYPE)) {
            // A field-less form, read raw (see the pre-routing handler): give it back its type;
            // it reaches the route as an empty form.
            auto& headers = const_cast<httplib::Request&>(hreq).headers;
            const std::string type = hreq.get_header_value(HELD_MULTIPART_TYPE);
            headers.erase(HELD_MULTIPART_TYPE);
            if (!empty_multipart::is_closing_only(hreq.body, empty_multipart::boundary_of(type))) {
                hres.status = 400;
                add_protective_headers(hres);
                hres.set_content("Bad request.", "text/plain; charset=utf-8");
                return;
            }
            headers.erase("Content-Type");
            headers.emplace("Content-Type", type);
        }
        Request req;
        req.method_ = hreq.method;
        req.path_ = hreq.path;
        req.body_ = hreq.body;
        req.remote_addr_ = hreq.remote_addr;
        req.local_port_ = hreq.local_port;
        for (const auto& [k, v] : hreq.headers) {
            std::string name = lower(k);
            // The content type may carry the blank the pre-routing step put before it.
            const std::size_t from = name == "content-type" ? std::min(v.find_first_not_of(' '), v.size()) : 0;
            req.headers_.emplace(std::move(name), v.substr(from));
        }
        const_cast<httplib::Request&>(hreq).headers.erase("Accept-Encoding");
        auto q = hreq.target.find('?');
        if (q != std::string::npos) {
            req.query_string_ = hreq.target.substr(q + 1);
            httplib::Params params;
            httplib::detail::parse_query_text(req.query_string_, params);
            for (const auto& [k, v] : params) req.args_.emplace(k, v);
        }
        const std::string ctype = lower(req.header("content-type"));
        if (ctype.rfind("application/x-www-form-urlencoded", 0) == 0) {
            // Parse in arrival order so that repeated fields keep their order.
            std::size_t i = 0;
            const std::string& b = req.body_;
            while (i <= b.size()) {
                std::size_t j = b.find('&', i);
                if (j == std::string::npos) j = b.size();
                std::string item = b.substr(i, j - i);
                if (!item.empty()) {
                    auto eq = item.find('=');
                    std::string k = httplib::detail::decode_url(item.substr(0, eq), true);
                    std::string v = eq == std::string::npos ? "" : httplib::detail::decode_url(item.substr(eq + 1), true);
                    req.form_.emplace_back(std::move(k), std::move(v));
                }
                i = j + 1;
            }
        } else if (hreq.is_multipart_form_data()) {
            for (const auto& [name, part] : hreq.files) {
                if (part.filename.empty()) req.form_.emplace_back(name, part.content);
                else req.files_.emplace(name, UploadedFile{part.filename, part.content_type, part.content});
            }
        }
        req.cookies_ = parse_cookies(req.header("cookie"));
        Response res = handle(req);
        hres.status = res.status;
        for (const auto& [k, v] : res.headers) hres.headers.emplace(k, v);
        add_protective_headers(hres);
        if (res.status == 304) {
            // no body and no content type on a not-modified answer
        } else if (res.shared_body) {
            auto body = std::move(res.shared_body);
            const std::string* text = body.get();
            hres.set_content_provider(
                text->size(), res.content_type.empty() ? "application/octet-stream" : res.content_type,
                [text](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    return sink.write(text->data() + offset, std::min(length, text->size() - offset));
                },
                [body](bool) mutable { body.reset(); });
        } else if (res.body.size() >= LARGE_ANSWER_BYTES) {
            // The library copies a body it is given; a large one is streamed from ours instead.
            // Once it is sent, it and whatever building it freed are handed back to the system:
            // otherwise every worker that ever built a large answer would keep that much.
            auto body = std::make_shared<std::string>(std::move(res.body));
            const std::string* text = body.get();
            hres.set_content_provider(
                text->size(), res.content_type.empty() ? "application/octet-stream" : res.content_type,
                [text](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    return sink.write(text->data() + offset, std::min(length, text->size() - offset));
                },
                [body](bool) mutable {
                    body.reset();
                    memory::release_thread_free();
                });
        } else {
            hres.set_content(std::move(res.body), res.content_type.empty() ? "application/octet-stream" : res.content_type.c_str());
        }
    };
    // Runs before the library reads the body: a multipart body too short to hold a field is
    // read as plain bytes, since the library's parser refuses the closing delimiter alone.
    // The library also refuses a url-encoded body past 8 KB with 413 by itself, whatever the
    // payload limit says, and only for a type written exactly so: a form of a few long text
    // fields would fail where the same form sent as multipart passes. We parse those bodies
    // ourselves (above), so the type is moved out of that check's sight by a leading blank,
    // which a header value may carry and which the copy above takes off again.
    svr.set_pre_routing_handler([](const httplib::Request& hreq, httplib::Response&) {
        auto& headers = const_cast<httplib::Request&>(hreq).headers;
        headers.erase(HELD_MULTIPART_TYPE);
        const std::string type = hreq.get_header_value("Content-Type");
        const std::string boundary = empty_multipart::boundary_of(type);
        if (!boundary.empty() && hreq.has_header("Content-Length")) {
            const auto length = numbers::parse_int(hreq.get_header_value("Content-Length"));
            if (length && *length >= 0 &&
                empty_multipart::too_short_for_a_part(static_cast<std::size_t>(*length), boundary)) {
                headers.erase("Content-Type");
                headers.emplace("Content-Type", "application/octet-stream");
                headers.emplace(HELD_MULTIPART_TYPE, type);
            }
        }
        for (auto it = headers.find("Content-Type"); it != headers.end() && lower(it->first) == "content-type"; ++it)
            if (lower(it->second).rfind("application/x-www-form-urlencoded", 0) == 0) it->second.insert(0, " ");
        return httplib::Server::HandlerResponse::Unhandled;
    });
    svr.Get(".*", handler);
    svr.Post(".*", handler);
    svr.Put(".*", handler);
    svr.Delete(".*", handler);
    svr.Patch(".*", handler);
    svr.Options(".*", handler);
    svr.set_error_handler([this](const httplib::Request&, httplib::Response& res) {
        add_protective_headers(res);
        // An over-long address is refused by the library before routing, where our error page
        // is not drawn; the page stands alone, so it renders here without a request.
        if (res.body.empty() && res.status == 414) {
            try {
                res.set_content(templates().render("error.html", {{"code", 414},
                                                                  {"title", "Address Too Long"},
                                                                  {"message", "This address is longer than Quorvina accepts. "
                                                                              "Go back and try a shorter search or link."}}),
                                "text/html; charset=utf-8");
            } catch (const std::exception&) {
                // Falls through to the plain text below.
            }
        }
        if (res.body.empty()) {
            const std::string msg = res.status == 413 ? "The upload is too large." : "Bad request.";
            res.set_content(msg, "text/plain; charset=utf-8");
        }
    });
    svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        add_protective_headers(res);
        res.status = 500;
        res.set_content("Internal Server Error", "text/plain; charset=utf-8");
    });
    if (port == 0) {
        const int p = svr.bind_to_any_port("127.0.0.1");
        port_ = p > 0 ? p : -1;
    } else {
        port_ = svr.bind_to_port("127.0.0.1", port) ? port : -1;
    }
    // The library listens with a queue of 5: a burst of connections (idle ones included) then
    // has the kernel drop new ones, which retry only after a second or more. Listening again
    // on the bound socket lengthens the queue.
    if (port_ > 0 && *listening != INVALID_SOCKET) ::listen(*listening, 1024);
    return port_;
}

// Blocks while the server runs. Returns false at once if bind was not called or stop has already
// been.
bool App::listen_after_bind() {
    if (!impl_->server) return false;
    // This flag is set before stopped is read, and stop sets stopped before it reads this one.
    // Whichever thread comes first, either the server is not started or stop knows it has to wait,
    // so keep both orders.
    impl_->listen_entered = true;
    bool ok = false;
    if (!impl_->stopped) ok = impl_->server->listen_after_bind();
    // Also set when listening failed, so that stop does not wait for a server that will never run.
    impl_->listen_returned = true;
    return ok;
}

// May be called from any thread, and does nothing before bind. stopped is never set back, so an
// App that has been stopped does not serve again.
void App::stop() {
    if (!impl_->server) return;
    impl_->stopped = true;
    // The server only notices a stop once its accept loop runs; a stop that comes while the
    // serving thread is still starting would otherwise be lost and the thread serve forever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Waits only if a thread has entered listen_after_bind and its server is not running yet. The
    // wait ends when the server runs, when listening has returned, or after five seconds.
    while (impl_->listen_entered && !impl_->listen_returned && !impl_->server->is_running() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    impl_->server->stop();
}

// Inside a request this is the App handling it; elsewhere it is the one constructed last, which
// matters when several exist.
App& current_app() {
    if (tl_context && tl_context->app) return *tl_context->app;
    App* app = last_app.load();
    if (!app) throw std::logic_error("no application exists");
    return *app;
}

// The reference is good until the request has been handled, so do not keep it or pass it to a
// thread that may outlive the request.
Request& current_request() {
    if (!tl_context || !tl_context->request) throw std::logic_error("not inside a request");
    return *tl_context->request;
}

// A template error is not caught here; inside a request it travels up to App::handle, which logs
// it and answers 500.
Response render_template(const std::string& name, const Json& context, int status) {
    Response r;
    r.status = status;
    r.body = current_app().templates().render(name, context);
    return r;
}

// The blobs are handed to the engine as prepared texts, which it writes without escaping, so they
// must already be markup.
Response render_template(const std::string& name, const Json& context, const Blobs& blobs, int status) {
    Response r;
    r.status = status;
    r.body = current_app().templates().render(name, context, blobs);
    return r;
}

std::string url_for(const std::string& endpoint, const Json& params, const std::string& anchor) {
    return current_app().url_for(endpoint, params, anchor);
}

// Changing the returned object is not enough: call session_modified() as well, or the change is
// lost when the request ends.
Json& session() {
    if (!tl_context) throw std::logic_error("not inside a request");
    return tl_context->session;
}

void session_modified() {
    if (tl_context) tl_context->session_modified = true;
}

// Stores the notice in the session as [category, message], so it survives a redirect and can be
// shown by the next page.
void flash(const std::string& message, const std::string& category) {
    Json& s = session();
    // Also replaces a value that is not a list, so the push_back below cannot fail on it.
    if (!s.contains("_flashes") || !s["_flashes"].is_array()) s["_flashes"] = Json::array();
    s["_flashes"].push_back(Json::array({category, message}));
    session_modified();
}

Json take_flashed_messages() {
    if (!tl_context) return Json::array();
    // Later calls in the same request get the same list again, so a layout and the page inside it
    // can both ask. A notice flashed after the first call stays in the session for the next
    // request.
    if (tl_context->flashes_taken) return tl_context->flashes;
    tl_context->flashes_taken = true;
    Json& s = tl_context->session;
    if (!s.contains("_flashes")) return tl_context->flashes;
    if (s["_flashes"].is_array()) tl_context->flashes = s["_flashes"];
    s.erase("_flashes");
    // Without this the cookie would keep the notices and the next page would show them again.
    session_modified();
    return tl_context->flashes;
}

}  // namespace web
