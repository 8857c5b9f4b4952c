#include "services/plans/meal_slots_service.hpp"

#include <cstdio>
#include <map>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/errors.hpp"
#include "common/numbers.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"

namespace meal_slots_service {

constinit const std::array<SlotDefinition, 10> SLOTS = {{
    {"early_morning", "Early Morning", true, "06:00"},
    {"breakfast", "Breakfast", true, "08:00"},
    {"mid_morning", "Mid-Morning", true, "10:30"},
    {"lunch", "Lunch", true, "13:00"},
    {"evening", "Evening Snacks", true, "16:30"},
    {"dinner", "Dinner", true, "20:00"},
    {"post_dinner", "Post-Dinner", true, "22:00"},
    {"pre_workout", "Pre-Workout", false, "06:00"},
    {"post_workout", "Post-Workout", false, "07:30"},
    {"bedtime", "Bedtime", false, "21:30"},
}};

constinit const std::array<std::pair<std::string_view, std::string_view>, 7> MEAL_SLOTS = {{
    {"early_morning", "Early Morning"},
    {"breakfast", "Breakfast"},
    {"mid_morning", "Mid-Morning"},
    {"lunch", "Lunch"},
    {"evening", "Evening Snacks"},
    {"dinner", "Dinner"},
    {"post_dinner", "Post-Dinner"},
}};

namespace {

constexpr std::string_view ANY[] = {"any"};
constexpr std::string_view BREAKFAST_ANY[] = {"breakfast", "any"};
constexpr std::string_view SNACK_ANY[] = {"snack", "any"};
constexpr std::string_view LUNCH_ANY[] = {"lunch", "any"};
constexpr std::string_view DINNER_LUNCH_ANY[] = {"dinner", "lunch", "any"};
constexpr std::string_view POST_DINNER_ANY[] = {"post_dinner", "any"};

}  // namespace

constinit const std::array<std::pair<std::string_view, std::span<const std::string_view>>, 10> SLOT_TYPES = {{
    {"early_morning", ANY},
    {"breakfast", BREAKFAST_ANY},
    {"mid_morning", SNACK_ANY},
    {"lunch", LUNCH_ANY},
    {"evening", SNACK_ANY},
    {"dinner", DINNER_LUNCH_ANY},
    {"post_dinner", POST_DINNER_ANY},
    {"pre_workout", SNACK_ANY},
    {"post_workout", SNACK_ANY},
    {"bedtime", ANY},
}};

Json slot_types_json() {
    Json out = Json::object();
    for (const auto& [key, types] : SLOT_TYPES) {
        Json list = Json::array();
        for (const auto t : types) list.push_back(t);
        out[std::string(key)] = std::move(list);
    }
    return out;
}

namespace {

// Length of a Unicode white-space character encoded at the start of `s`, or 0.
std::size_t space_at(std::string_view s) {
    static constexpr std::string_view multi_byte[] = {
        "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
        "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
    if (s.empty()) return 0;
    if (std::string_view(" \t\n\r\f\v").find(s.front()) != std::string_view::npos) return 1;
    for (const auto sp : multi_byte)
        if (s.substr(0, sp.size()) == sp) return sp.size();
    return 0;
}

std::size_t space_before(std::string_view s) {
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
        if (space_at(s.substr(s.size() - n)) == n) return n;
    return 0;
}

std::string trimmed(std::string_view s) {
    while (std::size_t n = space_at(s)) s.remove_prefix(n);
    while (std::size_t n = space_before(s)) s.remove_suffix(n);
    return std::string(s);
}

std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (const unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// A JSON value read as the text a form would have sent.
std::string text_of(const Json& value) {
    if (value.is_null()) return {};
    if (value.is_string()) return value.get<std::string>();
    return value.dump();
}

bool stored_flag(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0;
    if (value.is_string()) {
        const auto n = numbers::parse_double(value.get<std::string>());
        return n && *n != 0;
    }
    return false;
}

bool truthy(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() == 1;
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        return s == "1" || s == "on" || s == "true" || s == "True" || s == "yes";
    }
    return false;
}

std::string display_name(const Json& custom_name, const std::string& label) {
    const std::string custom = trimmed(text_of(custom_name));
    return custom.empty() ? label : custom;
}

Json slot_record(const Json& row) {
    const std::string label = text_of(row["label"]);
    const Json& default_time = row["default_time"];
    return Json{{"key", text_of(row["key"])},
                {"label", label},
                {"custom_name", row["custom_name"]},
                {"name", display_name(row["custom_name"], label)},
                {"enabled", stored_flag(row["enabled"])},
                {"position", row["position"]},
                {"default_time", default_time.is_string() ? default_time : Json("")}};
}

}  // namespace

void seed_slots(SQLite::Database& conn) {
    SQLite::Statement insert(conn,
                             "INSERT INTO meal_slots (key, label, custom_name, enabled, position, default_time) "
                             "SELECT ?1, ?2, NULL, ?3, ?4, ?5 "
                             "WHERE NOT EXISTS (SELECT 1 FROM meal_slots WHERE key = ?1)");
    for (std::size_t i = 0; i < SLOTS.size(); ++i) {
        const auto& slot = SLOTS[i];
        insert.bind(1, std::string(slot.key));
        insert.bind(2, std::string(slot.label));
        insert.bind(3, slot.enabled ? 1 : 0);
        insert.bind(4, static_cast<int>(i));
        insert.bind(5, std::string(slot.default_time));
        insert.exec();
        insert.reset();
    }
}

Json get_slots(SQLite::Database& conn) {
    const Json rows = rows::query(conn,
                                  "SELECT key, label, custom_name, enabled, position, default_time "
                                  "FROM meal_slots ORDER BY position, rowid");
    Json out = Json::array();
    for (const auto& row : rows) out.push_back(slot_record(row));
    return out;
}

Json get_slots() {
    auto conn = data_store::get_conn();
    return get_slots(*conn);
}

std::vector<std::pair<std::string, std::string>> active_slots() {
    const Json slots = get_slots();
    std::vector<std::pair<std::string, std::string>> active;
    for (const auto& slot : slots)
        if (slot["enabled"].get<bool>())
            active.emplace_back(slot["key"].get<std::string>(), slot["name"].get<std::string>());
    if (!active.empty()) return active;

    for (const auto& [key, label] : MEAL_SLOTS) {
        std::string name(label);
        for (const auto& slot : slots)
            if (slot["key"] == key) name = slot["name"].get<std::string>();
        active.emplace_back(std::string(key), std::move(name));
    }
    return active;
}

std::vector<std::pair<std::string, std::string>> slots_for_plan(long long plan_id) {
    auto slots = active_slots();
    std::set<std::string> shown;
    for (const auto& [key, label] : slots) shown.insert(key);
    const Json labels = label_map();
    auto conn = data_store::get_conn();
    const Json used = rows::query(*conn,
                                  "SELECT DISTINCT meal_slot FROM plan_meals WHERE plan_id = ? AND meal_slot IS NOT NULL "
                                  "AND meal_slot <> '' ORDER BY meal_slot",
                                  {plan_id});
    for (const auto& row : used) {
        if (!row["meal_slot"].is_string()) continue;
        const std::string key = row["meal_slot"].get<std::string>();
        if (!shown.insert(key).second) continue;
        const auto it = labels.find(key);
        slots.emplace_back(key, it != labels.end() && it->is_string() ? it->get<std::string>() : key);
    }
    return slots;
}

Json label_map() {
    Json out = Json::object();
    for (const auto& slot : get_slots()) out[slot["key"].get<std::string>()] = slot["name"];
    return out;
}

std::set<std::string> all_keys() {
    std::set<std::string> keys;
    for (const auto& slot : get_slots()) keys.insert(slot["key"].get<std::string>());
    return keys;
}

Json default_times() {
    Json out = Json::object();
    for (const auto& slot : get_slots()) {
        const auto& time = slot["default_time"].get_ref<const std::string&>();
        if (slot["enabled"].get<bool>() && !time.empty()) out[slot["key"].get<std::string>()] = time;
    }
    return out;
}

std::optional<std::string> normalise_time(const Json& value) {
    const std::string text = trimmed(text_of(value));
    const auto colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::string rest = text.substr(colon + 1);
    const auto hour = numbers::parse_int(text.substr(0, colon));
    const auto minute = numbers::parse_int(rest.substr(0, rest.find(':')));  // seconds are dropped
    if (!hour || !minute || *hour < 0 || *hour > 23 || *minute < 0 || *minute > 59) return std::nullopt;
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(*hour), static_cast<int>(*minute));
    return std::string(buf);
}

int save_slots(const Json& items) {
    if (!items.is_array()) return 0;

    auto conn = data_store::get_conn();
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);

