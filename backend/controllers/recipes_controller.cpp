#include "controllers/recipes_controller.hpp"

#include "common/errors.hpp"
#include "services/catalog/recipes_service.hpp"

namespace recipes_controller {

namespace {

constexpr const char* NOT_FOUND = "Recipe not found.";

// A body that is missing, unparsable or empty of content counts as an empty form.
Json body_or_empty(const web::Request& req) {
    const Json& body = req.json();
    if (body.is_null() || (body.is_array() && body.empty()) || (body.is_object() && body.empty()) ||
        (body.is_boolean() && !body.get<bool>()) || (body.is_number() && body.get<double>() == 0) ||
        (body.is_string() && body.get<std::string>().empty()))
        return Json::object();
    return body;
}

web::Response recipes_list(web::Request& req) {
    Json model = recipes_service::list_recipes(req.arg_or("q"), req.arg_or("category"), req.arg_or("page", "1"),
                                               req.arg_or("sort", "name"), req.arg_or("all") == "1");
    return web::render_template("recipes_list.html", model);
}

web::Response recipe_new(web::Request&) {
    Json categories = Json::array();
    for (const auto name : recipes_service::CATEGORY_ORDER) categories.push_back(name);
    return web::render_template("recipe_form.html", {{"categories", std::move(categories)}});
}

web::Response recipe_create(web::Request& req) {
    Json result = recipes_service::create_recipe(body_or_empty(req));
    if (result.contains("error")) return web::json(result, 400);
    return web::json(result);
}

web::Response ingredient_search(web::Request& req) {
    return web::json(recipes_service::search_ingredients(req.arg_or("q"), 10));
}

web::Response recipe_detail(web::Request& req) {
    Json recipe = recipes_service::get_recipe(req.view_arg_int("rid"));
    if (recipe.is_null()) throw NotFoundError(NOT_FOUND);
    return web::json(recipe);
}

web::Response recipe_save(web::Request& req) {
    const Json& body = req.json();
    Json lines = Json::array();
    if (body.is_object() && body.contains("lines")) lines = body["lines"];
    Json recipe = recipes_service::save_recipe(req.view_arg_int("rid"), lines);
    if (recipe.is_null()) throw NotFoundError(NOT_FOUND);
    return web::json(recipe);
}

web::Response recipe_reset(web::Request& req) {
    Json recipe = recipes_service::reset_recipe(req.view_arg_int("rid"));
    if (recipe.is_null()) throw NotFoundError(NOT_FOUND);
    return web::json(recipe);
}

web::Response recipe_delete(web::Request& req) {
    return web::json({{"ok", recipes_service::delete_recipe(req.view_arg_int("rid"))}});
}

}  // namespace

void register_routes(web::App& app) {
    app.route("GET", "/recipes", "recipes_list", recipes_list);
    app.route("GET", "/recipes/new", "recipe_new", recipe_new);
    app.route("POST", "/recipes/create", "recipe_create", recipe_create);
    app.route("GET", "/recipes/ingredients/search", "ingredient_search", ingredient_search);
    app.route("GET", "/recipes/<int:rid>", "recipe_detail", recipe_detail);
    app.route("POST", "/recipes/<int:rid>/save", "recipe_save", recipe_save);
    app.route("POST", "/recipes/<int:rid>/reset", "recipe_reset", recipe_reset);
    app.route("POST", "/recipes/<int:rid>/delete", "recipe_delete", recipe_delete);
}

}  // namespace recipes_controller
