#include "services/practice/appointments_service.hpp"

#include <algorithm>
#include <unordered_set>

#include <cctype>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "common/form_values.hpp"
#include "services/practice/database_setup.hpp"

namespace appointments_service {

const std::array<Option, 4> EVENT_TYPES = {{
    {"consultation", "Consultation"},
    {"follow-up", "Follow-up"},
    {"check-in", "Check-in"},
    {"plan-review", "Plan review"},
}};

const std::array<Option, 4> STATUSES = {{
    {"scheduled", "Scheduled"},
    {"completed", "Done"},
    {"no_show", "No-show"},
    {"cancelled", "Cancelled"},
}};

namespace {

constexpr const char* MSG_BAD_DATE = "Please choose a valid appointment date.";
constexpr const char* MSG_PAST_DATE = "Appointment date is in the past. Please choose today or a future date.";
constexpr const char* MSG_BAD_TIME = "Please choose a valid time, or leave it empty.";
constexpr const char* MSG_NO_CLIENT = "Please select a client for the appointment.";
constexpr const char* MSG_GONE_CLIENT = "The selected client no longer exists. Please choose another client.";
constexpr const char* MSG_GONE = "This appointment no longer exists.";
constexpr const char* MSG_BAD_STATUS = "Choose a valid appointment status.";
constexpr const char* MSG_FUTURE_DONE = "A future appointment can only be cancelled, not marked as done.";

// One select for every reader, so the event map is built from the same columns everywhere.
constexpr const char* EVENT_SELECT =
    "SELECT a.id, a.client_id, a.date, a.time, a.type, a.note, a.status, c.name AS client_name "
    "FROM appointments a LEFT JOIN clients c ON c.id = a.client_id ";
// Timed appointments of a day come before untimed ones; the id keeps equal keys stable.
constexpr const char* EVENT_ORDER = " ORDER BY a.date, (a.time IS NULL OR a.time = ''), a.time, a.id";
// "Open" is deliberately narrower than the displayed status: an unknown stored status shows as
// scheduled but was set by someone, so it is not a reminder.
constexpr const char* OPEN_CLAUSE = "(a.status IS NULL OR a.status = 'scheduled')";

std::string resolve_today(const std::string& today) { return today.empty() ? clock_util::today() : today; }

const Option* find_option(const std::array<Option, 4>& table, std::string_view key) {
    for (const auto& o : table)
        if (o.first == key) return &o;
    return nullptr;
}

std::string json_text(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// An ordered Json object is a vector of (const key, value) pairs, which can only be copied, not
// moved, when it grows: reserving up front keeps large values from being deep-copied.
void reserve_keys(Json& object, std::size_t n) { object.get_ref<Json::object_t&>().reserve(n); }

Json column_value(const SQLite::Column& c) {
    if (c.isNull()) return nullptr;
    if (c.isInteger()) return c.getInt64();
    if (c.isFloat()) return c.getDouble();
    return c.getString();
}

// Built straight from the statement's columns (EVENT_SELECT order): the calendar reads a few
// hundred of these per page, so no intermediate row map is made.
Json event_map(SQLite::Statement& st) {
    Json ev = Json::object();
    reserve_keys(ev, 11);
    ev["id"] = st.getColumn(0).getInt64();
    Json client_id = column_value(st.getColumn(1));
    const bool has_client = !client_id.is_null();
    ev["client_id"] = std::move(client_id);
    ev["date"] = column_value(st.getColumn(2));
    Json time = column_value(st.getColumn(3));
    const std::string time_label = fmt_time(time);
    ev["time"] = std::move(time);
    Json type = column_value(st.getColumn(4));
    const std::string label = type_label(type.is_string() ? type.get<std::string>() : std::string());
    ev["type"] = std::move(type);
    ev["note"] = column_value(st.getColumn(5));
    const std::string name = st.getColumn(7).isText() ? st.getColumn(7).getString() : std::string();
    // Shown on the calendar, the day panel and clash warnings beside the client pages, so it
    // reads the way they write it.
    ev["client_name"] = (!has_client || form_values::trim(name).empty()) ? std::string("General") : text::name_case(name);
    ev["time_label"] = time_label;
    ev["label"] = label;
    const std::string stored = st.getColumn(6).isText() ? st.getColumn(6).getString() : std::string();
    const std::string status = find_option(STATUSES, stored) ? stored : "scheduled";
    ev["status"] = status;
    ev["status_label"] = status_label(status);
    return ev;
}

Json events_of(SQLite::Database& db, const std::string& where, const Json& params) {
    Json out = Json::array();
    SQLite::Statement stmt(db, std::string(EVENT_SELECT) + where + EVENT_ORDER);
    rows::bind_all(stmt, params);
    while (stmt.executeStep()) out.push_back(event_map(stmt));
    return out;
}

Json event_by_id(SQLite::Database& db, long long appt_id) {
    Json list = events_of(db, "WHERE a.id = ?", Json::array({appt_id}));
    return list.empty() ? Json(nullptr) : list[0];
}

// H:MM or HH:MM with a valid hour and minute, as (hour, minute).
std::optional<std::pair<int, int>> parse_clock(const std::string& s) {
    const auto colon = s.find(':');
    if (colon == std::string::npos || colon == 0 || colon > 2 || s.size() != colon + 3) return std::nullopt;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (i != colon && !std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
    const int h = std::stoi(s.substr(0, colon));
    const int m = std::stoi(s.substr(colon + 1));
    return std::make_pair(h, m);
}

struct Cleaned {
    std::string date;
    Json time;  // "HH:MM" or null
    std::string type;
    Json note;  // text or null
};

// The shared field rules of add and update, in the order their messages take precedence.
// `previous_date` is the stored date when updating, so an old appointment can still be edited.
Cleaned clean_fields(const Json& form, const std::optional<std::string>& previous_date) {
    Cleaned c;
    c.date = form_values::trim(form_values::text(form, "date").value_or(""));
    if (!form_values::is_iso_date(c.date)) throw ValidationError(MSG_BAD_DATE);
    if (c.date < clock_util::today() && !(previous_date && *previous_date == c.date))
        throw ValidationError(MSG_PAST_DATE);

    const std::string note = form_values::trim(form_values::text(form, "note").value_or(""));
    if (form_values::char_count(note) > static_cast<std::size_t>(NOTE_MAX))
        throw ValidationError("The note can be at most " + std::to_string(NOTE_MAX) + " characters.");
    c.note = note.empty() ? Json(nullptr) : Json(note);

    const std::string type = form_values::text(form, "type").value_or("");
    c.type = find_option(EVENT_TYPES, type) ? type : "consultation";

    const std::string time = form_values::trim(form_values::text(form, "time").value_or(""));
    if (time.empty()) {
        c.time = nullptr;
    } else {
        const auto hm = parse_clock(time);
        if (!hm || hm->first > 23 || hm->second > 59) throw ValidationError(MSG_BAD_TIME);
        char buf[32];
        std::snprintf(buf, sizeof buf, "%02d:%02d", hm->first, hm->second);
        c.time = std::string(buf);
    }
    return c;
}

std::string capitalise_words(std::string_view s) {
    std::string out(s);
    bool start = true;
    for (auto& ch : out) {
        const auto u = static_cast<unsigned char>(ch);
        if (std::isalpha(u)) {
            if (start) ch = static_cast<char>(std::toupper(u));
            start = false;
        } else {
            start = !std::isdigit(u) && u < 0x80;
        }
    }
    return out;
}

}  // namespace

std::string type_label(std::string_view type) {
    if (const auto* o = find_option(EVENT_TYPES, type)) return std::string(o->second);
    return capitalise_words(type);
}

std::string status_label(std::string_view status) {
    if (const auto* o = find_option(STATUSES, status)) return std::string(o->second);
    return std::string(STATUSES[0].second);
}

Json event_types_json() {
    Json out = Json::array();
    for (const auto& [k, v] : EVENT_TYPES) out.push_back({{"key", k}, {"label", v}});
    return out;
}

Json statuses_json() {
    Json out = Json::array();
    for (const auto& [k, v] : STATUSES) out.push_back({{"key", k}, {"label", v}});
    return out;
}

std::string fmt_time(const Json& value) {
    if (value.is_null()) return "";
    const std::string raw = value.is_string() ? value.get<std::string>() : value.dump();
    const auto hm = parse_clock(form_values::trim(raw));
    if (!hm || hm->first > 23 || hm->second > 59) return raw;
    const int h12 = hm->first % 12 == 0 ? 12 : hm->first % 12;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%d:%02d %s", h12, hm->second, hm->first < 12 ? "AM" : "PM");
    return buf;
}

long long add_appointment(const Json& form) {
    const Cleaned c = clean_fields(form, std::nullopt);
    const std::string client_text = form_values::trim(form_values::text(form, "client_id").value_or(""));
    if (client_text.empty()) throw ValidationError(MSG_NO_CLIENT);

    auto conn = data_store::get_conn();
    // Taken up front: a deferred transaction that reads and then writes fails at once with
    // "database is locked" when another write (a double submit) got in between.
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    const auto client_id = numbers::parse_int(client_text);
    if (!client_id || rows::query_one(*conn, "SELECT 1 AS x FROM clients WHERE id = ?", Json::array({*client_id})).is_null())
        throw ValidationError(MSG_GONE_CLIENT);
    rows::exec(*conn, "INSERT INTO appointments (client_id, date, time, type, note, status) VALUES (?, ?, ?, ?, ?, NULL)",
               Json::array({*client_id, c.date, c.time, c.type, c.note}));
    const long long id = conn->getLastInsertRowid();
    tx.commit();
    return id;
}

Json get_appointment(long long appt_id) {
    auto conn = data_store::get_conn();
    return event_by_id(*conn, appt_id);
}

Json update_appointment(long long appt_id, const Json& form) {
    auto conn = data_store::get_conn();
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    const Json stored = rows::query_one(*conn, "SELECT date FROM appointments WHERE id = ?", Json::array({appt_id}));
    if (stored.is_null()) throw ValidationError(MSG_GONE);
    const Cleaned c = clean_fields(form, json_text(stored["date"]));
    rows::exec(*conn, "UPDATE appointments SET date = ?, time = ?, type = ?, note = ? WHERE id = ?",
               Json::array({c.date, c.time, c.type, c.note, appt_id}));
    Json ev = event_by_id(*conn, appt_id);
    tx.commit();
    return ev;
}

Json set_status(long long appt_id, const std::string& status) {
    if (!find_option(STATUSES, status)) throw ValidationError(MSG_BAD_STATUS);
    auto conn = data_store::get_conn();
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    const Json stored = rows::query_one(*conn, "SELECT date FROM appointments WHERE id = ?", Json::array({appt_id}));
    if (stored.is_null()) throw ValidationError(MSG_GONE);
    if ((status == "completed" || status == "no_show") && json_text(stored["date"]) > clock_util::today())
        throw ValidationError(MSG_FUTURE_DONE);
    rows::exec(*conn, "UPDATE appointments SET status = ? WHERE id = ?", Json::array({status, appt_id}));
    Json ev = event_by_id(*conn, appt_id);
    tx.commit();
    return ev;
}

bool delete_appointment(long long appt_id) {
    auto conn = data_store::get_conn();
    return rows::exec(*conn, "DELETE FROM appointments WHERE id = ?", Json::array({appt_id})) > 0;
}

namespace {

Json range_on(SQLite::Database& db, const std::string& start, const std::string& end) {
    // Grouped first, since the events arrive in date order, then moved into a map sized once.
    std::vector<std::pair<std::string, Json>> days;
    for (auto& ev : events_of(db, "WHERE a.date >= ? AND a.date <= ?", Json::array({start, end}))) {
        std::string day = json_text(ev["date"]);
        if (days.empty() || days.back().first != day) days.emplace_back(std::move(day), Json::array());
        days.back().second.push_back(std::move(ev));
    }
    Json out = Json::object();
    reserve_keys(out, days.size());
    for (auto& [day, list] : days) out[day] = std::move(list);
    return out;
}

Json summary_on(SQLite::Database& db, const std::string& month_first, const std::string& month_last,
                const std::string& today) {
    const Json row = rows::query_one(
        db,
        "SELECT COALESCE(SUM(CASE WHEN status IS NULL OR status <> 'cancelled' THEN 1 ELSE 0 END), 0) AS total, "
        "COALESCE(SUM(CASE WHEN (status IS NULL OR status NOT IN ('completed', 'no_show', 'cancelled')) "
        "AND date < ? THEN 1 ELSE 0 END), 0) AS open_past "
        "FROM appointments WHERE date >= ? AND date <= ?",
        Json::array({resolve_today(today), month_first, month_last}));
    return {{"total", row["total"]}, {"open_past", row["open_past"]}};
}

Json choices_on(SQLite::Database& db, int limit) {
    if (limit <= 0) return rows::query(db, "SELECT id, name, phone FROM clients ORDER BY created_at DESC, id DESC");
    return rows::query(db, "SELECT id, name, phone FROM clients ORDER BY created_at DESC, id DESC LIMIT ?",
                       Json::array({limit}));
}

}  // namespace

Json range_events(const std::string& start, const std::string& end) {
    auto conn = data_store::get_conn();
    return range_on(*conn, start, end);
}

Json month_events(int year, int month) {
    char first[16], last[16];
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int dim = (month >= 1 && month <= 12) ? DAYS[month - 1] + (month == 2 && leap ? 1 : 0) : 31;
    std::snprintf(first, sizeof first, "%04d-%02d-01", year, month);
    std::snprintf(last, sizeof last, "%04d-%02d-%02d", year, month, dim);
    return range_events(first, last);
}

Json month_summary(const std::string& month_first, const std::string& month_last, const std::string& today) {
    auto conn = data_store::get_conn();
    return summary_on(*conn, month_first, month_last, today);
}

Json client_choices() {
    auto conn = data_store::get_conn();
    return choices_on(*conn, 0);
}

Json find_client_choices(const std::string& search, int limit) {
    std::string pattern = "%";
    for (char c : form_values::trim(search)) {
        if (c == '%' || c == '_' || c == '\\') pattern += '\\';
        pattern += c;
    }
    pattern += '%';
    auto conn = data_store::get_conn();
    return rows::query(*conn,
                       "SELECT id, name, phone FROM clients WHERE name LIKE ?1 ESCAPE '\\' OR phone LIKE ?1 ESCAPE '\\' "
                       "ORDER BY lower(ifnull(name, '')), id DESC LIMIT ?2",
                       Json::array({pattern, std::max(limit, 1)}));
}

Json calendar_data(const std::string& grid_first, const std::string& grid_last, const std::string& month_first,
                   const std::string& month_last, const std::string& today) {
    // One connection, so the month's count reads the pages the grid read has just loaded.
    auto conn = data_store::get_conn();
    Json out = Json::object();
    reserve_keys(out, 4);
    out["events"] = range_on(*conn, grid_first, grid_last);
    out["summary"] = summary_on(*conn, month_first, month_last, today);
    // The chooser holds the newest clients; a larger practice finds the rest by searching.
    Json clients = choices_on(*conn, CHOOSER_CLIENTS + 1);
    out["clients_more"] = clients.size() > static_cast<std::size_t>(CHOOSER_CLIENTS);
    if (clients.size() > static_cast<std::size_t>(CHOOSER_CLIENTS)) clients.erase(clients.end() - 1);
    out["clients"] = std::move(clients);
    return out;
}

Json for_client(long long client_id, bool upcoming_only) {
    auto conn = data_store::get_conn();
    if (upcoming_only)
        return events_of(*conn, "WHERE a.client_id = ? AND a.date >= ?", Json::array({client_id, clock_util::today()}));
    return events_of(*conn, "WHERE a.client_id = ?", Json::array({client_id}));
}

Json next_upcoming_by_client(const std::string& today) {
    auto conn = data_store::get_conn();
    Json out = Json::object();
    // Ordered like every list, the first row seen per client is its soonest. The seen set
    // keeps this linear: looking keys up in the ordered result is a scan per row.
    std::unordered_set<long long> seen;
    for (auto& ev : events_of(*conn, std::string("WHERE a.client_id IS NOT NULL AND ") + OPEN_CLAUSE + " AND a.date >= ?",
                              Json::array({resolve_today(today)}))) {
        const long long id = ev["client_id"].get<long long>();
        if (!seen.insert(id).second) continue;
        json_append_new_key(out, std::to_string(id), std::move(ev));
    }
    return out;
}

std::vector<OpenSlot> first_open_per_client(const std::string& from, const std::string& due_until,
                                            std::span<const long long> only) {
    auto conn = data_store::get_conn();
    // The client's name is not read here, so the event select's join is left out; it never
    // adds or drops an appointment (clients.id is unique). SQLite compares the dates, as the
    // readers whose choice this repeats do, whatever type a stored date has. The rows come in
    // the date index's order (date, time, id), which needs no sort; moving each day's untimed
    // appointments after its timed ones below then gives the list order.
    std::string marks;
    for (std::size_t i = 0; i < only.size(); ++i) marks += i ? ", ?" : "?";
    const std::string sql = std::string("SELECT a.client_id, a.date, a.type, a.date <= ?2, (a.time IS NULL OR a.time = ''), "
                                        "typeof(a.date) = 'blob' FROM appointments a WHERE a.client_id IS NOT NULL AND ") +
                            OPEN_CLAUSE + " AND a.date >= ?1" + (only.empty() ? "" : " AND a.client_id IN (" + marks + ")") +
                            " ORDER BY a.date, a.time, a.id";
    // Read through the C interface: a column object per value showed in the client list's profile.
    sqlite3* db = conn->getHandle();
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) throw SQLite::Exception(db, sqlite3_errcode(db));
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(st, sqlite3_finalize);
    sqlite3_bind_text(st, 1, from.data(), static_cast<int>(from.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, due_until.data(), static_cast<int>(due_until.size()), SQLITE_TRANSIENT);
    for (std::size_t i = 0; i < only.size(); ++i) sqlite3_bind_int64(st, static_cast<int>(i + 3), only[i]);
    auto text_of = [st](int i) {
        const int t = sqlite3_column_type(st, i);
        if (t != SQLITE_TEXT && t != SQLITE_BLOB) return std::string();
        const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i))) : std::string();
    };
    struct Row {
        OpenSlot slot;
        bool untimed;
        bool blob_date;
    };
    std::vector<Row> rows_read;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        if (sqlite3_column_type(st, 0) != SQLITE_INTEGER) continue;
        rows_read.push_back({{sqlite3_column_int64(st, 0), text_of(1), text_of(2), sqlite3_column_int(st, 3) != 0},
                             sqlite3_column_int(st, 4) != 0,
                             sqlite3_column_int(st, 5) != 0});
    }
    if (rc != SQLITE_DONE) throw SQLite::Exception(db, rc);
    for (auto day = rows_read.begin(); day != rows_read.end();) {
        auto next = std::find_if(day, rows_read.end(), [&](const Row& r) {
            return r.blob_date != day->blob_date || r.slot.date != day->slot.date;
        });
        std::stable_partition(day, next, [](const Row& r) { return !r.untimed; });
        day = next;
    }
    std::vector<OpenSlot> out;
    std::unordered_set<long long> seen;
    for (auto& r : rows_read)
        if (seen.insert(r.slot.client_id).second) out.push_back(std::move(r.slot));
    return out;
}

