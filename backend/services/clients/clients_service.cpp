#include "services/clients/clients_service.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/numbers.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "nutrition/targets.hpp"
#include "common/form_values.hpp"
#include "services/clients/measurements_service.hpp"
#include "services/clients/medical_conditions_service.hpp"
#include "services/clients/reproductive_health_service.hpp"

namespace clients_service {

constinit const std::array<std::string_view, 53> CLIENT_FIELDS = {
    "pregnancy_status", "breastfeeding_status", "cycle_regularity", "menopausal_status", "cycle_length_days",
    "last_period_date", "contraception_type", "reproductive_notes", "typical_breakfast", "typical_lunch",
    "typical_dinner", "typical_snacks", "eating_pattern", "food_cravings", "name", "age", "gender", "phone",
    "email", "occupation", "location", "height_cm", "weight_kg", "target_weight_kg", "waist_cm", "hip_cm",
    "muac_cm", "activity_level", "goal", "medical_condition", "medications", "previous_surgeries", "allergies",
    "digestive_issues", "food_preference", "meals_per_day", "breakfast_time", "lunch_time", "dinner_time",
    "water_intake", "likes", "dislikes", "foods_cannot_eat", "favorite_snacks", "favorite_fruits",
    "favorite_vegetables", "exercise_details", "sleep_hours", "stress_level", "cooking_pref", "lifestyle",
    "special_requirements", "notes",
};

constinit const std::array<std::string_view, 6> FLOAT_FIELDS = {"height_cm", "weight_kg", "target_weight_kg",
                                                                 "waist_cm",  "hip_cm",    "muac_cm"};

constinit const std::array<std::string_view, 5> CUSTOM_TARGET_FIELDS = {
    "custom_calories", "custom_protein_g", "custom_carbs_g", "custom_fat_g", "custom_fiber_g"};

constinit const std::array<Option, 2> GENDERS = {{{"male", "Male"}, {"female", "Female"}}};

constinit const std::array<Option, 5> ACTIVITY_LEVELS = {{
    {"sedentary", "Sedentary (little / no exercise)"},
    {"light", "Light (1-3 days/week)"},
    {"moderate", "Moderate (3-5 days/week)"},
    {"active", "Active (6-7 days/week)"},
    {"very_active", "Very Active (hard exercise / labour)"},
}};

constinit const std::array<Option, 13> GOALS = {{
    {"loss", "Weight Loss"},
    {"gain", "Weight Gain"},
    {"muscle", "Muscle Gain"},
    {"maintain", "Maintenance"},
    {"sports", "Sports Performance"},
    {"pregnancy", "Pregnancy"},
    {"postpartum", "Postpartum / Lactation"},
    {"general", "General Health"},
    {"diabetes", "Diabetes Management"},
    {"pcos", "PCOS Management"},
    {"thyroid", "Thyroid Management"},
    {"cholesterol", "Cholesterol Management"},
    {"other", "Other"},
}};

constinit const std::array<Option, 4> FOOD_PREFS = {{
    {"veg", "Vegetarian"},
    {"nonveg", "Non-Vegetarian"},
    {"egg", "Eggetarian"},
    {"jain", "Jain"},
}};

namespace {

constexpr std::string_view TYPICAL_DIET_FIELDS[] = {"typical_breakfast", "typical_lunch", "typical_dinner",
                                                    "typical_snacks",    "eating_pattern", "food_cravings"};
constexpr std::size_t TYPICAL_DIET_MAX_CHARS = 4000;
constexpr std::array<std::string_view, 6> TYPICAL_DIET_FIELDS_LIST = {
    "typical_breakfast", "typical_lunch", "typical_dinner", "typical_snacks", "eating_pattern", "food_cravings"};

// Free text the form leaves open gets a generous limit, so that a pasted document never
// lands in a record: a line's worth for names and contact details, a few pages for notes.
constexpr std::array<std::string_view, 13> SHORT_TEXT_FIELDS = {
    "name",          "phone",      "email",      "occupation", "location",    "meals_per_day", "breakfast_time",
    "lunch_time",    "dinner_time", "water_intake", "sleep_hours", "stress_level", "gender"};
constexpr std::size_t SHORT_TEXT_MAX_CHARS = 200;
constexpr std::size_t LONG_TEXT_MAX_CHARS = 10000;

std::size_t text_limit(std::string_view field) {
    for (const auto f : SHORT_TEXT_FIELDS)
        if (f == field) return SHORT_TEXT_MAX_CHARS;
    return LONG_TEXT_MAX_CHARS;
}

// "Previous surgeries" from previous_surgeries.
std::string field_label(std::string_view field) {
    std::string label(field);
    for (char& c : label)
        if (c == '_') c = ' ';
    if (!label.empty() && label[0] >= 'a' && label[0] <= 'z') label[0] = static_cast<char>(label[0] - 32);
    return label;
}

// Labels for the refusal of a number field that holds text.
constexpr Option NUMBER_LABELS[] = {{"height_cm", "Height"}, {"weight_kg", "Weight"}, {"target_weight_kg", "Target weight"},
                                    {"waist_cm", "Waist"},   {"hip_cm", "Hip"},       {"muac_cm", "MUAC"}};

constexpr long long AGE_MIN = 1, AGE_MAX = 120;
constexpr double HEIGHT_MIN_CM = 30, HEIGHT_MAX_CM = 250;

// No day's target reaches this in kcal or in grams; past it an entry is a typing slip.
constexpr double OVERRIDE_MAX = 10000;
constexpr Option OVERRIDE_LABELS[] = {{"custom_calories", "Calories (kcal)"}, {"custom_protein_g", "Protein (g)"},
                                      {"custom_carbs_g", "Carbohydrate (g)"},  {"custom_fat_g", "Fat (g)"},
                                      {"custom_fiber_g", "Fibre (g)"}};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view v) {
    for (const auto x : list)
        if (x == v) return true;
    return false;
}

template <std::size_t N>
Json options(const std::array<Option, N>& table) {
    Json out = Json::array();
    for (const auto& [k, label] : table) out.push_back({{"key", k}, {"label", label}});
    return out;
}

std::optional<double> number_of(const Json& client, const char* key) {
    auto it = client.find(key);
    if (it == client.end()) return std::nullopt;
    return form_values::as_number(*it);
}

std::string text_of(const Json& client, const char* key) {
    auto it = client.find(key);
    return it != client.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string like_pattern(const std::string& text) {
    std::string out = "%";
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    return out + "%";
}

bool conditions_marked(const Json& form) {
    const auto marker = form_values::text(form, "conditions_present");
    return marker && !marker->empty();
}

// Non-ASCII characters count as letters: names are often written in Indian scripts.
bool letter_or_digit(unsigned char c) { return c >= 0x80 || std::isalnum(c); }

// The first characters (whole UTF-8 sequences) of the first two words, upper-cased.
std::string initials_of(const std::string& name) {
    std::string cleaned = name;
    for (char& c : cleaned)
        if (!letter_or_digit(static_cast<unsigned char>(c))) c = ' ';
    std::string out;
    int words = 0;
    for (std::size_t i = 0; i < cleaned.size() && words < 2;) {
        if (cleaned[i] == ' ') {
            ++i;
            continue;
        }
        std::string first = form_values::cut_chars(std::string_view(cleaned).substr(i), 1);
        if (first.size() == 1) first[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(first[0])));
        out += first;
        ++words;
        while (i < cleaned.size() && cleaned[i] != ' ') ++i;
    }
    return out.empty() ? "?" : out;
}

// Form text is not guaranteed to be valid UTF-8; a stray byte must not fail the save.
std::string list_json(const Json& list) { return list.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string columns_sql(const std::vector<std::string>& cols) {
    std::string out;
    for (const auto& c : cols) out += (out.empty() ? "" : ", ") + c;
    return out;
}

}  // namespace

std::optional<std::string> goal_label(std::string_view key) {
    for (const auto& [k, label] : GOALS)
        if (k == key) return std::string(label);
    return std::nullopt;
}

std::optional<std::string> food_pref_label(std::string_view key) {
    for (const auto& [k, label] : FOOD_PREFS)
        if (k == key) return std::string(label);
    return std::nullopt;
}

std::string text_limit_message(std::string_view field) {
    return field_label(field) + " must contain at most " + std::to_string(text_limit(field)) + " characters.";
}

std::optional<std::string> field_of_text_limit(const std::string& message) {
    for (const auto field : CLIENT_FIELDS)
        if (message == text_limit_message(field)) return std::string(field);
    return std::nullopt;
}

Json options_json() {
    return {{"GENDERS", options(GENDERS)},
            {"ACTIVITY_LEVELS", options(ACTIVITY_LEVELS)},
            {"GOALS", options(GOALS)},
            {"FOOD_PREFS", options(FOOD_PREFS)}};
}

Json clean(const Json& form) {
    Json out = Json::object();
    for (const auto field : CLIENT_FIELDS) {
        const std::string key(field);
        const auto value = form_values::trimmed(form, field);
        if (!value) {
            out[key] = nullptr;
        } else if (field == "age") {
            const auto age = numbers::parse_int(*value);
            if (!age) throw ValidationError("Age must be a whole number.");
            // An impossible age still yields a BMR (age 250 gives 189 kcal), so refuse it here.
            if (*age < AGE_MIN || *age > AGE_MAX) throw ValidationError("Age must be from 1 to 120 years.");
            out[key] = *age;
        } else if (in(FLOAT_FIELDS, field)) {
            const auto number = numbers::parse_double(*value);
            if (!number) {
                std::string label = key;
                for (const auto& [k, l] : NUMBER_LABELS)
                    if (k == field) label = std::string(l);
                throw ValidationError(label + " must be a valid number.");
            }
            if (field == "height_cm" && !(*number >= HEIGHT_MIN_CM && *number <= HEIGHT_MAX_CM))
                throw ValidationError("Height must be from 30 to 250 cm.");
            if (field == "target_weight_kg" && !(*number >= 1 && *number <= 350))
                throw ValidationError("Target weight must be from 1 to 350 kg.");
            out[key] = *number;
        } else {
            out[key] = *value;
        }
    }
    for (const auto field : TYPICAL_DIET_FIELDS) {
        const Json& v = out[std::string(field)];
        if (v.is_string() && form_values::char_count(v.get<std::string>()) > TYPICAL_DIET_MAX_CHARS)
            throw ValidationError("Typical Diet fields must contain at most 4000 characters.");
    }
    for (const auto field : CLIENT_FIELDS) {
        if (in(TYPICAL_DIET_FIELDS_LIST, field)) continue;
        const Json& v = out[std::string(field)];
        if (!v.is_string()) continue;
        const std::size_t max = text_limit(field);
        if (form_values::char_count(v.get<std::string>()) > max) throw ValidationError(text_limit_message(field));
    }
    if (conditions_marked(form)) out["medical_conditions"] = medical_conditions_service::from_form(form);
    const Json measurements = measurements_service::clean(form);
    for (const auto& [k, v] : measurements.items()) out[k] = v;
    const Json reproductive = reproductive_health_service::clean(form);
    for (const auto& [k, v] : reproductive.items()) out[k] = v;
    return out;
}

Json clean_targets(const Json& form) {
    Json out = Json::object();
    for (const auto field : CUSTOM_TARGET_FIELDS) {
        const std::string key(field);
        out[key] = nullptr;
        const auto raw = form_values::trimmed(form, field);
        if (!raw) continue;
        // A typed entry that cannot be a target is refused: turned into null it would clear the
        // target the dietitian had set, while the page said the targets were updated.
        const auto number = numbers::parse_double(*raw);
        const double whole = number ? numbers::round_half_even(*number, 0) : 0;
        if (!(whole > 0 && whole <= OVERRIDE_MAX)) {
            std::string label = key;
            for (const auto& [k, l] : OVERRIDE_LABELS)
                if (k == field) label = std::string(l);
            throw ValidationError(label + " must be a number from 1 to 10000, or blank to use the calculated value.");
        }
        out[key] = static_cast<long long>(whole);
    }
    return out;
}

long long add_client(const Json& form) {
    const Json cleaned = clean(form);
    const Json custom = clean_targets(form);
    const Json conditions = cleaned.contains("medical_conditions") ? cleaned["medical_conditions"] : Json::array();

    std::vector<std::string> cols;
    Json params = Json::array();
    for (const auto f : CLIENT_FIELDS) {
        cols.emplace_back(f);
        params.push_back(cleaned[std::string(f)]);
    }
    for (const auto f : CUSTOM_TARGET_FIELDS) {
        cols.emplace_back(f);
        params.push_back(custom[std::string(f)]);
    }
    cols.emplace_back("medical_conditions_json");
    params.push_back(list_json(conditions));
    for (const auto& m : measurements_service::FIELDS) {
        cols.push_back("baseline_" + std::string(m.field));
        params.push_back(cleaned[std::string(m.field)]);
    }
    cols.emplace_back("baseline_date");
    params.push_back(clock_util::today());

    std::string marks;
    for (std::size_t i = 0; i < cols.size(); ++i) marks += i ? ", ?" : "?";
    auto conn = data_store::get_conn();
    // Taken up front: a deferred transaction that reads and then writes fails at once with
    // "database is locked" when another write (a double submit) got in between.
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    rows::exec(*conn, "INSERT INTO clients (" + columns_sql(cols) + ") VALUES (" + marks + ")", params);
    const long long id = conn->getLastInsertRowid();
    tx.commit();
    return id;
}

void update_client(long long client_id, const Json& form) {
    Json cleaned = clean(form);
    const Json custom = clean_targets(form);
    auto conn = data_store::get_conn();
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    const Json stored = rows::query_one(*conn, "SELECT * FROM clients WHERE id = ?", {client_id});
    if (stored.is_null()) return;
    for (const auto f : reproductive_health_service::FIELDS)
        if (!form_values::has(form, f)) cleaned[std::string(f)] = stored[std::string(f)];

    std::string sets;
    Json params = Json::array();
    auto add = [&](const std::string& col, const Json& value) {
        sets += (sets.empty() ? "" : ", ") + col + " = ?";
        params.push_back(value);
    };
    for (const auto f : CLIENT_FIELDS) add(std::string(f), cleaned[std::string(f)]);
    for (const auto f : CUSTOM_TARGET_FIELDS) add(std::string(f), custom[std::string(f)]);
    if (cleaned.contains("medical_conditions")) add("medical_conditions_json", list_json(cleaned["medical_conditions"]));
    params.push_back(client_id);
    rows::exec(*conn, "UPDATE clients SET " + sets + " WHERE id = ?", params);
    tx.commit();
}

Json get_client(long long client_id) {
    auto conn = data_store::get_conn();
    return rows::query_one(*conn, "SELECT * FROM clients WHERE id = ?", {client_id});
}

Json list_clients(const std::optional<std::string>& search) { return list_clients(search, {}); }

namespace {

// The list reads every client on each request, so it talks to SQLite directly: one type check
// per column and no column wrapper objects.
class ListStatement {
public:
    ListStatement(SQLite::Database& conn, const std::string& sql) : db_(conn.getHandle()) {
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st_, nullptr) != SQLITE_OK) throw SQLite::Exception(db_, sqlite3_errcode(db_));
    }
    ~ListStatement() { sqlite3_finalize(st_); }
    ListStatement(const ListStatement&) = delete;
    ListStatement& operator=(const ListStatement&) = delete;

