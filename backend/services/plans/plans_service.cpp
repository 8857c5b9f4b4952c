#include "services/plans/plans_service.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <cstdio>
#include <ctime>
#include <map>
#include <regex>
#include <set>
#include <unordered_map>
#include <vector>

#include "common/errors.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "common/clock.hpp"
#include "db/catalog_cache.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "nutrition/nutrient_values.hpp"
#include "nutrition/nutrients.hpp"
#include "services/catalog/foods_service.hpp"
#include "services/plans/plans_service_internal.hpp"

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

// ==================================================================== day labels

namespace {

constexpr std::string_view WEEK_SEPARATOR = " \u00B7 ";

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The weekday index of a three-letter or full English name, any case.
std::optional<int> weekday_index(std::string_view word) {
    const std::string w = lower_ascii(word);
    for (int i = 0; i < 7; ++i) {
        const std::string full = lower_ascii(WEEKDAYS[static_cast<std::size_t>(i)]);
        if (w == full || w == full.substr(0, 3)) return i;
    }
    return std::nullopt;
}

std::vector<std::string> split_words(std::string_view s) {
    std::vector<std::string> out;
    std::string cur;
    for (const char c : s) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            if (!cur.empty()) out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
    return s;
}

// Which day a label names, so that "Mon", "monday" and "Monday" count as one day and
// "W2 Tue" as "Week 2 · Tuesday"; anything else is a custom label identified by its text.
std::string label_identity(std::string_view label) {
    const std::string clean = internal::collapse_ws(label);
    if (auto idx = weekday_index(clean)) return "d:1:" + std::to_string(*idx);
    // "Â" is how a middle dot looks after a wrong decoding; both separate words here.
    const std::string spaced = replace_all(replace_all(clean, "\u00B7", " "), "\u00C2", " ");
    const auto words = split_words(spaced);
    if (words.size() >= 2) {
        const std::string first = lower_ascii(words[0]);
        std::optional<std::string> week_text;
        if (first == "week") week_text = words[1];
        else if (!first.empty() && first[0] == 'w') week_text = words[0].substr(1);
        long long week = 0;
        if (week_text) week = numbers::parse_int(*week_text).value_or(0);
        if (auto idx = weekday_index(words.back()); idx && week >= 2)
            return "d:" + std::to_string(week) + ":" + std::to_string(*idx);
    }
    return "c:" + lower_ascii(clean);
}

}  // namespace

std::optional<int> label_weekday(std::string_view label) {
    const std::string id = label_identity(label);
    if (id.rfind("d:", 0) != 0) return std::nullopt;
    return id.back() - '0';
}

std::string day_label(int n) {
    const int i = std::max(n, 1) - 1;
    const std::string weekday(WEEKDAYS[static_cast<std::size_t>(i % 7)]);
    if (i < 7) return weekday;
    return "Week " + std::to_string(i / 7 + 1) + std::string(WEEK_SEPARATOR) + weekday;
}

Json day_labels_from_start(long long days, long long start_day) {
    if (days < 1 || days > MAX_PLAN_DAYS || start_day < 0 || start_day > 6)
        throw ValidationError("Invalid plan schedule.");
    Json out = Json::array();
    for (long long i = 0; i < days; ++i) {
        std::string label(WEEKDAYS[static_cast<std::size_t>((start_day + i) % 7)]);
        if (i >= 7) label = "Week " + std::to_string(i / 7 + 1) + std::string(WEEK_SEPARATOR) + label;
        out.push_back(std::move(label));
    }
    return out;
}

Json clean_day_labels(const Json& labels, int days) {
    if (!labels.is_array() || days < 1 || labels.size() != static_cast<std::size_t>(days)) return nullptr;
    std::vector<std::string> cleaned;
    for (const auto& v : labels) {
        if (!v.is_string()) return nullptr;
        std::string label = text::cut_chars(internal::collapse_ws(v.get<std::string>()), 40);
        if (label.empty()) return nullptr;
        cleaned.push_back(std::move(label));
    }
    std::set<std::string> taken;
    Json out = Json::array();
    for (auto& label : cleaned) {
        std::string id = label_identity(label);
        if (taken.count(id)) {
            bool found = false;
            for (int n = 1; n <= MAX_PLAN_DAYS && !found; ++n) {
                std::string candidate = day_label(n);
                std::string cid = label_identity(candidate);
                if (!taken.count(cid)) {
                    label = std::move(candidate);
                    id = std::move(cid);
                    found = true;
                }
            }
            if (!found) return nullptr;
        }
        taken.insert(id);
        out.push_back(label);
    }
    return out;
}

