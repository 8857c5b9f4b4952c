#include "web/access_gate.hpp"

#include <algorithm>
#include <memory>

#include "common/crypto.hpp"

namespace web {

namespace {

// Named after the port: cookies are kept per host, not per port, so two Quorvina servers on
// one computer (two data folders) would otherwise take each other's.
std::string cookie_name(const App& app) { return "quorvina_access_" + std::to_string(app.port()); }

}  // namespace

std::string OneTimeKeys::issue() {
    std::string key = crypto::to_hex(crypto::random_bytes(32));
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    std::erase_if(keys_, [now](const Entry& e) { return now - e.made >= LIFETIME; });
    keys_.push_back({key, now});
    return key;
}

bool OneTimeKeys::redeem(const std::string& key) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    for (auto it = keys_.begin(); it != keys_.end(); ++it) {
        if (!crypto::equal_constant_time(it->key, key)) continue;
        const bool fresh = now - it->made < LIFETIME;
        keys_.erase(it);
        return fresh;
    }
    return false;
}

void require_access_key(App& app, const std::string& key, std::shared_ptr<OneTimeKeys> once,
                        std::function<bool(const Request&)> admit) {
    if (key.empty()) throw std::invalid_argument("the access key must not be empty");
    // The cookie is not the key: the key appears in an address (history, a terminal), the
    // cookie only ever in this server's answers and the browser's requests.
    auto token = std::make_shared<const std::string>(crypto::to_hex(crypto::random_bytes(32)));
    app.before_request([&app, key, token, once, admit = std::move(admit)](Request& req) -> std::optional<Response> {
        const std::string name = cookie_name(app);
        if (auto c = req.cookie(name); c && crypto::equal_constant_time(*c, *token)) return std::nullopt;
        if (admit && admit(req)) return std::nullopt;
        const auto k = req.arg(ACCESS_KEY_ARG);
        if (k && (crypto::equal_constant_time(*k, key) || (once && once->redeem(*k)))) {
            // Only the path: the key should not stay in the address bar or the history.
            Response res = redirect(req.path().empty() ? "/" : req.path(), 303);
            res.headers.emplace_back("Set-Cookie", name + "=" + *token + "; Path=/; HttpOnly; SameSite=Strict");
            res.set_header("Cache-Control", "no-store");
            res.set_header("Referrer-Policy", "no-referrer");
            return res;
        }
        Response res = text("Forbidden: open Quorvina from its own window, or from the address it printed when it started.", 403);
        res.set_header("Cache-Control", "no-store");
        return res;
    });
}

std::string keyed_url(const std::string& base_url, const std::string& key) {
    return base_url + "?" + ACCESS_KEY_ARG + "=" + key;
}

}  // namespace web
