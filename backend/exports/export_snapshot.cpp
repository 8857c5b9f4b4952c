#include "exports/export_snapshot.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "common/clock.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "exports/export_config.hpp"
#include "nutrition/nutrient_values.hpp"
#include "services/clients/clients_service.hpp"
#include "services/plans/meal_slots_service.hpp"
#include "services/clients/medical_conditions_service.hpp"
#include "services/plans/plans_service.hpp"
#include "services/plans/recommendations_service.hpp"

namespace export_snapshot {

namespace {

namespace nv = nutrient_values;

constexpr std::array<const char*, 9> NUTRIENTS = {"calories", "protein_g",    "carbs_g",    "fat_g",  "fiber_g",
                                                  "potassium_mg", "sodium_mg", "calcium_mg", "iron_mg"};

// Nutrient sums where a missing member counts 0 and an unknown one makes the sum unknown.
// Beside each sum runs the sum of its known parts, so a day with one dish of unknown fibre
// can still say how much fibre is at least in it.
struct Totals {
    std::array<nv::Value, 9> values{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    std::array<double, 9> known{};
    std::array<bool, 9> any_known{};

    void add(const Json& nutrition) {
        for (std::size_t i = 0; i < NUTRIENTS.size(); ++i) {
            auto it = nutrition.is_object() ? nutrition.find(NUTRIENTS[i]) : nutrition.end();
            if (!nutrition.is_object() || it == nutrition.end()) continue;
            const nv::Value v = nv::from_json(*it);
            values[i] = nv::added(values[i], v);
            if (v) {
                known[i] += *v;
                any_known[i] = true;
            }
        }
    }
    void add(const Totals& other) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            values[i] = nv::added(values[i], other.values[i]);
            if (other.any_known[i]) {
                known[i] += other.known[i];
                any_known[i] = true;
            }
        }
    }
    void round() {
        for (auto& v : values) v = nv::rounded(v, 1);
        for (auto& k : known) k = *nv::rounded(k, 1);
    }
    Json to_json() const {
        Json out = Json::object();
        for (std::size_t i = 0; i < NUTRIENTS.size(); ++i) json_append_new_key(out, NUTRIENTS[i], nv::to_json(values[i]));
        return out;
    }
    // For each unknown sum that has known parts, the sum of those parts.
    Json known_part_json() const {
        Json out = Json::object();
        for (std::size_t i = 0; i < NUTRIENTS.size(); ++i)
            if (!values[i] && any_known[i]) json_append_new_key(out, NUTRIENTS[i], known[i]);
        return out;
    }
};

bool blank(const Json& v) {
    if (v.is_null()) return true;
    if (v.is_string()) return text::trim(v.get_ref<const std::string&>()).empty();
    if (v.is_object()) return v.empty();
    return false;
}

Json text_or_null(const Json& v) {
    if (!v.is_string()) return v.is_null() ? Json() : Json(v.dump());
    std::string t = text::trim(v.get_ref<const std::string&>());
    return t.empty() ? Json() : Json(t);
}

std::string as_text(const Json& v) { return v.is_string() ? v.get<std::string>() : (v.is_null() ? "" : v.dump()); }

// "mid_morning" -> "Mid Morning"; like the title case of the pages: each letter after a
// non-letter is upper case, the others lower case.
std::string title_case(std::string s) {
    bool start = true;
    for (auto& c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '_') c = ' ';
        if (std::isalpha(u)) {
            c = static_cast<char>(start ? std::toupper(u) : std::tolower(u));
            start = false;
        } else if (u < 0x80) {
            start = true;
        }
    }
    return s;
}