Json day_labels(int days, const Json& day_labels_json) {
    Json parsed;
    if (day_labels_json.is_string()) {
        // Stored text may come from another device through the cloud: parsed defensively.
        parsed = parse_json(day_labels_json.get<std::string>());
    } else if (day_labels_json.is_array()) {
        parsed = day_labels_json;
    }
    if (!parsed.is_null()) {
        Json cleaned = clean_day_labels(parsed, days);
        if (cleaned.is_array()) return cleaned;
    }
    Json out = Json::array();
    for (int n = 1; n <= days; ++n) out.push_back(day_label(n));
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

// ==================================================================== portions

std::string format_amount(double x) {
    if (!std::isfinite(x)) return "0";
    if (std::floor(x) == x && std::fabs(x) < 1e15) return std::to_string(static_cast<long long>(x));
    // Two decimals, ties to even on the stored value, without a printf per portion text.
    const double r = numbers::round_half_even(x, 2);
    if (std::fabs(r) >= 1e13) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.2f", x);
        std::string s = buf;
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
        return s;
    }
    long long k = std::llround(r * 100);
    std::string out = k < 0 ? "-" : "";
    if (k < 0) k = -k;
    out += std::to_string(k / 100);
    const int cents = static_cast<int>(k % 100);
    if (cents != 0) {
        out += '.';
        out += static_cast<char>('0' + cents / 10);
        if (cents % 10) out += static_cast<char>('0' + cents % 10);
    }
    return out == "-0" ? "0" : out;
}

namespace {

std::optional<double> number_of(const Json& v) {
    if (v.is_number()) {
        const double d = v.get<double>();
        if (std::isfinite(d)) return d;
    }
    return std::nullopt;
}

std::string string_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// The text of a portion without a usable snapshot, from the servings alone.
// "(~27 g)" in a serving description is the weight of one serving; for two servings the text
// must say what is served, "(~54 g)".
std::string scaled_weight(const std::string& desc, double servings) {
    static const std::regex weight(R"(\((~?)([0-9]+(?:\.[0-9]+)?) ?(g|ml)\))");
    std::smatch m;
    if (!std::regex_search(desc, m, weight)) return desc;
    const auto grams = numbers::parse_double(m.str(2));
    if (!grams) return desc;
    return m.prefix().str() + "(" + m.str(1) + format_amount(*grams * servings) + " " + m.str(3) + ")" + m.suffix().str();
}

std::string legacy_text(double servings, const std::string& basis, const Json& serving_desc) {
    if (basis == "per_100g") return format_amount(servings * 100) + " g";
    std::string desc = internal::collapse_ws(string_of(serving_desc));
    if (desc.empty()) desc = "serving";
    if (std::fabs(servings - 1.0) <= 1e-9 * std::max(std::fabs(servings), 1.0)) return desc;
    desc = scaled_weight(desc, servings);
    // "2 idli" for 2 servings is "4 idli", not "2 2 idli".
    std::size_t i = 0;
    while (i < desc.size() && desc[i] >= '0' && desc[i] <= '9') ++i;
    std::size_t j = i;
    if (i > 0 && j < desc.size() && desc[j] == '.') {
        ++j;
        std::size_t k = j;
        while (k < desc.size() && desc[k] >= '0' && desc[k] <= '9') ++k;
        j = k > j ? k : i;
    }
    if (i > 0 && j < desc.size() && desc[j] == ' ' && j + 1 < desc.size()) {
        if (auto n = numbers::parse_double(desc.substr(0, j)))
            return format_amount(servings * *n) + " " + desc.substr(j + 1);
    }
    return format_amount(servings) + " " + desc;
}

std::string remove_parenthesised(const std::string& s) {
    std::string out;
    int depth = 0;
    for (const char c : s) {
        if (c == '(') {
            ++depth;
        } else if (c == ')' && depth > 0) {
            --depth;
        } else if (depth == 0) {
            out += c;
        }
    }
    return out;
}

}  // namespace

