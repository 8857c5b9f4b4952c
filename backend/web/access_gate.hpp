#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "web/app.hpp"

// Who may use the local server. Every account on the computer can reach 127.0.0.1, so the
// launcher makes a key per start and gives it to its own window (or prints it, in browser
// mode) in the first address: "/?key=...". That request gets a cookie of its own, HttpOnly
// and SameSite=Strict, and is sent on to the same page without the key; every request without
// the cookie, any other local program's among them, gets 403 and nothing else.
namespace web {

// The query argument that carries the key.
inline constexpr const char* ACCESS_KEY_ARG = "key";

// Keys that let a browser in once, within a minute of being made. An address handed to
// another program (xdg-open, then the browser) sits on that program's command line, which
// every account on the computer can read for as long as the browser runs; the start's own
// key is only ever printed to our terminal or given to our own window.
class OneTimeKeys {
public:
    static constexpr auto LIFETIME = std::chrono::seconds(60);

    std::string issue();
    // True once for a key `issue` made less than LIFETIME ago; the key is spent either way.
    bool redeem(const std::string& key);

private:
    struct Entry {
        std::string key;
        std::chrono::steady_clock::time_point made;
    };
    std::mutex mutex_;
    std::vector<Entry> keys_;
};

// Adds the gate as the application's first before-request hook; `key` must not be empty.
// `once`, when given, is also accepted, each of its keys a single time. `admit`, when given,
// lets through a request that carries a proof of its own (it sees the request after routing,
// so it can ask for the endpoint).
void require_access_key(App& app, const std::string& key, std::shared_ptr<OneTimeKeys> once = {},
                        std::function<bool(const Request&)> admit = {});

// The first address to open: `base_url` (ending in "/") with the key.
std::string keyed_url(const std::string& base_url, const std::string& key);

}  // namespace web
