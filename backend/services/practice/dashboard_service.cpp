#include "services/practice/dashboard_service.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/numbers.hpp"
#include "db/catalog_cache.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "services/practice/appointments_service.hpp"
#include "services/clients/clients_service.hpp"
#include "services/catalog/foods_service.hpp"
#include "common/form_values.hpp"
#include "services/practice/practice_profile_service.hpp"

namespace dashboard_service {

const std::array<GrowthPeriod, 4> GROWTH_PERIODS = {{
    {"8w", "8 weeks", true, 8},
    {"3m", "3 months", false, 3},
    {"6m", "6 months", false, 6},
    {"1y", "1 year", false, 12},
}};

namespace {

constexpr std::array<const char*, 12> MONTHS = {"January", "February", "March",     "April",   "May",      "June",
                                                "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<const char*, 7> WEEKDAYS = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                 "Friday", "Saturday", "Sunday"};
constexpr int NEWEST = 4;
constexpr int DEFAULT_LIMIT = 5;
constexpr int MAX_LIMIT = 20;

struct Ymd {
    int y, m, d;
};

Ymd ymd_of(const std::string& iso) {
    return {std::stoi(iso.substr(0, 4)), std::stoi(iso.substr(5, 2)), std::stoi(iso.substr(8, 2))};
}

std::string iso_of(int y, int m, int d) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
    return buf;
}

std::string shift_days(const std::string& iso, long long days) {
    return form_values::date_of_day_index(*form_values::day_index(iso) + days);
}

int days_in_month(int y, int m) {
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : DAYS[m - 1];
}

// 1970-01-01 was a Thursday (index 3 from Monday).
int weekday_of(const std::string& iso) {
    const long long idx = *form_values::day_index(iso);
    return static_cast<int>(((idx % 7) + 7 + 3) % 7);
}

std::string two_digits(int n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d", n);
    return buf;
}

std::string short_month(int m) { return std::string(MONTHS[m - 1]).substr(0, 3); }

// "28 Sep"
std::string day_month(const std::string& iso) {
    const Ymd d = ymd_of(iso);
    return two_digits(d.d) + " " + short_month(d.m);
}

std::string collapse_blanks(std::string_view s) {
    std::string out;
    bool blank = false;
    for (unsigned char c : s) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += static_cast<char>(c);
    }
    return out;
}

std::string text_of(const Json& row, const char* key) {
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The leading date of a stored date or date-time, when it is a real calendar date.
std::optional<std::string> date_part(const Json& v) {
    if (!v.is_string()) return std::nullopt;
    const std::string s = form_values::trim(v.get<std::string>());
    if (s.size() < 10 || !form_values::is_iso_date(std::string_view(s).substr(0, 10))) return std::nullopt;
    return s.substr(0, 10);
}

std::string ago(const Json& stamp, const std::string& today) {
    const auto d = date_part(stamp);
    if (!d) return "";
    const long long days = *form_values::day_index(today) - *form_values::day_index(*d);
    if (days <= 0) return "today";
    if (days == 1) return "yesterday";
    return std::to_string(days) + "d ago";
}

std::string initials_of(const std::string& name) {
    std::string out;
    std::size_t i = 0;
    const std::string t = form_values::trim(name);
    int words = 0;
    while (i < t.size() && words < 2) {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
        if (i >= t.size()) break;
        // One whole UTF-8 character, upper-cased when it is ASCII.
        std::size_t len = 1;
        const unsigned char lead = static_cast<unsigned char>(t[i]);
        if (lead >= 0xF0) len = 4;
        else if (lead >= 0xE0) len = 3;
        else if (lead >= 0xC0) len = 2;
        std::string ch = t.substr(i, len);
        if (len == 1) ch[0] = static_cast<char>(std::toupper(lead));
        out += ch;
        ++words;
        while (i < t.size() && t[i] != ' ' && t[i] != '\t') ++i;
    }
    return out.empty() ? "?" : out;
}

// Backslash, % and _ escaped for LIKE ... ESCAPE '\'.
std::string like_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    return out;
}

int clamp_limit(const Json& limit) {
    const auto n = numbers::whole_number(limit);
    if (!n) return DEFAULT_LIMIT;
    return static_cast<int>(std::clamp<long long>(*n, 1, MAX_LIMIT));
}

const GrowthPeriod* find_period(std::string_view key) {
    for (const auto& p : GROWTH_PERIODS)
        if (p.key == key) return &p;
    return nullptr;
}

struct Bucket {
    std::string start, end, label, title;
};

std::vector<Bucket> growth_buckets(const GrowthPeriod& p, const std::string& today) {
    std::vector<Bucket> out;
    if (p.weekly) {
        for (int i = 0; i < p.buckets; ++i) {
            const std::string end = shift_days(today, -7LL * (p.buckets - 1 - i));
            const Ymd e = ymd_of(end);
            out.push_back({shift_days(end, -6), end, day_month(end),
                           "Week ending " + two_digits(e.d) + " " + MONTHS[e.m - 1] + " " + std::to_string(e.y)});
        }
        return out;
    }
    const Ymd t = ymd_of(today);
    for (int i = 0; i < p.buckets; ++i) {
        int back = p.buckets - 1 - i;
        int y = t.y, m = t.m - back;
        while (m < 1) {
            m += 12;
            --y;
        }
        const std::string start = iso_of(y, m, 1);
        const std::string end = back == 0 ? today : iso_of(y, m, days_in_month(y, m));
        std::string label = short_month(m);
        // A year of months needs the year where it starts and where it turns.
        if (p.key == "1y" && (i == 0 || m == 1)) label += " '" + two_digits(y % 100);
        out.push_back({start, end, label, std::string(MONTHS[m - 1]) + " " + std::to_string(y)});
    }
    return out;
}

Json growth_result(const GrowthPeriod& p, const std::vector<Bucket>& buckets, const std::map<std::string, long long>& per_day) {
    Json list = Json::array();
    long long total = 0;
    for (const auto& b : buckets) {
        long long n = 0;
        for (auto it = per_day.lower_bound(b.start); it != per_day.end() && it->first <= b.end; ++it) n += it->second;
        total += n;
        list.push_back({{"label", b.label}, {"title", b.title}, {"count", n}});
    }
    return Json{{"period", p.key}, {"label", p.label}, {"total", total}, {"buckets", std::move(list)}};
}

Json growth_from_db(SQLite::Database& conn, const GrowthPeriod& p, const std::string& today) {
    const auto buckets = growth_buckets(p, today);
    std::map<std::string, long long> per_day;
    // Bounded on the stored text so the range check needs no function per row; the date()
    // grouping then reads only the rows in range.
    SQLite::Statement st(conn,
                         "SELECT date(created_at) AS d, COUNT(*) FROM clients"
                         " WHERE created_at >= ? AND created_at < ? GROUP BY d");
    st.bind(1, buckets.front().start);
    st.bind(2, shift_days(buckets.back().end, 1));
    while (st.executeStep())
        if (!st.getColumn(0).isNull()) per_day[st.getColumn(0).getString()] += st.getColumn(1).getInt64();
    return growth_result(p, buckets, per_day);
}

Json count_row(SQLite::Database& conn, const std::string& sql, const Json& params) { return rows::query_one(conn, sql, params); }

long long n_of(const Json& row, const char* key) {
    const Json& v = row.is_object() && row.contains(key) ? row[key] : Json();
    return v.is_number() ? v.get<long long>() : 0;
}

Json next_appointment(SQLite::Database& conn, const std::string& today) {
    const Json row = rows::query_one(conn,
                                     "SELECT a.date, a.time, a.type, c.name AS client_name FROM appointments a"
                                     " LEFT JOIN clients c ON c.id = a.client_id"
                                     " WHERE (a.status IS NULL OR a.status = 'scheduled') AND a.date > ?"
                                     " ORDER BY a.date, (a.time IS NOT NULL AND a.time != ''), a.time, a.id LIMIT 1",
                                     Json::array({today}));
    if (row.is_null()) return nullptr;
    const auto date = date_part(row["date"]);
    if (!date) return nullptr;
    std::string day;
    if (*date == shift_days(today, 1)) {
        day = "Tomorrow";
    } else {
        day = std::string(WEEKDAYS[weekday_of(*date)]).substr(0, 3) + ", " + day_month(*date);
    }
    const std::string type = text_of(row, "type");
    std::string type_label = "Appointment";
    for (const auto& [k, v] : appointments_service::EVENT_TYPES)
        if (k == type) type_label = std::string(v);
    const std::string client = form_values::trim(text_of(row, "client_name"));
    return Json{{"day", day},
                {"time", appointments_service::fmt_time(row["time"])},
                {"client_name", client.empty() ? "General" : client},
                {"type", type_label}};
}

}  // namespace