namespace internal {

std::string collapse_ws(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool pending_space = false;
    for (const char c : s) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            pending_space = !out.empty();
        } else {
            if (pending_space) out += ' ';
            pending_space = false;
            out += c;
        }
    }
    return out;
}

std::string repaired_label(const std::string& label, const std::string& basis, const Json& measure_grams,
                           const Json& serving_grams, const Json& serving_desc) {
    if (basis == "per_100g" || label.empty()) return label;
    const auto grams = number_of(measure_grams);
    const auto sg = number_of(serving_grams);
    if (!grams || !sg || *sg == 0) return label;
    if (std::fabs(*grams - *sg) > 0.01) return label;
    const std::string desc = remove_parenthesised(string_of(serving_desc));
    std::string unit = text::trim(desc);
    std::size_t k = 0;
    while (k < unit.size() && ((unit[k] >= '0' && unit[k] <= '9') || unit[k] == '.' || unit[k] == '/' || unit[k] == ' ' ||
                               unit[k] == '\t' || unit[k] == '\n' || unit[k] == '\r'))
        ++k;
    unit = text::trim(unit.substr(k));
    if (unit.empty()) unit = "serving";
    std::string correct = collapse_ws(desc);
    if (correct.empty()) correct = "1 serving";
    if (!(correct[0] >= '0' && correct[0] <= '9')) correct = "1 " + correct;
    if (label == "1 " + unit && correct != label) return correct;
    return label;
}

}  // namespace internal

namespace {

// The portion text from plain values, so reading a plan builds no intermediate maps.
std::string portion_text(double servings, const std::string& basis, const Json& serving_desc, const std::string& label,
                         std::optional<double> quantity, std::optional<double> grams, const std::string& unit,
                         std::optional<double> total) {
    if (label.empty() || !quantity || !grams || (unit != "g" && unit != "ml"))
        return legacy_text(servings, basis, serving_desc);
    const std::string q = format_amount(*quantity);
    const std::string t = format_amount(total ? *total : *quantity * *grams);
    if (label == "Custom grams") return t + " " + unit;
    std::string amount;
    if (*quantity == 1) amount = label;
    else if (label.size() >= 2 && label[0] == '1' && label[1] == ' ') amount = q + " " + label.substr(2);
    else amount = q + " \u00D7 " + label;
    return amount + " (" + t + " " + unit + ")";
}

Json column_json(const SQLite::Column& c) {
    if (c.isNull()) return nullptr;
    if (c.isInteger()) return static_cast<std::int64_t>(c.getInt64());
    if (c.isFloat()) return c.getDouble();
    return c.getString();
}

std::optional<double> column_number(const SQLite::Column& c) {
    if (c.isInteger() || c.isFloat()) {
        const double d = c.getDouble();
        if (std::isfinite(d)) return d;
    }
    return std::nullopt;
}

}  // namespace

std::string portion_display(const Json& item) {
    double servings = number_of(item.value("servings", Json())).value_or(1.0);
    if (servings == 0) servings = 1;
    return portion_text(servings, string_of(item.value("nutrition_basis", Json())), item.value("serving_desc", Json()),
                        string_of(item.value("measure_label", Json())), number_of(item.value("measure_quantity", Json())),
                        number_of(item.value("measure_grams", Json())), string_of(item.value("measure_unit", Json())),
                        number_of(item.value("total_grams", Json())));
}


// ==================================================================== meals read-back