    void bind_text(int i, const std::string& v) { sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
    void bind_int(int i, long long v) { sqlite3_bind_int64(st_, i, v); }
    bool step() {
        const int rc = sqlite3_step(st_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw SQLite::Exception(db_, rc);
    }
    int columns() const { return sqlite3_column_count(st_); }
    const char* name(int i) const { return sqlite3_column_name(st_, i); }
    int type(int i) const { return sqlite3_column_type(st_, i); }
    long long integer(int i) const { return sqlite3_column_int64(st_, i); }
    // INTEGER -> integer, REAL -> float, NULL -> null, TEXT and BLOB -> their bytes as text.
    Json value(int i) const {
        switch (type(i)) {
            case SQLITE_INTEGER: return static_cast<std::int64_t>(integer(i));
            case SQLITE_FLOAT: return sqlite3_column_double(st_, i);
            case SQLITE_NULL: return nullptr;
            default: return bytes(i);
        }
    }
    // The bytes of a TEXT or BLOB value; "" for anything else.
    std::string text(int i) const {
        const int t = type(i);
        return t == SQLITE_TEXT || t == SQLITE_BLOB ? bytes(i) : std::string();
    }

private:
    std::string bytes(int i) const {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(st_, i));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, i))) : std::string();
    }
    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
};

