#include "services/plans/templates_service.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <set>
#include <unordered_map>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "nutrition/servable.hpp"
#include "services/catalog/foods_service.hpp"
#include "services/plans/plans_service.hpp"

namespace templates_service {

namespace {

constexpr std::size_t ENERGY = 0;   // calories, first of the plan nutrients
constexpr std::size_t PROTEIN = 1;  // protein_g

std::string clean_name(const Json& value) {
    const std::string name = value.is_string() ? text::trim(value.get<std::string>()) : std::string();
    if (name.empty()) throw ValidationError("Template name is required.");
    if (text::char_count(name) > NAME_MAX_CHARS)
        throw ValidationError("Template name must contain at most " + std::to_string(NAME_MAX_CHARS) + " characters.");
    return name;
}

Json clean_tags(const Json& value) {
    std::vector<std::string> parts;
    if (value.is_array()) {
        for (const auto& v : value)
            if (v.is_string()) parts.push_back(v.get<std::string>());
    } else if (value.is_string()) {
        const std::string& all = value.get_ref<const std::string&>();
        std::size_t start = 0;
        for (std::size_t at = 0; at <= all.size(); ++at)
            if (at == all.size() || all[at] == ',') {
                parts.push_back(all.substr(start, at - start));
                start = at + 1;
            }
    }
    Json out = Json::array();
    std::set<std::string> seen;
    for (auto& p : parts) {
        std::string tag = text::trim(p);
        std::transform(tag.begin(), tag.end(), tag.begin(), [](unsigned char c) { return std::tolower(c); });
        if (tag.empty() || !seen.insert(tag).second) continue;
        if (text::char_count(tag) > TAG_MAX_CHARS)
            throw ValidationError("A tag must contain at most " + std::to_string(TAG_MAX_CHARS) + " characters.");
        out.push_back(tag);
    }
    if (out.size() > MAX_TAGS) throw ValidationError("A template takes at most " + std::to_string(MAX_TAGS) + " tags.");
    return out;
}

Json parse_or(const Json& text, Json fallback) {
    if (!text.is_string()) return fallback;
    const Json parsed = Json::parse(text.get<std::string>(), nullptr, false);
    return parsed.is_discarded() || parsed.type() != fallback.type() ? fallback : parsed;
}

// 1400 -> "1,400"
std::string grouped(double x) {
    const long long n = std::llround(x);
    std::string digits = std::to_string(n < 0 ? -n : n);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<std::size_t>(at), ",");
    return (n < 0 ? "-" : "") + digits;
}

std::string factor_text(double f) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", f);
    return buf;
}

// Energy and protein per day of a plan's items (day -> slot -> items, each with `nutrition`),
// averaged over the days that hold food; nullopt when a food's value is unknown.
struct PerDay {
    std::optional<double> energy;
    std::optional<double> protein;
    int days_with_food = 0;
};

PerDay per_day(const Json& meals) {
    PerDay out;
    double energy = 0, protein = 0;
    bool energy_known = true, protein_known = true;
    for (const auto& [day, slots] : meals.items()) {
        bool any = false;
        for (const auto& [slot, items] : slots.items())
            for (const auto& item : items) {
                any = true;
                const Json& n = item["nutrition"];
                if (n["calories"].is_number()) energy += n["calories"].get<double>();
                else energy_known = false;
                if (n["protein_g"].is_number()) protein += n["protein_g"].get<double>();
                else protein_known = false;
            }
        if (any) ++out.days_with_food;
    }
    if (out.days_with_food == 0) return out;
    if (energy_known) out.energy = numbers::round_half_even(energy / out.days_with_food, 1);
    if (protein_known) out.protein = numbers::round_half_even(protein / out.days_with_food, 1);
    return out;
}

