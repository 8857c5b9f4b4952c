// The write side of plans_service: creation, the builder's whole-plan save, extras, notes,
// status, duplication, deletion and saved meals.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "services/catalog/foods_service.hpp"
#include "services/plans/meal_slots_service.hpp"
#include "services/plans/plans_service.hpp"
#include "services/plans/plans_service_internal.hpp"

namespace plans_service {

namespace internal {

std::optional<long long> integer_of(const Json& v) { return numbers::truncated_integer(v); }

std::optional<double> number_from(const Json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return numbers::parse_double(v.get<std::string>());
    return std::nullopt;
}

void check_servings(double servings) {
    if (servings > MAX_SERVINGS) throw ValidationError("invalid servings");
}

std::optional<Snapshot> measure_snapshot(const Json& item) {
    static const std::string MEASURE_FIELDS[] = {"measure_quantity", "measure_grams", "measure_unit", "total_grams"};
    const Json label_v = item.value("measure_label", Json());
    bool supplied = !label_v.is_null() && !(label_v.is_string() && label_v.get<std::string>().empty());
    for (const auto& f : MEASURE_FIELDS)
        if (!item.value(f, Json()).is_null()) supplied = true;
    if (!supplied) return std::nullopt;

    const ValidationError invalid("invalid measurement");
    Snapshot s;
    if (label_v.is_string()) s.label = label_v.get<std::string>();
    else if (label_v.is_number()) s.label = label_v.dump();
    else if (!label_v.is_null()) throw invalid;
    s.label = text::cut_chars(text::trim(s.label), 100);
    const Json unit_v = item.value("measure_unit", Json());
    if (!unit_v.is_string()) throw invalid;
    s.unit = text::trim(unit_v.get<std::string>());
    for (char& c : s.unit)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const auto quantity = number_from(item.value("measure_quantity", Json()));
    const auto grams = number_from(item.value("measure_grams", Json()));
    if (!quantity || !grams) throw invalid;
    if (s.label.empty() || (s.unit != "g" && s.unit != "ml") || !std::isfinite(*quantity) || !std::isfinite(*grams) ||
        !(*quantity > 0 && *quantity <= 1000) || !(*grams > 0 && *grams <= 5000))
        throw invalid;
    // The total is always ours: a sent total could disagree with its own parts.
    const double total = *quantity * *grams;
    if (!std::isfinite(total) || !(total > 0 && total <= 50000)) throw invalid;
    s.quantity = numbers::round_half_even(*quantity, 3);
    s.grams = numbers::round_half_even(*grams, 3);
    s.total = numbers::round_half_even(total, 3);
    return s;
}

}  // namespace internal

namespace {

using internal::column_json;
using internal::integer_of;
using internal::number_from;
using internal::number_of;

// The ten columns a plan item row is compared and written by, in the order of ITEM_COLUMNS.
struct ItemRow {
    long long id = 0;
    long long day = 0;
    std::string slot;
    long long dish_id = 0;
    Json quantity;  // servings
    Json custom_name;
    Json measure_label;
    Json measure_quantity;
    Json measure_grams;
    Json measure_unit;
    Json total_grams;
    Json alternatives;  // the stored JSON text, or null
};

constexpr const char* ITEM_COLUMNS =
    "day_number, meal_slot, dish_id, quantity_g, custom_name, measure_label, measure_quantity, measure_grams, "
    "measure_unit, total_grams, alternatives_json";

bool value_differs(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number()) return std::fabs(a.get<double>() - b.get<double>()) > 1e-9;
    return a != b;
}

bool row_differs(const ItemRow& a, const ItemRow& b) {
    return a.day != b.day || a.slot != b.slot || a.dish_id != b.dish_id || value_differs(a.quantity, b.quantity) ||
           value_differs(a.custom_name, b.custom_name) || value_differs(a.measure_label, b.measure_label) ||
           value_differs(a.measure_quantity, b.measure_quantity) || value_differs(a.measure_grams, b.measure_grams) ||
           value_differs(a.measure_unit, b.measure_unit) || value_differs(a.total_grams, b.total_grams) ||
           value_differs(a.alternatives, b.alternatives);
}

void bind_json(SQLite::Statement& st, int i, const Json& v) {
    if (v.is_null()) st.bind(i);
    else if (v.is_number_integer() || v.is_number_unsigned()) st.bind(i, static_cast<std::int64_t>(v.get<long long>()));
    else if (v.is_number()) st.bind(i, v.get<double>());
    else if (v.is_string()) st.bind(i, v.get<std::string>());
    else st.bind(i, v.dump());
}

int bind_item(SQLite::Statement& st, const ItemRow& r) {
    int i = 1;
    st.bind(i++, static_cast<std::int64_t>(r.day));
    st.bind(i++, r.slot);
    st.bind(i++, static_cast<std::int64_t>(r.dish_id));
    bind_json(st, i++, r.quantity);
    bind_json(st, i++, r.custom_name);
    bind_json(st, i++, r.measure_label);
    bind_json(st, i++, r.measure_quantity);
    bind_json(st, i++, r.measure_grams);
    bind_json(st, i++, r.measure_unit);
    bind_json(st, i++, r.total_grams);
    bind_json(st, i++, r.alternatives);
    return i;
}

struct PlanHead {
    long long days = 1;
};

std::optional<PlanHead> read_plan_head(SQLite::Database& conn, long long plan_id) {
    SQLite::Statement st(conn, "SELECT days FROM diet_plans WHERE id = ?");
    st.bind(1, static_cast<std::int64_t>(plan_id));
    if (!st.executeStep()) return std::nullopt;
    PlanHead h;
    const auto c = st.getColumn(0);
    if (c.isInteger() && c.getInt64() > 0) h.days = c.getInt64();
    else if (c.isFloat() && c.getDouble() >= 1) h.days = static_cast<long long>(c.getDouble());
    return h;
}

using internal::DishBasis;

// The dishes a payload names, in one query.
std::unordered_map<long long, DishBasis> read_dish_bases(SQLite::Database& conn, const std::set<long long>& ids) {
    std::unordered_map<long long, DishBasis> out;
    if (ids.empty()) return out;
    Json list = Json::array();
    for (const long long id : ids) list.push_back(id);
    SQLite::Statement st(conn,
                         "SELECT id, source, ingredient_ref, serving_grams FROM dishes "
                         "WHERE id IN (SELECT value FROM json_each(?))");
    st.bind(1, list.dump());
    while (st.executeStep()) {
        DishBasis b;
        const bool wraps = !st.getColumn(2).isNull();
        b.per_100g = wraps || (st.getColumn(1).isText() && st.getColumn(1).getString() == "INDB");
        const auto g = st.getColumn(3);
        if (g.isInteger() || g.isFloat()) b.serving_grams = g.getDouble();
        out.emplace(st.getColumn(0).getInt64(), b);
    }
    return out;
}

Json custom_name_of(const Json& v) {
    if (!v.is_string()) return nullptr;
    std::string s = text::cut_chars(text::trim(v.get<std::string>()), 200);
    if (s.empty()) return nullptr;
    return s;
}

// The builder's items cleaned, in payload order; unusable items dropped.
std::vector<ItemRow> clean_items(const Json& meals, long long days, const std::set<std::string>& slots,
                                 const std::unordered_map<long long, DishBasis>& dishes) {
    std::vector<ItemRow> out;
    for (const auto& item : meals) {
        if (!item.is_object() || !item.contains("day") || !item.contains("slot") || !item.contains("dish_id")) continue;
        const auto day = integer_of(item["day"]);
        const auto dish_id = integer_of(item["dish_id"]);
        const auto servings = number_from(item.contains("servings") ? item["servings"] : Json(1));
        if (!day || !dish_id || !servings) continue;
        if (*day < 1 || *day > days) continue;
        auto dish = dishes.find(*dish_id);
        if (dish == dishes.end()) continue;
        if (!std::isfinite(*servings) || !(*servings > 0)) continue;
        if (!item["slot"].is_string() || !slots.count(item["slot"].get<std::string>())) continue;

        ItemRow row;
        row.day = *day;
        row.slot = item["slot"].get<std::string>();
        row.dish_id = *dish_id;
        row.custom_name = custom_name_of(item.value("custom_name", Json()));
        row.quantity = *servings;
        if (const auto snap = internal::measure_snapshot(item)) {
            const auto base = dish->second.per_100g ? std::optional<double>(100.0) : dish->second.serving_grams;
            if (!base || !std::isfinite(*base) || !(*base > 0)) continue;
            row.quantity = snap->total / *base;
            row.measure_label = snap->label;
            row.measure_quantity = snap->quantity;
            row.measure_grams = snap->grams;
            row.measure_unit = snap->unit;
            row.total_grams = snap->total;
        } else {
            internal::check_servings(row.quantity);
        }
        const Json alternatives = internal::clean_alternatives(item, &dishes);
        if (!alternatives.is_null()) row.alternatives = alternatives.dump();
        out.push_back(std::move(row));
    }
    return out;
}

std::vector<ItemRow> read_item_rows(SQLite::Database& conn, long long plan_id) {
    SQLite::Statement st(conn, std::string("SELECT id, ") + ITEM_COLUMNS + " FROM plan_meals WHERE plan_id = ? ORDER BY id");
    st.bind(1, static_cast<std::int64_t>(plan_id));
    std::vector<ItemRow> out;
    while (st.executeStep()) {
        ItemRow r;
        r.id = st.getColumn(0).getInt64();
        // A row with no usable day or slot matches no item and is removed by the next save.
        r.day = st.getColumn(1).isNull() ? -1 : st.getColumn(1).getInt64();
        r.slot = st.getColumn(2).isNull() ? std::string("\x01") : st.getColumn(2).getString();
        r.dish_id = st.getColumn(3).getInt64();
        r.quantity = column_json(st.getColumn(4));
        r.custom_name = column_json(st.getColumn(5));
        r.measure_label = column_json(st.getColumn(6));
        r.measure_quantity = column_json(st.getColumn(7));
        r.measure_grams = column_json(st.getColumn(8));
        r.measure_unit = column_json(st.getColumn(9));
        r.total_grams = column_json(st.getColumn(10));
        r.alternatives = column_json(st.getColumn(11));
        out.push_back(std::move(r));
    }
    return out;
}

// Pairs old rows and new items by position within each (day, slot), so an unchanged plan
// writes nothing and a moved item updates rows in place.
SaveCounts sync_item_rows(SQLite::Database& conn, long long plan_id, const std::vector<ItemRow>& old_rows,
                          const std::vector<ItemRow>& items) {
    using Key = std::pair<long long, std::string>;
    std::map<Key, std::vector<const ItemRow*>> old_groups, new_groups;
    for (const auto& r : old_rows) old_groups[{r.day, r.slot}].push_back(&r);
    for (const auto& r : items) new_groups[{r.day, r.slot}].push_back(&r);
    std::set<Key> keys;
    for (const auto& [k, v] : old_groups) keys.insert(k);
    for (const auto& [k, v] : new_groups) keys.insert(k);

    SaveCounts counts;
    std::optional<SQLite::Statement> update, insert;
    std::vector<long long> to_delete;
    static const std::vector<const ItemRow*> NONE;
    for (const auto& key : keys) {
        auto o = old_groups.find(key);
        auto n = new_groups.find(key);
        const auto& olds = o == old_groups.end() ? NONE : o->second;
        const auto& news = n == new_groups.end() ? NONE : n->second;
        const std::size_t paired = std::min(olds.size(), news.size());
        for (std::size_t i = 0; i < paired; ++i) {
            if (!row_differs(*olds[i], *news[i])) continue;
            if (!update)
                update.emplace(conn,
                               "UPDATE plan_meals SET day_number = ?, meal_slot = ?, dish_id = ?, quantity_g = ?, "
                               "custom_name = ?, measure_label = ?, measure_quantity = ?, measure_grams = ?, "
                               "measure_unit = ?, total_grams = ?, alternatives_json = ? WHERE id = ?");
            const int next = bind_item(*update, *news[i]);
            update->bind(next, static_cast<std::int64_t>(olds[i]->id));
            update->exec();
            update->reset();
            ++counts.updated;
        }
        for (std::size_t i = paired; i < news.size(); ++i) {
            if (!insert)
                insert.emplace(conn, std::string("INSERT INTO plan_meals (plan_id, ") + ITEM_COLUMNS +
                                         ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
            // The same binding as the update, shifted one place by the plan id.
            insert->bind(1, static_cast<std::int64_t>(plan_id));
            const ItemRow& r = *news[i];
            SQLite::Statement& ins = *insert;
            int i_col = 2;
            ins.bind(i_col++, static_cast<std::int64_t>(r.day));
            ins.bind(i_col++, r.slot);
            ins.bind(i_col++, static_cast<std::int64_t>(r.dish_id));
            for (const Json* v : {&r.quantity, &r.custom_name, &r.measure_label, &r.measure_quantity,
                                  &r.measure_grams, &r.measure_unit, &r.total_grams, &r.alternatives})
                bind_json(ins, i_col++, *v);
            insert->exec();
            insert->reset();
            ++counts.inserted;
        }
        for (std::size_t i = news.size(); i < olds.size(); ++i) to_delete.push_back(olds[i]->id);
    }
    if (!to_delete.empty()) {
        Json list = Json::array();
        for (const long long id : to_delete) list.push_back(id);
        counts.deleted = rows::exec(conn, "DELETE FROM plan_meals WHERE id IN (SELECT value FROM json_each(?))",
                                    {list.dump()});
    }
    return counts;
}

bool is_hh_mm(const std::string& s) {
    if (s.size() != 5 || s[2] != ':') return false;
    for (const int i : {0, 1, 3, 4})
        if (s[static_cast<std::size_t>(i)] < '0' || s[static_cast<std::size_t>(i)] > '9') return false;
    const int h = (s[0] - '0') * 10 + (s[1] - '0');
    const int m = (s[3] - '0') * 10 + (s[4] - '0');
    return h <= 23 && m <= 59;
}

Json clean_meal_times(const Json& v, const std::set<std::string>& slots) {
    Json out = Json::object();
    if (!v.is_object()) return out;
    for (const auto& [key, value] : v.items()) {
        if (!slots.count(key) || !value.is_string()) continue;
        const std::string t = text::trim(value.get<std::string>());
        if (is_hh_mm(t)) out[key] = t;
    }
    return out;
}

Json clean_guidelines(const Json& v) {
    Json out = Json::array();
    if (!v.is_array()) return out;
    for (const auto& line : v) {
        if (out.size() >= 40) break;
        if (!line.is_string()) continue;
        std::string s = text::cut_chars(text::collapse_ws(line.get<std::string>()), 500);
        if (!s.empty()) out.push_back(std::move(s));
    }
    return out;
}

Json clean_day_notes(const Json& v, long long days) {
    Json out = Json::object();
    if (!v.is_object()) return out;
    std::map<long long, std::string> notes;
    for (const auto& [key, value] : v.items()) {
        const std::string k = text::trim(key);
        if (k.empty() || !std::all_of(k.begin(), k.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        const std::string digits = k.substr(std::min(k.find_first_not_of('0'), k.size()));
        if (digits.size() > 6) continue;
        const long long day = digits.empty() ? 0 : std::stoll(digits);
        if (day < 1 || day > std::max(days, 1LL) || !value.is_string()) continue;
        std::string note = text::cut_chars(text::trim(value.get<std::string>()), 1000);
        if (note.empty()) continue;
        notes[day] = std::move(note);
    }
    for (auto& [day, note] : notes) out[std::to_string(day)] = std::move(note);
    return out;
}

bool is_empty_value(const Json& v) { return v.empty(); }

double target_value(const Json& target, const char* group, const char* key, bool& present) {
    present = false;
    if (!target.is_object()) return 0;
    const Json* src = &target;
    if (group) {
        auto it = target.find(group);
        if (it == target.end() || !it->is_object()) return 0;
        src = &*it;
    }
    auto it = src->find(key);
    if (it == src->end()) return 0;
    if (auto d = number_of(*it)) {
        present = true;
        return *d;
    }
    return 0;
}

Json target_json(const Json& target, const char* group, const char* key) {
    bool present = false;
    const double v = target_value(target, group, key, present);
    return present ? Json(v) : Json();
}

}  // namespace

// ==================================================================== creation

long long create_plan(long long client_id, const std::string& name, long long days, const Json& target,
                      long long start_day) {
    const Json labels = day_labels_from_start(days, start_day);
    auto conn = data_store::get_conn();
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement st(*conn,
                         "INSERT INTO diet_plans (client_id, name, days, start_date, target_calories, target_protein, "
                         "target_carbs, target_fat, status, updated_at, day_labels_json) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'draft', ?, ?)");
    st.bind(1, static_cast<std::int64_t>(client_id));
    st.bind(2, name);
    st.bind(3, static_cast<std::int64_t>(days));
    st.bind(4, clock_util::today());
    bind_json(st, 5, target_json(target, nullptr, "target_calories"));
    bind_json(st, 6, target_json(target, "macros", "protein_g"));
    bind_json(st, 7, target_json(target, "macros", "carbs_g"));
    bind_json(st, 8, target_json(target, "macros", "fat_g"));
    st.bind(9, clock_util::now());
    // A plan starting on Monday has the default labels and so stores none.
    if (start_day != 0) st.bind(10, labels.dump());
    else st.bind(10);
    st.exec();
    const long long id = conn->getLastInsertRowid();
    tx.commit();
    return id;
}

// ==================================================================== builder save

// The three parts of a builder save share the caller's connection and transaction.
namespace {

// Without a list of items (`meals` null) the plan keeps the items it has, except those on days
// a shorter plan no longer has.
SaveCounts save_meals_on(SQLite::Database& conn, long long plan_id, const Json* meals, const std::optional<Json>& days,
                         const std::optional<Json>& day_labels, const std::set<std::string>& all_slots) {
    std::set<long long> dish_ids;
    if (meals) {
        for (const auto& item : *meals)
            if (item.is_object())
                if (auto id = integer_of(item.value("dish_id", Json()))) dish_ids.insert(*id);
        internal::alternative_dish_ids(*meals, dish_ids);
    }

    const auto head = read_plan_head(conn, plan_id);
    if (!head) throw NotFoundError("plan not found");
    long long new_days = head->days;
    if (days) {
        if (auto d = integer_of(*days)) new_days = std::clamp(*d, 1LL, static_cast<long long>(MAX_PLAN_DAYS));
    }
    Json labels;
    if (day_labels) labels = clean_day_labels(*day_labels, static_cast<int>(new_days));

    std::vector<ItemRow> items;
    if (meals) items = clean_items(*meals, new_days, all_slots, read_dish_bases(conn, dish_ids));

    if (day_labels) {
        rows::exec(conn, "UPDATE diet_plans SET days = ?, day_labels_json = ? WHERE id = ?",
                   {new_days, labels.is_array() ? Json(labels.dump()) : Json(), plan_id});
    } else {
        rows::exec(conn, "UPDATE diet_plans SET days = ? WHERE id = ?", {new_days, plan_id});
    }
    const auto old_rows = read_item_rows(conn, plan_id);
    if (!meals)
        for (const auto& r : old_rows)
            if (r.day >= 1 && r.day <= new_days) items.push_back(r);
    const SaveCounts counts = sync_item_rows(conn, plan_id, old_rows, items);
    rows::exec(conn, "UPDATE diet_plans SET updated_at = ? WHERE id = ?", {clock_util::now(), plan_id});
    return counts;
}

bool save_extras_on(SQLite::Database& conn, long long plan_id, const Json& meal_times, const Json& guidelines,
                    const Json& day_notes, const std::set<std::string>& slots) {
    const Json plan = rows::query_one(
        conn, "SELECT days, meal_times_json, guidelines_json, day_notes_json FROM diet_plans WHERE id = ?", {plan_id});
    if (plan.is_null()) throw NotFoundError("plan not found");
    const long long days = integer_of(plan["days"]).value_or(1);

    std::vector<std::pair<const char*, std::string>> changes;
    auto consider = [&](const char* column, const Json& supplied, const Json& cleaned) {
        if (supplied.is_null()) return;
        const Json& stored = plan[column];
        if (is_empty_value(cleaned) && stored.is_null()) return;
        std::string text = cleaned.dump();
        if (stored.is_string() && stored.get<std::string>() == text) return;
        changes.emplace_back(column, std::move(text));
    };
    consider("meal_times_json", meal_times, clean_meal_times(meal_times, slots));
    consider("guidelines_json", guidelines, clean_guidelines(guidelines));
    consider("day_notes_json", day_notes, clean_day_notes(day_notes, days));
    if (changes.empty()) return false;
    // Column names come from the three literals above.
    std::string sql = "UPDATE diet_plans SET ";
    Json params = Json::array();
    for (std::size_t i = 0; i < changes.size(); ++i) {
        sql += (i ? ", " : "") + std::string(changes[i].first) + " = ?";
        params.push_back(changes[i].second);
    }
    sql += " WHERE id = ?";
    params.push_back(plan_id);
    rows::exec(conn, sql, params);
    return true;
}

int save_notes_on(SQLite::Database& conn, long long plan_id, const Json& notes, const std::set<std::string>& slots) {
    const auto head = read_plan_head(conn, plan_id);
    if (!head) throw NotFoundError("plan not found");

    using Key = std::pair<long long, std::string>;
    std::map<Key, std::string> wanted;
    for (const auto& e : notes) {
        if (!e.is_object()) continue;
        const Json slot = e.value("slot", Json());
        if (!slot.is_string() || !slots.count(slot.get<std::string>())) continue;
        const Json note_v = e.value("note", Json());
        std::string note = note_v.is_string() ? text::cut_chars(text::trim(note_v.get<std::string>()), 1000) : "";
        const auto day = integer_of(e.value("day", Json()));
        if (!day) continue;
        if (note.empty() || *day < 1 || *day > head->days) continue;
        wanted[{*day, slot.get<std::string>()}] = std::move(note);
    }

    int written = 0;
    std::set<Key> met;
    SQLite::Statement st(conn, "SELECT id, day_number, meal_slot, note FROM plan_meal_notes WHERE plan_id = ? ORDER BY id");
    st.bind(1, static_cast<std::int64_t>(plan_id));
    std::vector<std::tuple<long long, Key, Json>> existing;
    while (st.executeStep()) {
        const Key k{st.getColumn(1).isNull() ? -1 : st.getColumn(1).getInt64(),
                    st.getColumn(2).isNull() ? std::string("\x01") : st.getColumn(2).getString()};
        existing.emplace_back(st.getColumn(0).getInt64(), k, column_json(st.getColumn(3)));
    }
    std::vector<long long> to_delete;
    for (const auto& [id, key, note] : existing) {
        auto w = wanted.find(key);
        if (met.count(key) || w == wanted.end()) {
            to_delete.push_back(id);
            continue;
        }
        met.insert(key);
        if (!(note.is_string() && note.get<std::string>() == w->second))
            written += rows::exec(conn, "UPDATE plan_meal_notes SET note = ? WHERE id = ?", {w->second, id});
    }
    if (!to_delete.empty()) {
        Json list = Json::array();
        for (const long long id : to_delete) list.push_back(id);
        written += rows::exec(conn, "DELETE FROM plan_meal_notes WHERE id IN (SELECT value FROM json_each(?))",
                              {list.dump()});
    }
    std::optional<SQLite::Statement> insert;
    for (const auto& [key, note] : wanted) {
        if (met.count(key)) continue;
        if (!insert)
            insert.emplace(conn, "INSERT INTO plan_meal_notes (plan_id, day_number, meal_slot, note) VALUES (?, ?, ?, ?)");
        insert->bind(1, static_cast<std::int64_t>(plan_id));
        insert->bind(2, static_cast<std::int64_t>(key.first));
        insert->bind(3, key.second);
        insert->bind(4, note);
        insert->exec();
        insert->reset();
        ++written;
    }
    return written;
}

}  // namespace

SaveCounts save_plan_meals(long long plan_id, const Json& meals, const std::optional<Json>& days,
                           const std::optional<Json>& day_labels) {
    if (!meals.is_array()) throw ValidationError("meals must be a list");
    const auto slots = meal_slots_service::all_keys();
    auto conn = data_store::get_conn();
    // Everything is read inside the write transaction: two saves of one plan must not both
    // diff against the same old rows.
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    const SaveCounts counts = save_meals_on(*conn, plan_id, &meals, days, day_labels, slots);
    tx.commit();
    return counts;
}

bool save_plan_extras(long long plan_id, const Json& meal_times, const Json& guidelines, const Json& day_notes) {
    const auto slots = meal_slots_service::all_keys();
    auto conn = data_store::get_conn();
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    const bool written = save_extras_on(*conn, plan_id, meal_times, guidelines, day_notes, slots);
    tx.commit();
    return written;
}

int save_plan_notes(long long plan_id, const Json& notes) {
    if (!notes.is_array()) throw ValidationError("notes must be a list");
    const auto slots = meal_slots_service::all_keys();
    auto conn = data_store::get_conn();
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    const int written = save_notes_on(*conn, plan_id, notes, slots);
    tx.commit();
    return written;
}

SaveCounts save_builder_plan(long long plan_id, const BuilderSave& save) {
    if (save.meals && !save.meals->is_array()) throw ValidationError("meals must be a list");
    if (save.notes && !save.notes->is_array()) throw ValidationError("notes must be a list");
    const auto slots = meal_slots_service::all_keys();
    auto conn = data_store::get_conn();
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    const SaveCounts counts = save_meals_on(*conn, plan_id, save.meals ? &*save.meals : nullptr, save.days, save.day_labels, slots);
    if (!save.meal_times.is_null() || !save.guidelines.is_null() || !save.day_notes.is_null())
        save_extras_on(*conn, plan_id, save.meal_times, save.guidelines, save.day_notes, slots);
    if (save.notes) save_notes_on(*conn, plan_id, *save.notes, slots);
    tx.commit();
    return counts;
}

// ==================================================================== status, copies, deletion

bool set_plan_status(long long plan_id, const std::string& status) {
    if (std::find(PLAN_STATUSES.begin(), PLAN_STATUSES.end(), status) == PLAN_STATUSES.end())
        throw ValidationError("invalid plan status");
    auto conn = data_store::get_conn();
    return rows::exec(*conn, "UPDATE diet_plans SET status = ?, updated_at = ? WHERE id = ?",
                      {status, clock_util::now(), plan_id}) > 0;
}

std::optional<long long> duplicate_plan(long long plan_id, const Json& target) {
    auto conn = data_store::get_conn();
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    const Json plan = rows::query_one(*conn, "SELECT * FROM diet_plans WHERE id = ?", {plan_id});
    if (plan.is_null()) return std::nullopt;
    std::string name = plan["name"].is_string() ? plan["name"].get<std::string>() : std::string();
    if (name.empty()) name = "Diet Plan";
    name = text::cut_chars(name + " (copy)", PLAN_NAME_MAX);

    // A plan whose client row is gone (an older database, or one restored without it) is
    // copied without a client rather than refused by the foreign key.
    Json client_id = plan["client_id"];
    if (!client_id.is_null() &&
        rows::query_one(*conn, "SELECT id FROM clients WHERE id = ?", Json::array({client_id})).is_null())
        client_id = nullptr;

    auto pick = [&](const char* group, const char* key, const char* column) {
        bool present = false;
        const double v = target_value(target, group, key, present);
        return present && v != 0 ? Json(v) : plan[column];
    };
    rows::exec(*conn,
               "INSERT INTO diet_plans (client_id, name, days, start_date, target_calories, target_protein, "
               "target_carbs, target_fat, status, updated_at, day_labels_json, meal_times_json, guidelines_json, "
               "day_notes_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'draft', ?, ?, ?, ?, ?)",
               {client_id, name, plan["days"], clock_util::today(),
                pick(nullptr, "target_calories", "target_calories"), pick("macros", "protein_g", "target_protein"),
                pick("macros", "carbs_g", "target_carbs"), pick("macros", "fat_g", "target_fat"), clock_util::now(),
                plan["day_labels_json"], plan["meal_times_json"], plan["guidelines_json"], plan["day_notes_json"]});
    const long long copy = conn->getLastInsertRowid();
    rows::exec(*conn,
               std::string("INSERT INTO plan_meals (plan_id, ") + ITEM_COLUMNS + ") SELECT ?, " + ITEM_COLUMNS +
                   " FROM plan_meals WHERE plan_id = ? ORDER BY id",
               {copy, plan_id});
    rows::exec(*conn,
               "INSERT INTO plan_meal_notes (plan_id, day_number, meal_slot, note) "
               "SELECT ?, day_number, meal_slot, note FROM plan_meal_notes WHERE plan_id = ? ORDER BY id",
               {copy, plan_id});
    tx.commit();
    return copy;
}

void delete_plan(long long plan_id) {
    auto conn = data_store::get_conn();
    rows::exec(*conn, "DELETE FROM diet_plans WHERE id = ?", {plan_id});
}

// ==================================================================== saved meals

namespace {

Json saved_meal_record(long long id, const Json& name, const Json& items_json) {
    Json items = Json::array();
    if (items_json.is_string()) {
        Json parsed = parse_json(items_json.get<std::string>());
        if (parsed.is_array()) items = std::move(parsed);
    }
    return {{"id", id}, {"name", name}, {"items", std::move(items)}};
}

}  // namespace

Json list_saved_meals() {
    auto conn = data_store::get_conn();
    Json out = Json::array();
    SQLite::Statement st(*conn, "SELECT id, name, items_json FROM saved_meals ORDER BY id DESC");
    while (st.executeStep())
        out.push_back(saved_meal_record(st.getColumn(0).getInt64(), column_json(st.getColumn(1)),
                                        column_json(st.getColumn(2))));
    return out;
}

Json create_saved_meal(const Json& name_v, const Json& items) {
    const std::string name = name_v.is_string() ? text::cut_chars(text::trim(name_v.get<std::string>()), PLAN_NAME_MAX) : "";
    Json cleaned = Json::array();
    if (items.is_array()) {
        for (const auto& item : items) {
            if (!item.is_object() || !item.contains("dish_id")) continue;
            const auto dish_id = integer_of(item["dish_id"]);
            const auto servings = number_from(item.contains("servings") ? item["servings"] : Json(1));
            if (!dish_id || !servings || !std::isfinite(*servings) || !(*servings > 0)) continue;
            Json e = {{"dish_id", *dish_id}, {"servings", *servings}};
            if (const auto snap = internal::measure_snapshot(item)) {
                e["measure_label"] = snap->label;
                e["measure_quantity"] = snap->quantity;
                e["measure_grams"] = snap->grams;
                e["measure_unit"] = snap->unit;
                e["total_grams"] = snap->total;
            } else {
                internal::check_servings(*servings);
            }
            Json alternatives = internal::clean_alternatives(item, nullptr);
            if (!alternatives.is_null()) e["alternatives"] = std::move(alternatives);
            cleaned.push_back(std::move(e));
        }
    }
    if (name.empty() || cleaned.empty()) return nullptr;
    auto conn = data_store::get_conn();
    rows::exec(*conn, "INSERT INTO saved_meals (name, items_json) VALUES (?, ?)", {name, cleaned.dump()});
    return {{"id", conn->getLastInsertRowid()}, {"name", name}, {"items", std::move(cleaned)}};
}

void delete_saved_meal(long long saved_id) {
    auto conn = data_store::get_conn();
    rows::exec(*conn, "DELETE FROM saved_meals WHERE id = ?", {saved_id});
}

}  // namespace plans_service