// Runs the list's one or two selects of `select` (the column list) in list order, handing
// each row to `on_row`.
template <typename OnRow>
void each_listed(SQLite::Database& conn, const std::string& select, const std::optional<std::string>& search, OnRow&& on_row) {
    auto run = [&](const std::string& sql, const std::vector<std::string>& params) {
        ListStatement stmt(conn, sql);
        for (std::size_t i = 0; i < params.size(); ++i) stmt.bind_text(static_cast<int>(i + 1), params[i]);
        while (stmt.step()) on_row(stmt);
    };
    const std::string text = search ? form_values::trim(*search) : std::string();
    if (text.empty()) return run("SELECT " + select + " FROM clients ORDER BY created_at DESC, id DESC", {});

    const std::string pattern = like_pattern(text);
    run("SELECT " + select + " FROM clients WHERE name LIKE ?1 ESCAPE '\\' OR phone LIKE ?1 ESCAPE '\\' ORDER BY name, id",
        {pattern});
    const std::string needle = form_values::ascii_lower(text);
    std::vector<std::string> params = {pattern};
    std::string marks;
    for (const auto& [key, label] : GOALS) {
        if (form_values::ascii_lower(label).find(needle) == std::string::npos) continue;
        params.emplace_back(key);
        marks += marks.empty() ? "?" : ", ?";
    }
    if (marks.empty()) return;
    // Only the number of placeholders depends on the search, never the SQL text itself.
    run("SELECT " + select + " FROM clients "
        "WHERE NOT (coalesce(name LIKE ?1 ESCAPE '\\', 0) OR coalesce(phone LIKE ?1 ESCAPE '\\', 0)) "
        "AND goal IN (" + marks + ") ORDER BY name, id",
        params);
}

}  // namespace