std::string greeting_for(std::string_view now) {
    const int hour = now.size() >= 13 ? std::stoi(std::string(now.substr(11, 2))) : 0;
    if (hour < 12) return "Good morning";
    if (hour < 17) return "Good afternoon";
    return "Good evening";
}

Json client_growth(std::string_view period, const Json& clients, std::string_view today_in) {
    const GrowthPeriod* p = find_period(period);
    if (!p) throw ValidationError("Invalid growth period");
    const std::string today = today_in.empty() ? clock_util::today() : std::string(today_in);
    if (!clients.is_array()) {
        auto conn = data_store::get_conn();
        return growth_from_db(*conn, *p, today);
    }
    std::map<std::string, long long> per_day;
    for (const auto& c : clients)
        if (c.is_object())
            if (auto d = date_part(c.value("created_at", Json()))) ++per_day[*d];
    return growth_result(*p, growth_buckets(*p, today), per_day);
}

namespace {

// The counts that do not depend on the date change only with the practice's rows, so they
// are kept per practice revision instead of counted on every visit.
Json practice_totals() {
    const auto kept = catalog_cache::get_erased(
        "dashboard_totals",
        [](SQLite::Database& conn) -> std::shared_ptr<const void> {
            return std::make_shared<const Json>(rows::query_one(
                conn,
                "SELECT (SELECT COUNT(*) FROM clients) AS clients, (SELECT COUNT(*) FROM diet_plans) AS plans,"
                " (SELECT COUNT(*) FROM diet_plans WHERE status IS NULL)"
                "   + (SELECT COUNT(*) FROM diet_plans WHERE status = 'draft') AS drafts"));
        },
        catalog_cache::Follows::Practice);
    return *std::static_pointer_cast<const Json>(kept);
}

}  // namespace

