#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "common/paths.hpp"
#include "db/catalog_cache.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "nutrition/nutrients.hpp"
#include "support/fixtures.hpp"
#include "services/practice/database_setup.hpp"

using test_support::DbTest;
using test_support::TempDb;

namespace {

std::set<std::string> columns_of(SQLite::Database& conn, const std::string& table) {
    std::set<std::string> names;
    for (const auto& row : rows::query(conn, "SELECT name FROM pragma_table_info(?)", {table}))
        names.insert(row["name"].get<std::string>());
    return names;
}

// Every table's columns with their declarations, and every index, as one comparable value.
Json schema_shape(SQLite::Database& conn) {
    Json shape = Json::object();
    for (const auto& t : rows::query(conn, "SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                                           "ORDER BY type, name")) {
        const std::string name = t["name"];
        shape[name]["sql"] = t["sql"];
        if (t["type"] == "table")
            shape[name]["columns"] = rows::query(conn, "SELECT name, type, dflt_value FROM pragma_table_info(?)", {name});
    }
    return shape;
}

long long count(SQLite::Database& conn, const std::string& sql, const Json& params = Json::array()) {
    return rows::query_one(conn, sql, params).begin()->get<long long>();
}

bool is_constraint_error(const SQLite::Exception& e) { return (e.getErrorCode() & 0xff) == SQLITE_CONSTRAINT; }

// A database as an early version of the product left it: a few tables, none of the later columns.
void build_old_database(const std::string& path) {
    SQLite::Database old(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    old.exec(R"sql(
        CREATE TABLE clients (id INTEGER PRIMARY KEY, created_at TEXT, name TEXT, age INTEGER, gender TEXT,
            phone TEXT, location TEXT, height_cm REAL, weight_kg REAL, activity_level TEXT, goal TEXT,
            food_preference TEXT, medical_condition TEXT, allergies TEXT, likes TEXT, dislikes TEXT,
            stress_level TEXT, cooking_pref TEXT, lifestyle TEXT, notes TEXT);
        CREATE TABLE dishes (id INTEGER PRIMARY KEY, name TEXT, veg INTEGER, meal_type TEXT,
            serving_desc TEXT, serving_grams REAL);
        CREATE TABLE recipes (id INTEGER PRIMARY KEY, name TEXT, name_key TEXT UNIQUE);
        INSERT INTO clients (name, age) VALUES ('Old client', 40);
        INSERT INTO dishes (name, veg, meal_type, serving_desc, serving_grams)
            VALUES ('Old dish', 1, 'lunch', '1 bowl', 150);
        INSERT INTO recipes (name, name_key) VALUES ('Dal', 'dal');
    )sql");
}

}  // namespace

// ---- bringing databases up to date ----

TEST(Migration, OldDatabaseGainsEveryColumnWithItsDefault) {
    TempDb db(TempDb::Init::none);
    build_old_database(db.path());

    database_setup::init_db();

    auto conn = db.conn();
    const Json client = rows::query_one(*conn, "SELECT * FROM clients");
    EXPECT_EQ(client["name"], "Old client");
    ASSERT_TRUE(client.contains("email"));
    EXPECT_TRUE(client["email"].is_null());

    const Json dish = rows::query_one(*conn, "SELECT * FROM dishes");
    EXPECT_EQ(dish["verified"], 1);
    EXPECT_EQ(dish["calories"], 0.0);
    EXPECT_EQ(dish["iron_mg"], 0.0);
    ASSERT_TRUE(dish.contains("vit_d_ug"));
    EXPECT_TRUE(dish["vit_d_ug"].is_null()) << "an extended nutrient added later is unknown, not zero";

    const struct {
        const char* table;
        std::span<const data_store::Column> columns;
    } lists[] = {
        {"clients", data_store::CLIENT_EXTRA_COLUMNS},       {"client_progress", data_store::PROGRESS_ISSUE_COLUMNS},
        {"client_progress", data_store::PROGRESS_MEASURE_COLUMNS}, {"dishes", data_store::DISH_EXTRA_COLUMNS},
        {"practice", data_store::PRACTICE_EXTRA_COLUMNS},     {"ingredients", data_store::INGREDIENT_EXTRA_COLUMNS},
        {"diet_plans", data_store::PLAN_EXTRA_COLUMNS},       {"plan_meals", data_store::PLAN_MEAL_EXTRA_COLUMNS},
        {"plan_meals", data_store::PLAN_MEAL_MEASURE_COLUMNS}, {"portions", data_store::PORTION_EXTRA_COLUMNS},
        {"plan_meals", data_store::PLAN_MEAL_ALTERNATIVE_COLUMNS},
        {"appointments", data_store::APPOINTMENT_EXTRA_COLUMNS}, {"recipes", data_store::RECIPE_EXTRA_COLUMNS},
        {"cloud_sync_state", data_store::SYNC_STATE_EXTRA_COLUMNS},
        {"recipe_ingredients_master", data_store::RECIPE_ING_EXTRA_COLUMNS},
    };
    for (const auto& list : lists) {
        const auto present = columns_of(*conn, list.table);
        for (const auto& col : list.columns)
            EXPECT_TRUE(present.count(std::string(col.name))) << list.table << "." << col.name;
    }
    for (const char* table : {"ingredients", "dishes"}) {
        const auto present = columns_of(*conn, table);
        for (const auto& [key, type] : nutrients::NEW_COLUMNS)
            EXPECT_TRUE(present.count(std::string(key))) << table << "." << key;
    }
    EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM meal_slots"), 10);
    EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                           "('idx_dishes_recipe_ref', 'idx_dishes_ingredient_ref')"),
              2);

