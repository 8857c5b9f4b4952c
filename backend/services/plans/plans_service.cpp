// plans_service's plan-wide reads: the duration and weekday options, the list pages with their
// "time ago" texts and counts, a plan's extras and notes, a day's totals against the targets.
#include "services/plans/plans_service.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "common/clock.hpp"
#include "db/catalog_cache.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "nutrition/nutrient_values.hpp"
#include "nutrition/nutrients.hpp"

namespace plans_service {

const std::array<std::pair<int, std::string_view>, 6> PLAN_DURATION_OPTIONS = {{
    {1, "1 day"},
    {3, "3 days"},
    {7, "1 Week (7 days)"},
    {14, "2 Weeks (14 days)"},
    {21, "3 Weeks (21 days)"},
    {28, "4 Weeks (28 days)"},
}};

const std::array<std::string_view, 7> WEEKDAYS = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                   "Friday", "Saturday", "Sunday"};

const double FIBER_RDA = nutrients::rda("fiber_g").value_or(30.0);

bool is_plan_duration(long long days) {
    for (const auto& [d, label] : PLAN_DURATION_OPTIONS)
        if (d == days) return true;
    return false;
}

Json plan_duration_options_json() {
    Json out = Json::array();
    for (const auto& [d, label] : PLAN_DURATION_OPTIONS) out.push_back(Json::array({d, label}));
    return out;
}

Json weekdays_json() {
    Json out = Json::array();
    for (const auto d : WEEKDAYS) out.push_back(d);
    return out;
}

Json analysis_micros() {
    struct Micro {
        const char* key;
        const char* label;
        bool limit;
    };
    static constexpr Micro MICROS[] = {
        {"calcium_mg", "Calcium", false},
        {"iron_mg", "Iron", false},
        {"potassium_mg", "Potassium", false},
        {"sodium_mg", "Sodium", true},
    };
    Json out = Json::array();
    for (const auto& m : MICROS) {
        const auto rda = nutrients::rda(m.key);
        out.push_back({{"key", m.key},
                       {"label", m.label},
                       {"unit", "mg"},
                       {"rda", rda ? Json(*rda) : Json()},
                       {"limit", m.limit},
                       {"kind", nutrients::target_kind_name(nutrients::target_kind(m.key))}});
    }
    return out;
}

Json plan_nutrient_keys() {
    Json out = Json::array();
    for (const auto k : nutrients::CORE_NUTRIENTS) out.push_back(k);
    return out;
}

// ==================================================================== time-ago texts

namespace {

// Seconds since a fixed epoch of a local civil time; no time zone is involved because both
// ends of every comparison are local times.
long long civil_seconds(int y, int m, int d, int hh, int mm, int ss) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const long long days = era * 146097 + doe - 719468;
    return days * 86400 + hh * 3600 + mm * 60 + ss;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

std::optional<long long> parse_stamp(std::string_view s) {
    auto num = [&](std::size_t pos, std::size_t len) { return std::stoi(std::string(s.substr(pos, len))); };
    auto valid_date = [&]() {
        return s.size() >= 10 && all_digits(s.substr(0, 4)) && s[4] == '-' && all_digits(s.substr(5, 2)) &&
               s[7] == '-' && all_digits(s.substr(8, 2)) && num(5, 2) >= 1 && num(5, 2) <= 12 && num(8, 2) >= 1 &&
               num(8, 2) <= 31;
    };
    if (!valid_date()) return std::nullopt;
    int hh = 0, mm = 0, ss = 0;
    if (s.size() >= 19 && s[10] == ' ' && all_digits(s.substr(11, 2)) && s[13] == ':' && all_digits(s.substr(14, 2)) &&
        s[16] == ':' && all_digits(s.substr(17, 2))) {
        hh = num(11, 2);
        mm = num(14, 2);
        ss = num(17, 2);
        if (hh > 23 || mm > 59 || ss > 61) hh = mm = ss = 0;
    }
    return civil_seconds(num(0, 4), num(5, 2), num(8, 2), hh, mm, ss);
}

std::string plural(long long n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s") + " ago";
}

}  // namespace

std::string time_ago(const Json& when) {
    if (!when.is_string()) return "";
    const auto then = parse_stamp(when.get<std::string>());
    const auto now = parse_stamp(clock_util::now());
    if (!then || !now) return "";
    const long long secs = std::max(0LL, *now - *then);
    const long long days = secs / 86400;
    if (secs < 60) return "just now";
    if (secs < 3600) return std::to_string(secs / 60) + " min ago";
    if (secs < 86400) return plural(secs / 3600, "hour");
    if (days < 7) return plural(days, "day");
    if (days < 30) return plural(days / 7, "week");
    if (days < 365) return plural(days / 30, "month");
    return plural(days / 365, "year");
}