Json template_record(const Json& row, bool whole) {
    Json out = Json::object();
    out["id"] = row["id"];
    out["name"] = row["name"];
    out["tags"] = parse_or(row["tags_json"], Json::array());
    out["days"] = row["days"];
    out["energy_per_day"] = row["energy_per_day"];
    out["protein_per_day"] = row["protein_per_day"];
    const Json items = parse_or(row["items_json"], Json::array());
    out["foods"] = items.size();
    out["created_at"] = row["created_at"];
    if (whole) {
        out["items"] = items;
        out["notes"] = parse_or(row["notes_json"], Json::object());
        out["extras"] = parse_or(row["extras_json"], Json::object());
    }
    return out;
}

// A servable amount of one item scaled by `factor`: the new servings, and the measure
// quantity when the item is served in a household measure.
struct Scaled {
    double servings;
    std::optional<double> measure_quantity;
};

Scaled scale_item(const Json& item, const foods_service::DishBase& dish, double factor) {
    const double servings = item.value("servings", Json(1.0)).is_number() ? item["servings"].get<double>() : 1.0;
    const bool per_100g =
        dish.wraps_ingredient || (dish.source.is_string() && dish.source.get_ref<const std::string&>() == "INDB");
    const double base_grams = per_100g ? 100.0 : (dish.serving_grams.is_number() ? dish.serving_grams.get<double>() : 0.0);
    const Json& label = item["measure_label"];
    const Json& quantity = item["measure_quantity"];
    const Json& grams = item["measure_grams"];
    if (label.is_string() && !label.get_ref<const std::string&>().empty() && quantity.is_number() &&
        quantity.get<double>() > 0 && grams.is_number() && grams.get<double>() > 0) {
        const double q = servable::round_measure(label.get<std::string>(), quantity.get<double>() * factor, grams.get<double>());
        const double total = q * grams.get<double>();
        return {base_grams > 0 ? total / base_grams : servings * q / quantity.get<double>(), q};
    }
    if (per_100g) return {servable::round_grams(servings * base_grams * factor) / base_grams, std::nullopt};
    // Served by its own serving ("2 idli (80 g)", "1 bowl"): rounded in that serving's measure.
    const std::string desc = dish.serving_desc.is_string() ? dish.serving_desc.get<std::string>() : std::string();
    return {servable::round_servings(desc, base_grams, servings * factor), std::nullopt};
}

}  // namespace

long long save_from_plan(long long plan_id, const Json& name_value, const Json& tags_value) {
    const std::string name = clean_name(name_value);
    const Json tags = clean_tags(tags_value);
    const Json plan = plans_service::get_plan_row(plan_id);
    if (plan.is_null()) throw NotFoundError("Plan not found.");
    const Json meals = plans_service::get_plan_meals(plan_id);
    Json items = Json::array();
    for (const auto& row : plans_service::flatten_plan_meals(meals)) {
        Json item = row;
        item.erase("_view_index");
        items.push_back(std::move(item));
    }
    if (items.empty()) throw ValidationError("This plan has no foods yet: add some before saving it as a template.");
    const PerDay figures = per_day(meals);
    Json extras = plans_service::plan_extras(plan);
    extras["day_labels"] = parse_or(plan["day_labels_json"], Json());
    const long long days = plan["days"].is_number_integer() ? plan["days"].get<long long>() : 7;
    auto conn = data_store::get_conn();
    rows::exec(*conn,
               "INSERT INTO plan_templates (name, tags_json, days, energy_per_day, protein_per_day, items_json, "
               "notes_json, extras_json, source_plan_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
               {name, tags.dump(), days, figures.energy ? Json(*figures.energy) : Json(),
                figures.protein ? Json(*figures.protein) : Json(), items.dump(),
                plans_service::get_plan_notes(plan_id).dump(), extras.dump(), plan_id, clock_util::now(),
                clock_util::now()});
    return conn->getLastInsertRowid();
}