    // The added recipe_ref carries the same delete behaviour as in a new database.
    rows::exec(*conn, "UPDATE dishes SET recipe_ref = (SELECT id FROM recipes)");
    rows::exec(*conn, "DELETE FROM recipes");
    EXPECT_TRUE(rows::query_one(*conn, "SELECT recipe_ref FROM dishes")["recipe_ref"].is_null());
}

TEST(Migration, SecondStartChangesNothing) {
    TempDb db(TempDb::Init::none);
    build_old_database(db.path());
    database_setup::init_db();
    auto conn = db.conn();
    rows::exec(*conn, "UPDATE meal_slots SET custom_name = 'Chai time', enabled = 0 WHERE key = 'early_morning'");
    const Json shape = schema_shape(*conn);
    const Json slots = rows::query(*conn, "SELECT * FROM meal_slots ORDER BY rowid");

    database_setup::init_db();

    EXPECT_EQ(schema_shape(*conn), shape);
    EXPECT_EQ(rows::query(*conn, "SELECT * FROM meal_slots ORDER BY rowid"), slots);
}

TEST(Migration, NewDatabaseAlreadyHasEveryColumnTheMigrationAdds) {
    // If the schema script missed a column, a new database would get it appended by the
    // migration and its declaration would differ from the script's.
    TempDb db(TempDb::Init::none);
    auto conn = db.conn();
    data_store::run_schema(*conn);
    const Json before = schema_shape(*conn);
    database_setup::migrate(*conn);
    Json after = schema_shape(*conn);
    after.erase("idx_dishes_recipe_ref");
    after.erase("idx_dishes_ingredient_ref");
    after.erase("idx_ingredients_listing");
    after.erase("idx_dishes_listing");
    after.erase("idx_plan_meals_alternatives");
    EXPECT_EQ(after, before);
}