Json list_clients(const std::optional<std::string>& search, std::span<const std::string_view> columns) {
    std::string select = "*";
    if (!columns.empty()) {
        select.clear();
        for (const auto c : columns) {
            const bool known = c == "id" || c == "created_at" || c == "consent_date" || in(CLIENT_FIELDS, c) ||
                               in(CUSTOM_TARGET_FIELDS, c) || c.rfind("baseline_", 0) == 0 || c == "medical_conditions_json";
            if (!known || c.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") != std::string_view::npos)
                throw std::invalid_argument("not a client column: " + std::string(c));
            select += (select.empty() ? "" : ", ") + std::string(c);
        }
    }
    auto conn = data_store::get_conn();
    // A clients row has some 75 columns; appending them straight to the object (the names of
    // one SELECT are unique) avoids a key search per column.
    Json out = Json::array();
    std::vector<std::string> names;
    each_listed(*conn, select, search, [&](const ListStatement& stmt) {
        const int n = stmt.columns();
        if (names.empty())
            for (int i = 0; i < n; ++i) names.emplace_back(stmt.name(i));
        Json row = Json::object();
        auto& obj = row.get_ref<Json::object_t&>();
        obj.reserve(n);
        for (int i = 0; i < n; ++i) obj.emplace_back(names[i], stmt.value(i));
        out.push_back(std::move(row));
    });
    return out;
}

std::vector<ListedClient> list_client_summaries(const std::optional<std::string>& search) {
    constexpr const char* COLUMNS = "id, name, phone, email, age, goal, food_preference, created_at";
    auto conn = data_store::get_conn();
    std::vector<ListedClient> out;
    auto read = [&](const ListStatement& st) {
        out.push_back({st.integer(0), st.text(1), st.value(2), st.value(3), st.value(4), st.text(5), st.text(6), st.text(7)});
    };
    if (search && !form_values::trim(*search).empty()) {
        each_listed(*conn, COLUMNS, search, read);
        return out;
    }
    // Newest first, ordered here: SQLite's sorter took most of the read's time, copying every
    // row it sorts. The order is SQLite's for created_at DESC, id DESC: created_at is a TEXT
    // column, so it holds text (compared bytewise), a blob (after any text) or null (last).
    std::vector<int> kind;  // 0 null, 1 text, 2 blob
    ListStatement stmt(*conn, std::string("SELECT ") + COLUMNS + " FROM clients");
    while (stmt.step()) {
        read(stmt);
        const int t = stmt.type(7);
        kind.push_back(t == SQLITE_NULL ? 0 : t == SQLITE_BLOB ? 2 : 1);
    }
    std::vector<std::size_t> order(out.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (kind[a] != kind[b]) return kind[a] > kind[b];
        if (const int c = out[a].created_at.compare(out[b].created_at); c != 0) return c > 0;
        return out[a].id > out[b].id;
    });
    std::vector<ListedClient> sorted;
    sorted.reserve(out.size());
    for (const std::size_t i : order) sorted.push_back(std::move(out[i]));
    return sorted;
}