Json get_plan_meals(long long plan_id) {
    auto conn = data_store::get_conn();
    SQLite::Statement stmt(*conn,
                           "SELECT pm.day_number, pm.meal_slot, pm.dish_id, pm.quantity_g, pm.custom_name, "
                           "pm.measure_label, pm.measure_quantity, pm.measure_grams, pm.measure_unit, pm.total_grams, "
                           "pm.alternatives_json "
                           "FROM plan_meals pm JOIN dishes d ON d.id = pm.dish_id "
                           "WHERE pm.plan_id = ? ORDER BY pm.day_number, pm.id");
    stmt.bind(1, static_cast<std::int64_t>(plan_id));
    struct Row {
        long long day;
        std::string slot;
        long long dish_id;
        std::optional<double> servings;
        Json custom_name, measure_label, measure_quantity, measure_grams, measure_unit, total_grams;
        Json alternatives;  // parsed list, or null
    };
    std::vector<Row> rows_read;
    std::vector<long long> ids;
    std::set<long long> seen;
    while (stmt.executeStep()) {
        Row r;
        r.day = stmt.getColumn(0).isInteger() ? stmt.getColumn(0).getInt64() : 0;
        r.slot = stmt.getColumn(1).isNull() ? std::string() : stmt.getColumn(1).getString();
        r.dish_id = stmt.getColumn(2).getInt64();
        r.servings = column_number(stmt.getColumn(3));
        r.custom_name = column_json(stmt.getColumn(4));
        r.measure_label = column_json(stmt.getColumn(5));
        r.measure_quantity = column_json(stmt.getColumn(6));
        r.measure_grams = column_json(stmt.getColumn(7));
        r.measure_unit = column_json(stmt.getColumn(8));
        r.total_grams = column_json(stmt.getColumn(9));
        if (stmt.getColumn(10).isText()) {
            Json alts = parse_json(stmt.getColumn(10).getString());
            if (alts.is_array() && !alts.empty()) {
                for (const auto& a : alts)
                    if (auto id = a.is_object() ? numbers::truncated_integer(a.value("dish_id", Json())) : std::nullopt)
                        if (seen.insert(*id).second) ids.push_back(*id);
                r.alternatives = std::move(alts);
            }
        }
        if (seen.insert(r.dish_id).second) ids.push_back(r.dish_id);
        rows_read.push_back(std::move(r));
    }
    const auto dishes = foods_service::dish_bases(ids, *conn);
    static const std::vector<std::string> KEYS = [] {
        std::vector<std::string> k;
        for (const auto key : nutrients::CORE_NUTRIENTS) k.emplace_back(key);
        return k;
    }();

    Json meals = Json::object();
    // Lists are found through a plain map: looking keys up in ordered Json objects is linear.
    // The map holds the arrays' own storage, which stays put when a day or slot map grows.
    // One item record, for a main item and for each of its alternatives alike.
    const auto record = [&](const foods_service::DishBase& dish, long long dish_id, std::optional<double> stored,
                            Json custom_name, Json measure_label, Json measure_quantity, Json measure_grams,
                            Json measure_unit, Json total_grams) {
        double servings = stored.value_or(0.0);
        if (servings == 0) servings = 1;
        const bool per_100g = dish.wraps_ingredient || (dish.source.is_string() && dish.source.get_ref<const std::string&>() == "INDB");
        const std::string basis = per_100g ? "per_100g" : "per_serving";
        Json nutrition = Json::object();
        nutrition.get_ref<Json::object_t&>().reserve(KEYS.size());
        for (std::size_t k = 0; k < KEYS.size(); ++k)
            json_append_new_key(nutrition, KEYS[k],
                                nutrient_values::to_json(nutrient_values::rounded(
                                    nutrient_values::scaled(dish.nutrition[k], servings), 1)));
        const bool has_custom = custom_name.is_string() && !custom_name.get_ref<const std::string&>().empty();
        const std::string label = internal::repaired_label(string_of(measure_label), basis, measure_grams,
                                                           dish.serving_grams, dish.serving_desc);
        // The legacy text reads the dish's own serving description, not the "100 g" shown.
        std::string portion = portion_text(servings, basis, dish.serving_desc, label, number_of(measure_quantity),
                                           number_of(measure_grams), string_of(measure_unit), number_of(total_grams));
        Json item = Json::object();
        item.get_ref<Json::object_t&>().reserve(17);
        json_append_new_key(item, "dish_id", dish_id);
        json_append_new_key(item, "dish_name", dish.name);
        Json name = has_custom ? custom_name : dish.name;
        json_append_new_key(item, "custom_name", std::move(custom_name));
        json_append_new_key(item, "name", std::move(name));
        json_append_new_key(item, "serving_desc", per_100g ? Json("100 g") : dish.serving_desc);
        json_append_new_key(item, "nutrition_basis", basis);
        json_append_new_key(item, "servings", servings);
        json_append_new_key(item, "serving_grams", dish.serving_grams);
        json_append_new_key(item, "measure_label", measure_label.is_null() ? Json() : Json(label));
        json_append_new_key(item, "measure_quantity", std::move(measure_quantity));
        json_append_new_key(item, "measure_grams", std::move(measure_grams));
        json_append_new_key(item, "measure_unit", std::move(measure_unit));
        json_append_new_key(item, "total_grams", std::move(total_grams));
        json_append_new_key(item, "portion_display", std::move(portion));
        json_append_new_key(item, "nutrition", std::move(nutrition));
        return item;
    };

    for (auto& r : rows_read) {
        auto d = dishes.find(r.dish_id);
        if (d == dishes.end()) continue;
        Json item = record(d->second, r.dish_id, r.servings, std::move(r.custom_name), std::move(r.measure_label),
                           std::move(r.measure_quantity), std::move(r.measure_grams), std::move(r.measure_unit),
                           std::move(r.total_grams));
        if (r.alternatives.is_array()) {
            // An alternative whose food was deleted since is left out, as a main item would be.
            Json alts = Json::array();
            for (const auto& a : r.alternatives) {
                if (!a.is_object()) continue;
                const auto id = numbers::truncated_integer(a.value("dish_id", Json()));
                auto ad = id ? dishes.find(*id) : dishes.end();
                if (ad == dishes.end()) continue;
                const Json sv = a.value("servings", Json());
                alts.push_back(record(ad->second, *id, sv.is_number() ? std::optional<double>(sv.get<double>()) : std::nullopt,
                                      a.value("custom_name", Json()), a.value("measure_label", Json()),
                                      a.value("measure_quantity", Json()), a.value("measure_grams", Json()),
                                      a.value("measure_unit", Json()), a.value("total_grams", Json())));
            }
            // Only items that have alternatives carry the key, so a plan without any reads as before.
            if (!alts.empty()) json_append_new_key(item, "alternatives", std::move(alts));
        }

        // Looked up for every item: a pointer kept from an earlier item would dangle once a
        // later day or slot is added, because the maps keep their members in vectors.
        const std::string day_key = std::to_string(r.day);
        auto day_it = meals.find(day_key);
        if (day_it == meals.end()) {
            json_append_new_key(meals, day_key, Json::object());
            day_it = meals.find(day_key);
        }
        auto slot_it = day_it->find(r.slot);
        if (slot_it == day_it->end()) {
            json_append_new_key(*day_it, r.slot, Json::array());
            slot_it = day_it->find(r.slot);
        }
        auto& list = slot_it->get_ref<Json::array_t&>();
        json_append_new_key(item, "_view_index", list.size());
        list.push_back(std::move(item));
    }
    return meals;
}