// ==================================================================== plan lists

Json get_plan_row(long long plan_id) {
    auto conn = data_store::get_conn();
    return rows::query_one(*conn, "SELECT * FROM diet_plans WHERE id = ?", {plan_id});
}

namespace {

// The list's order key exactly as the change-time index holds it.
constexpr const char* CHANGED_KEY = "coalesce(p.updated_at, p.created_at, '')";

void finish_listed(Json& plans) {
    for (auto& p : plans) {
        if (!p["status"].is_string()) p["status"] = "draft";
        const Json& stamp = p["updated_at"].is_string() ? p["updated_at"] : p["created_at"];
        p["ago"] = time_ago(stamp);
    }
}

}  // namespace

Json list_all_plans() {
    auto conn = data_store::get_conn();
    Json plans = rows::query(*conn,
                             "SELECT p.*, c.name AS client_name FROM diet_plans p JOIN clients c ON c.id = p.client_id "
                             "ORDER BY COALESCE(p.updated_at, p.created_at) DESC, p.id DESC");
    finish_listed(plans);
    return plans;
}

PlanPage list_plans_page(const paging::Cursor& cursor, int size) {
    size = std::max(size, 1);
    auto conn = data_store::get_conn();
    const std::optional<long long> cursor_id = cursor.after ? cursor.after : cursor.before;
    std::optional<std::string> key;
    if (cursor_id) {
        const Json row = rows::query_one(*conn, std::string("SELECT ") + CHANGED_KEY + " AS k FROM diet_plans p WHERE p.id = ?",
                                         Json::array({*cursor_id}));
        if (row.is_object() && row["k"].is_string()) key = row["k"].get<std::string>();
    }
    auto run = [&](bool backward, bool use_cursor) {
        std::string sql = "SELECT p.*, c.name AS client_name FROM diet_plans p JOIN clients c ON c.id = p.client_id";
        Json params = Json::array();
        if (use_cursor) {
            sql += backward ? std::string(" WHERE ") + CHANGED_KEY + " >= ? AND (" + CHANGED_KEY + " > ? OR p.id > ?)"
                            : std::string(" WHERE ") + CHANGED_KEY + " <= ? AND (" + CHANGED_KEY + " < ? OR p.id < ?)";
            params = Json::array({*key, *key, *cursor_id});
        }
        sql += std::string(" ORDER BY ") + CHANGED_KEY + (backward ? " ASC, p.id ASC" : " DESC, p.id DESC") + " LIMIT " +
               std::to_string(size + 1);
        Json plans = rows::query(*conn, sql, params);
        const bool more = plans.size() > static_cast<std::size_t>(size);
        if (more) plans.erase(plans.end() - 1);
        if (backward) std::reverse(plans.begin(), plans.end());
        return std::pair{std::move(plans), more};
    };
    PlanPage out;
    if (key && cursor.backward()) {
        auto [plans, more] = run(true, true);
        if (more) {
            out.links.prev_before = plans.front()["id"].get<long long>();
            out.links.next_after = plans.back()["id"].get<long long>();
            finish_listed(plans);
            out.plans = std::move(plans);
            return out;
        }
    }
    const bool after = key && !cursor.backward();
    auto [plans, more] = run(false, after);
    if (after && plans.empty()) return list_plans_page({}, size);
    if (!plans.empty()) {
        if (after) out.links.prev_before = plans.front()["id"].get<long long>();
        if (more) out.links.next_after = plans.back()["id"].get<long long>();
    }
    finish_listed(plans);
    out.plans = std::move(plans);
    return out;
}

Json plan_list_stats() {
    const auto kept = catalog_cache::get_erased(
        "plan_list_stats",
        [](SQLite::Database& conn) -> std::shared_ptr<const void> {
            // Plans whose client is gone are not listed, so they are not counted either.
            const Json row = rows::query_one(
                conn,
                "SELECT count(*) AS total, coalesce(sum(p.status = 'active'), 0) AS active, "
                "coalesce(sum(p.status IS NULL OR p.status = 'draft' OR typeof(p.status) <> 'text'), 0) AS drafts "
                "FROM diet_plans p WHERE EXISTS (SELECT 1 FROM clients c WHERE c.id = p.client_id)");
            return std::make_shared<const Json>(
                Json{{"total", row["total"]}, {"active", row["active"]}, {"drafts", row["drafts"]}});
        },
        catalog_cache::Follows::Practice);
    return *std::static_pointer_cast<const Json>(kept);
}

