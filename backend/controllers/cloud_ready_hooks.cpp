#include "controllers/cloud_ready_hooks.hpp"

#include "cloud/access/cloud_document_service.hpp"
#include "cloud/access/starter_content_service.hpp"
#include "cloud/runtime/cloud_runtime_service.hpp"

namespace cloud_ready_hooks {

bool serves_account_page(const std::string& endpoint) {
    if (endpoint.empty()) return false;
    for (const char* prefix : {"static", "auth_", "cloud_"})
        if (endpoint.rfind(prefix, 0) == 0) return false;
    return endpoint != "login_page" && endpoint != "email_verify_page" && endpoint != "sync_push";
}

void register_hooks(web::App& app) {
    app.before_request([](web::Request& req) -> std::optional<web::Response> {
        if (!cloud_runtime_service::record_mode() || !serves_account_page(req.endpoint())) return std::nullopt;
        // Only the state the gate already checked: this step never asks the cloud itself.
        const Json state = cloud_runtime_service::status();
        if (state.value("state", Json()) != "ready" || state.value("feature_disabled", Json()) == true) return std::nullopt;
        starter_content_service::ensure_starter_content();
        cloud_document_service::ensure_practice_logo_cached();
        return std::nullopt;
    });
}

}  // namespace cloud_ready_hooks