TEST(Migration, FailedStartLeavesTheDatabaseAsItWas) {
    TempDb db(TempDb::Init::none);
    {
        SQLite::Database old(db.path(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // Two dishes copying one recipe: the unique index cannot be built.
        old.exec("CREATE TABLE dishes (id INTEGER PRIMARY KEY, name TEXT, recipe_ref INTEGER);"
                 "INSERT INTO dishes (name, recipe_ref) VALUES ('a', 7), ('b', 7);");
    }
    EXPECT_THROW(database_setup::init_db(), SQLite::Exception);
    auto conn = db.conn();
    EXPECT_FALSE(columns_of(*conn, "dishes").count("verified"));
    EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'meal_slots'"), 0);
}

TEST(Migration, MissingSchemaScriptStopsStartUp) {
    TempDb db(TempDb::Init::none);
    auto conn = db.conn();
    EXPECT_THROW(data_store::run_schema(*conn, db.dir() / "no-such-schema.sql"), std::runtime_error);
}

TEST(Migration, ColumnNamesMustBePlainIdentifiers) {
    TempDb db;
    auto conn = db.conn();
    const data_store::Column bad[] = {{"x; DROP TABLE clients", "TEXT"}};
    EXPECT_THROW(data_store::add_missing_columns(*conn, "clients", bad), std::invalid_argument);
    EXPECT_THROW(data_store::add_missing_columns(*conn, "clients; --", data_store::CLIENT_EXTRA_COLUMNS),
                 std::invalid_argument);
}

// ---- connections ----

TEST(Connections, ForeignKeysOnAndFiveSecondBusyTimeout) {
    TempDb db;
    auto conn = data_store::get_conn();
    EXPECT_EQ(conn->getFilename(), db.path());
    EXPECT_EQ(count(*conn, "PRAGMA foreign_keys"), 1);
    // A writer that meets another's lock waits 5 s for it, then fails with the busy error.
    auto holder = data_store::open_db(db.path());
    holder->exec("BEGIN IMMEDIATE");
    const auto start = std::chrono::steady_clock::now();
    try {
        conn->exec("BEGIN IMMEDIATE");
        ADD_FAILURE() << "the lock was not held";
    } catch (const SQLite::Exception& e) {
        EXPECT_EQ(e.getErrorCode(), SQLITE_BUSY);
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(waited.count(), 4900);
    EXPECT_LT(waited.count(), 9000);
}

TEST(Connections, EmptyDietDbFallsBackToTheInstallFolder) {
    TempDb db;
    ::setenv("DIET_DB", "", 1);
    EXPECT_EQ(data_store::db_path(), (paths::install_dir() / "diet.db").string());
    ::setenv("DIET_DB", db.path().c_str(), 1);
    EXPECT_EQ(data_store::db_path(), db.path());
}

TEST(Connections, OverrideIsPerThreadAndNests) {
    TempDb db;
    const std::string real = db.path();
    const std::string clone = (db.dir() / "clone.db").string();
    const std::string inner = (db.dir() / "inner.db").string();

    const auto outer_token = data_store::set_request_db(clone);
    EXPECT_EQ(data_store::get_conn()->getFilename(), clone);

    std::string seen_elsewhere;
    std::thread([&] { seen_elsewhere = data_store::get_conn()->getFilename(); }).join();
    EXPECT_EQ(seen_elsewhere, real) << "another request thread must keep the real database";

    const auto inner_token = data_store::set_request_db(inner);
    EXPECT_EQ(data_store::get_conn()->getFilename(), inner);
    data_store::reset_request_db(inner_token);
    EXPECT_EQ(data_store::get_conn()->getFilename(), clone);
    data_store::reset_request_db(outer_token);
    EXPECT_EQ(data_store::get_conn()->getFilename(), real);
}

// ---- keys and delete behaviour ----

// Connections are handed out again, but never in a state another operation could notice.
TEST(Connections, ReusedConnectionsStartClean) {
    test_support::TempDb db;
    {
        auto conn = data_store::get_conn();
        conn->exec("CREATE TABLE t (x INTEGER)");
        conn->exec("BEGIN IMMEDIATE");
        conn->exec("INSERT INTO t VALUES (1)");
        // given back without a commit: the write is discarded, as on close
    }
    {
        auto conn = data_store::get_conn();
        EXPECT_TRUE(sqlite3_get_autocommit(conn->getHandle()));
        EXPECT_EQ(rows::query_one(*conn, "SELECT COUNT(*) AS n FROM t")["n"], 0);
        // Nested operations on one thread get connections of their own.
        auto inner = data_store::get_conn();
        EXPECT_NE(conn.get(), inner.get());
        EXPECT_EQ(rows::query_one(*inner, "PRAGMA foreign_keys").begin().value(), 1);
    }
}

// Idle connections are shared by the workers and bounded by the cores, however many workers
// (or nested operations) opened them: each holds a page cache.
TEST(Connections, IdleConnectionsAreSharedAcrossThreadsAndBounded) {
    test_support::TempDb db;
    data_store::close_idle_connections();
    const SQLite::Database* given_back = nullptr;
    std::thread([&] {
        auto shared = data_store::get_conn();
        auto own = data_store::get_conn();  // given back first: the thread keeps it for itself
        given_back = shared.get();
    }).join();
    EXPECT_EQ(data_store::get_conn().get(), given_back) << "another thread takes up the idle connection";

    const std::size_t cores = std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < 4; ++t)
        workers.emplace_back([cores] {
            std::vector<data_store::Conn> held;
            for (std::size_t i = 0; i < cores; ++i) held.push_back(data_store::get_conn());
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(data_store::idle_connection_count(), cores);
    data_store::close_idle_connections();
    EXPECT_EQ(data_store::idle_connection_count(), 0u);
}

TEST(Connections, AReplacedFileIsNotServedFromAnOldConnection) {
    test_support::TempDb db;
    {
        auto conn = data_store::get_conn();
        conn->exec("CREATE TABLE old_file (x INTEGER)");
    }
    std::filesystem::remove(db.path());
    {
        auto fresh = data_store::open_db(db.path());
        fresh->exec("CREATE TABLE new_file (x INTEGER)");
    }
    auto conn = data_store::get_conn();
    EXPECT_TRUE(rows::query(*conn, "SELECT name FROM sqlite_master WHERE name = 'old_file'").empty());
    EXPECT_FALSE(rows::query(*conn, "SELECT name FROM sqlite_master WHERE name = 'new_file'").empty());
}

TEST(Connections, CachedStatementsSurviveNestingAndSchemaChanges) {
    test_support::TempDb db;
    auto conn = data_store::get_conn();
    conn->exec("CREATE TABLE t (x INTEGER)");
    rows::exec(*conn, "INSERT INTO t VALUES (?)", {1});
    rows::exec(*conn, "INSERT INTO t VALUES (?)", {2});
    {
        // The same SQL while it is still stepping further up the stack gets its own statement.
        data_store::Statement outer(*conn, "SELECT x FROM t ORDER BY x");
        ASSERT_TRUE(outer->executeStep());
        EXPECT_EQ(rows::query(*conn, "SELECT x FROM t ORDER BY x").size(), 2u);
        EXPECT_EQ(outer->getColumn(0).getInt(), 1);
    }
    EXPECT_FALSE(rows::query(*conn, "SELECT * FROM t ORDER BY x")[0].contains("y"));
    conn->exec("ALTER TABLE t ADD COLUMN y INTEGER DEFAULT 7");
    EXPECT_EQ(rows::query(*conn, "SELECT * FROM t ORDER BY x")[0]["y"], 7);
}

// A page reads several cached values, and the catalog's revision is not read again for each
// while nothing has committed. A write by this process must still show at once, and one by
// another process (which commits nothing here) a moment later.
TEST(CatalogCache, AValueFollowsEveryCommitAtOnceAndAnotherProcesssWritesSoon) {
    test_support::TempDb db;
    int builds = 0;
    const auto dishes = [&builds] {
        return *catalog_cache::get<long long>("test_dish_count", [&builds](SQLite::Database& c) {
            ++builds;
            return count(c, "SELECT COUNT(*) FROM dishes");
        });
    };
    const long long before = dishes();
    EXPECT_EQ(dishes(), before);
    EXPECT_EQ(builds, 1);

    test_support::insert_dish(*data_store::get_conn());
    EXPECT_EQ(dishes(), before + 1);

    {
        SQLite::Database elsewhere(db.path(), SQLite::OPEN_READWRITE);
        test_support::insert_dish(elsewhere);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(dishes(), before + 2);
    EXPECT_EQ(builds, 3);
}

class Schema : public DbTest {
protected:
    std::unique_ptr<SQLite::Database> conn_ = db_.conn();
};

TEST_F(Schema, AtMostOneDishPerRecipeAndPerIngredient) {
    using namespace test_support;
    const auto recipe = insert_recipe(*conn_);
    const auto ingredient = insert_ingredient(*conn_);
    insert_dish(*conn_, {{"recipe_ref", recipe}});
    insert_dish(*conn_, {{"ingredient_ref", ingredient}});
    insert_dish(*conn_);
    insert_dish(*conn_);  // dishes without either reference are not limited

    for (const Json& dup : {Json{{"recipe_ref", recipe}}, Json{{"ingredient_ref", ingredient}}}) {
        try {
            insert_dish(*conn_, dup);
            ADD_FAILURE() << "second dish accepted for " << dup.dump();
        } catch (const SQLite::Exception& e) {
            EXPECT_TRUE(is_constraint_error(e)) << e.what();
        }
    }
    EXPECT_EQ(count(*conn_, "SELECT COUNT(*) FROM dishes"), 4);
}

TEST_F(Schema, DeletingAClientLeavesNothingThatRefersToIt) {
    using namespace test_support;
    const auto client = insert_client(*conn_);
    const auto other = insert_client(*conn_, {{"name", "Other client"}});
    const auto dish = insert_dish(*conn_);
    for (const auto owner : {client, other}) {
        for (int p = 0; p < 2; ++p) {
            const auto plan = insert_plan(*conn_, owner);
            insert_row(*conn_, "plan_meals", {{"plan_id", plan}, {"day_number", 1}, {"meal_slot", "lunch"},
                                              {"dish_id", dish}, {"quantity_g", 1.0}});
            insert_row(*conn_, "plan_meal_notes", {{"plan_id", plan}, {"day_number", 1}, {"meal_slot", "lunch"},
                                                   {"note", "less oil"}});
            insert_row(*conn_, "plan_export_settings", {{"plan_id", plan}, {"config_version", 1}, {"config_json", "{}"}});
        }
        insert_row(*conn_, "client_progress", {{"client_id", owner}, {"date", "2024-01-01"}, {"weight_kg", 70.0}});
        insert_row(*conn_, "client_progress", {{"client_id", owner}, {"entry_kind", "issue"}, {"issue_title", "Bloating"}});
        const auto recall = insert_row(*conn_, "food_recalls", {{"client_id", owner}, {"recall_type", "24"}});
        insert_row(*conn_, "food_recall_entries", {{"recall_id", recall}, {"day_number", 1}, {"food_name", "Poha"}});
        insert_row(*conn_, "appointments", {{"client_id", owner}, {"date", "2030-01-01"}, {"type", "follow-up"}});
        insert_row(*conn_, "client_reports", {{"client_id", owner}, {"file_path", "r.pdf"}});
        insert_row(*conn_, "cloud_document_cache", {{"client_id", owner}, {"category", "medical_report"}});
    }

    rows::exec(*conn_, "DELETE FROM clients WHERE id = ?", {client});

    for (const char* table : {"client_progress", "food_recalls", "diet_plans", "appointments", "client_reports",
                              "cloud_document_cache"}) {
        EXPECT_EQ(count(*conn_, std::string("SELECT COUNT(*) FROM ") + table + " WHERE client_id = ?", {client}), 0)
            << table;
        EXPECT_GT(count(*conn_, std::string("SELECT COUNT(*) FROM ") + table + " WHERE client_id = ?", {other}), 0)
            << table << " of the other client";
    }
    // The grandchildren went with their parents; the other client's are all still there.
    for (const auto& [table, expected] : std::map<std::string, long long>{
             {"plan_meals", 2}, {"plan_meal_notes", 2}, {"plan_export_settings", 2}, {"food_recall_entries", 1}})
        EXPECT_EQ(count(*conn_, "SELECT COUNT(*) FROM " + table), expected) << table;
    EXPECT_TRUE(rows::query(*conn_, "PRAGMA foreign_key_check").empty());
}

TEST_F(Schema, DishesAndRecipesTakeTheirLinesWithThem) {
    using namespace test_support;
    const auto ingredient = insert_ingredient(*conn_);
    const auto dish = insert_dish(*conn_);
    insert_recipe_item(*conn_, dish, ingredient, 100);
    const auto recipe = insert_recipe(*conn_);
    insert_row(*conn_, "recipe_lines", {{"recipe_id", recipe}, {"seq", 0}, {"item", "rice"}, {"qty", "1/2"}});
    insert_row(*conn_, "recipe_curation", {{"recipe_id", recipe}, {"hidden", 0}, {"display_name", "Rice"}});
    const auto copy = insert_dish(*conn_, {{"source", "Recipe"}, {"recipe_ref", recipe}, {"calories", 250.0}});

    EXPECT_EQ(rows::query_one(*conn_, "SELECT qty FROM recipe_lines")["qty"], "1/2");
    try {
        rows::exec(*conn_, "DELETE FROM ingredients WHERE id = ?", {ingredient});
        ADD_FAILURE() << "an ingredient in use was deleted";
    } catch (const SQLite::Exception& e) {
        EXPECT_TRUE(is_constraint_error(e));
    }

    rows::exec(*conn_, "DELETE FROM dishes WHERE id = ?", {dish});
    EXPECT_EQ(count(*conn_, "SELECT COUNT(*) FROM recipe_items"), 0);

    rows::exec(*conn_, "DELETE FROM recipes WHERE id = ?", {recipe});
    EXPECT_EQ(count(*conn_, "SELECT COUNT(*) FROM recipe_lines"), 0);
    EXPECT_EQ(count(*conn_, "SELECT COUNT(*) FROM recipe_curation"), 0);
    const Json kept = rows::query_one(*conn_, "SELECT recipe_ref, calories FROM dishes WHERE id = ?", {copy});
    EXPECT_TRUE(kept["recipe_ref"].is_null());
    EXPECT_EQ(kept["calories"], 250.0) << "the recipe's dish lives on with its last values";
}

TEST_F(Schema, ADishUsedByAPlanIsNotDeleted) {
    using namespace test_support;
    const auto plan = insert_plan(*conn_, insert_client(*conn_));
    const auto dish = insert_dish(*conn_);
    insert_row(*conn_, "plan_meals", {{"plan_id", plan}, {"day_number", 1}, {"meal_slot", "lunch"},
                                      {"dish_id", dish}, {"quantity_g", 1.5}});
    try {
        rows::exec(*conn_, "DELETE FROM dishes WHERE id = ?", {dish});
        ADD_FAILURE() << "a dish in a plan was deleted";
    } catch (const SQLite::Exception& e) {
        EXPECT_TRUE(is_constraint_error(e));
    }
    EXPECT_EQ(count(*conn_, "SELECT COUNT(*) FROM plan_meals"), 1);
}

TEST_F(Schema, OneExportSettingPerPlanAndUniquePresetNames) {
    using namespace test_support;
    const auto plan = insert_plan(*conn_, insert_client(*conn_));
    const std::string upsert = "INSERT OR REPLACE INTO plan_export_settings (plan_id, config_version, config_json) VALUES (?, 1, ?)";
    rows::exec(*conn_, upsert, {plan, R"({"layout":"classic"})"});
    rows::exec(*conn_, upsert, {plan, R"({"layout":"modern"})"});
    const Json settings = rows::query(*conn_, "SELECT plan_id, config_json FROM plan_export_settings");
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings[0]["config_json"], R"({"layout":"modern"})");

    insert_row(*conn_, "export_presets", {{"name", "Clinic"}, {"config_version", 1}, {"config_json", "{}"}});
    EXPECT_THROW(insert_row(*conn_, "export_presets", {{"name", "Clinic"}, {"config_version", 1}}), SQLite::Exception);
}

TEST_F(Schema, CreatedAtIsTheLocalDateTime) {
    const auto id = test_support::insert_client(*conn_);
    const std::string created = rows::query_one(*conn_, "SELECT created_at FROM clients WHERE id = ?", {id})["created_at"];
    const std::string now = rows::query_one(*conn_, "SELECT datetime('now', 'localtime') AS t")["t"];
    ASSERT_EQ(created.size(), 19u);
    EXPECT_EQ(created.substr(0, 10), now.substr(0, 10));
}

// ---- rows ----

TEST_F(Schema, RowsKeepSqliteTypesAndBindJsonValues) {
    rows::exec(*conn_, "CREATE TABLE t (a, b, c, d, e)");
    rows::exec(*conn_, "INSERT INTO t VALUES (?, ?, ?, ?, ?)", {42, 2.5, "text", true, nullptr});
    const Json row = rows::query_one(*conn_, "SELECT * FROM t");
    EXPECT_EQ(row.dump(), R"({"a":42,"b":2.5,"c":"text","d":1,"e":null})");
    EXPECT_TRUE(rows::query_one(*conn_, "SELECT * FROM t WHERE a = 0").is_null());
    EXPECT_THROW(rows::exec(*conn_, "INSERT INTO t (a) VALUES (?)", {Json::object()}), std::invalid_argument);
}
