#include "controllers/plans_controller.hpp"

#include <cmath>
#include <algorithm>
#include <optional>
#include <string>

#include "common/errors.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "services/clients/clients_service.hpp"
#include "services/catalog/food_names_service.hpp"
#include "services/catalog/foods_service.hpp"
#include "services/plans/picker_service.hpp"
#include "services/plans/plans_service.hpp"
#include "services/plans/swaps_service.hpp"
#include "services/plans/templates_service.hpp"
#include "services/catalog/recipes_service.hpp"

namespace plans_controller {

namespace {

namespace ps = plans_service;

constexpr const char* PLAN_NOT_FOUND = "Plan not found.";
constexpr const char* INVALID_PLAN_DATA = "Invalid plan data.";

// A path id too large for a 64-bit integer names no row; it must not become a 500.
std::optional<long long> path_id(const web::Request& req, const std::string& name) {
    return numbers::parse_int(req.view_arg(name));
}

using numbers::truncated_integer;

// Text that is there but is not JSON: a garbled request, not an empty one.
bool body_unparsable(const web::Request& req) {
    return req.json().is_null() && !text::trim(req.body()).empty() && text::trim(req.body()) != "null";
}

// The plan pages may not be registered (tests of this controller alone): fall back to paths.
std::string url_or(const std::string& endpoint, const Json& params, const std::string& fallback) {
    if (web::current_app().has_endpoint(endpoint)) return web::url_for(endpoint, params);
    return fallback;
}

std::string builder_url(long long plan_id) {
    return url_or("plan_builder", {{"plan_id", plan_id}}, "/plans/" + std::to_string(plan_id) + "/edit");
}

web::Response to_plans_list() { return web::redirect(url_or("plans_list", Json::object(), "/plans")); }

Json client_target(const Json& plan) {
    if (!plan.is_object() || !plan["client_id"].is_number_integer()) return nullptr;
    const Json client = clients_service::get_client(plan["client_id"].get<long long>());
    if (client.is_null()) return nullptr;
    return clients_service::nutrition_profile(client);
}

// ---------------------------------------------------------------- plans

web::Response plan_create(web::Request& req) {
    const Json& body = req.json();
    if (!body.is_object()) return web::json_error("Invalid plan details.", 400);
    const auto client_id = truncated_integer(body.value("client_id", Json()));
    const auto days = truncated_integer(body.value("days", Json()));
    const auto start_day = truncated_integer(body.value("start_day", Json(0)));
    if (!client_id || !days || !start_day) return web::json_error("Choose a client and valid plan schedule.", 400);
    const Json client = clients_service::get_client(*client_id);
    if (client.is_null()) return web::json_error("The selected client no longer exists.", 404);
    if (!ps::is_plan_duration(*days) || *start_day < 0 || *start_day > 6)
        return web::json_error("Choose a valid duration and start day.", 400);
    const Json name_v = body.value("name", Json(""));
    if (!name_v.is_string()) return web::json_error("Enter a valid plan name.", 400);
    std::string name = text::collapse_ws(name_v.get<std::string>());
    if (text::char_count(name) > ps::PLAN_NAME_MAX)
        return web::json_error("Plan name must be 120 characters or fewer.", 400);
    if (name.empty()) name = (client["name"].is_string() ? client["name"].get<std::string>() : "") + "'s Diet Plan";
    // Started from a template: the template's length, and its foods waiting in the builder.
    std::optional<long long> template_id;
    long long plan_days = *days;
    if (const Json t_v = body.value("template_id", Json()); !t_v.is_null() && t_v != Json("")) {
        template_id = truncated_integer(t_v);
        const Json t = template_id ? templates_service::get_template(*template_id) : Json();
        if (t.is_null()) return web::json_error("The chosen template no longer exists.", 404);
        if (t["days"].is_number_integer()) plan_days = std::clamp<long long>(t["days"].get<long long>(), 1, 30);
    }
    const long long id = ps::create_plan(*client_id, name, plan_days, clients_service::nutrition_profile(client), *start_day);
    const std::string to = template_id ? web::url_for("plan_builder", {{"plan_id", id}, {"template", *template_id}})
                                       : builder_url(id);
    return web::json({{"ok", true}, {"redirect", to}}, 201);
}

web::Response plan_save(web::Request& req) {
    const auto plan_id = path_id(req, "plan_id");
    if (!plan_id) return web::json_error(PLAN_NOT_FOUND, 404);
    // A garbled body would otherwise count as an empty plan and delete every item.
    if (body_unparsable(req)) return web::json_error(INVALID_PLAN_DATA, 400);
    Json body = req.json().is_null() ? Json::object() : req.json();
    if (!body.is_object()) return web::json_error(INVALID_PLAN_DATA, 400);
    if (body.contains("meals") && !body["meals"].is_array()) return web::json_error(INVALID_PLAN_DATA, 400);
    if (body.contains("notes") && !body["notes"].is_array()) return web::json_error(INVALID_PLAN_DATA, 400);
    ps::BuilderSave save;
    if (body.contains("meals")) save.meals = body["meals"];
    if (body.contains("days")) save.days = body["days"];
    // Null is how a client says "no labels sent", not "reset them".
    if (body.contains("day_labels") && !body["day_labels"].is_null()) save.day_labels = body["day_labels"];
    save.meal_times = body.value("meal_times", Json());
    save.guidelines = body.value("guidelines", Json());
    save.day_notes = body.value("day_notes", Json());
    if (body.contains("notes")) save.notes = body["notes"];
    try {
        // One transaction for the whole plan: a refused part leaves nothing half saved.
        ps::save_builder_plan(*plan_id, save);
    } catch (const NotFoundError&) {
        return web::json_error(PLAN_NOT_FOUND, 404);
    } catch (const ps::AlternativesError& e) {
        return web::json_error(e.what(), 400);
    } catch (const ValidationError&) {
        return web::json_error(INVALID_PLAN_DATA, 400);
    } catch (const std::exception& e) {
        // The builder keeps the changes in the page and shows why.
        if (!is_disk_full(e)) throw;
        return web::json_error(DISK_FULL_MESSAGE, 507);
    }
    return web::json({{"ok", true}});
}

web::Response plan_status(web::Request& req) {
    const Json& body = req.json();
    const Json status = body.is_object() ? body.value("status", Json()) : Json();
    const std::string s = status.is_string() ? status.get<std::string>() : std::string();
    if (std::find(ps::PLAN_STATUSES.begin(), ps::PLAN_STATUSES.end(), s) == ps::PLAN_STATUSES.end())
        return web::json_error("Choose Draft, Active or Completed.", 400);
    const auto plan_id = path_id(req, "plan_id");
    if (!plan_id || !ps::set_plan_status(*plan_id, s)) return web::json_error(PLAN_NOT_FOUND, 404);
    return web::json({{"ok", true}, {"status", s}});
}

web::Response plan_duplicate(web::Request& req) {
    const auto plan_id = path_id(req, "plan_id");
    const Json plan = plan_id ? ps::get_plan_row(*plan_id) : Json();
    if (plan.is_null()) {
        web::flash(PLAN_NOT_FOUND, "error");
        return to_plans_list();
    }
    const auto copy = ps::duplicate_plan(*plan_id, client_target(plan));
    if (!copy) {
        web::flash(PLAN_NOT_FOUND, "error");
        return to_plans_list();
    }
    web::flash("Plan copied. You are now editing the copy.", "success");
    return web::redirect(builder_url(*copy));
}

web::Response plan_delete(web::Request& req) {
    if (const auto plan_id = path_id(req, "plan_id")) ps::delete_plan(*plan_id);
    web::flash("Plan deleted.", "success");
    return to_plans_list();
}

// ---------------------------------------------------------------- saved meals

web::Response saved_meal_create(web::Request& req) {
    const Json& body = req.json();
    const Json name = body.is_object() ? body.value("name", Json()) : Json();
    const Json items = body.is_object() ? body.value("items", Json()) : Json();
    Json meal;
    try {
        meal = ps::create_saved_meal(name, items);
    } catch (const ps::AlternativesError& e) {
        return web::json_error(e.what(), 400);
    } catch (const ValidationError&) {
        return web::json_error("A food in this meal has an invalid measure.", 400);
    }
    if (meal.is_null()) return web::json_error("A name and at least one food are required.", 400);
    return web::json({{"ok", true}, {"meal", meal}});
}

web::Response saved_meal_delete(web::Request& req) {
    if (const auto id = path_id(req, "saved_id")) ps::delete_saved_meal(*id);
    return web::json({{"ok", true}});
}

// ---------------------------------------------------------------- food picker

web::Response picker_search(web::Request& req) { return web::json(picker_service::picker_search(req.arg_or("q"))); }

web::Response plan_dish_entries(web::Request& req) {
    const std::string raw = req.arg_or("ids");
    Json ids = Json::array();
    std::size_t start = 0;
    for (int part = 0; part < 200 && start <= raw.size(); ++part) {
        const std::size_t comma = raw.find(',', start);
        const std::string piece = text::trim(raw.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        const bool digits = !piece.empty() && piece.size() <= 18 &&
                            piece.find_first_not_of("0123456789") == std::string::npos;
        if (digits) {
            const long long v = std::stoll(piece);
            if (v > 0 && v < picker_service::RECIPE_ID_BASE) ids.push_back(v);
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (ids.empty()) return web::json({{"dishes", Json::object()}});
    return web::json({{"dishes", picker_service::dishes_for_js(ids)}});
}

// Read-only, so a GET: the builder asks again whenever the item's portion has changed.
web::Response plan_swaps(web::Request& req) {
    const auto plan_id = path_id(req, "plan_id");
    if (!plan_id) return web::json_error(PLAN_NOT_FOUND, 404);
    const auto dish_id = numbers::parse_int(text::trim(req.arg_or("dish_id")));
    if (!dish_id) return web::json_error("Choose a food to find swaps for.", 400);
    const auto servings = numbers::parse_double(text::trim(req.arg_or("servings", "1")));
    if (!servings || !std::isfinite(*servings) || *servings <= 0 || *servings > 1000)
        return web::json_error("Enter an amount above 0.", 400);
    try {
        return web::json(swaps_service::equivalent_swaps(*plan_id, *dish_id, *servings));
    } catch (const NotFoundError& e) {
        return web::json_error(std::string(e.what()) == "plan not found" ? PLAN_NOT_FOUND : "Food not found.", 404);
    }
}

web::Response recipe_to_dish(web::Request& req) {
    const Json& body = req.json();
    const auto id = truncated_integer(body.is_object() ? body.value("recipe_id", Json()) : Json());
    if (!id) return web::json_error("Invalid recipe.", 400);
    Json entry = recipes_service::materialize_as_dish(*id);
    if (entry.is_null()) return web::json_error("Recipe not found.", 404);
    return web::json(entry);
}

web::Response ingredient_to_dish(web::Request& req) {
    const Json& body = req.json();
    const auto id = truncated_integer(body.is_object() ? body.value("ingredient_id", Json()) : Json());
    if (!id) return web::json_error("Invalid ingredient.", 400);
    Json entry = foods_service::materialize_ingredient_as_dish(*id);
    if (entry.is_null()) return web::json_error("Ingredient not found.", 404);
    return web::json(entry);
}

// The practice's own name for a food, for every plan: {"name": "Chaas (low-fat)"} sets it,
// a blank or null name (or the catalog's own) removes it.
web::Response food_display_name(web::Request& req) {
    const auto dish_id = path_id(req, "dish_id");
    if (!dish_id) return web::json_error("Food not found.", 404);
    const Json& body = req.json();
    if (!body.is_object()) return web::json_error("Send the name as JSON.", 400);
    try {
        Json out = food_names_service::set_name(*dish_id, body.value("name", Json()));
        out["ok"] = true;
        return web::json(out);
    } catch (const NotFoundError&) {
        return web::json_error("Food not found.", 404);
    } catch (const ValidationError& e) {
        return web::json_error(e.what(), 400);
    }
}

}  // namespace

void register_routes(web::App& app) {
    app.route("POST", "/plans/new", "plan_create", plan_create);
    app.route("POST", "/plans/<int:plan_id>/save", "plan_save", plan_save);
    app.route("POST", "/plans/<int:plan_id>/delete", "plan_delete", plan_delete);
    app.route("POST", "/plans/<int:plan_id>/status", "plan_status", plan_status);
    app.route("POST", "/plans/<int:plan_id>/duplicate", "plan_duplicate", plan_duplicate);
    app.route("POST", "/plans/saved-meals", "saved_meal_create", saved_meal_create);
    app.route("POST", "/plans/saved-meals/<int:saved_id>/delete", "saved_meal_delete", saved_meal_delete);
    app.route("GET", "/plans/picker-search", "picker_search", picker_search);
    app.route("GET", "/plans/dish-entries", "plan_dish_entries", plan_dish_entries);
    app.route("POST", "/plans/recipe-to-dish", "recipe_to_dish", recipe_to_dish);
    app.route("GET", "/plans/<int:plan_id>/swaps", "plan_swaps", plan_swaps);
    app.route("POST", "/plans/ingredient-to-dish", "ingredient_to_dish", ingredient_to_dish);
    app.route("POST", "/plans/food-names/<int:dish_id>", "food_display_name", food_display_name);
}

}  // namespace plans_controller