    struct Known {
        std::string label;
        bool enabled;
    };
    std::map<std::string, Known> known;
    for (const auto& slot : get_slots(*conn))
        known[slot["key"].get<std::string>()] = {slot["label"].get<std::string>(), slot["enabled"].get<bool>()};

    auto known_slot = [&](const Json& item) -> Known* {
        if (!item.is_object() || !item.contains("key") || !item["key"].is_string()) return nullptr;
        const auto it = known.find(item["key"].get<std::string>());
        return it == known.end() ? nullptr : &it->second;
    };

    // Validate the whole request first, so a refusal changes no row.
    for (const auto& item : items) {
        Known* slot = known_slot(item);
        if (!slot) continue;
        const std::string name = trimmed(text_of(item.value("custom_name", Json())));
        if (code_points(name) > CUSTOM_NAME_MAX || name.size() > CUSTOM_NAME_MAX_BYTES)
            throw ValidationError("The custom name for " + slot->label + " can be at most " +
                                  std::to_string(CUSTOM_NAME_MAX) + " characters.");
        slot->enabled = truthy(item.value("enabled", Json()));
    }
    bool any_enabled = false;
    for (const auto& [key, slot] : known) any_enabled = any_enabled || slot.enabled;
    if (!any_enabled) throw ValidationError("Keep at least one meal slot turned on.");

    SQLite::Statement update(*conn,
                             "UPDATE meal_slots SET custom_name = ?, enabled = ?, default_time = ?, position = ? "
                             "WHERE key = ?");
    int updated = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Json& item = items[i];
        if (!known_slot(item)) continue;
        const std::string name = trimmed(text_of(item.value("custom_name", Json())));
        const auto time = normalise_time(item.value("default_time", Json()));
        rows::bind_all(update, Json::array({name.empty() ? Json() : Json(name),
                                            truthy(item.value("enabled", Json())) ? 1 : 0,
                                            time ? Json(*time) : Json(), static_cast<long long>(i),
                                            item["key"]}));
        updated += update.exec();
        update.reset();
    }
    tx.commit();
    return updated;
}

}  // namespace meal_slots_service
