#include "controllers/plan_pages_controller.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/paging.hpp"
#include "common/errors.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "nutrition/portions.hpp"
#include "services/clients/clients_service.hpp"
#include "services/catalog/foods_service.hpp"
#include "common/form_values.hpp"
#include "controllers/catalog_data_controller.hpp"
#include "services/plans/meal_slots_service.hpp"
#include "services/plans/picker_service.hpp"
#include "services/practice/practice_profile_service.hpp"
#include "services/plans/plans_service.hpp"
#include "services/catalog/recipes_service.hpp"
#include "services/plans/recommendations_service.hpp"
#include "services/plans/templates_service.hpp"

namespace plan_pages_controller {

namespace {

constexpr const char* PLAN_NOT_FOUND = "Plan not found.";
constexpr const char* DEFAULT_TEMPLATE = "detailed";

web::Response to_plans_list() { return web::redirect(web::url_for("plans_list")); }

web::Response plan_missing() {
    web::flash(PLAN_NOT_FOUND, "error");
    return to_plans_list();
}

web::Response to_builder(long long plan_id) {
    return web::redirect(web::url_for("plan_builder", {{"plan_id", plan_id}}));
}

Json context_object() {
    Json ctx = Json::object();
    ctx.get_ref<Json::object_t&>().reserve(40);
    return ctx;
}

std::optional<double> number_at(const Json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    return form_values::as_number(*it);
}

// The slots a plan page shows: the enabled ones in order, then any other slot this plan
// holds food in, so switching a slot off never hides what an older plan put there.
// A slot switched off after it was used stays while it holds food or a meal note: a note that
// is not shown cannot be kept by the builder's whole-plan save.
Json slots_for_plan(const Json& meals, const Json& notes = Json()) {
    Json out = Json::array();
    std::set<std::string> seen;
    for (const auto& [key, label] : meal_slots_service::active_slots()) {
        out.push_back(Json::array({key, label}));
        seen.insert(key);
    }
    Json labels;
    bool have_labels = false;
    for (const Json* by_day : {&meals, &notes}) {
        if (!by_day->is_object()) continue;
        for (const auto& [day, slots] : by_day->items()) {
            if (!slots.is_object()) continue;
            for (const auto& [slot, items] : slots.items()) {
                if (slot.empty() || seen.count(slot)) continue;
                if (!have_labels) {
                    labels = meal_slots_service::label_map();
                    have_labels = true;
                }
                seen.insert(slot);
                auto it = labels.find(slot);
                out.push_back(Json::array({slot, it != labels.end() && it->is_string() ? it->get<std::string>() : slot}));
            }
        }
    }
    return out;
}

// Day number (as text) -> totals, only for days that hold food.
Json totals_by_day(const Json& meals) {
    Json totals = Json::object();
    for (const auto& [day, slots] : meals.items()) json_append_new_key(totals, day, plans_service::day_totals(slots));
    return totals;
}

int plan_days(const Json& plan) {
    const auto d = number_at(plan, "days");
    if (!d || !std::isfinite(*d) || *d < 1) return 1;
    return static_cast<int>(std::min(*d, 30.0));
}

// Day number (as text) -> label for every day a page may show: the plan's labels, and the
// default label for any day a stored item sits on beyond them.
Json day_label_lookup(const Json& plan, const Json& meals) {
    const int days = plan_days(plan);
    const Json labels = plans_service::day_labels(days, plan.value("day_labels_json", Json()));
    int last = days;
    for (const auto& [day, _] : meals.items())
        if (auto n = numbers::parse_int(day); n && *n > last && *n <= 1000) last = static_cast<int>(*n);
    Json out = Json::object();
    for (int n = 1; n <= last; ++n) {
        const bool stored = n <= static_cast<int>(labels.size()) && labels[n - 1].is_string();
        json_append_new_key(out, std::to_string(n), stored ? labels[n - 1] : Json(plans_service::day_label(n)));
    }
    return out;
}

// Builder times: the settings defaults of the enabled slots, then the client's own meal
// times for breakfast, lunch and dinner.
Json builder_meal_times(const Json& client) {
    Json times = Json::object();
    const Json defaults = meal_slots_service::default_times();
    for (const auto& [slot, value] : defaults.items())
        if (auto t = display_time(value)) times[slot] = *t;
    if (client.is_object()) {
        for (const char* slot : {"breakfast", "lunch", "dinner"}) {
            auto it = client.find(std::string(slot) + "_time");
            if (it == client.end()) continue;
            if (auto t = display_time(*it)) times[slot] = *t;
        }
    }
    return times;
}

// The plan's own times first, then the client's intake times, then the settings defaults.
Json view_meal_times(const Json& client, const Json& extras) {
    Json times = builder_meal_times(client.is_null() ? Json::object() : client);
    if (extras.contains("meal_times") && extras["meal_times"].is_object())
        for (const auto& [slot, value] : extras["meal_times"].items())
            if (auto t = display_time(value)) times[slot] = *t;
    return times;
}

// One block per plan day for the view and print templates: the slots that hold food or a
// note, in the plan's slot order, each with its time, item count and note, plus the day's
// note and totals. The items themselves stay in `meals` (the template reads
// meals[day.key][slot.key]); a month of items is not worth copying per request. Days are
// listed even when empty, so a printed week keeps its shape.
Json day_blocks(const Json& plan, const Json& meals, const Json& notes, const Json& slots, const Json& labels,
                const Json& extras, const Json& times, const Json& totals) {
    const Json empty = Json::object();
    const Json& day_notes = extras.contains("day_notes") && extras["day_notes"].is_object() ? extras["day_notes"] : empty;
    Json blocks = Json::array();
    for (int n = 1; n <= plan_days(plan); ++n) {
        const std::string key = std::to_string(n);
        auto dm = meals.find(key);
        const Json& day_meals = dm != meals.end() ? *dm : empty;
        auto dn = notes.find(key);
        const Json& day_slot_notes = dn != notes.end() && dn->is_object() ? *dn : empty;
        Json out_slots = Json::array();
        int count = 0;
        for (const auto& pair : slots) {
            const std::string& slot = pair[0].get_ref<const std::string&>();
            auto items = day_meals.find(slot);
            const std::size_t n_items = items != day_meals.end() ? items->size() : 0;
            auto note = day_slot_notes.find(slot);
            if (n_items == 0 && note == day_slot_notes.end()) continue;
            count += static_cast<int>(n_items);
            out_slots.push_back({{"key", slot}, {"label", pair[1]}, {"time", times.value(slot, Json())},
                                 {"count", n_items}, {"note", note != day_slot_notes.end() ? *note : Json()}});
        }
        blocks.push_back({{"n", n},
                          {"key", key},
                          {"label", labels.value(key, Json(plans_service::day_label(n)))},
                          {"note", day_notes.value(key, Json())},
                          {"slots", std::move(out_slots)},
                          {"count", count},
                          {"totals", totals.value(key, Json())},
                          {"states", plans_service::target_states(totals.value(key, Json()), plan)}});
    }
    return blocks;
}

// The slots that hold anything on any day, in slot order: the rows of the week grid.
Json used_slots(const Json& slots, const Json& blocks) {
    std::set<std::string> used;
    for (const auto& day : blocks)
        for (const auto& slot : day["slots"]) used.insert(slot["key"].get<std::string>());
    Json out = Json::array();
    for (const auto& pair : slots)
        if (used.count(pair[0].get<std::string>())) out.push_back(pair);
    return out;
}

double fiber_target(const Json& profile) {
    try {
        const Json& macros = profile.at("macros");
        if (auto f = number_at(macros, "fiber_g"); f && std::isfinite(*f) && *f != 0) return *f;
    } catch (const std::exception&) {
    }
    return plans_service::FIBER_RDA;
}

Json profile_of(const Json& client) {
    if (!client.is_object()) return Json::object();
    try {
        return clients_service::nutrition_profile(client);
    } catch (const std::exception&) {
        return Json::object();
    }
}

Json recipe_categories() {
    Json out = Json::array();
    for (const auto name : recipes_service::CATEGORY_ORDER) out.push_back(name);
    return out;
}

Json dish_categories() {
    Json out = Json::array();
    for (const auto name : foods_service::CATEGORIES) out.push_back(name);
    return out;
}

std::string today_long() {
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::string d = clock_util::today();  // YYYY-MM-DD
    const int month = std::stoi(d.substr(5, 2));
    return d.substr(8, 2) + " " + MONTHS[month - 1] + " " + d.substr(0, 4);
}

const Json* find_template(const std::string& key) {
    for (const auto& t : print_templates())
        if (t["key"] == key) return &t;
    return nullptr;
}

// ---------------------------------------------------------------- routes

// The setup dialog's chooser holds this many clients; a larger practice finds the others
// through the chooser's search.
constexpr int SETUP_CLIENTS = 100;

web::Response plans_list(web::Request& req) {
    const auto page = plans_service::list_plans_page(paging::cursor_of(req.arg_or("after"), req.arg_or("before")),
                                                     paging::page_size());
    Json ctx = context_object();
    ctx["stats"] = plans_service::plan_list_stats();
    ctx["plans"] = page.plans;
    ctx["prev_url"] = page.links.prev_before ? Json(web::url_for("plans_list", {{"before", *page.links.prev_before}})) : Json(nullptr);
    ctx["next_url"] = page.links.next_after ? Json(web::url_for("plans_list", {{"after", *page.links.next_after}})) : Json(nullptr);
    // The client a "new plan" link asks for is offered even when it is not among the newest.
    const auto wanted = numbers::parse_int(req.arg_or("new_for"));
    ctx["plan_clients"] = clients_service::plan_creation_clients(std::nullopt, SETUP_CLIENTS,
                                                                 wanted ? std::optional<long long>(*wanted) : std::nullopt);
    ctx["plan_clients_more"] = clients_service::count_clients() > SETUP_CLIENTS;
    ctx["duration_options"] = plans_service::plan_duration_options_json();
    ctx["weekdays"] = plans_service::weekdays_json();
    ctx["plan_templates"] = templates_service::list_templates();
    return web::render_template("plans_list.html", ctx);
}

// The setup dialog's client search: {clients} as the chooser's entries, by name.
web::Response plan_setup_clients(web::Request& req) {
    const std::string q = form_values::trim(req.arg_or("q"));
    return web::json({{"clients", clients_service::plan_creation_clients(q, SETUP_CLIENTS)}});
}

web::Response plan_new(web::Request& req) {
    const long long client_id = req.view_arg_int("client_id");
    Json client = clients_service::get_client(client_id);
    if (client.is_null()) {
        web::flash("Client not found.", "error");
        return web::redirect(web::url_for("clients_list"));
    }
    Json profile = profile_of(client);
    if (req.method() == "POST") {
        const std::string client_name = client.value("name", Json()).is_string() ? client["name"].get<std::string>() : "";
        std::string name = text::trim(req.form_or("name"));
        if (name.empty()) name = client_name + "'s Diet Plan";
        long long days = 7;
        if (auto d = numbers::parse_int(req.form_or("days", "7"))) days = std::clamp<long long>(*d, 1, 30);
        const long long plan_id = plans_service::create_plan(client_id, name, days, profile, 0);
        web::flash("Plan created \u2014 now add dishes.", "success");
        return to_builder(plan_id);
    }
    Json ctx = context_object();
    ctx["client"] = std::move(client);
    ctx["profile"] = std::move(profile);
    ctx["templates"] = templates_service::list_templates();
    return web::render_template("plan_new.html", ctx);
}

// Dish ids of the plan's items, their alternatives and the saved meals.
std::vector<long long> used_dish_ids(const Json& data) {
    std::set<long long> ids;
    const std::function<void(const Json&)> add = [&ids, &add](const Json& items) {
        if (!items.is_array()) return;
        for (const auto& it : items) {
            if (!it.is_object()) continue;
            if (it.value("dish_id", Json()).is_number_integer()) ids.insert(it["dish_id"].get<long long>());
            if (const auto a = it.find("alternatives"); a != it.end()) add(*a);
        }
    };
    if (data["existing"].is_object())
        for (const auto& [day, slots] : data["existing"].items())
            if (slots.is_object())
                for (const auto& [slot, items] : slots.items()) add(items);
    if (data["saved_meals"].is_array())
        for (const auto& meal : data["saved_meals"])
            if (meal.is_object()) add(meal.value("items", Json()));
    return {ids.begin(), ids.end()};
}

// The builder draws an item from its food's entry, which the page carries beside the plan, and
// keeps only the amounts: the name, the portion text and the scaled nutrition read with each
// item are not read there, nor is the view's index, and on a month's plan they were most of
// the page. A field left empty reads as absent there, so it is left out too.
void drop_derived_item_fields(Json& meals) {
    static constexpr const char* DERIVED[] = {"dish_name",     "name",            "serving_desc", "nutrition_basis",
                                              "serving_grams", "portion_display", "nutrition",    "_view_index"};
    const auto slim = [](Json& item) {
        if (!item.is_object()) return;
        for (const char* key : DERIVED) item.erase(key);
        for (auto it = item.begin(); it != item.end();) it = it->is_null() ? item.erase(it) : std::next(it);
    };
    if (!meals.is_object()) return;
    for (auto& [day, slots] : meals.items()) {
        if (!slots.is_object()) continue;
        for (auto& [slot, items] : slots.items()) {
            if (!items.is_array()) continue;
            for (auto& item : items) {
                slim(item);
                if (const auto a = item.find("alternatives"); a != item.end() && a->is_array())
                    for (auto& alt : *a) slim(alt);
            }
        }
    }
}

// {"<food id>": flag} as {flag: [food ids]}: a client with a condition has most of the
// catalog flagged with one of two words, and one with allergies thousands of foods with a few
// labels, which the page carried once for each food.
Json foods_by_flag(const Json& by_food) {
    std::map<std::string, Json> groups;
    for (const auto& [id, flag] : by_food.items())
        if (const auto number = numbers::parse_int(id); number && flag.is_string())
            groups.try_emplace(flag.get<std::string>(), Json::array()).first->second.push_back(*number);
    Json out = Json::object();
    for (auto& [flag, ids] : groups) json_append_new_key(out, flag, std::move(ids));
    return out;
}

web::Response plan_builder(web::Request& req) {
    const long long plan_id = req.view_arg_int("plan_id");
    Json plan = plans_service::get_plan_row(plan_id);
    if (plan.is_null()) return plan_missing();
    Json client = clients_service::get_client(plan.value("client_id", 0LL));
    const Json profile = profile_of(client);
    const std::string condition_text =
        client.is_object() ? recommendations_service::client_condition_text(client) : std::string();
    Json meals = plans_service::get_plan_meals(plan_id);

    // What the page script works from goes out as one JSON text, its large parts moved in
    // rather than copied into the template context and serialised there.
    Json data = Json::object();
    data.get_ref<Json::object_t&>().reserve(32);
    data["plan_id"] = plan_id;
    data["days"] = plan_days(plan);
    data["name"] = plan.value("name", Json());
    data["status"] = plan.value("status", Json()).is_string() ? plan["status"] : Json("draft");
    data["targets"] = {{"calories", plan.value("target_calories", Json())},
                       {"protein_g", plan.value("target_protein", Json())},
                       {"carbs_g", plan.value("target_carbs", Json())},
                       {"fat_g", plan.value("target_fat", Json())}};
    data["existing_notes"] = plans_service::get_plan_notes(plan_id);
    data["meal_slots"] = slots_for_plan(meals, data["existing_notes"]);
    data["portions"] = picker_service::builder_portions();
    drop_derived_item_fields(meals);
    data["existing"] = std::move(meals);
    data["saved_meals"] = plans_service::list_saved_meals();
    data["day_labels"] = plans_service::day_labels(plan_days(plan), plan.value("day_labels_json", Json()));
    data["dish_flags"] = foods_by_flag(condition_text.empty() ? Json::object()
                                                              : recommendations_service::dish_flags_for_client(condition_text));
    data["plan_extras"] = plans_service::plan_extras(plan);
    data["allergen_flags"] = foods_by_flag(client.is_object() ? recommendations_service::dish_allergen_flags(
                                                                   client, picker_service::RECIPE_ID_BASE,
                                                                   picker_service::INGREDIENT_ID_BASE)
                                                             : Json::object());
    data["allergy_rules"] = client.is_object() ? recommendations_service::client_food_rules_json(client) : Json::array();
    // The client's diet, so the picker can start on what they eat and ask before anything else.
    data["diet"] = nullptr;
    if (client.is_object() && client.value("food_preference", Json()).is_string()) {
        const std::string pref = client["food_preference"].get<std::string>();
        if (const auto label = clients_service::food_pref_label(pref))
            data["diet"] = {{"key", pref}, {"label", *label}, {"client", client.value("name", Json(""))}};
    }
    data["meal_times"] = builder_meal_times(client);
    data["slot_types"] = meal_slots_service::slot_types_json();
    data["nutrients"] = plans_service::plan_nutrient_keys();
    data["nutrient_meta"] = foods_service::panel_nutrient_meta();
    data["analysis_micros"] = plans_service::analysis_micros();
    data["fiber_rda"] = fiber_target(profile);
    data["meal_types"] = foods_service::meal_types_json();
    data["categories"] = dish_categories();
    data["recipe_categories"] = recipe_categories();
    data["simple_mode"] = practice_profile_service::get_plan_simple_mode();
    // A plan started from a template opens with the template's foods scaled to the plan's
    // target, as changes not yet saved; once the plan holds foods the template has done its work.
    if (const auto template_id = numbers::parse_int(req.arg_or("template")); template_id && data["existing"].empty()) {
        try {
            data["draft"] = templates_service::draft_for(*template_id, plan.value("target_calories", Json()));
        } catch (const NotFoundError& e) {
            data["draft"] = {{"meals", Json::object()}, {"messages", Json::array({e.what()})}};
        }
    }

    Json ctx = context_object();
    if (data.contains("draft")) {
        const Json& d = data["draft"];
        std::string line;
        if (d.contains("template")) line = "From the template \u201c" + d["template"].value("name", std::string()) + "\u201d.";
        if (d.value("summary", std::string()) != "") line += " " + d["summary"].get<std::string>();
        for (const auto& m : d.value("messages", Json::array())) line += " " + m.get<std::string>();
        if (d.contains("template")) line += " Nothing is saved until you save.";
        ctx["template_line"] = text::trim(line);
    }
    ctx["meal_slots"] = data["meal_slots"];
    ctx["plan_simple_mode"] = data["simple_mode"];
    ctx["print_templates"] = print_templates();
    ctx["builder_data"] = json_script_text(data);
    ctx["plan"] = std::move(plan);
    ctx["client"] = client.is_null() ? Json::object() : std::move(client);
    // The page carries the entries of the foods this plan and the saved meals use, so it shows
    // the plan at once; the whole catalog for the picker comes as resources the window keeps.
    ctx["dishes"] = picker_service::dishes_for_js_script_of(used_dish_ids(data));
    ctx["catalog_urls"] = {{"dishes", catalog_data_controller::picker_dishes_url()},
                           {"recipes", catalog_data_controller::picker_recipes_url()}};
    return web::render_template("plan_builder.html", std::move(ctx));
}

web::Response plan_view(web::Request& req) {
    const long long plan_id = req.view_arg_int("plan_id");
    Json plan = plans_service::get_plan_row(plan_id);
    if (plan.is_null()) return plan_missing();
    Json client = clients_service::get_client(plan.value("client_id", 0LL));
    Json meals = plans_service::get_plan_meals(plan_id);
    Json extras = plans_service::plan_extras(plan);

    Json times = view_meal_times(client, extras);

    Json ctx = context_object();
    ctx["editable_meals"] = plans_service::flatten_plan_meals(meals);
    Json template_tags = templates_service::all_tags();
    for (const auto t : templates_service::SUGGESTED_TAGS)
        if (std::find(template_tags.begin(), template_tags.end(), Json(std::string(t))) == template_tags.end())
            template_tags.push_back(std::string(t));
    ctx["template_tags"] = std::move(template_tags);
    ctx["totals"] = totals_by_day(meals);
    ctx["notes"] = plans_service::get_plan_notes(plan_id);
    ctx["meal_slots"] = slots_for_plan(meals, ctx["notes"]);
    ctx["slot_label"] = meal_slots_service::label_map();
    ctx["day_label"] = day_label_lookup(plan, meals);
    ctx["extras"] = std::move(extras);
    ctx["meal_times"] = std::move(times);
    ctx["target_line"] = target_line(plan);
    ctx["print_templates"] = print_templates();
    ctx["day_blocks"] = day_blocks(plan, meals, ctx["notes"], ctx["meal_slots"], ctx["day_label"], ctx["extras"],
                                   ctx["meal_times"], ctx["totals"]);
    ctx["nutrients"] = plans_service::plan_nutrient_keys();
    ctx["meals"] = std::move(meals);
    ctx["plan"] = std::move(plan);
    ctx["client"] = client.is_null() ? Json::object() : std::move(client);
    return web::render_template("plan_view.html", ctx);
}

web::Response plan_print(web::Request& req) {
    const long long plan_id = req.view_arg_int("plan_id");
    Json plan = plans_service::get_plan_row(plan_id);
    if (plan.is_null()) return plan_missing();
    Json client = clients_service::get_client(plan.value("client_id", 0LL));
    Json meals = plans_service::get_plan_meals(plan_id);

    const std::string asked = req.arg_or("template");
    const Json* meta = find_template(asked);
    if (!meta) meta = find_template(DEFAULT_TEMPLATE);

    Json days = Json::array();
    for (int n = 1; n <= plan_days(plan); ++n) days.push_back(n);

    Json ctx = context_object();
    ctx["totals"] = totals_by_day(meals);
    ctx["meal_slots"] = slots_for_plan(meals);
    ctx["day_label"] = day_label_lookup(plan, meals);
    ctx["days"] = std::move(days);
    ctx["template"] = (*meta)["key"];
    ctx["meta"] = *meta;
    ctx["embed"] = req.arg_or("embed") == "1";
    ctx["show_nutrition"] = req.arg_or("nutrition") != "0";
    // Whether this page prints figures at all: the layout's choice, then the dietitian's.
    ctx["numbers"] = (*meta)["numbers"].get<bool>() && ctx["show_nutrition"].get<bool>();
    ctx["practice"] = practice_profile_service::get_practice();
    ctx["target_line"] = target_line(plan);
    ctx["today"] = today_long();
    ctx["notes"] = plans_service::get_plan_notes(plan_id);
    ctx["extras"] = plans_service::plan_extras(plan);
    ctx["meal_times"] = view_meal_times(client, ctx["extras"]);
    ctx["print_templates"] = print_templates();
    ctx["analysis_micros"] = plans_service::analysis_micros();
    ctx["day_blocks"] = day_blocks(plan, meals, ctx["notes"], ctx["meal_slots"], ctx["day_label"], ctx["extras"],
                                   ctx["meal_times"], ctx["totals"]);
    ctx["used_slots"] = used_slots(ctx["meal_slots"], ctx["day_blocks"]);
    // The day-by-day layouts leave out days with nothing on them (a page each would be
    // blank paper), unless the whole plan is still empty; the week grid keeps every day.
    Json print_days = Json::array();
    for (const auto& day : ctx["day_blocks"])
        if (day["count"].get<int>() > 0 || !day["note"].is_null()) print_days.push_back(day);
    ctx["print_days"] = print_days.empty() ? ctx["day_blocks"] : std::move(print_days);
    ctx["meals"] = std::move(meals);
    ctx["plan"] = std::move(plan);
    ctx["client"] = client.is_null() ? Json::object() : std::move(client);
    web::Response res = web::render_template("plan_print.html", ctx);
    // The embedded print view exists to be shown inside our own pages, and only there.
    if (ctx["embed"].get<bool>()) {
        res.set_header("X-Frame-Options", "SAMEORIGIN");
        res.set_header("Content-Security-Policy", "frame-ancestors 'self'");
    }
    return res;
}

}  // namespace

const Json& print_templates() {
    static const Json templates = [] {
        auto t = [](const char* key, const char* label, const char* desc, const char* family, bool numbers) {
            return Json{{"key", key}, {"label", label}, {"desc", desc}, {"family", family}, {"numbers", numbers}};
        };
        Json full = t("full", "Full Report", "Meals + macros + micros", "list", true);
        full["micros"] = true;
        Json twocol = t("twocol", "Two Column", "Two days side by side", "list", true);
        twocol["twocol"] = true;
        return Json::array({
            t("detailed", "Detailed", "Day-wise, full nutrition", "list", true),
            full,
            t("nutrition", "Nutrition Table", "kcal \u00b7 P/C/F per meal", "nutri", true),
            t("compact", "Compact", "Dense, fits more", "list", true),
            twocol,
            t("cards", "Cards", "Each meal as a card", "cards", true),
            t("grid", "Week Grid", "Whole week at a glance", "grid", false),
            t("simple", "Simple List", "Clean, borderless", "list", false),
            t("elegant", "Elegant", "Spacious, minimal", "list", false),
            t("handout", "Client Handout", "Large font, no numbers", "list", false),
        });
    }();
    return templates;
}

std::string target_line(const Json& plan) {
    const auto kcal = number_at(plan, "target_calories");
    if (!kcal || !std::isfinite(*kcal) || *kcal == 0) return "";
    auto whole = [](double v) { return std::to_string(static_cast<long long>(std::trunc(v))); };
    std::string line = "Target: " + whole(*kcal) + " kcal";
    for (const auto& [key, letter] : {std::pair{"target_protein", "P"}, {"target_carbs", "C"}, {"target_fat", "F"}}) {
        const auto g = number_at(plan, key);
        if (g && std::isfinite(*g) && *g != 0) line += std::string(" \u00b7 ") + letter + " " + whole(*g) + "g";
    }
    return line;
}

std::optional<std::string> display_time(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string s = value.get<std::string>();
    const auto colon = s.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const auto h = numbers::parse_int(s.substr(0, colon));
    const auto m = numbers::parse_int(s.substr(colon + 1));
    if (!h || !m || *h < 0 || *m < 0 || *h > 1000 || *m > 1000) return std::nullopt;
    const long long hour12 = *h % 12 == 0 ? 12 : *h % 12;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld:%02lld %s", hour12, *m, *h < 12 ? "AM" : "PM");
    return std::string(buf);
}

void register_routes(web::App& app) {
    app.route("GET", "/plans", "plans_list", plans_list);
    app.route("GET", "/plans/setup-clients", "plan_setup_clients", plan_setup_clients);
    app.route("GET,POST", "/clients/<int:client_id>/plans/new", "plan_new", plan_new);
    app.route("GET", "/plans/<int:plan_id>/edit", "plan_builder", plan_builder);
    app.route("GET", "/plans/<int:plan_id>", "plan_view", plan_view);
    app.route("GET", "/plans/<int:plan_id>/print", "plan_print", plan_print);
}

}  // namespace plan_pages_controller
