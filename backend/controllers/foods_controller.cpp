#include "controllers/foods_controller.hpp"

#include <optional>
#include <string>

#include "common/errors.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "controllers/catalog_data_controller.hpp"
#include "services/catalog/foods_service.hpp"

namespace foods_controller {

namespace {

namespace fs = foods_service;

using text::trim;

// A path id that does not fit a 64-bit integer names no row; it must not become a 500.
std::optional<long long> path_id(const web::Request& req, const std::string& name) {
    return numbers::parse_int(req.view_arg(name));
}

// The plan builder and the list page post JSON; the forms post fields.
bool json_body(const web::Request& req) {
    if (req.header("content-type").find("json") != std::string::npos) return true;
    return req.form_fields().empty() && req.json().is_object();
}

Json body_map(const web::Request& req) {
    const Json& body = req.json();
    return body.is_object() ? body : Json::object();
}

std::string json_name(const Json& body) {
    const auto it = body.find("name");
    return it != body.end() && it->is_string() ? trim(it->get<std::string>()) : std::string();
}

Json name_prefill(const web::Request& req) {
    const std::string name = trim(req.arg_or("name"));
    return name.empty() ? Json() : Json{{"name", name}};
}

Json strings(const std::vector<std::string>& values) {
    Json out = Json::array();
    for (const auto& v : values) out.push_back(v);
    return out;
}

web::Response error_json(const std::string& message, int status) { return web::json({{"error", message}}, status); }

web::Response back_to_list() { return web::redirect(web::url_for("foods_list")); }

// ---------------------------------------------------------------- list and detail

web::Response foods_list(web::Request& req) {
    const std::string q = trim(req.arg_or("q"));
    const std::string source = trim(req.arg_or("source"));
    const std::string category = trim(req.arg_or("category"));
    long long page = numbers::parse_int(req.arg_or("page")).value_or(1);
    if (page < 1) page = 1;
    const fs::ListView view = fs::list_view(q, source, category, page);
    return web::render_template("foods_list.html", view.context, view.texts);
}

web::Response food_detail(web::Request& req) {
    const auto id = path_id(req, "fid");
    const Json detail = id ? fs::food_detail(req.view_arg("ftype"), *id) : Json();
    if (detail.is_null()) return error_json("not found", 404);
    return web::json(detail);
}

web::Response custom_food(web::Request& req) {
    const Json food = fs::create_custom_food(body_map(req));
    if (food.is_null()) return error_json("name required", 400);
    return web::json(food);
}

// ---------------------------------------------------------------- dishes

Json dish_form_context(Json dish) {
    return Json{{"dish", std::move(dish)}, {"meal_types", fs::meal_types_json()}, {"nutrients", fs::core_keys_json()}};
}

// The form carries the entries of the dish's own ingredients, so its figures show at once;
// the whole table for the ingredient search is a resource the window keeps between opens.
web::Response render_dish_form(Json dish) {
    std::vector<long long> ids;
    if (dish.is_object() && dish.value("recipe", Json()).is_array())
        for (const auto& line : dish["recipe"])
            if (line.value("ingredient_id", Json()).is_number_integer()) ids.push_back(line["ingredient_id"].get<long long>());
    Json ctx = dish_form_context(std::move(dish));
    ctx["ing_data_text"] = json_script_text(fs::ingredients_for_js(ids));
    ctx["ingredients_url"] = catalog_data_controller::ingredients_url();
    return web::render_template("dish_form.html", ctx);
}

// The fields of the dish form; every recipe line is one ingredient_id with one quantity_g.
web::Response save_dish_form(web::Request& req, std::optional<long long> dish_id) {
    const Json data = req.form_json();
    if (trim(req.form_or("name")).empty()) {
        web::flash("Dish name is required.", "error");
        return web::redirect(req.path());
    }
    const Json ids = strings(req.form_list("ingredient_id"));
    const Json qty = strings(req.form_list("quantity_g"));
    if (dish_id) {
        fs::update_dish(*dish_id, data, ids, qty);
        web::flash("Dish updated.", "success");
    } else {
        fs::add_dish(data, ids, qty);
        web::flash("Dish added.", "success");
    }
    return back_to_list();
}

web::Response dish_new(web::Request& req) {
    if (req.method() == "POST") {
        if (!json_body(req)) return save_dish_form(req, std::nullopt);
        const Json body = body_map(req);
        if (json_name(body).empty()) return error_json("Dish name is required.", 400);
        const long long id = fs::add_dish(body, body.value("ingredient_ids", Json::array()),
                                          body.value("quantities", Json::array()));
        const Json d = fs::get_dish(id);
        const std::string desc = d["serving_desc"].is_string() ? d["serving_desc"].get<std::string>() : "";
        const std::string meal = d["meal_type"].is_string() ? d["meal_type"].get<std::string>() : "";
        return web::json({{"success", true},
                          {"dish",
                           {{"id", d["id"]},
                            {"name", d["name"]},
                            {"veg", d["veg"]},
                            {"serving_desc", desc.empty() ? "1 serving" : desc},
                            {"meal_type", meal.empty() ? "any" : meal},
                            {"category", d["category"]},
                            {"seasoning", false},
                            {"verified", 1},
                            {"source", "Custom"},
                            {"nutrition", d["nutrition"]}}}});
    }
    return render_dish_form(name_prefill(req));
}

web::Response dish_edit(web::Request& req) {
    const auto id = path_id(req, "dish_id");
    const Json dish = id ? fs::get_dish(*id) : Json();
    if (dish.is_null()) {
        web::flash("Dish not found.", "error");
        return back_to_list();
    }
    if (req.method() == "POST") return save_dish_form(req, *id);
    return render_dish_form(dish);
}

web::Response dish_rename(web::Request& req) {
    const auto id = path_id(req, "dish_id");
    const Json& body = req.json();
    if (!body.is_object() || json_name(body).empty()) return error_json("name required", 400);
    const auto name = id ? fs::rename_custom_dish(*id, body["name"]) : std::nullopt;
    if (!name) return error_json("Custom dish not found", 404);
    return web::json({{"success", true}, {"name", *name}});
}

web::Response dish_delete(web::Request& req) {
    if (const auto id = path_id(req, "dish_id")) {
        try {
            fs::delete_dish(*id);
        } catch (const ConflictError& e) {
            web::flash(e.what(), "error");
            return back_to_list();
        }
    }
    web::flash("Dish deleted.", "success");
    return back_to_list();
}

// ---------------------------------------------------------------- ingredients

web::Response ingredients_list(web::Request& req) {
    return web::redirect(web::url_for("foods_list", {{"q", req.arg_or("q")}}));
}

web::Response ingredient_form(const Json& ingredient, int status = 200) {
    Json categories = Json::array();
    for (const auto c : fs::CATEGORIES) categories.push_back(c);
    return web::render_template("ingredient_form.html",
                                {{"ingredient", ingredient}, {"categories", categories}, {"nutrients", fs::core_keys_json()}},
                                status);
}

web::Response ingredient_new(web::Request& req) {
    if (req.method() == "POST" && json_body(req)) {
        const Json body = body_map(req);
        if (json_name(body).empty()) return error_json("Ingredient name is required.", 400);
        const long long id = fs::add_ingredient(body);
        const Json ing = fs::get_ingredient(id);
        // Immediately usable in a plan as one 100 g serving.
        const Json dish = fs::create_custom_food({{"name", ing["name"]},
                                                  {"veg", ing["veg"]},
                                                  {"serving_desc", "1 serving (100g)"},
                                                  {"calories", ing["calories"]},
                                                  {"protein_g", ing["protein_g"]},
                                                  {"carbs_g", ing["carbs_g"]},
                                                  {"fat_g", ing["fat_g"]},
                                                  {"fiber_g", ing["fiber_g"]},
                                                  {"verified", 1}});
        Json entry = {{"id", id}, {"name", ing["name"]}};
        for (const auto key : {"calories", "protein_g", "carbs_g", "fat_g", "fiber_g", "potassium_mg", "sodium_mg",
                               "calcium_mg", "iron_mg"})
            entry[key] = ing[key].is_number() ? ing[key].get<double>() : 0.0;
        return web::json({{"success", true}, {"ingredient", ing}, {"dish", dish}, {"ing_entry", entry}});
    }
    if (req.method() == "POST") {
        if (trim(req.form_or("name")).empty()) {
            web::flash("Ingredient name is required.", "error");
            return ingredient_form(name_prefill(req), 400);
        }
        fs::add_ingredient(req.form_json());
        web::flash("Ingredient added.", "success");
        return back_to_list();
    }
    return ingredient_form(name_prefill(req));
}

web::Response ingredient_edit(web::Request& req) {
    const auto id = path_id(req, "ing_id");
    const Json ing = id ? fs::get_ingredient(*id) : Json();
    if (ing.is_null()) {
        web::flash("Ingredient not found.", "error");
        return back_to_list();
    }
    if (req.method() == "POST") {
        if (trim(req.form_or("name")).empty()) {
            web::flash("Ingredient name is required.", "error");
            return ingredient_form(ing, 400);
        }
        fs::update_ingredient(*id, req.form_json());
        web::flash("Ingredient updated.", "success");
        return back_to_list();
    }
    return ingredient_form(ing);
}

web::Response ingredient_delete(web::Request& req) {
    const auto id = path_id(req, "ing_id");
    const auto result = id ? fs::delete_ingredient(*id) : fs::DeleteResult{true, "Ingredient deleted."};
    web::flash(result.message, result.ok ? "success" : "error");
    return back_to_list();
}

}  // namespace

void register_routes(web::App& app) {
    app.route("GET", "/foods", "foods_list", foods_list);
    app.route("GET", "/foods/detail/<ftype>/<int:fid>", "food_detail", food_detail);
    app.route("POST", "/foods/custom", "custom_food", custom_food);
    app.route("GET,POST", "/foods/dishes/new", "dish_new", dish_new);
    app.route("GET,POST", "/foods/dishes/<int:dish_id>/edit", "dish_edit", dish_edit);
    app.route("POST", "/foods/dishes/<int:dish_id>/rename", "dish_rename", dish_rename);
    app.route("POST", "/foods/dishes/<int:dish_id>/delete", "dish_delete", dish_delete);
    app.route("GET", "/foods/ingredients", "ingredients_list", ingredients_list);
    app.route("GET,POST", "/foods/ingredients/new", "ingredient_new", ingredient_new);
    app.route("GET,POST", "/foods/ingredients/<int:ing_id>/edit", "ingredient_edit", ingredient_edit);
    app.route("POST", "/foods/ingredients/<int:ing_id>/delete", "ingredient_delete", ingredient_delete);
}

}  // namespace foods_controller