Json list_plans_for_client(long long client_id) {
    auto conn = data_store::get_conn();
    return rows::query(*conn, "SELECT * FROM diet_plans WHERE client_id = ? ORDER BY created_at DESC, id DESC",
                       {client_id});
}

Json plan_stats(const Json& plans) {
    long long total = 0, active = 0, drafts = 0;
    if (plans.is_array()) {
        for (const auto& p : plans) {
            ++total;
            const std::string status = p.is_object() && p.value("status", Json()).is_string()
                                           ? p["status"].get<std::string>()
                                           : std::string("draft");
            if (status == "active") ++active;
            if (status == "draft") ++drafts;
        }
    }
    return {{"total", total}, {"active", active}, {"drafts", drafts}};
}

// ==================================================================== extras

Json plan_extras(const Json& plan_row) {
    auto parse_column = [&](const char* column, bool want_object) -> Json {
        const Json empty = want_object ? Json::object() : Json::array();
        if (!plan_row.is_object()) return empty;
        const Json raw = plan_row.value(column, Json());
        if (!raw.is_string() || raw.get<std::string>().empty()) return empty;
        Json parsed = parse_json(raw.get<std::string>());
        if (want_object && parsed.is_object()) return parsed;
        if (!want_object && parsed.is_array()) return parsed;
        return empty;
    };
    return {{"meal_times", parse_column("meal_times_json", true)},
            {"guidelines", parse_column("guidelines_json", false)},
            {"day_notes", parse_column("day_notes_json", true)}};
}

Json get_plan_notes(long long plan_id) {
    auto conn = data_store::get_conn();
    Json out = Json::object();
    SQLite::Statement stmt(*conn,
                           "SELECT day_number, meal_slot, note FROM plan_meal_notes WHERE plan_id = ? "
                           "ORDER BY day_number, id");
    stmt.bind(1, static_cast<std::int64_t>(plan_id));
    while (stmt.executeStep()) {
        if (!stmt.getColumn(2).isText()) continue;
        const std::string note = stmt.getColumn(2).getString();
        if (text::trim(note).empty()) continue;
        const std::string day = stmt.getColumn(0).getString();
        const std::string slot = stmt.getColumn(1).getString();
        out[day][slot] = note;
    }
    return out;
}

Json target_states(const Json& totals, const Json& plan_row) {
    static constexpr std::pair<const char*, const char*> TARGETS[] = {
        {"calories", "target_calories"}, {"protein_g", "target_protein"}, {"carbs_g", "target_carbs"}, {"fat_g", "target_fat"}};
    Json out = Json::object();
    for (const auto& [key, column] : TARGETS) {
        const Json amount = totals.is_object() ? totals.value(key, Json()) : Json();
        const Json target = plan_row.is_object() ? plan_row.value(column, Json()) : Json();
        std::string_view state;
        if (amount.is_number() && target.is_number() && target.get<double>() > 0)
            state = nutrients::target_state(nutrients::target_kind(key), amount.get<double>(), target.get<double>());
        json_append_new_key(out, key, std::string(state));
    }
    return out;
}

Json day_totals(const Json& meals_for_day) {
    std::array<nutrient_values::Value, 9> totals;
    totals.fill(0.0);
    if (meals_for_day.is_object()) {
        for (const auto& [slot, items] : meals_for_day.items()) {
            if (!items.is_array()) continue;
            for (const auto& item : items) {
                const Json nutrition = item.is_object() ? item.value("nutrition", Json::object()) : Json::object();
                for (std::size_t k = 0; k < totals.size(); ++k) {
                    const std::string key(nutrients::CORE_NUTRIENTS[k]);
                    if (!nutrition.is_object() || !nutrition.contains(key)) continue;
                    totals[k] = nutrient_values::added(totals[k], nutrient_values::from_json(nutrition[key]));
                }
            }
        }
    }
    Json out = Json::object();
    for (std::size_t k = 0; k < totals.size(); ++k)
        json_append_new_key(out, std::string(nutrients::CORE_NUTRIENTS[k]),
                            nutrient_values::to_json(nutrient_values::rounded(totals[k], 1)));
    return out;
}

}  // namespace plans_service