Json due(const std::string& today_in, int overdue_days) {
    const std::string today = resolve_today(today_in);
    const auto t = form_values::day_index(today);
    if (!t) return Json::array();
    const std::string floor = form_values::date_of_day_index(*t - overdue_days);
    auto conn = data_store::get_conn();
    Json out = events_of(*conn, std::string("WHERE ") + OPEN_CLAUSE + " AND a.date >= ? AND a.date <= ?",
                         Json::array({floor, today}));
    for (auto& ev : out) {
        const std::string date = json_text(ev["date"]);
        const auto d = form_values::day_index(date);
        ev["overdue"] = date < today;
        ev["days_overdue"] = d ? *t - *d : 0;
    }
    return out;
}

Json days_away(const std::string& date, const std::string& today) {
    const auto d = form_values::day_index(date.substr(0, std::min<std::size_t>(10, date.size())));
    const auto t = form_values::day_index(resolve_today(today));
    if (!d || !t) return nullptr;
    return *d - *t;
}

std::string when_label(const Json& days) {
    if (!days.is_number_integer()) return "";
    const long long n = days.get<long long>();
    if (n == 0) return "Today";
    if (n == 1) return "Tomorrow";
    if (n == -1) return "Yesterday";
    if (n > 1) return "In " + std::to_string(n) + " days";
    return std::to_string(-n) + " days ago";
}

int import_legacy_followups() {
    auto conn = data_store::get_conn();
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    const int added = rows::exec(
        *conn,
        "INSERT INTO appointments (client_id, date, time, type, note, status) "
        "SELECT DISTINCT p.client_id, TRIM(p.next_followup), NULL, 'follow-up', 'Imported from client record', NULL "
        "FROM client_progress p JOIN clients c ON c.id = p.client_id "
        "WHERE p.next_followup IS NOT NULL AND TRIM(p.next_followup) <> '' "
        "AND NOT EXISTS (SELECT 1 FROM appointments a WHERE a.client_id = p.client_id "
        "AND a.date = TRIM(p.next_followup) AND a.type = 'follow-up')");
    tx.commit();
    return added;
}

int import_followups_command() {
    try {
        // A maintenance command must never create a blank database where the practice's lives.
        const std::string path = data_store::db_path();
        if (!std::filesystem::exists(path)) {
            std::cerr << "No database at " << path << "\n";
            return 1;
        }
        database_setup::init_db();
        const int n = import_legacy_followups();
        std::cout << "Imported legacy follow-ups: " << n << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "Import of legacy follow-ups failed: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace appointments_service