void delete_client(long long client_id) {
    auto conn = data_store::get_conn();
    rows::exec(*conn, "DELETE FROM clients WHERE id = ?", {client_id});
}

Json nutrition_profile(const Json& client) {
    if (!client.is_object()) return targets::apply_target_overrides(targets::full_profile({}, {}, {}, {}, "", ""), nullptr);
    std::optional<std::string> gender;
    if (client.contains("gender") && client["gender"].is_string()) gender = client["gender"].get<std::string>();
    const Json profile = targets::full_profile(number_of(client, "weight_kg"), number_of(client, "height_cm"),
                                               number_of(client, "age"), gender, text_of(client, "activity_level"),
                                               text_of(client, "goal"));
    Json custom = Json::object();
    for (const auto key : targets::CUSTOM_TARGET_KEYS) {
        const std::string col = "custom_" + std::string(key);
        custom[std::string(key)] = client.contains(col) ? client[col] : Json(nullptr);
    }
    return targets::apply_target_overrides(profile, custom);
}

Json life_stage(const Json& client, const std::string& today) {
    const auto age = number_of(client, "age");
    const bool pregnant = text_of(client, "pregnancy_status") == "yes";
    const bool lactating = text_of(client, "breastfeeding_status") == "yes" || text_of(client, "goal") == "postpartum";
    Json out = {{"child", age && *age < 18}, {"pregnant", pregnant}, {"lactating", lactating},
                {"gestation_week", nullptr}, {"gestation_day", nullptr}};
    if (!pregnant) return out;
    const auto lmp = form_values::day_index(text_of(client, "last_period_date"));
    const auto now = form_values::day_index(today);
    if (!lmp || !now) return out;
    const long long days = *now - *lmp;
    if (days < 0 || days > 44 * 7) return out;
    out["gestation_week"] = days / 7;
    out["gestation_day"] = days % 7;
    return out;
}

