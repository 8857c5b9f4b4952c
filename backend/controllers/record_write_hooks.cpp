#include "controllers/record_write_hooks.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "cloud/access/cloud_document_service.hpp"
#include "cloud/runtime/cache_write_lock.hpp"
#include "cloud/runtime/cloud_runtime_service.hpp"
#include "cloud/runtime/record_write_bridge.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "db/data_store.hpp"

namespace record_write_hooks {

namespace bridge = record_write_bridge;
namespace documents = cloud_document_service;

const std::set<std::string> EXEMPT_ENDPOINTS = {
    "auth_google_done",       "auth_google_start",      "auth_logout",           "cloud_migration_backup",
    "cloud_migration_commit", "cloud_migration_upload", "cloud_runtime_heartbeat", "cloud_runtime_retry",
    "cloud_runtime_takeover", "settings_digest_test",   "sync_push",
};

bool is_bridged(const std::string& method, const std::string& endpoint) {
    if (method != "PUT" && method != "POST" && method != "PATCH" && method != "DELETE") return false;
    if (endpoint.empty() || EXEMPT_ENDPOINTS.count(endpoint)) return false;
    return endpoint.rfind("static", 0) != 0 && endpoint.rfind("cloud_", 0) != 0;
}

namespace {

// One bridged request, on the thread that serves it.
struct Cycle {
    web::Request* request = nullptr;
    std::unique_lock<std::recursive_timed_mutex> lock;
    std::unique_ptr<bridge::Clone> clone;
    bridge::Snapshot before;
    bridge::Mappings mappings;
    std::optional<data_store::OverrideToken> override_token;
};
thread_local std::unique_ptr<Cycle> tl_cycle;
std::atomic<long long> g_bridged{0};

void end_cycle() {
    // A staged logo's temporary copy goes on every path, a refused or failed route's too.
    documents::cleanup_staged_action(documents::take_request_action());
    if (!tl_cycle) return;
    if (tl_cycle->override_token) data_store::reset_request_db(*tl_cycle->override_token);
    tl_cycle.reset();  // the clone goes first, then the lock
}

bool body_is_json(const web::Request& req) {
    return req.header("content-type").find("application/json") != std::string::npos;
}

// The page to offer after a refused write: the referring page of this app, else a sensible one.
std::string return_to_for(const web::Request& req) {
    const std::string referer = req.header("referer");
    const std::string host = req.header("host");
    const auto scheme = referer.find("://");
    if (scheme != std::string::npos && !host.empty()) {
        const auto path_at = referer.find('/', scheme + 3);
        const std::string ref_host = referer.substr(scheme + 3, path_at == std::string::npos ? std::string::npos : path_at - scheme - 3);
        const std::string rest = path_at == std::string::npos ? "/" : referer.substr(path_at);
        const std::string own = req.path() + (req.query_string_.empty() ? "" : "?" + req.query_string_);
        std::string ref_path = rest.substr(0, rest.find('#'));
        if (ref_host == host && !rest.empty() && rest[0] == '/' && ref_path != own && ref_path != req.path()) return ref_path;
    }
    if (req.endpoint() == "settings_save") return "/settings#profile";
    return "/";
}

// The hidden field by which the session page's resubmission names the operation the first
// submission left waiting. Only the bridge reads it; routes never see it.
constexpr const char* RESEND_FIELD = "_resend_of";
constexpr const char* LOGO_NOT_SAVED_MESSAGE =
    "Your practice details were saved, but the cloud did not confirm the new logo, so the old one stays. "
    "Please choose the logo again on the Settings page and save.";

// How the first submission of a lost save would have answered: where it led and the notices it
// gave. When the cloud turns out to have applied it, the resubmission answers the same.
struct Answered {
    std::string location;
    Json notices = Json::array();
};
struct AnsweredMemory {
    std::mutex lock;
    std::map<std::string, Answered> by_operation;
    std::vector<std::string> order;
};
AnsweredMemory& answered() {
    static AnsweredMemory m;
    return m;
}
void remember_answer(const std::string& operation_id, Answered a) {
    constexpr std::size_t KEEP = 64;
    auto& m = answered();
    std::lock_guard<std::mutex> g(m.lock);
    if (m.by_operation.count(operation_id)) return;  // the first submission's answer counts
    m.by_operation.emplace(operation_id, std::move(a));
    m.order.push_back(operation_id);
    while (m.order.size() > KEEP) {
        m.by_operation.erase(m.order.front());
        m.order.erase(m.order.begin());
    }
}

// Takes the resubmission's field out of the form before the route reads it.
std::string take_resend_field(web::Request& req) {
    std::string named;
    for (auto it = req.form_.begin(); it != req.form_.end();) {
        if (it->first == RESEND_FIELD) {
            if (named.empty()) named = it->second;
            it = req.form_.erase(it);
        } else {
            ++it;
        }
    }
    return named;
}

// `pending` names the operation this submission is waiting on ("" when none); `route_answer`
// is what the route answered, for a save the cloud may yet be found to have applied.
web::Response blocked(web::Request& req, const std::string& message, bool auto_retry, bool mark,
                      const std::string& pending = "", const web::Response* route_answer = nullptr) {
    Json& session = web::session();
    Json removed = Json::array();
    if (session.contains("_flashes") && session["_flashes"].is_array()) {
        Json kept = Json::array();
        for (const auto& f : session["_flashes"])
            (f.is_array() && !f.empty() && f[0] == "success" ? removed : kept).push_back(f);
        session["_flashes"] = kept;
        web::session_modified();
    }
    Json submission = nullptr;
    if (auto_retry && req.method() == "POST" && req.files_.empty() && !body_is_json(req)) {
        Json fields = Json::array();
        for (const auto& [name, value] : req.form_fields()) fields.push_back(Json::array({name, value}));
        if (!pending.empty()) fields.push_back(Json::array({RESEND_FIELD, pending}));
        submission = {{"action", req.path() + (req.query_string_.empty() ? "" : "?" + req.query_string_)}, {"fields", fields}};
    }
    if (!pending.empty()) {
        Answered a;
        const int status = route_answer ? route_answer->status : 0;
        a.location = status >= 300 && status < 400 ? route_answer->header("Location") : "";
        if (a.location.empty() || !cloud_runtime_service::safe_return_to(a.location)) a.location = return_to_for(req);
        a.notices = removed;
        remember_answer(pending, std::move(a));
    }
    Json state;
    if (!mark) state = {{"state", "saving"}, {"message", message}, {"retryable", true}};
    else if (auto_retry) state = cloud_runtime_service::mark_connection_lost(message);
    else state = cloud_runtime_service::mark_save_failed(message);
    web::Response res;
    if (body_is_json(req)) {
        res = web::json_error(message, 503);
    } else {
        res = web::render_template("cloud_runtime.html",
                                   {{"runtime", state}, {"retry_submission", submission}, {"return_to", return_to_for(req)}}, 503);
    }
    res.set_header("Cache-Control", "no-store");
    return res;
}

// The resubmission of a save the cloud had applied: the first submission's answer, nothing run.
web::Response already_saved(const std::string& operation_id) {
    Answered a{"/", Json::array()};
    {
        auto& m = answered();
        std::lock_guard<std::mutex> g(m.lock);
        if (auto it = m.by_operation.find(operation_id); it != m.by_operation.end()) a = it->second;
    }
    Json& session = web::session();
    if (!session.contains("_flashes") || !session["_flashes"].is_array()) session["_flashes"] = Json::array();
    for (const auto& f : a.notices) session["_flashes"].push_back(f);
    web::session_modified();
    web::Response res = web::redirect(a.location);
    res.set_header("Cache-Control", "no-store");
    return res;
}

// A logo belongs to the practice record, which must exist in the cloud before the document:
// a practice never sent goes first, in the same write.
Json with_practice_parent(const Json& mutations, const bridge::Snapshot& after, const bridge::Mappings& mappings) {
    for (const auto& m : mutations)
        if (m.value("entity", Json()) == "practice") return mutations;
    const auto mapped = mappings.find({"practice", "1"});
    if (mapped != mappings.end() && mapped->second.live()) return mutations;
    const auto kind = after.find("practice");
    const auto record = kind == after.end() ? nullptr : &kind->second;
    if (!record || !record->data.count("1")) throw bridge::CloudWriteError("practice_parent_missing");
    Json out = Json::array({Json{{"entity", "practice"},
                                 {"action", "create"},
                                 {"entity_id", nullptr},
                                 {"expected_version", 0},
                                 {"data", record->data.at("1")},
                                 {"temp_id", "practice:1"}}});
    for (const auto& m : mutations) out.push_back(m);
    return out;
}

std::optional<web::Response> before(web::Request& req) {
    if (!cloud_runtime_service::record_mode() || !is_bridged(req.method(), req.endpoint())) return std::nullopt;
    auto cycle = std::make_unique<Cycle>();
    cycle->request = &req;
    cycle->lock = std::unique_lock<std::recursive_timed_mutex>(cache_write_lock::lock(), std::defer_lock);
    const std::string resend_of = take_resend_field(req);
    if (!cycle->lock.try_lock_for(cache_write_lock::WAIT_SECONDS)) return blocked(req, bridge::BUSY_MESSAGE, true, false, resend_of);
    // An earlier save still waiting for the cloud's answer is settled first, so this write is
    // made on top of what the cloud really holds.
    std::string left;
    try {
        auto cache = data_store::open_db(data_store::db_path());
        left = bridge::settle_pending(*cache);
    } catch (const std::exception& e) {
        log_lines::error(std::string("Cloud write bridge failed: ") + error_type_name(e));
        return blocked(req, bridge::failure_for("").message, false, true);
    }
    if (!left.empty()) {
        log_lines::error("Cloud write bridge failed: " + left);
        const auto f = bridge::failure_for(left);
        return blocked(req, f.message, f.auto_retry, true, resend_of);
    }
    if (!resend_of.empty() && bridge::outcome_of(resend_of) == bridge::Outcome::applied) return already_saved(resend_of);
    // A failure to clone fails the request; the lock goes with the cycle.
    cycle->clone = std::make_unique<bridge::Clone>(data_store::db_path());
    {
        auto conn = data_store::open_db(cycle->clone->path());
        cycle->before = bridge::take_snapshot(*conn);
        cycle->mappings = bridge::take_mappings(*conn);
    }
    cycle->override_token = data_store::set_request_db(cycle->clone->path());
    tl_cycle = std::move(cycle);
    ++g_bridged;
    return std::nullopt;
}

void after(web::Request& req, web::Response& res) {
    if (!tl_cycle || tl_cycle->request != &req) return;
    data_store::reset_request_db(*tl_cycle->override_token);
    tl_cycle->override_token.reset();
    if (res.status >= 400) {
        end_cycle();
        return;
    }
    const Json action = documents::take_request_action();
    // The logo goes after the records: once they are in, a failed logo must not be reported as
    // if nothing had been saved.
    bool records_in = false;
    const auto logo_failed = [&](const bridge::Failure& f) {
        return records_in ? bridge::Failure{LOGO_NOT_SAVED_MESSAGE, false} : f;
    };
    try {
        bridge::Snapshot after_snap;
        {
            auto conn = data_store::open_db(tl_cycle->clone->path());
            after_snap = bridge::take_snapshot(*conn);
        }
        Json mutations = bridge::build_mutations(tl_cycle->before, after_snap, tl_cycle->mappings);
        if (action.is_object() && action.value("action", Json()) == "upload") mutations = with_practice_parent(mutations, after_snap, tl_cycle->mappings);
        if (!mutations.empty()) {
            bridge::commit_all(mutations, data_store::db_path());
            records_in = action.is_object();
        }
        documents::commit_practice_logo(action);
    } catch (const bridge::CloudWriteError& e) {
        log_lines::error(std::string("Cloud write bridge failed: ") + e.what());
        const auto f = logo_failed(bridge::failure_for(e.what()));
        res = blocked(req, f.message, f.auto_retry, true, records_in ? std::string() : e.operation_id, &res);
    } catch (const documents::CloudDocumentError&) {
        // Any refused logo change is final for this submission: the page offers no resend.
        log_lines::error("Cloud write bridge failed: CloudDocumentError");
        const auto f = logo_failed(bridge::failure_for(""));
        res = blocked(req, f.message, f.auto_retry, true);
    } catch (const std::exception& e) {
        log_lines::error(std::string("Cloud write bridge failed: ") + error_type_name(e));
        const auto f = logo_failed(bridge::failure_for(""));
        res = blocked(req, f.message, f.auto_retry, true);
    }
    documents::cleanup_staged_action(action);
    end_cycle();
}

}  // namespace

long long bridged_requests() { return g_bridged.load(); }

void register_hooks(web::App& app) {
    app.before_request(before);
    app.after_request(after);
    // A route that threw skipped nothing: this is the backstop that always lets the lock go.
    app.teardown([](web::Request&) { end_cycle(); });
}

}  // namespace record_write_hooks
