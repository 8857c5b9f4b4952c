#include "controllers/recommendations_controller.hpp"

#include <optional>
#include <string>

#include "common/numbers.hpp"
#include "common/form_values.hpp"
#include "services/plans/recommendations_service.hpp"

namespace recommendations_controller {

namespace {

// The submitted fields, so a refused form keeps what the dietitian typed.
Json submitted(const web::Request& req) {
    Json input = Json::object();
    for (auto f : recommendations_service::FIELDS) input[std::string(f)] = req.form_or(std::string(f));
    return input;
}

bool condition_blank(const web::Request& req) {
    return form_values::trim(req.form_or("condition")).empty();
}

web::Response to_list() { return web::redirect(web::url_for("recommendations_list")); }

web::Response form_page(const Json& rec, const Json& input = nullptr, int status = 200) {
    return web::render_template("recommendation_form.html", {{"rec", rec}, {"input", input}}, status);
}

// The stored row of the path's id, or null (also for an id too large to be a row id).
Json rec_of(const web::Request& req) {
    const auto id = numbers::parse_int(req.view_arg("rec_id"));
    return id ? recommendations_service::get_recommendation(*id) : Json(nullptr);
}

web::Response recommendations_list(web::Request&) {
    Json recs = recommendations_service::list_recommendations();
    // The keywords as the matcher reads them, for the chips of each card.
    for (auto& r : recs) {
        Json list = Json::array();
        const std::string kws = r["keywords"].is_string() ? r["keywords"].get<std::string>() : std::string();
        std::size_t start = 0;
        while (start <= kws.size()) {
            auto comma = kws.find(',', start);
            if (comma == std::string::npos) comma = kws.size();
            const std::string k = form_values::trim(std::string_view(kws).substr(start, comma - start));
            if (!k.empty()) list.push_back(k);
            start = comma + 1;
        }
        r["keyword_list"] = std::move(list);
    }
    return web::render_template("recommendations_list.html", {{"recs", std::move(recs)}});
}

web::Response recommendation_new(web::Request& req) {
    if (req.method() != "POST") return form_page(nullptr);
    if (condition_blank(req)) {
        web::flash("Condition name is required.", "error");
        return form_page(nullptr, submitted(req), 400);
    }
    recommendations_service::add_recommendation(req.form_json());
    web::flash("Recommendation added.", "success");
    return to_list();
}

web::Response recommendation_edit(web::Request& req) {
    const Json rec = rec_of(req);
    if (rec.is_null()) {
        web::flash("Recommendation not found.", "error");
        return to_list();
    }
    if (req.method() != "POST") return form_page(rec);
    if (condition_blank(req)) {
        web::flash("Condition name is required.", "error");
        return form_page(rec, submitted(req), 400);
    }
    recommendations_service::update_recommendation(rec["id"].get<long long>(), req.form_json());
    web::flash("Recommendation updated.", "success");
    return to_list();
}

web::Response recommendation_delete(web::Request& req) {
    if (const auto id = numbers::parse_int(req.view_arg("rec_id"))) recommendations_service::delete_recommendation(*id);
    web::flash("Recommendation deleted.", "success");
    return to_list();
}

}  // namespace

void register_routes(web::App& app) {
    app.route("GET", "/recommendations", "recommendations_list", recommendations_list);
    app.route("GET,POST", "/recommendations/new", "recommendation_new", recommendation_new);
    app.route("GET,POST", "/recommendations/<int:rec_id>/edit", "recommendation_edit", recommendation_edit);
    app.route("POST", "/recommendations/<int:rec_id>/delete", "recommendation_delete", recommendation_delete);
}

}  // namespace recommendations_controller