// Whole numbers without decimals, others with one decimal and trailing zeros removed.
std::string number_text(double x) {
    double r = numbers::round_half_even(x, 1);
    if (r == std::floor(r) && std::abs(r) < 1e15) return std::to_string(static_cast<long long>(r));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", r);
    std::string s = buf;
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

std::optional<double> as_number(const Json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return numbers::parse_double(v.get<std::string>());
    return std::nullopt;
}

// generated_at and generated_date from the caller's value, or from now with the local offset.
std::pair<std::string, std::string> generation_time(const std::optional<std::string>& given) {
    std::string value = given ? *given : clock_util::now();
    if (value.size() == 10) value += " 00:00:00";
    const bool shaped = value.size() == 19 && (value[10] == ' ' || value[10] == 'T') && value[13] == ':' &&
                        value[16] == ':' && parse_iso_date(value).has_value();
    if (!shaped) throw std::invalid_argument("generated_at must be a date or datetime.");
    value[10] = 'T';
    const auto day = *parse_iso_date(value);
    if (!given) {
        // The offset of the local zone at that moment, so the time stamp is unambiguous.
        std::tm tm{};
        const std::chrono::year_month_day ymd{day};
        tm.tm_year = static_cast<int>(ymd.year()) - 1900;
        tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
        tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
        tm.tm_hour = std::stoi(value.substr(11, 2));
        tm.tm_min = std::stoi(value.substr(14, 2));
        tm.tm_sec = std::stoi(value.substr(17, 2));
        tm.tm_isdst = -1;
        std::mktime(&tm);
        const long off = tm.tm_gmtoff;
        char buf[8];
        std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                      (std::labs(off) % 3600) / 60);
        value += buf;
    }
    return {value, display_date(day)};
}

struct SlotEntry {
    std::string key;
    std::string label;
    Json time;
    Json time_display;
};

Json slot_json(const SlotEntry& s) {
    Json out = Json::object();
    json_append_new_key(out, "key", s.key);
    json_append_new_key(out, "label", s.label);
    json_append_new_key(out, "time", s.time);
    json_append_new_key(out, "time_display", s.time_display);
    return out;
}

