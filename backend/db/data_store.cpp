#include "db/data_store.hpp"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/paths.hpp"
#include "nutrition/nutrients.hpp"
#include "services/meal_slots_service.hpp"

namespace data_store {

namespace {

constexpr int BUSY_TIMEOUT_MS = 5000;

// The write bridge points one request at a private clone while concurrent requests keep the
// real database, so the override must never leak across threads.
thread_local std::optional<std::string> request_db;

bool plain_identifier(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return !(name.front() >= '0' && name.front() <= '9');
}

std::string read_schema_text(const std::filesystem::path& script) {
    std::ifstream in(script, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read the schema script " + script.string());
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw std::runtime_error("Cannot read the schema script " + script.string());
    std::string sql = text.str();
    if (sql.rfind("\xEF\xBB\xBF", 0) == 0) sql.erase(0, 3);  // an editor's byte-order mark
    return sql;
}

void create_partial_unique_indexes(SQLite::Database& conn) {
    // At most one dish copies a given recipe and at most one wraps a given ingredient.
    conn.exec(
        "CREATE UNIQUE INDEX IF NOT EXISTS idx_dishes_recipe_ref ON dishes(recipe_ref) "
        "WHERE recipe_ref IS NOT NULL");
    conn.exec(
        "CREATE UNIQUE INDEX IF NOT EXISTS idx_dishes_ingredient_ref ON dishes(ingredient_ref) "
        "WHERE ingredient_ref IS NOT NULL");
}

// The Food Database list and its counts read only these columns of every food; a narrow index
// spares reading every wide row. They name migrated columns, so they are made after them.
void create_listing_indexes(SQLite::Database& conn) {
    conn.exec("CREATE INDEX IF NOT EXISTS idx_ingredients_listing ON ingredients(source, food_group, name)");
    conn.exec(
        "CREATE INDEX IF NOT EXISTS idx_dishes_listing ON dishes(ingredient_ref, source, category, verified, name)");
}

}  // namespace

std::string db_path() {
    if (const char* env = std::getenv("DIET_DB"); env && *env) return env;
    return (paths::install_dir() / "diet.db").string();
}

std::string current_db_path() {
    if (request_db && !request_db->empty()) return *request_db;
    return db_path();
}

std::unique_ptr<SQLite::Database> open_db(const std::string& path) {
    auto conn = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, BUSY_TIMEOUT_MS);
    conn->exec("PRAGMA foreign_keys = ON");
    return conn;
}

std::unique_ptr<SQLite::Database> get_conn() { return open_db(current_db_path()); }

OverrideToken set_request_db(const std::string& path) {
    OverrideToken token{request_db.value_or(std::string{}), request_db.has_value()};
    request_db = path;
    return token;
}

void reset_request_db(const OverrideToken& token) {
    if (token.had_previous) {
        request_db = token.previous;
    } else {
        request_db.reset();
    }
}

std::filesystem::path schema_path() { return paths::schema_file(); }

void run_schema(SQLite::Database& conn, const std::filesystem::path& script) {
    conn.exec(read_schema_text(script));
}

void add_missing_columns(SQLite::Database& conn, std::string_view table, std::span<const Column> columns) {
    if (!plain_identifier(table)) throw std::invalid_argument("not a table name: " + std::string(table));
    std::set<std::string, std::less<>> present;
    {
        SQLite::Statement info(conn, "SELECT name FROM pragma_table_info(?)");
        info.bind(1, std::string(table));
        while (info.executeStep()) present.insert(info.getColumn(0).getString());
    }
    for (const Column& col : columns) {
        if (!plain_identifier(col.name)) throw std::invalid_argument("not a column name: " + std::string(col.name));
        if (present.count(col.name)) continue;
        conn.exec("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(col.name) + " " +
                  std::string(col.decl));
        present.emplace(col.name);
    }
}

void migrate(SQLite::Database& conn) {
    add_missing_columns(conn, "clients", CLIENT_EXTRA_COLUMNS);
    add_missing_columns(conn, "client_progress", PROGRESS_ISSUE_COLUMNS);
    add_missing_columns(conn, "client_progress", PROGRESS_MEASURE_COLUMNS);
    add_missing_columns(conn, "dishes", DISH_EXTRA_COLUMNS);
    add_missing_columns(conn, "practice", PRACTICE_EXTRA_COLUMNS);
    add_missing_columns(conn, "ingredients", INGREDIENT_EXTRA_COLUMNS);
    add_missing_columns(conn, "diet_plans", PLAN_EXTRA_COLUMNS);
    add_missing_columns(conn, "plan_meals", PLAN_MEAL_EXTRA_COLUMNS);
    add_missing_columns(conn, "plan_meals", PLAN_MEAL_MEASURE_COLUMNS);
    add_missing_columns(conn, "portions", PORTION_EXTRA_COLUMNS);
    add_missing_columns(conn, "appointments", APPOINTMENT_EXTRA_COLUMNS);
    add_missing_columns(conn, "recipes", RECIPE_EXTRA_COLUMNS);
    add_missing_columns(conn, "cloud_sync_state", SYNC_STATE_EXTRA_COLUMNS);
    add_missing_columns(conn, "recipe_ingredients_master", RECIPE_ING_EXTRA_COLUMNS);

    std::vector<Column> extended;
    for (const auto& [key, type] : nutrients::NEW_COLUMNS) extended.push_back({key, type});
    add_missing_columns(conn, "ingredients", extended);
    add_missing_columns(conn, "dishes", extended);

    create_partial_unique_indexes(conn);
    create_listing_indexes(conn);
    meal_slots_service::seed_slots(conn);
}

void init_db() {
    const std::string schema = read_schema_text(schema_path());
    const std::string path = current_db_path();
    {
        auto conn = open_db(path);
        // One transaction: a start-up that fails part-way leaves the database as it was, and
        // the next start does the whole upgrade again.
        SQLite::Transaction tx(*conn);
        conn->exec(schema);
        migrate(*conn);
        tx.commit();
    }
    std::cout << "Database ready: " << path << std::endl;
}

}  // namespace data_store
