#include "controllers/catalog_data_controller.hpp"

#include "services/catalog/foods_service.hpp"
#include "services/plans/picker_service.hpp"
#include "web/shared_resource.hpp"

namespace catalog_data_controller {

namespace {

// The texts are the cached, script-safe JSON the pages used to embed: still plain JSON, and
// the same object while the catalog stays as it is, so each is hashed and compressed once.
std::shared_ptr<const web::SharedResource> dishes() {
    return web::shared_resource("catalog_data_dishes", picker_service::dishes_for_js_script());
}
std::shared_ptr<const web::SharedResource> recipes() {
    return web::shared_resource("catalog_data_recipes", picker_service::recipes_for_js_script());
}
std::shared_ptr<const web::SharedResource> ingredients() {
    return web::shared_resource("catalog_data_ingredients", foods_service::ingredients_for_js_text());
}

std::string url_of(const std::string& endpoint, const web::SharedResource& r) {
    return web::url_for(endpoint, {{"v", r.version()}});
}

}  // namespace

std::string picker_dishes_url() { return url_of("catalog_data_dishes", *dishes()); }
std::string picker_recipes_url() { return url_of("catalog_data_recipes", *recipes()); }
std::string ingredients_url() { return url_of("catalog_data_ingredients", *ingredients()); }

void register_routes(web::App& app) {
    app.route("GET", "/catalog-data/picker-dishes.json", "catalog_data_dishes",
              [](web::Request& req) { return web::serve_shared(*dishes(), req); });
    app.route("GET", "/catalog-data/picker-recipes.json", "catalog_data_recipes",
              [](web::Request& req) { return web::serve_shared(*recipes(), req); });
    app.route("GET", "/catalog-data/ingredients.json", "catalog_data_ingredients",
              [](web::Request& req) { return web::serve_shared(*ingredients(), req); });
}

}  // namespace catalog_data_controller