// The keys of a day-number object in ascending day order.
std::vector<std::pair<int, const Json*>> days_ascending(const Json& by_day) {
    std::vector<std::pair<int, const Json*>> out;
    if (!by_day.is_object()) return out;
    for (const auto& [k, v] : by_day.items()) {
        if (auto n = numbers::parse_int(k)) out.emplace_back(static_cast<int>(*n), &v);
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

std::vector<SlotEntry> slot_contract(SQLite::Database& conn, const Json& meals, const Json& notes, const Json& meal_times,
                                     const Json& client) {
    struct Row {
        std::string key, label;
        bool enabled;
        std::string default_time;
    };
    std::vector<Row> rows_in_order;
    for (const auto& s : meal_slots_service::get_slots(conn)) {
        const std::string key = as_text(s["key"]);
        std::string label = s["custom_name"].is_string() ? text::trim(s["custom_name"].get<std::string>()) : "";
        if (label.empty()) label = s["label"].is_string() ? text::trim(s["label"].get<std::string>()) : "";
        if (label.empty()) label = title_case(key);
        rows_in_order.push_back({key, label, s["enabled"].is_boolean() && s["enabled"].get<bool>(),
                                 s["default_time"].is_string() ? s["default_time"].get<std::string>() : ""});
    }
    if (rows_in_order.empty()) {
        for (const auto& [key, label] : meal_slots_service::MEAL_SLOTS)
            rows_in_order.push_back({std::string(key), std::string(label), true, ""});
    }

    std::vector<const Row*> chosen;
    std::set<std::string> in_contract;
    for (const auto& r : rows_in_order) {
        if (r.enabled && in_contract.insert(r.key).second) chosen.push_back(&r);
    }
    // Slots switched off after food or a note went into them still print, after the enabled ones.
    std::vector<Row> made_up;
    made_up.reserve(64);
    auto use = [&](const std::string& key) {
        if (!in_contract.insert(key).second) return;
        auto it = std::find_if(rows_in_order.begin(), rows_in_order.end(), [&](const Row& r) { return r.key == key; });
        if (it != rows_in_order.end()) {
            chosen.push_back(&*it);
        } else {
            made_up.push_back({key, title_case(key), false, ""});
            chosen.push_back(&made_up.back());
        }
    };
    for (const Json* source : {&meals, &notes}) {
        for (const auto& [day, slots] : days_ascending(*source)) {
            if (!slots->is_object()) continue;
            for (const auto& [key, _] : slots->items()) use(key);
        }
    }

    std::vector<SlotEntry> out;
    for (const Row* r : chosen) {
        Json time;
        auto first_time = [&](const Json& v) {
            if (time.is_null() && v.is_string() && !text::trim(v.get_ref<const std::string&>()).empty()) time = v;
        };
        if (meal_times.is_object() && meal_times.contains(r->key)) first_time(meal_times[r->key]);
        if (client.is_object()) {
            if (r->key == "breakfast") first_time(client.value("breakfast_time", Json()));
            if (r->key == "lunch") first_time(client.value("lunch_time", Json()));
            if (r->key == "dinner") first_time(client.value("dinner_time", Json()));
        }
        first_time(Json(r->default_time));
        SlotEntry e{r->key, r->label, nullptr, nullptr};
        if (auto cleaned = clean_time(time)) {
            e.time = cleaned->first;
            e.time_display = cleaned->second;
        }
        out.push_back(std::move(e));
    }
    return out;
}

Json client_snapshot(const Json& client, const Json& config, Json& missing) {
    struct Field {
        const char* key;
        const char* label;
        const char* unit;
    };
    static constexpr Field FIELDS[] = {
        {"age", "Age", "years"},
        {"gender", "Gender", ""},
        {"height", "Height", "cm"},
        {"weight", "Weight", "kg"},
        {"bmi", "BMI", ""},
        {"target_weight", "Target weight", "kg"},
        {"goal_type", "Goal", ""},
        {"diet_preference", "Diet preference", ""},
        {"allergies", "Allergies", ""},
        {"intolerances", "Foods not tolerated", ""},
        {"medical_conditions", "Medical conditions", ""},
        {"medications", "Medications", ""},
        {"pregnancy_status", "Pregnancy status", ""},
        {"body_measurements", "Body measurements", ""},
    };
    auto col = [&](const char* name) { return client.value(name, Json()); };
    auto value_of = [&](std::string_view key) -> Json {
        if (key == "age") return col("age");
        if (key == "gender") return col("gender");
        if (key == "height") return col("height_cm");
        if (key == "weight") return col("weight_kg");
        if (key == "bmi") {
            const auto h = as_number(col("height_cm"));
            const auto w = as_number(col("weight_kg"));
            if (!h || !w || *h <= 0 || *w <= 0) return nullptr;
            const double m = *h / 100.0;
            return numbers::round_half_even(*w / (m * m), 1);
        }
        if (key == "target_weight") return col("target_weight_kg");
        if (key == "goal_type") return col("goal");
        if (key == "diet_preference") return col("food_preference");
        if (key == "allergies") return col("allergies");
        if (key == "intolerances") return col("foods_cannot_eat");
        if (key == "medical_conditions") {
            const std::string s = medical_conditions_service::summary(client);
            return text::trim(s).empty() ? Json() : Json(s);
        }
        if (key == "medications") return col("medications");
        if (key == "pregnancy_status") return col("goal") == "pregnancy" ? Json("Pregnant") : Json();
        if (key == "body_measurements") {
            const Json waist = col("waist_cm");
            return waist.is_null() ? Json() : Json({{"waist_cm", waist}});
        }
        return nullptr;
    };

    const Json& selected = config["content"]["client_fields"];
    Json fields = Json::object();
    Json details = Json::array();
    for (const auto& k : selected) {
        const std::string key = k.get<std::string>();
        const auto* f = std::find_if(std::begin(FIELDS), std::end(FIELDS), [&](const Field& x) { return key == x.key; });
        if (f == std::end(FIELDS)) continue;
        Json value = value_of(key);
        json_append_new_key(fields, key, value);
        if (blank(value)) {
            missing.push_back(key);
            continue;
        }
        std::string shown;
        if (key == "gender") {
            shown = title_case(as_text(value));
        } else if (key == "goal_type" || key == "diet_preference") {
            const std::string raw = as_text(value);
            auto label = key == "goal_type" ? clients_service::goal_label(raw) : clients_service::food_pref_label(raw);
            shown = label ? *label : title_case(raw);
        } else if (key == "body_measurements") {
            const auto n = as_number(value["waist_cm"]);
            shown = "Waist " + (n ? number_text(*n) : as_text(value["waist_cm"])) + " cm";
        } else {
            const auto n = as_number(value);
            shown = n ? number_text(*n) : text::trim(as_text(value));
            if (*f->unit) shown += std::string(" ") + f->unit;
        }
        Json d = Json::object();
        json_append_new_key(d, "key", key);
        json_append_new_key(d, "label", f->label);
        json_append_new_key(d, "value", value);
        json_append_new_key(d, "display_value", shown);
        details.push_back(std::move(d));
    }
    Json out = Json::object();
    json_append_new_key(out, "id", client["id"]);
    const Json name = text_or_null(client.value("name", Json()));
    json_append_new_key(out, "name", name.is_null() ? Json("Unnamed client") : name);
    json_append_new_key(out, "selected_fields", selected);
    json_append_new_key(out, "fields", std::move(fields));
    json_append_new_key(out, "details", std::move(details));
    return out;
}

Json practice_snapshot(const Json& row, const Json& config) {
    const Json& b = config["branding"];
    auto on = [&](const char* flag) { return b[flag].get<bool>(); };
    auto col = [&](const char* name) { return row.is_object() ? text_or_null(row.value(name, Json())) : Json(); };
    Json out = Json::object();
    json_append_new_key(out, "name", on("show_practice_name") ? col("name") : Json());
    json_append_new_key(out, "dietitian_name", on("show_dietitian_name") ? col("dietitian_name") : Json());
    json_append_new_key(out, "credentials", on("show_credentials") ? col("credentials") : Json());
    json_append_new_key(out, "tagline", on("show_tagline") ? col("tagline") : Json());
    json_append_new_key(out, "logo_file", on("show_logo") ? col("logo_file") : Json());
    Json contact = Json::object();
    if (on("show_phone") && !col("phone").is_null()) json_append_new_key(contact, "phone", col("phone"));
    if (on("show_email") && !col("email").is_null()) json_append_new_key(contact, "email", col("email"));
    if (on("show_address")) {
        std::string address;
        for (const char* part : {"address", "city", "state", "pincode"}) {
            const Json v = col(part);
            if (v.is_null()) continue;
            if (!address.empty()) address += ", ";
            address += v.get<std::string>();
        }
        if (!address.empty()) json_append_new_key(contact, "address", address);
    }
    json_append_new_key(out, "contact", std::move(contact));
    json_append_new_key(out, "accent_color", config["style"]["accent_color"]);
    Json prepared = col("dietitian_name");
    if (prepared.is_null()) prepared = col("name");
    json_append_new_key(out, "prepared_by", on("show_prepared_by") ? prepared : Json());
    json_append_new_key(out, "signature_label", on("show_signature_line") ? b["signature_label"] : Json());
    json_append_new_key(out, "disclaimer", on("show_disclaimer") ? b["disclaimer_text"] : Json());
    return out;
}

Json recipe_snapshots(SQLite::Database& conn, const std::vector<long long>& ids) {
    Json out = Json::array();
    if (ids.empty()) return out;
    Json id_list = Json::array();
    for (auto id : ids) id_list.push_back(id);
    const std::string list = id_list.dump();
    std::unordered_map<long long, Json> recipes;
    for (auto& r : rows::query(conn,
                               "SELECT r.id, r.name, r.category, r.veg, r.servings, r.prep_time, r.cook_time, "
                               "r.instructions, c.display_name FROM recipes r "
                               "LEFT JOIN recipe_curation c ON c.recipe_id = r.id "
                               "WHERE r.id IN (SELECT value FROM json_each(?))",
                               {list})) {
        recipes.emplace(r["id"].get<long long>(), std::move(r));
    }
    std::unordered_map<long long, Json> lines;
    for (auto& l : rows::query(conn,
                               "SELECT recipe_id, item, qty, unit, weight_g FROM recipe_lines "
                               "WHERE recipe_id IN (SELECT value FROM json_each(?)) ORDER BY recipe_id, seq, id",
                               {list})) {
        Json line = Json::object();
        json_append_new_key(line, "item", l["item"]);
        json_append_new_key(line, "quantity", l["qty"]);
        json_append_new_key(line, "unit", l["unit"]);
        json_append_new_key(line, "weight_g", l["weight_g"]);
        auto& bucket = lines[l["recipe_id"].get<long long>()];
        if (bucket.is_null()) bucket = Json::array();
        bucket.push_back(std::move(line));
    }
    for (auto id : ids) {
        auto it = recipes.find(id);
        if (it == recipes.end()) continue;  // deleted since the dish was made from it
        const Json& r = it->second;
        Json name = text_or_null(r["display_name"]);
        if (name.is_null()) name = text_or_null(r["name"]);
        Json steps = Json::array();
        if (r["instructions"].is_string()) {
            const Json parsed = parse_json(r["instructions"].get<std::string>());
            if (parsed.is_array()) {
                for (const auto& s : parsed) {
                    const std::string t = text::trim(as_text(s));
                    if (!t.empty()) steps.push_back(t);
                }
            }
        }
        Json snap = Json::object();
        json_append_new_key(snap, "id", id);
        json_append_new_key(snap, "name", name.is_null() ? Json("Unnamed recipe") : name);
        json_append_new_key(snap, "category", r["category"]);
        json_append_new_key(snap, "vegetarian", r["veg"].is_number() ? Json(r["veg"].get<double>() != 0) : Json(false));
        json_append_new_key(snap, "servings", r["servings"]);
        json_append_new_key(snap, "prep_time", r["prep_time"]);
        json_append_new_key(snap, "cook_time", r["cook_time"]);
        auto l = lines.find(id);
        json_append_new_key(snap, "ingredients", l == lines.end() ? Json::array() : std::move(l->second));
        json_append_new_key(snap, "instructions", std::move(steps));
        out.push_back(std::move(snap));
    }
    return out;
}

// The nine plan nutrients rounded to 1 decimal; the read-back's own map already is one.
Json complete_map(Json m) {
    bool complete = m.is_object() && m.size() == NUTRIENTS.size();
    std::size_t i = 0;
    for (auto it = m.begin(); complete && it != m.end(); ++it, ++i) {
        complete = it.key() == NUTRIENTS[i] &&
                   (it->is_null() || (it->is_number() && nv::rounded(it->get<double>(), 1) == it->get<double>()));
    }
    if (complete) return m;
    Totals t;
    t.add(m);
    t.round();
    return t.to_json();
}

bool has_section(const Json& config, const char* key) {
    const Json& e = config["content"]["enabled_sections"];
    return std::find(e.begin(), e.end(), Json(key)) != e.end();
}

}  // namespace

std::chrono::sys_days first_day_date(std::chrono::sys_days start, const Json& labels) {
    if (!labels.is_array()) return start;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (!labels[i].is_string()) continue;
        const auto named = plans_service::label_weekday(labels[i].get_ref<const std::string&>());
        if (!named) continue;
        // Monday is 0 in the labels; c_encoding counts from Sunday.
        const auto day_i = start + std::chrono::days(static_cast<long long>(i));
        const int actual = static_cast<int>((std::chrono::weekday(day_i).c_encoding() + 6) % 7);
        return start + std::chrono::days((*named - actual + 7) % 7);
    }
    return start;
}