int weight_goal_direction(const Json& client, std::optional<double> start_kg) {
    const std::string goal = text_of(client, "goal");
    if (text_of(client, "pregnancy_status") == "yes" || goal == "pregnancy") return 1;
    if (const auto age = number_of(client, "age"); age && *age < 18) return 1;
    const auto target = number_of(client, "target_weight_kg");
    const auto start = start_kg ? start_kg : number_of(client, "weight_kg");
    if (target && start && std::fabs(*target - *start) >= 0.1) return *target > *start ? 1 : -1;
    if (goal == "gain" || goal == "muscle") return 1;
    if (goal == "loss") return -1;
    return 0;
}

namespace {

Json creation_entry(const Json& c) {
    const Json p = nutrition_profile(c);
    const std::string name = form_values::trim(text_of(c, "name"));
    const std::string goal = text_of(c, "goal");
    const std::string pref = text_of(c, "food_preference");
    const Json macros = p["macros"].is_object() ? p["macros"] : Json::object();
    auto macro = [&](const char* k) { return macros.contains(k) ? macros[k] : Json(nullptr); };
    Json e = Json::object();
    e["id"] = c["id"];
    e["name"] = name.empty() ? "Unnamed client" : name;
    e["initials"] = initials_of(name);
    e["goal"] = goal.empty() ? "Goal not set" : goal_label(goal).value_or(goal);
    e["food_preference"] = pref.empty() ? "Diet not set" : food_pref_label(pref).value_or(pref);
    e["target_calories"] = p["target_calories"];
    e["protein_g"] = macro("protein_g");
    e["carbs_g"] = macro("carbs_g");
    e["fat_g"] = macro("fat_g");
    e["fiber_g"] = macro("fiber_g");
    const auto cal = form_values::as_number(p["target_calories"]);
    e["has_targets"] = cal && *cal != 0;
    return e;
}

}  // namespace

