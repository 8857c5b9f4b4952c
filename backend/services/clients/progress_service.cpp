#include "services/clients/progress_service.hpp"

#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/numbers.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "common/form_values.hpp"
#include "services/practice/appointments_service.hpp"
#include "services/clients/measurements_service.hpp"

namespace progress_service {

namespace {

constexpr const char* WEIGH_INS = "(entry_kind IS NULL OR entry_kind = 'measurement')";

// A stored measurement that counts: present and not zero.
std::optional<double> value_of(const Json& row, const std::string& key) {
    auto it = row.find(key);
    if (it == row.end()) return std::nullopt;
    auto v = form_values::as_number(*it);
    if (!v || *v == 0) return std::nullopt;
    return v;
}

Json opt(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "2026-09-05" -> "05 Sep 2026"; other text comes back as it is.
std::string short_date(const std::string& iso) {
    const std::string d = iso.substr(0, 10);
    if (!form_values::is_iso_date(d)) return iso;
    return d.substr(8, 2) + " " + MONTHS[std::stoi(d.substr(5, 2)) - 1] + " " + d.substr(0, 4);
}

FollowUp follow_up_of(std::string_view kind, const appointments_service::OpenSlot& slot) {
    std::string label = appointments_service::type_label(slot.type);
    return {kind, short_date(slot.date), label.empty() ? std::string("Appointment") : std::move(label)};
}

Json weigh_ins(SQLite::Database& conn, long long client_id) {
    return rows::query(conn,
                       std::string("SELECT * FROM client_progress WHERE client_id = ? AND ") + WEIGH_INS +
                           " ORDER BY date DESC, id DESC",
                       {client_id});
}

}  // namespace

long long add_progress(long long client_id, const Json& form, bool update_client_weight) {
    const Json m = measurements_service::clean(form);
    const std::string date = form_values::trim(form_values::text(form, "date").value_or(""));
    if (!form_values::is_iso_date(date)) throw ValidationError("Enter a valid progress date.");
    if (date > clock_util::today()) throw ValidationError("Progress date cannot be in the future.");
    // No client was weighed before 1900; such a date is a slip that stretches the trend chart
    // over centuries and makes it the client's start.
    if (date < "1900-01-01") throw ValidationError("Progress date cannot be before 1900.");
    const auto measurements = form_values::trimmed(form, "measurements");
    const auto notes = form_values::trimmed(form, "notes");
    bool any = measurements || notes;
    for (const auto& f : measurements_service::FIELDS) any = any || !m[std::string(f.field)].is_null();
    if (!any) throw ValidationError("Enter at least one measurement or a note.");

    auto conn = data_store::get_conn();
    // Taken up front: a deferred transaction that reads and then writes fails at once with
    // "database is locked" when another write (a double submit) got in between.
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    const Json client = rows::query_one(
        *conn, "SELECT id, baseline_date, weight_kg, waist_cm, hip_cm, muac_cm FROM clients WHERE id = ?", {client_id});
    if (client.is_null()) throw ValidationError("Client not found.");
    if (client["baseline_date"].is_null()) {
        rows::exec(*conn,
                   "UPDATE clients SET baseline_weight_kg = weight_kg, baseline_waist_cm = waist_cm, "
                   "baseline_hip_cm = hip_cm, baseline_muac_cm = muac_cm, baseline_date = ? WHERE id = ?",
                   {clock_util::today(), client_id});
    }
    rows::exec(*conn,
               "INSERT INTO client_progress (client_id, date, weight_kg, waist_cm, hip_cm, muac_cm, measurements, notes) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
               {client_id, date, m["weight_kg"], m["waist_cm"], m["hip_cm"], m["muac_cm"],
                measurements ? Json(*measurements) : Json(nullptr), notes ? Json(*notes) : Json(nullptr)});
    const long long id = conn->getLastInsertRowid();
    const auto weight = value_of(m, "weight_kg");
    if (update_client_weight && weight) {
        const Json newer = rows::query_one(*conn,
                                           std::string("SELECT id FROM client_progress WHERE client_id = ? AND ") +
                                               WEIGH_INS + " AND weight_kg IS NOT NULL AND weight_kg != 0 AND date > ? LIMIT 1",
                                           {client_id, date});
        if (newer.is_null()) rows::exec(*conn, "UPDATE clients SET weight_kg = ? WHERE id = ?", {*weight, client_id});
    }
    tx.commit();
    return id;
}

Json list_progress(long long client_id) {
    auto conn = data_store::get_conn();
    Json entries = weigh_ins(*conn, client_id);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Json& e = entries[i];
        e["whr"] = opt(measurements_service::whr(e));
        const auto w = value_of(e, "weight_kg");
        const auto older = i + 1 < entries.size() ? value_of(entries[i + 1], "weight_kg") : std::nullopt;
        e["change"] = w && older ? Json(numbers::round_half_even(*w - *older, 1)) : Json(nullptr);
    }
    return entries;
}

Json measurement_summary(long long client_id) {
    auto conn = data_store::get_conn();
    const Json client = rows::query_one(*conn,
                                        "SELECT baseline_date, baseline_weight_kg, baseline_waist_cm, baseline_hip_cm, "
                                        "baseline_muac_cm FROM clients WHERE id = ?",
                                        {client_id});
    if (client.is_null()) throw NotFoundError("Client not found.");
    const Json entries = weigh_ins(*conn, client_id);

    // Weigh-ins entered after the client was added may be dated before the baseline (a
    // dietitian typing in last month's cards): the first recorded value is then the initial
    // one, or the table would measure change from a later date than the weigh-ins start.
    const std::string baseline_date = client["baseline_date"].is_string() ? client["baseline_date"].get<std::string>() : "";
    std::string first_date;
    Json out_rows = Json::array();
    auto row = [&](const std::string& label, const std::string& unit, std::optional<double> initial,
                   auto&& latest_of) {
        Json latest = nullptr;
        Json date = nullptr;
        for (const auto& e : entries) {
            if (auto v = latest_of(e)) {
                latest = *v;
                date = e["date"];
                break;
            }
        }
        std::string initial_date = initial ? baseline_date : "";
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            const auto v = latest_of(*it);
            if (!v) continue;
            const std::string d = (*it)["date"].is_string() ? (*it)["date"].get<std::string>() : "";
            if (initial && !baseline_date.empty() && !d.empty() && d < baseline_date) {
                initial = v;
                initial_date = d;
            }
            break;
        }
        if (initial && !initial_date.empty() && (first_date.empty() || initial_date < first_date)) first_date = initial_date;
        Json r = Json::object();
        r["label"] = label;
        r["unit"] = unit;
        r["initial"] = opt(initial);
        r["latest"] = latest;
        r["date"] = date;
        r["change"] = initial && !latest.is_null() ? Json(numbers::round_half_even(latest.get<double>() - *initial, 2))
                                                   : Json(nullptr);
        out_rows.push_back(std::move(r));
    };
    for (const auto& f : measurements_service::FIELDS) {
        const std::string key(f.field);
        row(std::string(f.label), key == "weight_kg" ? "kg" : "cm", value_of(client, "baseline_" + key),
            [&](const Json& e) { return value_of(e, key); });
    }
    const Json baseline = {{"waist_cm", client["baseline_waist_cm"]}, {"hip_cm", client["baseline_hip_cm"]}};
    row("Waist-to-hip ratio", "", measurements_service::whr(baseline),
        [](const Json& e) { return measurements_service::whr(e); });
    return {{"rows", out_rows}, {"date", first_date.empty() ? client["baseline_date"] : Json(first_date)}};
}

