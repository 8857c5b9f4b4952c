#include "controllers/calendar_controller.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "services/practice/appointments_service.hpp"

namespace calendar_controller {

namespace {

constexpr std::array<const char*, 12> MONTH_NAMES = {"January", "February", "March",     "April",   "May",      "June",
                                                     "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<const char*, 7> WEEKDAY_NAMES = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                      "Friday", "Saturday", "Sunday"};
// The last date the text columns can order correctly (years have four digits).
constexpr const char* LAST_STORABLE_DATE = "9999-12-31";

struct Civil {
    long long y;
    int m;
    int d;
};

// Days since 1970-01-01 and back (proleptic Gregorian), for any year the grid can reach,
// including the days of year 10000 that share a week with 31 December 9999.
long long days_from_civil(long long y, int m, int d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

Civil civil_from_days(long long z) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (m <= 2), m, d};
}

int weekday_monday0(long long days) {
    // 1970-01-01 was a Thursday.
    const long long w = (days + 3) % 7;
    return static_cast<int>(w < 0 ? w + 7 : w);
}

std::string iso(const Civil& c) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", c.y, c.m, c.d);
    return buf;
}

std::optional<Civil> parse_iso(const std::string& s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
    const Civil c{std::stoll(s.substr(0, 4)), std::stoi(s.substr(5, 2)), std::stoi(s.substr(8, 2))};
    if (c.y < 1 || c.m < 1 || c.m > 12 || c.d < 1) return std::nullopt;
    const Civil back = civil_from_days(days_from_civil(c.y, c.m, c.d));
    if (back.y != c.y || back.m != c.m || back.d != c.d) return std::nullopt;
    return c;
}

std::optional<long long> whole_number(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return numbers::parse_int(*s);
}

// The best match of Accept between a page and JSON, by quality and then by position, as a
// browser form post (text/html first) must never be answered with JSON.
bool accept_prefers_json(const std::string& accept) {
    double best_q = -1;
    std::string best;
    std::size_t pos = 0;
    while (pos <= accept.size()) {
        std::size_t comma = accept.find(',', pos);
        if (comma == std::string::npos) comma = accept.size();
        std::string item = accept.substr(pos, comma - pos);
        pos = comma + 1;
        double q = 1;
        const auto semi = item.find(';');
        std::string type = item.substr(0, semi);
        if (semi != std::string::npos) {
            const auto qpos = item.find("q=", semi);
            if (qpos != std::string::npos) q = numbers::parse_double(item.substr(qpos + 2)).value_or(0);
        }
        type.erase(0, type.find_first_not_of(" \t"));
        type.erase(type.find_last_not_of(" \t") + 1);
        if (type.empty() || q <= 0) continue;
        if (q > best_q) {
            best_q = q;
            best = type;
        }
    }
    return best == "application/json";
}

bool wants_json(const web::Request& req) {
    if (req.header("content-type").find("application/json") != std::string::npos) return true;
    return accept_prefers_json(req.header("accept"));
}

// A return address the page put in its form; only a path of this server is honoured, so a
// posted form can never send the browser elsewhere.
bool is_local_path(const std::string& s) {
    if (s.size() < 1 || s[0] != '/' || (s.size() > 1 && (s[1] == '/' || s[1] == '\\'))) return false;
    for (const unsigned char c : s)
        if (c < 0x20 || c == 0x7f || c == '\\') return false;
    return true;
}

// Where to go back to: the form's own return address (browsers drop the #fragment from the
// Referer), else the page the request came from, as a path of this server, or the calendar.
std::string referrer_or_calendar(const web::Request& req) {
    if (const auto next = req.form("next"); next && is_local_path(*next)) return *next;
    const std::string ref = req.header("referer");
    const std::string host = req.header("host");
    std::string path;
    if (!host.empty() && ref.rfind("http://" + host + "/", 0) == 0) path = ref.substr(7 + host.size());
    else if (ref.size() > 1 && ref[0] == '/' && ref[1] != '/') path = ref;
    if (path.empty()) return web::url_for("calendar_view");
    return path;
}

std::string calendar_url_for_date(const std::string& date, const Json& extra = Json::object()) {
    const auto c = parse_iso(date);
    if (!c) return web::url_for("calendar_view");
    Json params = {{"year", c->y}, {"month", c->m}, {"day", date}};
    for (const auto& [k, v] : extra.items()) params[k] = v;
    return web::url_for("calendar_view", params);
}

std::optional<long long> appt_id_of(const web::Request& req) { return numbers::parse_int(req.view_arg("appt_id")); }

// ----------------------------------------------------------------------------- routes

web::Response calendar_view(web::Request& req) {
    const std::string today = clock_util::today();
    const Civil now = *parse_iso(today);
    long long year = now.y;
    long long month = now.m;
    const auto y_arg = req.arg("year");
    const auto m_arg = req.arg("month");
    const auto y_num = whole_number(y_arg);
    const auto m_num = whole_number(m_arg);
    if ((!y_arg || y_num) && (!m_arg || m_num)) {
        if (y_num) year = *y_num;
        if (m_num) month = *m_num;
    }
    month = std::clamp<long long>(month, 1, 12);
    year = std::clamp<long long>(year, 1, 9999);
    const int m = static_cast<int>(month);

    const long long first_idx = days_from_civil(year, m, 1);
    const long long last_idx = days_from_civil(m == 12 ? year + 1 : year, m == 12 ? 1 : m + 1, 1) - 1;
    const long long grid_first_idx = first_idx - weekday_monday0(first_idx);
    const long long grid_last_idx = last_idx + (6 - weekday_monday0(last_idx));
    const std::string month_first = iso(civil_from_days(first_idx));
    const std::string month_last = iso(civil_from_days(last_idx));
    const std::string grid_first = iso(civil_from_days(grid_first_idx));
    const std::string grid_last = iso(civil_from_days(grid_last_idx));

    // One read for the whole grid, so neighbouring months' days show their appointments too.
    const std::string query_last = grid_last.size() > 10 ? LAST_STORABLE_DATE : grid_last;
    Json data = appointments_service::calendar_data(grid_first, query_last, month_first, month_last, today);
    Json& found = data["events"];

    // Ordered Json objects copy their values when they grow, so the big ones are sized first.
    const auto grid_days = static_cast<std::size_t>(grid_last_idx - grid_first_idx + 1);
    Json events = Json::object();
    events.get_ref<Json::object_t&>().reserve(grid_days);
    Json weeks = Json::array();
    Json week = Json::array();
    for (long long i = grid_first_idx; i <= grid_last_idx; ++i) {
        const Civil c = civil_from_days(i);
        const std::string day_iso = iso(c);
        Json day_events = found.contains(day_iso) ? std::move(found[day_iso]) : Json::array();
        events[day_iso] = day_events;
        char label[96];
        std::snprintf(label, sizeof label, "%s, %d %s %lld", WEEKDAY_NAMES[weekday_monday0(i)], c.d, MONTH_NAMES[c.m - 1],
                      c.y);
        // The events go in last, so the map never grows (and copies) after taking them.
        week.push_back({{"day", c.d},
                        {"iso", day_iso},
                        {"in_month", c.y == year && c.m == m},
                        {"beyond", c.y > 9999},
                        {"is_today", day_iso == today},
                        {"is_past", day_iso < today && day_iso.size() == today.size()},
                        {"label", label},
                        {"events", std::move(day_events)}});
        if (week.size() == 7) {
            weeks.push_back(std::move(week));
            week = Json::array();
        }
    }

    std::string open_day;
    if (const auto d = req.arg("day"); d && parse_iso(*d) && *d >= grid_first && *d <= grid_last) open_day = *d;
    std::string notice;
    if (!req.arg_or("added").empty()) notice = "Appointment added.";
    else if (!req.arg_or("updated").empty()) notice = "Appointment updated.";

    Json ctx = Json::object();
    ctx.get_ref<Json::object_t&>().reserve(32);
    ctx["weeks"] = std::move(weeks);
    ctx["events"] = std::move(events);
    ctx["summary"] = std::move(data["summary"]);
    ctx["month_title"] = std::string(MONTH_NAMES[m - 1]) + " " + std::to_string(year);
    ctx["year"] = year;
    ctx["month"] = m;
    ctx["is_current_month"] = year == now.y && m == now.m;
    // At the ends of the years a date can have there is no month to go to: a link there would
    // be clamped back and show a month other than its arrow promises.
    const bool has_prev = !(year == 1 && m == 1);
    const bool has_next = !(year == 9999 && m == 12);
    ctx["prev_y"] = has_prev ? Json(m == 1 ? year - 1 : year) : Json();
    ctx["prev_m"] = has_prev ? Json(m == 1 ? 12 : m - 1) : Json();
    ctx["next_y"] = has_next ? Json(m == 12 ? year + 1 : year) : Json();
    ctx["next_m"] = has_next ? Json(m == 12 ? 1 : m + 1) : Json();
    ctx["month_first"] = month_first;
    ctx["month_last"] = month_last;
    ctx["grid_first"] = grid_first;
    ctx["grid_last"] = grid_last;
    ctx["clients"] = std::move(data["clients"]);
    ctx["clients_more"] = data["clients_more"];
    ctx["event_types"] = appointments_service::event_types_json();
    ctx["statuses"] = appointments_service::statuses_json();
    ctx["note_max"] = appointments_service::NOTE_MAX;
    ctx["today_iso"] = today;
    ctx["open_day"] = open_day;
    ctx["notice"] = notice;
    ctx["highlight_id"] = req.arg_or("added", req.arg_or("updated"));
    return web::render_template("calendar.html", ctx);
}

web::Response calendar_day(web::Request& req) {
    const std::string day = req.view_arg("day");
    if (!parse_iso(day)) return web::json_error("Invalid date.", 400);
    Json found = appointments_service::range_events(day, day);
    return web::json({{"ok", true}, {"events", found.contains(day) ? found[day] : Json::array()}});
}

// The chooser's search in a practice too large to list: [{id, label}] by name.
web::Response calendar_clients(web::Request& req) {
    Json out = Json::array();
    for (const auto& c : appointments_service::find_client_choices(req.arg_or("q"), 50)) {
        const std::string name = c["name"].is_string() ? text::name_case(c["name"].get<std::string>()) : std::string();
        const std::string phone = c["phone"].is_string() ? c["phone"].get<std::string>() : std::string();
        out.push_back({{"id", c["id"]}, {"label", (name.empty() ? std::string("Unnamed client") : name) +
                                                      (phone.empty() ? std::string() : " \u00b7 " + phone)}});
    }
    return web::json({{"clients", out}});
}

web::Response appointment_new(web::Request& req) {
    const Json form = req.form_json();
    const std::string client_text = req.form_or("client_id");
    const auto client_id = numbers::parse_int(client_text);
    // A follow-up added from the client page goes back there; an id that is not a whole number
    // cannot name a client page, so it falls back to the calendar.
    const bool from_client = req.form_or("ret") == "client" && client_id.has_value();
    const auto back_to_client = [&] {
        if (web::current_app().has_endpoint("client_detail"))
            return web::redirect(web::url_for("client_detail", {{"client_id", *client_id}}, "followups"));
        return web::redirect("/clients/" + std::to_string(*client_id) + "#followups");
    };
    try {
        const long long id = appointments_service::add_appointment(form);
        web::flash("Appointment added.", "success");
        if (from_client) return back_to_client();
        const Json added = appointments_service::get_appointment(id);
        return web::redirect(calendar_url_for_date(added.is_null() ? "" : added["date"].get<std::string>(), {{"added", id}}));
    } catch (const ValidationError& e) {
        web::flash(e.what(), "error");
        if (from_client) return back_to_client();
        Json params = Json::object();
        if (const auto y = whole_number(req.form("ret_year"))) params["year"] = *y;
        if (const auto m = whole_number(req.form("ret_month"))) params["month"] = *m;
        return web::redirect(web::url_for("calendar_view", params));
    }
}

web::Response appointment_update(web::Request& req) {
    const auto id = appt_id_of(req);
    try {
        const Json ev = appointments_service::update_appointment(id.value_or(0), req.form_json());
        web::flash("Appointment updated.", "success");
        // A reschedule from the client page goes back there.
        if (const auto next = req.form("next"); next && is_local_path(*next)) return web::redirect(*next);
        return web::redirect(calendar_url_for_date(ev["date"].get<std::string>(), {{"updated", ev["id"]}}));
    } catch (const ValidationError& e) {
        web::flash(e.what(), "error");
        return web::redirect(referrer_or_calendar(req));
    }
}

web::Response appointment_status(web::Request& req) {
    const auto id = appt_id_of(req);
    const bool json_reply = wants_json(req);
    std::string status;
    const Json& body = req.json();
    if (body.is_object() && body.contains("status")) {
        if (body["status"].is_string()) status = body["status"].get<std::string>();
    } else {
        status = req.form_or("status");
    }
    try {
        // Row ids start at 1, so an id too large to read names no appointment either.
        const Json ev = appointments_service::set_status(id.value_or(0), status);
        if (json_reply) return web::json({{"ok", true}, {"event", ev}});
    } catch (const ValidationError& e) {
        if (json_reply) return web::json_error(e.what(), 400);
        web::flash(e.what(), "error");
    }
    return web::redirect(referrer_or_calendar(req));
}

web::Response appointment_delete(web::Request& req) {
    if (const auto id = appt_id_of(req)) appointments_service::delete_appointment(*id);
    if (wants_json(req)) return web::json({{"ok", true}});
    web::flash("Appointment removed.", "success");
    return web::redirect(referrer_or_calendar(req));
}

}  // namespace

void register_routes(web::App& app) {
    app.route("GET", "/calendar", "calendar_view", calendar_view);
    app.route("GET", "/calendar/day/<day>", "calendar_day", calendar_day);
    app.route("GET", "/calendar/clients", "calendar_clients", calendar_clients);
    app.route("POST", "/calendar/appointment/new", "appointment_new", appointment_new);
    app.route("POST", "/calendar/appointment/<int:appt_id>/edit", "appointment_update", appointment_update);
    app.route("POST", "/calendar/appointment/<int:appt_id>/status", "appointment_status", appointment_status);
    app.route("POST", "/calendar/appointment/<int:appt_id>/delete", "appointment_delete", appointment_delete);
}

}  // namespace calendar_controller