Json plan_creation_clients() {
    Json out = Json::array();
    for (const auto& c : list_clients()) out.push_back(creation_entry(c));
    return out;
}

Json plan_creation_clients(const std::optional<std::string>& search, int limit, std::optional<long long> also) {
    auto conn = data_store::get_conn();
    const std::string text = search ? form_values::trim(*search) : std::string();
    const Json lim = static_cast<std::int64_t>(std::max(limit, 1));
    const Json rows = text.empty()
                          ? rows::query(*conn, "SELECT * FROM clients ORDER BY created_at DESC, id DESC LIMIT ?", Json::array({lim}))
                          : rows::query(*conn,
                                        "SELECT * FROM clients WHERE name LIKE ?1 ESCAPE '\\' OR phone LIKE ?1 ESCAPE '\\' "
                                        "ORDER BY lower(ifnull(name, '')), id DESC LIMIT ?2",
                                        Json::array({like_pattern(text), lim}));
    Json out = Json::array();
    bool has_also = false;
    for (const auto& c : rows) {
        has_also = has_also || (also && c["id"] == Json(*also));
        out.push_back(creation_entry(c));
    }
    if (also && !has_also)
        if (const Json c = get_client(*also); !c.is_null()) out.push_back(creation_entry(c));
    return out;
}

void set_targets(long long client_id, const Json& form) {
    const Json custom = clean_targets(form);
    auto conn = data_store::get_conn();
    rows::exec(*conn,
               "UPDATE clients SET custom_calories = ?, custom_protein_g = ?, custom_carbs_g = ?, custom_fat_g = ?, "
               "custom_fiber_g = ? WHERE id = ?",
               {custom["custom_calories"], custom["custom_protein_g"], custom["custom_carbs_g"], custom["custom_fat_g"],
                custom["custom_fiber_g"], client_id});
}

void clear_targets(long long client_id) {
    auto conn = data_store::get_conn();
    rows::exec(*conn,
               "UPDATE clients SET custom_calories = NULL, custom_protein_g = NULL, custom_carbs_g = NULL, "
               "custom_fat_g = NULL, custom_fiber_g = NULL WHERE id = ?",
               {client_id});
}

long long count_clients() {
    auto conn = data_store::get_conn();
    return conn->execAndGet("SELECT COUNT(*) FROM clients").getInt64();
}

void set_consent(long long client_id, const std::optional<std::string>& date) {
    auto conn = data_store::get_conn();
    rows::exec(*conn, "UPDATE clients SET consent_date = ? WHERE id = ?",
               {date ? Json(*date) : Json(nullptr), client_id});
}

std::unordered_map<long long, NewestPlan> newest_plans() {
    auto conn = data_store::get_conn();
    // One pass over the table in id order, the last plan seen of a client being its newest:
    // grouping through the client index costs a row lookup per plan.
    ListStatement q(*conn, "SELECT client_id, id, status, days FROM diet_plans WHERE client_id IS NOT NULL ORDER BY id");
    std::unordered_map<long long, NewestPlan> out;
    while (q.step()) {
        if (q.type(0) != SQLITE_INTEGER) continue;
        out.insert_or_assign(q.integer(0), NewestPlan{q.integer(1), q.value(2), q.value(3)});
    }
    return out;
}

std::unordered_map<long long, NewestPlan> newest_plans(std::span<const long long> clients) {
    std::unordered_map<long long, NewestPlan> out;
    if (clients.empty()) return out;
    std::string marks;
    for (std::size_t i = 0; i < clients.size(); ++i) marks += i ? ", ?" : "?";
    auto conn = data_store::get_conn();
    ListStatement q(*conn, "SELECT client_id, id, status, days FROM diet_plans WHERE id IN "
                           "(SELECT max(id) FROM diet_plans WHERE client_id IN (" + marks + ") GROUP BY client_id)");
    for (std::size_t i = 0; i < clients.size(); ++i) q.bind_int(static_cast<int>(i + 1), clients[i]);
    while (q.step()) {
        if (q.type(0) != SQLITE_INTEGER) continue;
        out.insert_or_assign(q.integer(0), NewestPlan{q.integer(1), q.value(2), q.value(3)});
    }
    return out;
}

}  // namespace clients_service
