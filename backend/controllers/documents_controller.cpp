#include "controllers/documents_controller.hpp"

#include <string>

#include "common/numbers.hpp"
#include "services/plans/documents_pdf_service.hpp"

namespace documents_controller {

namespace {

web::Response send_pdf(const web::Request& req, documents_pdf_service::PdfFile file) {
    web::SendOptions options;
    options.filename = std::move(file.file_name);
    options.as_attachment = req.arg_or("download") == "1";
    // Each document is made from the records of the moment: never serve an older copy.
    options.extra_headers = {{"Cache-Control", "no-store"}};
    return web::send_bytes(std::move(file.bytes), "application/pdf", options);
}

// The list a missing record's notice goes back to; the plan list may not be registered in
// every build of the app.
std::string list_url(const char* endpoint, const char* fallback) {
    return web::current_app().has_endpoint(endpoint) ? web::url_for(endpoint) : std::string(fallback);
}

// An id too long for a number names no record either (and must not fail the request).
long long id_of(const web::Request& req, const char* name) {
    return numbers::parse_int(req.view_arg(name)).value_or(0);
}

web::Response consent_pdf(web::Request& req) {
    auto file = documents_pdf_service::build_consent_pdf(id_of(req, "client_id"));
    if (!file) {
        web::flash("Client not found.", "error");
        return web::redirect(list_url("clients_list", "/clients"));
    }
    return send_pdf(req, std::move(*file));
}

web::Response plan_pdf(web::Request& req) {
    auto file = documents_pdf_service::build_plan_pdf(id_of(req, "plan_id"));
    if (!file) {
        web::flash("Plan not found.", "error");
        return web::redirect(list_url("plans_list", "/plans"));
    }
    return send_pdf(req, std::move(*file));
}

}  // namespace

void register_routes(web::App& app) {
    app.route("GET", "/clients/<int:client_id>/consent.pdf", "consent_pdf", consent_pdf);
    app.route("GET", "/plans/<int:plan_id>/pdf", "plan_pdf", plan_pdf);
}

}  // namespace documents_controller