Json progress_summary(long long client_id) {
    auto conn = data_store::get_conn();
    const Json entries = weigh_ins(*conn, client_id);
    std::optional<double> current, start;
    long long count = 0;
    for (const auto& e : entries) {
        const auto w = value_of(e, "weight_kg");
        if (!w) continue;
        if (!current) current = w;
        start = w;
        ++count;
    }
    if (!count) return nullptr;
    return {{"start", *start},
            {"current", *current},
            {"change", numbers::round_half_even(*current - *start, 1)},
            {"count", count}};
}

bool delete_progress(long long entry_id, long long client_id) {
    auto conn = data_store::get_conn();
    return rows::exec(*conn,
                      std::string("DELETE FROM client_progress WHERE id = ? AND client_id = ? AND ") + WEIGH_INS,
                      {entry_id, client_id}) > 0;
}

std::unordered_map<long long, FollowUp> follow_up_statuses() { return follow_up_statuses({}); }

std::unordered_map<long long, FollowUp> follow_up_statuses(std::span<const long long> clients) {
    const std::string today = clock_util::today();
    const auto t = form_values::day_index(today);
    std::unordered_map<long long, FollowUp> out;
    if (!t) return out;
    // A client's first open appointment of the last 30 days on is its earliest reminder when
    // due by today, else its next one: the first is its soonest from today on.
    const auto slots = appointments_service::first_open_per_client(form_values::date_of_day_index(*t - 30), today, clients);
    out.reserve(slots.size());
    for (const auto& slot : slots) {
        const std::string_view kind = !slot.due ? "next" : slot.date.substr(0, 10) == today ? "today" : "overdue";
        out.emplace(slot.client_id, follow_up_of(kind, slot));
    }
    return out;
}

Json follow_up_json(const FollowUp& status) {
    Json s = Json::object();
    s.get_ref<Json::object_t&>().reserve(4);
    json_append_new_key(s, "kind", std::string(status.kind));
    json_append_new_key(s, "date", status.date);
    json_append_new_key(s, "label", status.label);
    json_append_new_key(s, "needs_follow_up", status.needs_follow_up());
    return s;
}

Json no_follow_up() { return {{"kind", "none"}, {"needs_follow_up", false}}; }

}  // namespace progress_service