Json flatten_plan_meals(const Json& meals) {
    Json out = Json::array();
    if (!meals.is_object()) return out;
    static constexpr const char* FIELDS[] = {"custom_name",   "measure_label", "measure_quantity",
                                             "measure_grams", "measure_unit",  "total_grams"};
    for (const auto& [day_key, slots] : meals.items()) {
        if (!slots.is_object()) continue;
        const auto day = numbers::parse_int(day_key);
        for (const auto& [slot, items] : slots.items()) {
            if (!items.is_array()) continue;
            for (const auto& item : items) {
                Json e = Json::object();
                json_append_new_key(e, "day", day ? Json(*day) : Json(day_key));
                json_append_new_key(e, "slot", slot);
                json_append_new_key(e, "dish_id", item.value("dish_id", Json()));
                json_append_new_key(e, "servings", item.value("servings", Json(1)));
                for (const char* f : FIELDS) json_append_new_key(e, f, item.value(f, Json()));
                if (const auto a = item.find("alternatives"); a != item.end() && a->is_array()) {
                    Json alts = Json::array();
                    for (const auto& alt : *a) {
                        Json ae = Json::object();
                        json_append_new_key(ae, "dish_id", alt.value("dish_id", Json()));
                        json_append_new_key(ae, "servings", alt.value("servings", Json(1)));
                        for (const char* f : FIELDS) json_append_new_key(ae, f, alt.value(f, Json()));
                        alts.push_back(std::move(ae));
                    }
                    json_append_new_key(e, "alternatives", std::move(alts));
                }
                json_append_new_key(e, "_view_index", item.value("_view_index", Json()));
                out.push_back(std::move(e));
            }
        }
    }
    return out;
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