Json build_context() {
    const std::string now = clock_util::now();
    const std::string today = now.substr(0, 10);
    const std::string week_ago = form_values::date_of_day_index(*form_values::day_index(today) - 7) + now.substr(10);
    const Ymd t = ymd_of(today);
    const std::string month_start = iso_of(t.y, t.m, 1);

    Json ctx = Json::object();
    ctx["greeting"] = greeting_for(now);
    ctx["today_label"] = std::string(WEEKDAYS[weekday_of(today)]) + ", " + day_month(today);

    auto conn = data_store::get_conn();
    const Json practice = practice_profile_service::get_practice(*conn);
    ctx["practice_name"] = collapse_blanks(text_of(practice, "name"));
    ctx["dietitian_name"] = collapse_blanks(text_of(practice, "dietitian_name"));

    // Stored date-times compare as text, so "this month" or "today" is a text range that the
    // date indexes answer: each count reads the rows it counts, not the table.
    const Json totals = practice_totals();
    const Json cl = count_row(*conn,
                              "SELECT (SELECT COUNT(*) FROM clients WHERE created_at >= ?1) AS week,"
                              " (SELECT COUNT(*) FROM clients WHERE created_at >= ?2) AS month",
                              Json::array({week_ago, month_start}));
    ctx["total_clients"] = n_of(totals, "clients");
    ctx["new_this_week"] = n_of(cl, "week");
    ctx["new_this_month"] = n_of(cl, "month");

    const Json pl = count_row(*conn,
                              "SELECT (SELECT COUNT(*) FROM diet_plans WHERE created_at >= ?1) AS week,"
                              // The day's range on the change-time index finds the few rows; "+status" keeps SQLite
                              // from reading every draft through the status index instead.
                              " (SELECT COUNT(*) FROM diet_plans WHERE (+status IS NULL OR +status = 'draft')"
                              "   AND COALESCE(updated_at, created_at, '') >= ?2 AND COALESCE(updated_at, created_at, '') < ?3)"
                              "   AS drafts_today",
                              Json::array({week_ago, today, shift_days(today, 1)}));
    ctx["n_plans"] = n_of(totals, "plans");
    ctx["plans_this_week"] = n_of(pl, "week");
    ctx["n_drafts"] = n_of(totals, "drafts");
    ctx["drafts_updated_today"] = n_of(pl, "drafts_today");

    const Json foods = count_row(*conn,
                                 "SELECT (SELECT COUNT(*) FROM dishes) AS dishes, (SELECT COUNT(*) FROM ingredients) AS ing,"
                                 " (SELECT COUNT(*) FROM client_progress WHERE (entry_kind IS NULL OR entry_kind = 'measurement')"
                                 "   AND date >= ?) AS weighins",
                                 Json::array({shift_days(today, -7)}));
    ctx["n_dishes"] = n_of(foods, "dishes");
    ctx["n_ing"] = n_of(foods, "ing");
    ctx["n_foods"] = n_of(foods, "dishes") + n_of(foods, "ing");
    ctx["weighins_week"] = n_of(foods, "weighins");

    Json clients = rows::query(*conn, "SELECT id, name, goal, created_at FROM clients ORDER BY created_at DESC, id DESC LIMIT ?",
                               Json::array({NEWEST}));
    for (auto& c : clients) {
        const long long id = c["id"].get<long long>();
        c["initials"] = initials_of(text_of(c, "name"));
        c["av_idx"] = id % 6;
        const auto label = clients_service::goal_label(text_of(c, "goal"));
        c["goal_label"] = label ? Json(*label) : Json();
        c["ago"] = ago(c["created_at"], today);
    }
    ctx["clients"] = std::move(clients);

    Json plans = rows::query(*conn,
                             "SELECT p.id, p.name, p.days, p.target_calories, COALESCE(p.status, 'draft') AS status,"
                             " p.created_at, p.updated_at, c.name AS client_name"
                             " FROM diet_plans p LEFT JOIN clients c ON c.id = p.client_id"
                             " ORDER BY COALESCE(p.updated_at, p.created_at, '') DESC, p.id DESC LIMIT ?",
                             Json::array({NEWEST}));
    for (auto& p : plans) p["ago"] = ago(p["updated_at"].is_null() ? p["created_at"] : p["updated_at"], today);
    ctx["recent_plans"] = std::move(plans);
    ctx["next_appointment"] = next_appointment(*conn, today);
    const Json growth = growth_from_db(*conn, GROWTH_PERIODS[0], today);
    ctx["client_growth"] = growth["buckets"];
    ctx["client_growth_total"] = growth["total"];
    conn.reset();

    Json queue = Json::array();
    const Json day_events = appointments_service::range_events(today, today);
    if (day_events.contains(today))
        for (const auto& e : day_events[today])
            if (e.value("status", "") != "cancelled") queue.push_back(e);
    const std::string hhmm = now.substr(11, 5);
    Json next_time = nullptr;
    // The header names the next one still to come, in the time format of the queue beside it.
    Json next_upcoming = nullptr;
    long long upcoming = 0;
    for (const auto& e : queue) {
        const std::string time = e["time"].is_string() ? e["time"].get<std::string>() : "";
        if (!time.empty() && next_time.is_null()) next_time = time;
        if (!time.empty() && time > hhmm && e.value("status", "") == "scheduled") {
            if (!upcoming) next_upcoming = appointments_service::fmt_time(time);
            ++upcoming;
        }
    }
    ctx["next_upcoming_time"] = next_upcoming;
    Json preview = Json::array();
    for (std::size_t i = 0; i < queue.size() && i < QUEUE_PREVIEW; ++i) preview.push_back(queue[i]);
    ctx["today_queue_preview"] = std::move(preview);
    ctx["today_queue_extra"] = std::max<long long>(0, static_cast<long long>(queue.size()) - QUEUE_PREVIEW);
    ctx["next_appt_time"] = next_time;
    ctx["n_upcoming"] = upcoming;
    ctx["today_queue"] = std::move(queue);

    const Json due = appointments_service::due(today);
    Json attention = Json::array();
    long long overdue = 0;
    for (const auto& e : due) {
        if (!e.value("overdue", false)) continue;
        if (overdue < ATTENTION_PREVIEW) attention.push_back(e);
        ++overdue;
    }
    ctx["due_reminders"] = due;
    ctx["needs_attention"] = std::move(attention);
    ctx["needs_attention_total"] = overdue;
    ctx["n_overdue"] = overdue;
    ctx["needs_attention_extra"] = std::max<long long>(0, overdue - ATTENTION_PREVIEW);
    return ctx;
}