Json list_templates(const std::string& query, const std::string& tag) {
    auto conn = data_store::get_conn();
    const Json rows = rows::query(*conn,
                                  "SELECT id, name, tags_json, days, energy_per_day, protein_per_day, items_json, "
                                  "created_at FROM plan_templates ORDER BY id DESC");
    std::string q = text::trim(query);
    std::transform(q.begin(), q.end(), q.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::string want_tag = text::trim(tag);
    Json out = Json::array();
    for (const auto& row : rows) {
        Json record = template_record(row, false);
        std::string lower = record["name"].is_string() ? record["name"].get<std::string>() : "";
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (!q.empty() && lower.find(q) == std::string::npos) continue;
        if (!want_tag.empty() &&
            std::find(record["tags"].begin(), record["tags"].end(), Json(want_tag)) == record["tags"].end())
            continue;
        out.push_back(std::move(record));
    }
    return out;
}

Json all_tags() {
    std::set<std::string> tags;
    for (const auto& t : list_templates())
        for (const auto& tag : t["tags"]) tags.insert(tag.get<std::string>());
    Json out = Json::array();
    for (const auto& t : tags) out.push_back(t);
    return out;
}

Json get_template(long long id) {
    auto conn = data_store::get_conn();
    const Json row = rows::query_one(*conn, "SELECT * FROM plan_templates WHERE id = ?", {id});
    return row.is_null() ? Json() : template_record(row, true);
}

void rename_template(long long id, const Json& name_value) {
    const std::string name = clean_name(name_value);
    auto conn = data_store::get_conn();
    if (rows::exec(*conn, "UPDATE plan_templates SET name = ?, updated_at = ? WHERE id = ?", {name, clock_util::now(), id}) == 0)
        throw NotFoundError("Template not found.");
}

bool delete_template(long long id) {
    auto conn = data_store::get_conn();
    return rows::exec(*conn, "DELETE FROM plan_templates WHERE id = ?", {id}) > 0;
}

Json draft_for(long long template_id, const Json& target_kcal) {
    const Json t = get_template(template_id);
    if (t.is_null()) throw NotFoundError("Template not found.");
    Json messages = Json::array();

    double factor = 1.0;
    const bool has_target = target_kcal.is_number() && target_kcal.get<double>() > 0;
    const bool has_energy = t["energy_per_day"].is_number() && t["energy_per_day"].get<double>() > 0;
    if (!has_target) {
        messages.push_back("The client has no energy target, so the template opens as it was saved.");
    } else if (!has_energy) {
        messages.push_back("The template's energy per day is not known, so it opens as it was saved.");
    } else {
        const double wanted = target_kcal.get<double>() / t["energy_per_day"].get<double>();
        factor = std::clamp(wanted, MIN_FACTOR, MAX_FACTOR);
        if (factor != wanted)
            messages.push_back("Reaching the target would take ×" + factor_text(wanted) + "; a plan is scaled by " +
                               factor_text(MIN_FACTOR) + "–" + factor_text(MAX_FACTOR) + ", so this one is scaled ×" +
                               factor_text(factor) + ".");
    }

    std::vector<long long> ids;
    for (const auto& item : t["items"]) {
        if (item["dish_id"].is_number_integer()) ids.push_back(item["dish_id"].get<long long>());
        if (item.contains("alternatives") && item["alternatives"].is_array())
            for (const auto& alt : item["alternatives"])
                if (alt.is_object() && alt.value("dish_id", Json()).is_number_integer())
                    ids.push_back(alt["dish_id"].get<long long>());
    }
    auto conn = data_store::get_conn();
    const auto dishes = foods_service::dish_bases(ids, *conn);

    Json meals = Json::object();
    std::vector<std::string> skipped;
    double energy_before = 0, energy_after = 0, protein_before = 0, protein_after = 0;
    bool energy_known = true, protein_known = true;
    std::set<std::string> days_with_food;
    for (const auto& item : t["items"]) {
        const long long dish_id = item["dish_id"].is_number_integer() ? item["dish_id"].get<long long>() : 0;
        const auto d = dishes.find(dish_id);
        if (d == dishes.end()) {
            const Json& n = item["custom_name"];
            // A template from another device names a food that had gone there by no id at all.
            skipped.push_back(n.is_string() && !n.get_ref<const std::string&>().empty() ? n.get<std::string>()
                              : dish_id > 0                                            ? "food #" + std::to_string(dish_id)
                                                                                       : "a food deleted since");
            continue;
        }
        const Scaled s = scale_item(item, d->second, factor);
        const double before = item["servings"].is_number() ? item["servings"].get<double>() : 1.0;
        const auto& energy = d->second.nutrition[ENERGY];
        const auto& protein = d->second.nutrition[PROTEIN];
        if (energy) {
            energy_before += *energy * before;
            energy_after += *energy * s.servings;
        } else {
            energy_known = false;
        }
        if (protein) {
            protein_before += *protein * before;
            protein_after += *protein * s.servings;
        } else {
            protein_known = false;
        }
        Json out = Json::object();
        out["dish_id"] = dish_id;
        out["servings"] = numbers::round_half_even(s.servings, 6);
        out["custom_name"] = item["custom_name"];
        for (const char* key : {"measure_label", "measure_grams", "measure_unit"}) out[key] = item.value(key, Json());
        out["measure_quantity"] = s.measure_quantity ? Json(*s.measure_quantity) : Json();
        // The "or" choices grow with their item, rounded the same way; one whose food is gone
        // is left out quietly, as the plan itself would show it.
        if (item.contains("alternatives") && item["alternatives"].is_array()) {
            Json alts = Json::array();
            for (const auto& alt : item["alternatives"]) {
                const long long alt_id = alt.is_object() && alt.value("dish_id", Json()).is_number_integer()
                                             ? alt["dish_id"].get<long long>()
                                             : 0;
                const auto ad = dishes.find(alt_id);
                if (ad == dishes.end()) continue;
                Json full = alt;
                for (const char* key : {"servings", "measure_label", "measure_quantity", "measure_grams", "measure_unit"})
                    if (!full.contains(key)) full[key] = nullptr;
                const Scaled as = scale_item(full, ad->second, factor);
                Json a = Json::object();
                a["dish_id"] = alt_id;
                a["servings"] = numbers::round_half_even(as.servings, 6);
                a["custom_name"] = alt.value("custom_name", Json());
                for (const char* key : {"measure_label", "measure_grams", "measure_unit"}) a[key] = alt.value(key, Json());
                a["measure_quantity"] = as.measure_quantity ? Json(*as.measure_quantity) : Json();
                alts.push_back(std::move(a));
            }
            if (!alts.empty()) out["alternatives"] = std::move(alts);
        }
        const std::string day = item["day"].is_number_integer() ? std::to_string(item["day"].get<long long>()) : "1";
        const std::string slot = item["slot"].is_string() ? item["slot"].get<std::string>() : "";
        days_with_food.insert(day);
        if (!meals.contains(day)) meals[day] = Json::object();
        if (!meals[day].contains(slot)) meals[day][slot] = Json::array();
        meals[day][slot].push_back(std::move(out));
    }
    if (!skipped.empty()) {
        std::string list;
        for (const auto& s : skipped) list += (list.empty() ? "" : ", ") + s;
        messages.push_back(std::to_string(skipped.size()) + (skipped.size() == 1 ? " food is" : " foods are") +
                           " no longer in the catalog and left out: " + list + ".");
    }

    std::string summary;
    const double n = std::max<std::size_t>(1, days_with_food.size());
    if (factor != 1.0 && energy_known) {
        summary = "Scaled ×" + factor_text(factor) + " from " + grouped(energy_before / n) + " to " +
                  grouped(energy_after / n) + " kcal";
        if (protein_known)
            summary += "; protein " + grouped(protein_before / n) + " → " + grouped(protein_after / n) + " g";
        summary += ".";
    }
    return {{"meals", std::move(meals)},
            {"notes", t["notes"]},
            {"extras", t["extras"]},
            {"factor", numbers::round_half_even(factor, 4)},
            {"summary", summary},
            {"messages", std::move(messages)},
            {"template", {{"id", t["id"]}, {"name", t["name"]}}}};
}

}  // namespace templates_service
