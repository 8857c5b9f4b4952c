#include "controllers/clients_controller.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/paging.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "common/numbers.hpp"
#include "nutrition/targets.hpp"
#include "services/practice/appointments_service.hpp"
#include "services/practice/practice_profile_service.hpp"
#include "services/clients/client_issues_service.hpp"
#include "services/clients/clients_listing.hpp"
#include "services/clients/clients_service.hpp"
#include "services/clients/food_recalls_service.hpp"
#include "common/form_values.hpp"
#include "services/clients/measurements_service.hpp"
#include "services/clients/medical_conditions_service.hpp"
#include "services/plans/plans_service.hpp"
#include "services/clients/progress_service.hpp"
#include "services/plans/recommendations_service.hpp"
#include "services/clients/reproductive_health_service.hpp"

namespace clients_controller {

namespace {

constexpr int SETUP_ITEMS = 6;
constexpr double KCAL_PER_KG = 7700;
constexpr int BLANK_RECALL_ROWS = 4;
// What a row of the list template reads.
constexpr std::size_t ROW_KEYS = 15;

// ---------------------------------------------------------------- request helpers

// The form as the services read it: a field sent once is its text, a repeated one the list.
Json form_of(const web::Request& req) {
    Json form = Json::object();
    for (const auto& [name, value] : req.form_fields()) {
        auto it = form.find(name);
        if (it == form.end()) {
            form[name] = value;
        } else {
            if (!it->is_array()) *it = Json::array({*it});
            it->push_back(value);
        }
    }
    return form;
}

std::string text_of(const Json& row, const char* key) {
    if (!row.is_object()) return {};
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<double> number_of(const Json& row, const char* key) {
    if (!row.is_object()) return std::nullopt;
    auto it = row.find(key);
    if (it == row.end()) return std::nullopt;
    return form_values::as_number(*it);
}

// An ordered Json object copies its values (the keys are const) whenever it grows, so a page
// context that holds thousands of rows gets its room up front.
Json context_object() {
    Json ctx = Json::object();
    ctx.get_ref<Json::object_t&>().reserve(48);
    return ctx;
}

web::Response back_to_client(long long client_id, const std::string& anchor = "") {
    return web::redirect(web::url_for("client_detail", {{"client_id", client_id}}, anchor));
}

web::Response to_list() { return web::redirect(web::url_for("clients_list")); }

// Which form field a refusal belongs to, so the page can show the message beside it. The
// messages are the services' own fixed texts; anything unknown stays a page-level notice.
std::string field_of(const std::string& message) {
    static const std::pair<const char*, const char*> exact[] = {
        {"Client name is required.", "name"},
        {"Age must be a whole number.", "age"},
        {"Age must be from 1 to 120 years.", "age"},
        {"Typical Diet fields must contain at most 4000 characters.", "typical_diet"},
        {"Choose at most 30 medical conditions.", "medical_conditions"},
        {"Each condition must contain 1–120 characters.", "medical_conditions"},
        {"Choose a valid Reproductive Health answer.", "reproductive"},
        {"Cycle length must be a whole number from 1 to 365 days.", "cycle_length_days"},
        {"Enter a valid last period date.", "last_period_date"},
        {"Contraception type allows 255 characters; reproductive notes allow 4000.", "contraception_type"},
        {"Enter a valid progress date.", "date"},
        {"Progress date cannot be in the future.", "date"},
        {"Progress date cannot be before 1900.", "date"},
        {"Enter at least one measurement or a note.", "notes"},
        {"Enter a valid reported date.", "date"},
        {"Reported date cannot be in the future.", "date"},
        {"Reported date cannot be before 1900.", "date"},
        {"Issue title must contain 1–160 characters.", "issue_title"},
        {"Details must contain at most 4000 characters.", "notes"},
        {"Dietitian action must contain at most 4000 characters.", "issue_action"},
        {"Choose Open or Resolved.", "issue_status"},
        {"Calories (kcal) must be a number from 1 to 10000, or blank to use the calculated value.", "custom_calories"},
        {"Protein (g) must be a number from 1 to 10000, or blank to use the calculated value.", "custom_protein_g"},
        {"Carbohydrate (g) must be a number from 1 to 10000, or blank to use the calculated value.", "custom_carbs_g"},
        {"Fat (g) must be a number from 1 to 10000, or blank to use the calculated value.", "custom_fat_g"},
        {"Fibre (g) must be a number from 1 to 10000, or blank to use the calculated value.", "custom_fiber_g"},
    };
    for (const auto& [m, f] : exact)
        if (message == m) return f;
    if (auto f = clients_service::field_of_text_limit(message)) return *f;
    static const std::pair<const char*, const char*> labels[] = {
        {"Height ", "height_cm"}, {"Target weight ", "target_weight_kg"}, {"Weight ", "weight_kg"},
        {"Waist ", "waist_cm"},   {"Hip ", "hip_cm"},                     {"MUAC ", "muac_cm"},
    };
    for (const auto& [prefix, f] : labels)
        if (message.rfind(prefix, 0) == 0) return f;
    if (message.find("recall") != std::string::npos || message.find("Recall") != std::string::npos) return "recall";
    return "";
}

Json errors_for(const std::string& message) {
    Json errors = Json::object();
    const std::string f = field_of(message);
    if (!f.empty()) errors[f] = message;
    return errors;
}

// ---------------------------------------------------------------- display helpers

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string display_name(const std::string& name) {
    std::string s = text::name_case(name);
    return s.empty() ? "?" : s;
}

// The first characters (whole UTF-8 sequences) of the first two words, ASCII upper-cased;
// "?" without a word. Walked in place: the list works this out for every client.
std::string initials(const std::string& name) {
    std::string out;
    int words = 0;
    for (std::size_t i = 0; i < name.size() && words < 2;) {
        if (ascii_space(name[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < name.size() && !ascii_space(name[end])) ++end;
        std::string first = form_values::cut_chars(std::string_view(name).substr(i, end - i), 1);
        if (first.size() == 1) first[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(first[0])));
        out += first;
        ++words;
        i = end;
    }
    return out.empty() ? "?" : out;
}

std::string title_words(const std::string& text) {
    std::string out = text;
    bool start = true;
    for (char& c : out) {
        const bool alpha = std::isalpha(static_cast<unsigned char>(c)) != 0;
        if (alpha) c = static_cast<char>(start ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
        start = !alpha;
    }
    return out;
}

void add_identity(Json& client) {
    client["initials"] = initials(text_of(client, "name"));
    client["av_idx"] = client["id"].get<long long>() % 6;
}

// Appends plan_status, plan_status_label and plan_detail for the client's newest plan.
void add_plan_status(Json& row, const clients_service::NewestPlan* plan) {
    if (!plan) {
        json_append_new_key(row, "plan_status", "none");
        json_append_new_key(row, "plan_status_label", "No Plan");
        json_append_new_key(row, "plan_detail", nullptr);
        return;
    }
    const Json& st = plan->status;
    const std::string status = st.is_string() ? form_values::ascii_lower(form_values::trim(st.get<std::string>())) : "draft";
    auto set = [&](std::string key, std::string label) {
        json_append_new_key(row, "plan_status", std::move(key));
        json_append_new_key(row, "plan_status_label", std::move(label));
    };
    if (status == "active") set("active", "Active");
    else if (status == "draft") set("draft", "Draft");
    else if (status == "needs_review" || status == "review") set("review", "Needs Review");
    else if (status == "completed") set("completed", "Completed");
    else set(status, title_words(status));
    const auto days = form_values::as_number(plan->days);
    if (!days || *days == 0) {
        json_append_new_key(row, "plan_detail", nullptr);
        return;
    }
    // Nearly every plan is a week or a few days long: the text of the last length is kept.
    thread_local double last_days = 0;
    thread_local std::string last_detail;
    if (*days != last_days || last_detail.empty()) {
        last_days = *days;
        last_detail = numbers::shortest_text(*days) + "-day plan";
    }
    json_append_new_key(row, "plan_detail", last_detail);
}

// The option tables and health-history tables every client template may read.
Json mod_for(const Json& selected_conditions) {
    static const Json base = [] {
        Json m = clients_service::options_json();
        Json conditions = Json::array();
        for (const auto c : medical_conditions_service::OPTIONS) conditions.push_back(c);
        m["CONDITION_OPTIONS"] = conditions;
        m["MAX_CONDITIONS"] = medical_conditions_service::MAX_CONDITIONS;
        m["REPRODUCTIVE_CHOICES"] = reproductive_health_service::choices_json();
        m["RECALL_TYPES"] = food_recalls_service::recall_types_json();
        Json measures = Json::array();
        for (const auto& f : measurements_service::FIELDS)
            measures.push_back({{"field", f.field}, {"label", f.label}, {"maximum", f.maximum}, {"minimum", f.minimum}});
        m["MEASUREMENTS"] = measures;
        return m;
    }();
    Json m = base;
    m["selected_conditions"] = selected_conditions;
    return m;
}

// ---------------------------------------------------------------- client form

// Stored values as the form inputs show them: numbers without trailing zeros, null as "".
Json values_of_client(const Json& client) {
    Json v = Json::object();
    if (!client.is_object()) return v;
    for (const auto& [k, val] : client.items()) {
        if (val.is_null()) v[k] = "";
        else if (val.is_number_float()) v[k] = numbers::shortest_text(val.get<double>());
        else if (val.is_number()) v[k] = val.dump();
        else v[k] = val;
    }
    return v;
}

// What the dietitian typed, each field as its (first) text, for showing a refused form again.
Json values_of_form(const Json& form) {
    Json v = Json::object();
    for (const auto& [k, val] : form.items()) v[k] = form_values::text(form, k).value_or("");
    return v;
}

// Recall rows from the parallel recall_day / recall_time / recall_food fields.
Json recall_rows(const Json& form) {
    const auto days = form_values::texts(form, "recall_day");
    const auto times = form_values::texts(form, "recall_time");
    const auto foods = form_values::texts(form, "recall_food");
    const std::size_t n = std::min({days.size(), times.size(), foods.size()});
    Json rows = Json::array();
    for (std::size_t i = 0; i < n; ++i)
        rows.push_back({{"day_number", days[i]}, {"consumed_time", times[i]}, {"food_name", foods[i]}});
    return rows;
}

Json blank_recall_rows() {
    Json rows = Json::array();
    for (int i = 0; i < BLANK_RECALL_ROWS; ++i) rows.push_back({{"day_number", "1"}, {"consumed_time", ""}, {"food_name", ""}});
    return rows;
}

web::Response render_form(const Json& client, const Json& values, const Json& selected, const Json& errors,
                          bool show_recall, const Json& recall, int status) {
    Json ctx = Json::object();
    ctx["client"] = client;
    ctx["mod"] = mod_for(selected);
    ctx["show_recall"] = show_recall;
    ctx["values"] = values;
    ctx["errors"] = errors;
    ctx["recall"] = recall;
    return web::render_template("client_form.html", ctx, status);
}

Json recall_values(const Json& form) {
    Json rows = recall_rows(form);
    if (rows.empty()) rows = blank_recall_rows();
    return {{"recall_type", form_values::text(form, "recall_type").value_or("24")},
            {"recall_date", form_values::text(form, "recall_date").value_or("")},
            {"rows", rows}};
}

Json fresh_recall() {
    return {{"recall_type", "24"}, {"recall_date", clock_util::today()}, {"rows", blank_recall_rows()}};
}

// ---------------------------------------------------------------- detail page

// `first_kg` is the first recorded weight (the progress table's initial one), so the goal
// card and the progress tab start from the same figure.
Json goal_progress(const Json& client, const Json& progress, std::optional<double> first_kg) {
    const auto baseline = first_kg ? first_kg : number_of(client, "baseline_weight_kg");
    const auto weight = number_of(client, "weight_kg");
    const auto target = number_of(client, "target_weight_kg");
    std::optional<double> start = baseline ? baseline : weight;
    std::optional<double> current;
    for (const auto& e : progress) {
        if (auto w = number_of(e, "weight_kg"); w && *w != 0) {
            current = w;
            break;
        }
    }
    if (!current) current = weight;
    if (!start || !current || !target || std::fabs(*start - *target) < 0.1) return nullptr;
    const double total = *start - *target;
    const double done = *start - *current;
    const double pct = std::clamp(numbers::round_half_even(done / total * 100, 0), 0.0, 100.0);
    return {{"start", numbers::round_half_even(*start, 1)},
            {"current", numbers::round_half_even(*current, 1)},
            {"target", numbers::round_half_even(*target, 1)},
            {"done", numbers::round_half_even(std::fabs(done), 1)},
            {"total", numbers::round_half_even(std::fabs(total), 1)},
            {"toward", done * total > 0},
            {"verb", total > 0 ? "lost" : "gained"},
            {"pct", static_cast<long long>(pct)}};
}

void add_timeline(const Json& client, Json& ctx) {
    ctx["timeline_weeks"] = nullptr;
    ctx["timeline_warn"] = false;
    const auto w = number_of(client, "weight_kg");
    const auto t = number_of(client, "target_weight_kg");
    const int a = targets::goal_adjust(text_of(client, "goal"));
    if (!w || !t || a == 0 || std::fabs(*t - *w) < 0.1) return;
    if ((a < 0 && *t > *w) || (a > 0 && *t < *w)) {
        ctx["timeline_warn"] = true;
        return;
    }
    ctx["timeline_weeks"] = static_cast<long long>(numbers::round_half_even(std::fabs(*t - *w) * KCAL_PER_KG / std::abs(a) / 7, 0));
}

Json macro_pct(const Json& profile) {
    const Json& m = profile["macros"];
    if (!m.is_object()) return nullptr;
    const double p = number_of(m, "protein_g").value_or(0) * 4;
    const double c = number_of(m, "carbs_g").value_or(0) * 4;
    const double f = number_of(m, "fat_g").value_or(0) * 9;
    const double total = p + c + f;
    if (total == 0) return nullptr;
    auto share = [&](double x) { return static_cast<long long>(numbers::round_half_even(x / total * 100, 0)); };
    return {{"protein", share(p)}, {"carbs", share(c)}, {"fat", share(f)}};
}

Json detail_context(const Json& stored) {
    const long long id = stored["id"].get<long long>();
    const std::string today = clock_util::today();
    Json ctx = context_object();
    Json client = stored;
    add_identity(client);
    client["display_name"] = display_name(text_of(stored, "name"));
    ctx["client"] = client;
    ctx["mod"] = mod_for(medical_conditions_service::selected(stored));
    ctx["conditions_summary"] = medical_conditions_service::summary(stored);

    Json profile = clients_service::nutrition_profile(stored);
    // The category is read by the cut-offs the practice chose, and says which.
    const auto cutoffs = practice_profile_service::get_bmi_cutoffs();
    profile["bmi_category"] = targets::bmi_category(form_values::as_number(profile["bmi"]), cutoffs);
    profile["bmi_cutoffs"] = targets::bmi_cutoffs_label(cutoffs);
    ctx["profile"] = profile;
    ctx["plans"] = plans_service::list_plans_for_client(id);
    const Json progress = progress_service::list_progress(id);
    ctx["progress"] = progress;
    const Json summary = progress_service::progress_summary(id);
    ctx["prog_summary"] = summary;
    ctx["life_stage"] = clients_service::life_stage(stored, today);
    ctx["weight_dir"] = clients_service::weight_goal_direction(
        stored, summary.is_object() ? form_values::as_number(summary["start"]) : std::nullopt);
    const Json msum = progress_service::measurement_summary(id);
    ctx["measurement_summary"] = msum;
    // The overview shows the newest waist and hip (a weigh-in's, else the client's own), for
    // every client: the ratio matters as much for a diabetic as for anyone.
    Json body_now = {{"waist_cm", stored.value("waist_cm", Json())}, {"hip_cm", stored.value("hip_cm", Json())}};
    for (const auto& r : msum["rows"]) {
        const std::string label = text_of(r, "label");
        const char* key = label == "Waist" ? "waist_cm" : label == "Hip" ? "hip_cm" : nullptr;
        if (key && !r["latest"].is_null()) body_now[key] = r["latest"];
    }
    std::optional<double> first_kg;
    for (const auto& r : msum["rows"])
        if (text_of(r, "label") == "Weight") first_kg = form_values::as_number(r["initial"]);
    ctx["goal_progress"] = goal_progress(stored, progress, first_kg);
    const auto whr = measurements_service::whr(body_now);
    body_now["whr"] = whr ? Json(*whr) : Json();
    ctx["body_now"] = body_now;
    const Json issues = client_issues_service::list_issues(id);
    long long open = 0;
    for (const auto& i : issues) open += text_of(i, "issue_status") == "open" ? 1 : 0;
    ctx["issues"] = issues;
    ctx["open_issue_count"] = open;

    const std::string condition_text = recommendations_service::client_condition_text(stored);
    ctx["recommendations"] = recommendations_service::match_for_condition(condition_text);
    ctx["guidance"] = recommendations_service::macro_guidance(condition_text);

    Json appointments = appointments_service::for_client(id, false);
    long long upcoming = 0;
    for (auto& a : appointments) {
        a["days_away"] = appointments_service::days_away(text_of(a, "date"), today);
        a["when"] = appointments_service::when_label(a["days_away"]);
        if (text_of(a, "date").substr(0, 10) >= today) ++upcoming;
    }
    ctx["upcoming_count"] = upcoming;
    ctx["event_types"] = appointments_service::event_types_json();
    ctx["appointment_statuses"] = appointments_service::statuses_json();
    ctx["note_max"] = appointments_service::NOTE_MAX;

    const Json recalls = food_recalls_service::list_for_client(id);
    ctx["recalls"] = recalls;
    ctx["today"] = today;
    ctx["today_year"] = std::stoi(today.substr(0, 4));
    ctx["today_month"] = std::stoi(today.substr(5, 2));

    const bool has_contact = !form_values::trim(text_of(stored, "phone")).empty() || !form_values::trim(text_of(stored, "email")).empty();
    const bool profile_done = !form_values::trim(text_of(stored, "name")).empty() &&
                              !form_values::trim(text_of(stored, "gender")).empty() && has_contact;
    const std::pair<const char*, bool> items[SETUP_ITEMS] = {
        {"Profile", profile_done},
        {"Food recall", !recalls.empty()},
        {"Nutrition target", !profile["target_calories"].is_null()},
        {"Diet plan", !ctx["plans"].empty()},
        {"Follow-up", !appointments.empty()},
        {"Consent", !text_of(stored, "consent_date").empty()},
    };
    Json setup = Json::array();
    long long done = 0;
    for (const auto& [label, ok] : items) {
        setup.push_back(Json::array({label, ok}));
        done += ok ? 1 : 0;
    }
    ctx["appointments"] = std::move(appointments);
    ctx["setup"] = setup;
    ctx["setup_done"] = done;
    ctx["setup_pct"] = static_cast<long long>(numbers::round_half_even(static_cast<double>(done) / SETUP_ITEMS * 100, 0));
    ctx["macro_pct"] = macro_pct(profile);
    add_timeline(stored, ctx);

    // The weight and measurements chart reads the weigh-ins oldest first.
    Json chart = Json::array();
    for (auto it = progress.rbegin(); it != progress.rend(); ++it)
        chart.push_back({{"date", (*it)["date"]}, {"weight_kg", (*it)["weight_kg"]}, {"waist_cm", (*it)["waist_cm"]},
                         {"hip_cm", (*it)["hip_cm"]}, {"muac_cm", (*it)["muac_cm"]}});
    ctx["chart_points"] = chart;
    ctx["progress_input"] = {{"date", today}};
    ctx["progress_error"] = false;
    ctx["issue_form_open"] = false;
    ctx["issue_input"] = {{"date", today}, {"issue_status", "open"}};
    ctx["issue_edit_id"] = nullptr;
    ctx["errors"] = Json::object();
    return ctx;
}

web::Response render_detail(const Json& client, const Json& extra, int status = 200) {
    Json ctx = detail_context(client);
    for (const auto& [k, v] : extra.items()) ctx[k] = v;
    return web::render_template("client_detail.html", ctx, status);
}

// ---------------------------------------------------------------- list page

using ListView = clients_listing::View;

ListView list_view_of(const web::Request& req) {
    return {form_values::trim(req.arg_or("q")), form_values::trim(req.arg_or("goal")), form_values::trim(req.arg_or("diet")),
            req.arg_or("sort", "name_asc"), req.arg_or("tab", "all")};
}

// The list's address for the view, leaving out what is at its default as the page's script
// does, so a paging link and the address the script writes read alike.
std::string list_url(const ListView& v, const char* cursor_name, long long cursor) {
    Json params = Json::object();
    if (!v.q.empty()) params["q"] = v.q;
    if (!v.goal.empty()) params["goal"] = v.goal;
    if (!v.diet.empty()) params["diet"] = v.diet;
    if (!v.sort.empty() && v.sort != "name_asc") params["sort"] = v.sort;
    if (v.tab == "needs") params["tab"] = "needs";
    params[cursor_name] = cursor;
    return web::url_for("clients_list", params);
}

// The page's values around its rows.
Json list_page_context(const ListView& v, const clients_listing::Counts& counts) {
    Json ctx = context_object();
    ctx["q"] = v.q;
    ctx["goal"] = v.goal;
    ctx["diet"] = v.diet;
    ctx["sort"] = v.sort;
    ctx["tab"] = v.tab;
    ctx["total_count"] = counts.total;
    ctx["needs_count"] = counts.needs;
    ctx["goals"] = clients_service::options_json()["GOALS"];
    ctx["diets"] = clients_service::options_json()["FOOD_PREFS"];
    return ctx;
}

Json list_context(const ListView& v, const paging::Cursor& cursor) {
    const auto counts = clients_listing::counts(v);
    const auto page = clients_listing::page(v, cursor, paging::page_size());
    std::vector<long long> ids;
    ids.reserve(page.rows.size());
    for (const auto& c : page.rows) ids.push_back(c.id);
    // Only the page's clients are looked up; an empty page must not ask for everyone.
    const auto statuses = ids.empty() ? decltype(progress_service::follow_up_statuses()){} : progress_service::follow_up_statuses(ids);
    const auto plans = clients_service::newest_plans(ids);
    const Json none = progress_service::no_follow_up();

    Json rows = Json::array();
    rows.get_ref<Json::array_t&>().reserve(page.rows.size());
    for (const auto& c : page.rows) {
        const std::string& g = c.goal;
        const std::string& pref = c.food_preference;
        const long long id = c.id;
        auto st = statuses.find(id);
        // A fresh object sized once (growing an ordered object copies every entry) with only
        // what the row template reads, in the order it reads it: the engine finds a key by
        // scanning.
        Json row = Json::object();
        row.get_ref<Json::object_t&>().reserve(ROW_KEYS);
        json_append_new_key(row, "detail_url", web::url_for("client_detail", {{"client_id", id}}));
        json_append_new_key(row, "id", id);
        json_append_new_key(row, "av_idx", id % 6);
        json_append_new_key(row, "initials", initials(c.name));
        json_append_new_key(row, "display_name", display_name(c.name));
        json_append_new_key(row, "phone", c.phone);
        json_append_new_key(row, "email", c.email);
        json_append_new_key(row, "age", c.age);
        json_append_new_key(row, "goal_label", g.empty() ? Json(nullptr) : Json(clients_service::goal_label(g).value_or(g)));
        const auto diet_label = clients_service::food_pref_label(pref);
        json_append_new_key(row, "diet_label", diet_label ? Json(*diet_label) : Json(nullptr));
        json_append_new_key(row, "veg_class", pref == "veg" || pref == "jain" ? "veg" : pref == "nonveg" ? "nonveg" : "egg");
        json_append_new_key(row, "status", st == statuses.end() ? none : progress_service::follow_up_json(st->second));
        add_plan_status(row, [&]() -> const clients_service::NewestPlan* {
            auto pl = plans.find(id);
            return pl == plans.end() ? nullptr : &pl->second;
        }());
        rows.push_back(std::move(row));
    }

    Json ctx = list_page_context(v, counts);
    ctx["clients"] = std::move(rows);
    ctx["prev_url"] = page.links.prev_before ? Json(list_url(v, "before", *page.links.prev_before)) : Json(nullptr);
    ctx["next_url"] = page.links.next_after ? Json(list_url(v, "after", *page.links.next_after)) : Json(nullptr);
    return ctx;
}

// ---------------------------------------------------------------- handlers

web::Response clients_list(web::Request& req) {
    const ListView view = list_view_of(req);
    const Json ctx = list_context(view, paging::cursor_of(req.arg_or("after"), req.arg_or("before")));
    return web::render_template(req.arg_or("partial") == "1" ? "_clients_rows.html" : "clients_list.html", ctx);
}

web::Response client_new(web::Request& req) {
    if (req.method() != "POST")
        return render_form(nullptr, Json::object(), Json::array(), Json::object(), true, fresh_recall(), 200);
    const Json form = form_of(req);
    auto refuse = [&](const std::string& message) {
        web::flash(message, "error");
        return render_form(nullptr, values_of_form(form), medical_conditions_service::form_selection(form),
                           errors_for(message), true, recall_values(form), 400);
    };
    if (!form_values::trimmed(form, "name")) return refuse("Client name is required.");
    Json prepared;
    try {
        clients_service::clean(form);
        clients_service::clean_targets(form);
        prepared = food_recalls_service::prepare_recall(form, recall_rows(form), true);
    } catch (const ValidationError& e) {
        return refuse(e.what());
    }
    long long id = 0;
    try {
        id = clients_service::add_client(form);
        food_recalls_service::save_prepared(id, prepared);
    } catch (const std::exception& e) {
        if (!is_disk_full(e)) throw;
        return refuse(DISK_FULL_MESSAGE);
    }
    web::flash("Client added.", "success");
    return back_to_client(id);
}

web::Response client_detail(web::Request& req) {
    const Json client = clients_service::get_client(req.view_arg_int("client_id"));
    if (client.is_null()) {
        web::flash("Client not found.", "error");
        return to_list();
    }
    return render_detail(client, Json::object());
}

web::Response client_edit(web::Request& req) {
    const long long id = req.view_arg_int("client_id");
    const Json client = clients_service::get_client(id);
    if (client.is_null()) {
        web::flash("Client not found.", "error");
        return to_list();
    }
    const bool show_recall = food_recalls_service::list_for_client(id).empty();
    if (req.method() != "POST")
        return render_form(client, values_of_client(client), medical_conditions_service::selected(client), Json::object(),
                           show_recall, fresh_recall(), 200);
    const Json form = form_of(req);
    auto refuse = [&](const std::string& message) {
        web::flash(message, "error");
        const Json selected = form_values::has(form, "conditions_present") ? medical_conditions_service::form_selection(form)
                                                                          : medical_conditions_service::selected(client);
        return render_form(client, values_of_form(form), selected, errors_for(message), show_recall, recall_values(form), 400);
    };
    if (!form_values::trimmed(form, "name")) return refuse("Client name is required.");
    Json prepared;
    try {
        clients_service::clean(form);
        clients_service::clean_targets(form);
        if (show_recall) prepared = food_recalls_service::prepare_recall(form, recall_rows(form), true);
    } catch (const ValidationError& e) {
        return refuse(e.what());
    }
    try {
        clients_service::update_client(id, form);
        if (show_recall) food_recalls_service::save_prepared(id, prepared);
    } catch (const std::exception& e) {
        if (!is_disk_full(e)) throw;
        return refuse(DISK_FULL_MESSAGE);
    }
    web::flash("Client updated.", "success");
    return back_to_client(id);
}

web::Response client_delete(web::Request& req) {
    clients_service::delete_client(req.view_arg_int("client_id"));
    web::flash("Client deleted.", "success");
    return to_list();
}

web::Response consent_mark(web::Request& req) {
    const long long id = req.view_arg_int("client_id");
    clients_service::set_consent(id, clock_util::today());
    web::flash("Consent marked as received.", "success");
    return back_to_client(id);
}

web::Response consent_clear(web::Request& req) {
    const long long id = req.view_arg_int("client_id");
    clients_service::set_consent(id, std::nullopt);
    web::flash("Consent status cleared.", "success");
    return back_to_client(id);
}

web::Response client_targets(web::Request& req) {
    const long long id = req.view_arg_int("client_id");
    if (clients_service::get_client(id).is_null()) {
        web::flash("Client not found.", "error");
        return to_list();
    }
    try {
        clients_service::set_targets(id, form_of(req));
    } catch (const ValidationError& e) {
        web::flash(e.what(), "error");
        return back_to_client(id);
    }
    web::flash("Nutrition targets updated.", "success");
    return back_to_client(id);
}

web::Response client_targets_reset(web::Request& req) {
    const long long id = req.view_arg_int("client_id");
    if (clients_service::get_client(id).is_null()) {
        web::flash("Client not found.", "error");
        return to_list();
    }
    clients_service::clear_targets(id);
    web::flash("Targets reset to the auto-calculated values.", "success");
    return back_to_client(id);
}

web::Response progress_add(web::Request& req) {
    const long long id = req.view_arg_int("client_id");
    const Json form = form_of(req);
    auto refuse = [&](const std::string& message) {
        web::flash(message, "error");
        const Json client = clients_service::get_client(id);
        if (client.is_null()) return to_list();
        return render_detail(client,
                             {{"progress_input", values_of_form(form)}, {"progress_error", true}, {"errors", errors_for(message)}},
                             400);
    };
    try {
        progress_service::add_progress(id, form, form_values::text(form, "update_weight").value_or("") == "1");
    } catch (const ValidationError& e) {
        return refuse(e.what());
    } catch (const std::exception& e) {
        if (!is_disk_full(e)) throw;
        return refuse(DISK_FULL_MESSAGE);
    }
    web::flash("Progress recorded.", "success");
    return back_to_client(id, "progress");
}

web::Response progress_delete(web::Request& req) {
    const long long id = req.view_arg_int("client_id");
    progress_service::delete_progress(req.view_arg_int("entry_id"), id);
    web::flash("Entry deleted.", "success");
    return back_to_client(id, "progress");
}

web::Response save_issue(web::Request& req, const Json& client, std::optional<long long> issue_id) {
    const long long id = client["id"].get<long long>();
    const Json form = form_of(req);
    try {
        client_issues_service::save(id, form, issue_id);
    } catch (const ValidationError& e) {
        web::flash(e.what(), "error");
        return render_detail(client,
                             {{"issue_input", values_of_form(form)},
                              {"issue_edit_id", issue_id ? Json(*issue_id) : Json(nullptr)},
                              {"issue_form_open", true},
                              {"errors", errors_for(e.what())}},
                             400);
    }
    web::flash("Client issue saved.", "success");
    return back_to_client(id, "progress");
}

web::Response client_issue_new(web::Request& req) {
    const Json client = clients_service::get_client(req.view_arg_int("client_id"));
    if (client.is_null()) return web::text("Client not found.", 404);
    return save_issue(req, client, std::nullopt);
}

web::Response client_issue_save(web::Request& req) {
    const long long id = req.view_arg_int("client_id");
    const long long issue_id = req.view_arg_int("issue_id");
    const Json client = clients_service::get_client(id);
    if (client.is_null()) return web::text("Client not found.", 404);
    const Json issue = client_issues_service::get_issue(id, issue_id);
    if (issue.is_null()) return web::text("Issue not found.", 404);
    if (req.method() == "POST") return save_issue(req, client, issue_id);
    return render_detail(client, {{"issue_input", values_of_client(issue)}, {"issue_edit_id", issue_id}, {"issue_form_open", true}});
}

web::Response client_issue_status(web::Request& req) {
    const long long id = req.view_arg_int("client_id");
    try {
        client_issues_service::set_status(id, req.view_arg_int("issue_id"),
                                          form_values::trim(req.form_or("issue_status")));
        web::flash("Issue status updated.", "success");
    } catch (const ValidationError& e) {
        web::flash(e.what(), "error");
    }
    return back_to_client(id, "progress");
}

}  // namespace

void register_routes(web::App& app) {
    app.route("GET", "/clients", "clients_list", clients_list);
    app.route("GET,POST", "/clients/new", "client_new", client_new);
    app.route("GET", "/clients/<int:client_id>", "client_detail", client_detail);
    app.route("GET,POST", "/clients/<int:client_id>/edit", "client_edit", client_edit);
    app.route("POST", "/clients/<int:client_id>/delete", "client_delete", client_delete);
    app.route("POST", "/clients/<int:client_id>/consent/mark", "consent_mark", consent_mark);
    app.route("POST", "/clients/<int:client_id>/consent/clear", "consent_clear", consent_clear);
    app.route("POST", "/clients/<int:client_id>/targets", "client_targets", client_targets);
    app.route("POST", "/clients/<int:client_id>/targets/reset", "client_targets_reset", client_targets_reset);
    app.route("POST", "/clients/<int:client_id>/progress/add", "progress_add", progress_add);
    app.route("POST", "/clients/<int:client_id>/progress/<int:entry_id>/delete", "progress_delete", progress_delete);
    app.route("POST", "/clients/<int:client_id>/issues/new", "client_issue_new", client_issue_new);
    app.route("GET,POST", "/clients/<int:client_id>/issues/<int:issue_id>/edit", "client_issue_save", client_issue_save);
    app.route("POST", "/clients/<int:client_id>/issues/<int:issue_id>/status", "client_issue_status", client_issue_status);
}

}  // namespace clients_controller
