#include "services/clients/food_recalls_service.hpp"

#include <map>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/numbers.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "common/form_values.hpp"

namespace food_recalls_service {

constinit const std::array<std::pair<std::string_view, std::string_view>, 2> RECALL_TYPES = {{
    {"24", "24-hour recall"},
    {"48", "48-hour recall"},
}};

namespace {

// An entry value as text: missing or null is empty, anything but text or a number is malformed.
std::string entry_text(const Json& item, const char* key) {
    auto it = item.find(key);
    if (it == item.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return std::to_string(it->get<long long>());
    if (it->is_number()) return numbers::shortest_text(it->get<double>());
    throw ValidationError("A food recall entry is malformed.");
}

bool is_hh_mm(const std::string& t) {
    if (t.size() != 5 || t[2] != ':') return false;
    for (int i : {0, 1, 3, 4})
        if (t[i] < '0' || t[i] > '9') return false;
    const int h = (t[0] - '0') * 10 + (t[1] - '0');
    const int m = (t[3] - '0') * 10 + (t[4] - '0');
    return h <= 23 && m <= 59;
}

std::string type_label(const Json& type) {
    for (const auto& [k, label] : RECALL_TYPES)
        if (type.is_string() && type.get<std::string>() == k) return std::string(label);
    return type.is_string() ? type.get<std::string>() : std::string();
}

}  // namespace

Json prepare_recall(const Json& form, const Json& entries, bool allow_empty) {
    std::string type = form_values::cut_chars(form_values::trim(form_values::text(form, "recall_type").value_or("")), 2);
    if (type.empty()) type = "24";
    if (type != "24" && type != "48") throw ValidationError("Choose a 24-hour or 48-hour recall.");

    if (!entries.is_array()) throw ValidationError("Food recall entries are malformed.");
    if (entries.size() > MAX_ENTRIES) throw ValidationError("A food recall can contain at most 96 entries.");

    Json prepared_entries = Json::array();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Json& item = entries[i];
        if (!item.is_object()) throw ValidationError("A food recall entry is malformed.");
        const std::string food = form_values::cut_chars(form_values::trim(entry_text(item, "food_name")), FOOD_NAME_MAX_CHARS);
        const std::string time = form_values::cut_chars(form_values::trim(entry_text(item, "consumed_time")), 5);
        const std::string day_text = form_values::trim(entry_text(item, "day_number"));
        if (food.empty() && time.empty()) continue;
        if (food.empty()) throw ValidationError("Enter what the client ate or drank for every recall time.");
        if (!is_hh_mm(time)) throw ValidationError("Enter a valid time for every food recall entry.");
        long long day = 1;
        if (type == "48" && !day_text.empty()) {
            const auto d = numbers::parse_int(day_text);
            if (!d || (*d != 1 && *d != 2)) throw ValidationError("Recall day must be Day 1 or Day 2.");
            day = *d;
        }
        Json e = Json::object();
        e["day_number"] = day;
        e["consumed_time"] = time;
        e["food_name"] = food;
        e["sort_order"] = static_cast<long long>(i);
        prepared_entries.push_back(std::move(e));
    }
    if (prepared_entries.empty()) {
        if (allow_empty) return nullptr;
        throw ValidationError("Add at least one food or drink to the recall.");
    }

    std::string date = form_values::cut_chars(form_values::trim(form_values::text(form, "recall_date").value_or("")), 10);
    const std::string today = clock_util::today();
    if (date.empty()) date = today;
    if (!form_values::is_iso_date(date)) throw ValidationError("Enter a valid recall date.");
    if (date > today) throw ValidationError("A food recall cannot be dated in the future.");

    Json out = Json::object();
    out["recall_type"] = type;
    out["recall_date"] = date;
    out["entries"] = std::move(prepared_entries);
    return out;
}

std::optional<long long> save_prepared(long long client_id, const Json& prepared) {
    if (prepared.is_null()) return std::nullopt;
    auto conn = data_store::get_conn();
    // Taken up front: a deferred transaction that reads and then writes fails at once with
    // "database is locked" when another write (a double submit) got in between.
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    if (rows::query_one(*conn, "SELECT id FROM clients WHERE id = ?", {client_id}).is_null())
        throw ValidationError("Client not found.");
    rows::exec(*conn, "INSERT INTO food_recalls (client_id, recall_type, recall_date, notes) VALUES (?, ?, ?, NULL)",
               {client_id, prepared["recall_type"], prepared["recall_date"]});
    const long long recall_id = conn->getLastInsertRowid();
    SQLite::Statement insert(*conn,
                             "INSERT INTO food_recall_entries (recall_id, day_number, meal_slot, consumed_time, food_type, "
                             "food_id, food_name, source, quantity_g, quantity_label, notes, sort_order) "
                             "VALUES (?, ?, 'other', ?, 'custom', NULL, ?, 'Free text', 1, NULL, NULL, ?)");
    for (const auto& e : prepared["entries"]) {
        insert.reset();
        rows::bind_all(insert, {recall_id, e["day_number"], e["consumed_time"], e["food_name"], e["sort_order"]});
        insert.exec();
    }
    tx.commit();
    return recall_id;
}

long long create_recall(long long client_id, const Json& form, const Json& entries) {
    return *save_prepared(client_id, prepare_recall(form, entries, false));
}

Json list_for_client(long long client_id) {
    auto conn = data_store::get_conn();
    Json recalls = rows::query(*conn,
                               "SELECT * FROM food_recalls WHERE client_id = ? ORDER BY recall_date DESC, id DESC",
                               {client_id});
    if (recalls.empty()) return recalls;
    const Json entries = rows::query(*conn,
                                     "SELECT e.id, e.recall_id, e.day_number, e.consumed_time, e.food_name, e.sort_order "
                                     "FROM food_recall_entries e JOIN food_recalls r ON r.id = e.recall_id "
                                     "WHERE r.client_id = ? ORDER BY e.day_number, e.consumed_time, e.sort_order, e.id",
                                     {client_id});
    std::map<long long, Json> by_recall;
    for (const auto& e : entries) {
        auto& list = by_recall[e["recall_id"].get<long long>()];
        if (list.is_null()) list = Json::array();
        list.push_back(e);
    }
    for (auto& r : recalls) {
        auto it = by_recall.find(r["id"].get<long long>());
        r["entries"] = it == by_recall.end() ? Json::array() : it->second;
        r["type_label"] = type_label(r["recall_type"]);
    }
    return recalls;
}

Json recall_types_json() {
    Json out = Json::array();
    for (const auto& [k, label] : RECALL_TYPES) out.push_back({{"key", k}, {"label", label}});
    return out;
}

}  // namespace food_recalls_service