Json global_search(std::string_view query, const Json& limit_in) {
    Json out = {{"clients", Json::array()}, {"plans", Json::array()}, {"foods", Json::array()}};
    const std::string q = collapse_blanks(query);
    if (form_values::char_count(q) < 2) return out;
    const int limit = clamp_limit(limit_in);
    const std::string esc = like_escape(q);
    const std::string contains = "%" + esc + "%";
    const std::string prefix = esc + "%";

    // Goals are matched on their labels, which live in code, not in the table.
    Json goal_keys = Json::array();
    const std::string folded = form_values::casefold(q);
    for (const auto& [key, label] : clients_service::GOALS)
        if (form_values::casefold(label).find(folded) != std::string::npos) goal_keys.push_back(std::string(key));

    auto conn = data_store::get_conn();
    Json params = Json::array({q, prefix, contains, contains});
    std::string goal_sql;
    if (!goal_keys.empty()) {
        goal_sql = " OR goal IN (";
        for (std::size_t i = 0; i < goal_keys.size(); ++i) {
            goal_sql += i ? ",?" : "?";
            params.push_back(goal_keys[i]);
        }
        goal_sql += ")";
    }
    params.push_back(limit);
    const Json clients = rows::query(*conn,
                                     "SELECT id, name, goal, phone,"
                                     " CASE WHEN lower(name) = lower(?1) THEN 0 WHEN name LIKE ?2 ESCAPE '\\' THEN 1 ELSE 2 END AS rank"
                                     " FROM clients WHERE (name LIKE ?3 ESCAPE '\\' OR phone LIKE ?4 ESCAPE '\\'" +
                                         goal_sql + ") ORDER BY rank, lower(name), id LIMIT ?",
                                     params);
    for (const auto& c : clients) {
        const std::string name = form_values::trim(text_of(c, "name"));
        std::string meta;
        if (auto label = clients_service::goal_label(text_of(c, "goal"))) meta = *label;
        else if (!form_values::trim(text_of(c, "phone")).empty()) meta = form_values::trim(text_of(c, "phone"));
        else meta = "Client";
        out["clients"].push_back({{"id", c["id"]}, {"name", name.empty() ? "Unnamed client" : name}, {"meta", meta}});
    }

    const Json plans = rows::query(*conn,
                                   "SELECT p.id, p.name, c.name AS client_name,"
                                   " CASE WHEN lower(p.name) = lower(?1) OR lower(c.name) = lower(?1) THEN 0"
                                   "      WHEN p.name LIKE ?2 ESCAPE '\\' OR c.name LIKE ?2 ESCAPE '\\' THEN 1 ELSE 2 END AS rank"
                                   " FROM diet_plans p JOIN clients c ON c.id = p.client_id"
                                   // Plans found by their own name, then by their client's: each half
                                   // scans one name index, never every plan with its client.
                                   " WHERE p.id IN (SELECT id FROM diet_plans WHERE name LIKE ?3 ESCAPE '\\'"
                                   "   UNION SELECT id FROM diet_plans WHERE client_id IN"
                                   "     (SELECT id FROM clients WHERE name LIKE ?3 ESCAPE '\\'))"
                                   " ORDER BY rank, lower(p.name), p.id LIMIT ?4",
                                   Json::array({q, prefix, contains, limit}));
    for (const auto& p : plans) {
        const std::string name = form_values::trim(text_of(p, "name"));
        const std::string client = form_values::trim(text_of(p, "client_name"));
        out["plans"].push_back({{"id", p["id"]},
                                {"name", name.empty() ? "Diet plan" : name},
                                {"meta", client.empty() ? "Client not available" : client}});
    }
    conn.reset();

    for (const auto& f : foods_service::list_foods_page(q, "", "", 1, limit).rows) {
        const std::string type = text_of(f, "type");
        const std::string name = form_values::trim(text_of(f, "name"));
        std::string meta = form_values::trim(text_of(f, "source"));
        if (meta.empty()) meta = form_values::trim(text_of(f, "category"));
        if (meta.empty() && !type.empty()) meta = static_cast<char>(std::toupper(static_cast<unsigned char>(type[0]))) + type.substr(1);
        // Found by a local name: say which, so "akki" visibly leads to rice.
        if (const std::string alias = text_of(f, "alias"); !alias.empty()) meta = alias + (meta.empty() ? "" : " · " + meta);
        // Shown by the practice's own name: the catalog's says what it is.
        if (const std::string catalog = text_of(f, "catalog_name"); !catalog.empty())
            meta = catalog + (meta.empty() ? "" : " · " + meta);
        out["foods"].push_back({{"id", f["id"]}, {"food_type", type}, {"name", name.empty() ? "Food" : name}, {"meta", meta}});
    }
    return out;
}

}  // namespace dashboard_service