Json build_export_snapshot(long long plan_id, const Json& provided, const std::optional<std::string>& generated_at) {
    const auto [generated_iso, generated_date] = generation_time(generated_at);

    auto conn = data_store::get_conn();
    const Json plan = rows::query_one(*conn, "SELECT * FROM diet_plans WHERE id = ?", {plan_id});
    if (plan.is_null()) throw ExportSnapshotPlanNotFoundError("Diet plan not found.");
    const Json client = rows::query_one(*conn, "SELECT * FROM clients WHERE id = ?", Json::array({plan["client_id"]}));
    if (client.is_null()) throw ExportSnapshotError("Diet plan client not found.");
    int days = 7;
    if (plan["days"].is_number()) days = std::max(1, static_cast<int>(plan["days"].get<double>()));

    Json config;
    std::string source;
    if (!provided.is_null()) {
        config = export_config::validate_config(provided, days);
        source = "provided";
    } else if (const Json row = rows::query_one(*conn, "SELECT config_json FROM plan_export_settings WHERE plan_id = ?",
                                                {plan_id});
               !row.is_null()) {
        Json stored = row["config_json"].is_string()
                          ? parse_json(row["config_json"].get<std::string>())
                          : Json::object();
        if (!stored.is_object()) stored = Json::object();
        config = export_config::normalize_config(stored, days);
        source = "saved";
    } else {
        config = export_config::default_config(days);
        source = "default";
    }
    const Json practice_row = rows::query_one(*conn, "SELECT * FROM practice WHERE id = 1");

    const bool with_notes = config["content"]["include_meal_notes"].get<bool>();
    const bool hide_empty = config["layout"]["hide_empty_meals"].get<bool>();
    Json meals = plans_service::get_plan_meals(plan_id);
    const Json notes = with_notes ? plans_service::get_plan_notes(plan_id) : Json::object();
    const Json extras = plans_service::plan_extras(plan);
    const std::vector<SlotEntry> slots = slot_contract(*conn, meals, notes, extras["meal_times"], client);

    struct DishMeta {
        Json category, vegetarian, source, recipe_id, ingredient_id;
        bool verified = true;
    };
    std::unordered_map<long long, DishMeta> dishes;
    for (const auto& d : rows::query(*conn,
                                     "SELECT id, category, veg, source, recipe_ref, ingredient_ref, verified FROM dishes "
                                     "WHERE id IN (SELECT dish_id FROM plan_meals WHERE plan_id = ?)",
                                     {plan_id})) {
        DishMeta m;
        m.category = d["category"];
        m.vegetarian = d["veg"].is_number() ? Json(d["veg"].get<double>() != 0) : Json();
        m.source = d["source"];
        m.recipe_id = d["recipe_ref"];
        m.ingredient_id = d["ingredient_ref"];
        m.verified = !d["verified"].is_number() || d["verified"].get<double>() != 0;
        dishes.emplace(d["id"].get<long long>(), std::move(m));
    }

    const Json labels = plans_service::day_labels(days, plan["day_labels_json"]);
    auto start = parse_iso_date(as_text(plan["start_date"]));
    if (start) start = first_day_date(*start, labels);
    const std::vector<int> selected = export_config::effective_days(config, days);
    const std::string heading_mode = config["layout"]["day_heading"].get<std::string>();
    const Json& day_notes = extras["day_notes"];

    Json day_list = Json::array();
    Json empty_days = Json::array();
    Json unverified = Json::array();
    std::set<std::string> unverified_seen;
    std::vector<long long> recipe_ids;
    std::set<long long> recipe_seen;
    long long item_count = 0;
    Totals overall;
    Json no_items = Json::array();

    for (int n : selected) {
        const std::string day_key = std::to_string(n);
        Json* day_meals = meals.contains(day_key) ? &meals[day_key] : nullptr;
        const Json* day_meal_notes = notes.contains(day_key) ? &notes[day_key] : nullptr;
        Json blocks = Json::array();
        Totals day_total;
        bool day_has_items = false;
        for (const auto& slot : slots) {
            Json& items = day_meals && day_meals->contains(slot.key) ? (*day_meals)[slot.key] : no_items;
            Json note;
            if (day_meal_notes && day_meal_notes->contains(slot.key)) note = text_or_null((*day_meal_notes)[slot.key]);
            if (hide_empty && items.empty() && note.is_null()) continue;

            Json item_list = Json::array();
            Totals meal_total;
            for (auto& it : items) {
                // Each item is exported once, so its values move into the snapshot.
                auto take = [&it](const char* key) -> Json {
                    auto f = it.find(key);
                    return f == it.end() ? Json() : std::move(*f);
                };
                const long long dish_id = it["dish_id"].get<long long>();
                const auto meta_it = dishes.find(dish_id);
                static const DishMeta no_meta{};
                const DishMeta& meta = meta_it == dishes.end() ? no_meta : meta_it->second;
                Json name = text_or_null(it.value("name", Json()));
                if (name.is_null()) name = "Unnamed food";
                Json portion = Json::object();
                json_append_new_key(portion, "display", take("portion_display"));
                json_append_new_key(portion, "label", take("measure_label"));
                json_append_new_key(portion, "quantity", take("measure_quantity"));
                json_append_new_key(portion, "grams_each", take("measure_grams"));
                json_append_new_key(portion, "unit", take("measure_unit"));
                json_append_new_key(portion, "total", take("total_grams"));
                Json nutrition = take("nutrition");
                meal_total.add(nutrition);
                Json servings = take("servings");
                Json snap = Json::object();
                json_append_new_key(snap, "dish_id", dish_id);
                json_append_new_key(snap, "name", name);
                json_append_new_key(snap, "original_name", take("dish_name"));
                json_append_new_key(snap, "custom_name", take("custom_name"));
                json_append_new_key(snap, "servings", servings.is_null() ? Json(1) : std::move(servings));
                json_append_new_key(snap, "serving_description", take("serving_desc"));
                json_append_new_key(snap, "nutrition_basis", take("nutrition_basis"));
                json_append_new_key(snap, "portion", std::move(portion));
                json_append_new_key(snap, "nutrition", complete_map(std::move(nutrition)));
                json_append_new_key(snap, "category", meta.category);
                json_append_new_key(snap, "vegetarian", meta.vegetarian);
                json_append_new_key(snap, "source", meta.source);
                json_append_new_key(snap, "verified", meta.verified);
                json_append_new_key(snap, "recipe_id", meta.recipe_id);
                json_append_new_key(snap, "ingredient_id", meta.ingredient_id);
                // The "or" choices print under their item and never reach a total.
                if (auto a = it.find("alternatives"); a != it.end() && a->is_array() && !a->empty()) {
                    Json alts = Json::array();
                    for (auto& alt : *a) {
                        Json alt_name = text_or_null(alt.value("name", Json()));
                        if (alt_name.is_null()) alt_name = "Unnamed food";
                        Json alt_portion = Json::object();
                        json_append_new_key(alt_portion, "display", alt.value("portion_display", Json()));
                        json_append_new_key(alt_portion, "label", alt.value("measure_label", Json()));
                        json_append_new_key(alt_portion, "quantity", alt.value("measure_quantity", Json()));
                        json_append_new_key(alt_portion, "grams_each", alt.value("measure_grams", Json()));
                        json_append_new_key(alt_portion, "unit", alt.value("measure_unit", Json()));
                        json_append_new_key(alt_portion, "total", alt.value("total_grams", Json()));
                        Json e = Json::object();
                        json_append_new_key(e, "dish_id", alt.value("dish_id", Json()));
                        json_append_new_key(e, "name", std::move(alt_name));
                        json_append_new_key(e, "servings", alt.value("servings", Json(1)));
                        json_append_new_key(e, "portion", std::move(alt_portion));
                        json_append_new_key(e, "nutrition", complete_map(alt.value("nutrition", Json::object())));
                        alts.push_back(std::move(e));
                    }
                    json_append_new_key(snap, "alternatives", std::move(alts));
                }
                if (meta.recipe_id.is_number_integer() && recipe_seen.insert(meta.recipe_id.get<long long>()).second) {
                    recipe_ids.push_back(meta.recipe_id.get<long long>());
                }
                if (!meta.verified && unverified_seen.insert(name.get<std::string>()).second) unverified.push_back(name);
                item_list.push_back(std::move(snap));
            }
            meal_total.round();
            day_total.add(meal_total);
            item_count += static_cast<long long>(item_list.size());
            if (!item_list.empty()) day_has_items = true;

            Json block = slot_json(slot);
            json_append_new_key(block, "note", note);
            const bool empty = item_list.empty();
            json_append_new_key(block, "items", std::move(item_list));
            json_append_new_key(block, "is_empty", empty);
            json_append_new_key(block, "totals", meal_total.to_json());
            json_append_new_key(block, "known_part", meal_total.known_part_json());
            blocks.push_back(std::move(block));
        }
        day_total.round();
        overall.add(day_total);

        Json date, shown_date;
        std::optional<std::string> shown;
        if (start) {
            const auto d = *start + std::chrono::days(n - 1);
            date = iso_date(d);
            shown = display_date(d);
            shown_date = *shown;
        }
        const std::string label = n <= static_cast<int>(labels.size()) && labels[n - 1].is_string()
                                      ? labels[n - 1].get<std::string>()
                                      : plans_service::day_label(n);
        Json day_note;
        if (with_notes && day_notes.is_object() && day_notes.contains(day_key)) day_note = text_or_null(day_notes[day_key]);

        Json day = Json::object();
        json_append_new_key(day, "number", n);
        json_append_new_key(day, "label", label);
        json_append_new_key(day, "date", date);
        json_append_new_key(day, "date_display", shown_date);
        json_append_new_key(day, "heading", day_heading(heading_mode, n, label, shown));
        json_append_new_key(day, "meals", std::move(blocks));
        json_append_new_key(day, "note", day_note);
        json_append_new_key(day, "is_empty", !day_has_items);
        json_append_new_key(day, "totals", day_total.to_json());
        json_append_new_key(day, "known_part", day_total.known_part_json());
        if (!day_has_items) empty_days.push_back(n);
        day_list.push_back(std::move(day));
    }
    overall.round();

    Totals average;
    const std::size_t exported = day_list.size();
    for (std::size_t i = 0; i < NUTRIENTS.size(); ++i) {
        average.values[i] = exported == 0 ? nv::Value(0.0)
                                          : nv::rounded(nv::scaled(overall.values[i], 1.0 / static_cast<double>(exported)), 1);
        if (exported > 0 && overall.any_known[i]) {
            average.known[i] = *nv::rounded(overall.known[i] / static_cast<double>(exported), 1);
            average.any_known[i] = true;
        }
    }

    Json targets = Json::object();
    const std::pair<const char*, const char*> TARGETS[] = {
        {"calories", "target_calories"}, {"protein_g", "target_protein"}, {"carbs_g", "target_carbs"}, {"fat_g", "target_fat"}};
    for (const char* key : NUTRIENTS) {
        Json v;
        for (const auto& [k, col] : TARGETS)
            if (std::string_view(k) == key) v = nv::to_json(nv::rounded(nv::from_json(plan[col]), 1));
        json_append_new_key(targets, key, v);
    }

    Json missing = Json::array();
    Json client_snap = client_snapshot(client, config, missing);

    Json recommendations = Json::array();
    if (config["content"]["include_recommendations"].get<bool>() && has_section(config, "recommendations")) {
        for (const auto& r : recommendations_service::match_for_condition(recommendations_service::client_condition_text(client))) {
            Json entry = Json::object();
            for (const char* k : {"condition", "eat", "avoid", "notes"}) json_append_new_key(entry, k, r.value(k, Json()));
            recommendations.push_back(std::move(entry));
        }
    }
    Json recipes = has_section(config, "recipes") ? recipe_snapshots(*conn, recipe_ids) : Json::array();

    Json guidelines = Json::array();
    for (const auto& g : extras["guidelines"]) guidelines.push_back(g);

    Json plan_summary = Json::object();
    json_append_new_key(plan_summary, "id", plan["id"]);
    const Json plan_name = text_or_null(plan["name"]);
    json_append_new_key(plan_summary, "name", plan_name.is_null() ? Json("Diet Plan") : plan_name);
    json_append_new_key(plan_summary, "status", blank(plan["status"]) ? Json("draft") : plan["status"]);
    json_append_new_key(plan_summary, "days", days);
    json_append_new_key(plan_summary, "start_date", plan["start_date"]);
    json_append_new_key(plan_summary, "created_at", plan["created_at"]);
    json_append_new_key(plan_summary, "updated_at", plan["updated_at"]);
    json_append_new_key(plan_summary, "targets", targets);

    Json nutrient_keys = Json::array();
    for (const char* k : NUTRIENTS) nutrient_keys.push_back(k);
    Json nutrition = Json::object();
    json_append_new_key(nutrition, "nutrient_keys", std::move(nutrient_keys));
    json_append_new_key(nutrition, "targets", targets);
    json_append_new_key(nutrition, "selected_days_total", overall.to_json());
    json_append_new_key(nutrition, "daily_average", average.to_json());
    json_append_new_key(nutrition, "daily_average_known_part", average.known_part_json());

    Json slot_list = Json::array();
    for (const auto& s : slots) slot_list.push_back(slot_json(s));

    Json selected_json = Json::array();
    for (int n : selected) selected_json.push_back(n);
    Json meta = Json::object();
    json_append_new_key(meta, "selected_days", selected_json);
    json_append_new_key(meta, "selected_day_count", static_cast<long long>(selected.size()));
    json_append_new_key(meta, "empty_selected_days", std::move(empty_days));
    json_append_new_key(meta, "food_item_count", item_count);
    json_append_new_key(meta, "unverified_foods", std::move(unverified));
    json_append_new_key(meta, "missing_client_fields", std::move(missing));

    Json snap = Json::object();
    json_append_new_key(snap, "snapshot_version", SNAPSHOT_VERSION);
    json_append_new_key(snap, "config_version", export_config::CURRENT_CONFIG_VERSION);
    json_append_new_key(snap, "generated_at", generated_iso);
    json_append_new_key(snap, "generated_date", generated_date);
    json_append_new_key(snap, "config_source", source);
    json_append_new_key(snap, "config", config);
    json_append_new_key(snap, "plan", std::move(plan_summary));
    json_append_new_key(snap, "client", std::move(client_snap));
    json_append_new_key(snap, "practice", practice_snapshot(practice_row, config));
    json_append_new_key(snap, "meal_slots", std::move(slot_list));
    json_append_new_key(snap, "days", std::move(day_list));
    json_append_new_key(snap, "nutrition", std::move(nutrition));
    json_append_new_key(snap, "recommendations", std::move(recommendations));
    json_append_new_key(snap, "guidelines", std::move(guidelines));
    json_append_new_key(snap, "recipes", std::move(recipes));
    json_append_new_key(snap, "meta", std::move(meta));
    return snap;
}

}  // namespace export_snapshot
