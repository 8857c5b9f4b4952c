#pragma once
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "templating/templating.hpp"
#include "web/http.hpp"

// A thin, Flask-like layer over the HTTP server: URL rules with endpoint names and typed path
// parts, hooks, a signed cookie session with one-time notices, static files, templates.
namespace web {

using Handler = std::function<Response(Request&)>;
// A before-request hook may answer instead of the route by returning a response.
using BeforeHook = std::function<std::optional<Response>(Request&)>;
using AfterHook = std::function<void(Request&, Response&)>;
using TeardownHook = std::function<void(Request&)>;
// Adds default values to the parameters of a URL being built for an endpoint.
using UrlDefaults = std::function<void(const std::string& endpoint, Json& params)>;

struct AppConfig {
    std::filesystem::path templates_dir;
    std::filesystem::path static_dir;
    std::string secret_key;               // signs the session cookie; must not be empty
    bool debug = false;                   // template reload and error details in pages
    std::size_t max_body_bytes = 20u << 20;
    // A keep-alive connection holds a worker while it stays open: `threads` are kept ready and
    // more are started, up to `max_threads`, while every one is taken.
    int threads = 32;
    int max_threads = 1024;
};

class App {
public:
    explicit App(AppConfig config);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Adds a URL rule. `methods` is a comma-separated list ("GET,POST"). Path parts are
    // written <name> (one segment), <int:name> (digits) or <path:name> (the rest, with slashes).
    // Throws std::logic_error when the endpoint name is taken by another rule.
    void route(const std::string& methods, const std::string& rule, const std::string& endpoint, Handler handler);

    void before_request(BeforeHook hook);
    void after_request(AfterHook hook);  // run in reverse order of registration
    void teardown(TeardownHook hook);    // always run, also after a failure
    // Values every template render sees (under the render's own context); register before the
    // first render.
    void context_values(std::function<Json()> values);
    void url_defaults(UrlDefaults fn);
    // The same, called only for URLs of `endpoint`; most links then need no copy of their values.
    void url_defaults(const std::string& endpoint, UrlDefaults fn);

    bool has_endpoint(const std::string& endpoint) const;

    // Every rule as registered: its pattern, endpoint and methods (for tests that probe them all).
    struct RouteInfo {
        std::string rule;
        std::string endpoint;
        std::vector<std::string> methods;
    };
    std::vector<RouteInfo> routes() const;

    // Builds the URL of an endpoint: rule parts from `params`, the others as query arguments.
    // Throws std::invalid_argument for an unknown endpoint or a missing path part.
    std::string url_for(const std::string& endpoint, const Json& params = Json::object(),
                        const std::string& anchor = "") const;

    templating::Environment& templates();
    const AppConfig& config() const { return config_; }

    // Runs a request through hooks, routing and error handling; used by the server and tests.
    Response handle(Request& req);

    // Binds 127.0.0.1:port (0 = any free port) and returns the bound port, or -1.
    int bind(int port);
    // Serves until stop(); call after bind().
    bool listen_after_bind();
    void stop();
    int port() const { return port_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    AppConfig config_;
    std::atomic<int> port_{0};
};

// The application serving the current thread's request, else the most recently created one.
App& current_app();

// The request being served on this thread (throws std::logic_error outside a request).
Request& current_request();

// Renders a template of the application's template folder with `context`.
Response render_template(const std::string& name, const Json& context = Json::object(), int status = 200);

// Prepared texts (a page's embedded catalog, JSON blocks made once per catalog revision) by
// context name: the template writes each as `{{ name|safe }}` or `{{ name|tojson }}`, and the
// text goes into the page without passing through the context. Make them with
// json_script_text; a null text is empty.
using Blobs = templating::Prepared;
Response render_template(const std::string& name, const Json& context, const Blobs& blobs, int status = 200);

// url_for on the current application.
std::string url_for(const std::string& endpoint, const Json& params = Json::object(), const std::string& anchor = "");

// Session values of the current request (a signed cookie; keep it small and short-lived).
Json& session();
void session_modified();

// Queues a one-time notice shown by the next page rendered for this browser.
void flash(const std::string& message, const std::string& category = "message");
// Takes the queued notices ([category, message] pairs) out of the session.
Json take_flashed_messages();

}  // namespace web
