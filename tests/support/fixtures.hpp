#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "common/json.hpp"

// Temp databases and small row builders for tests that need storage.
namespace test_support {

// A fresh temp folder whose diet.db is the database of this test: DIET_DB points at it while
// the object lives (the previous value comes back afterwards) and the folder is removed.
class TempDb {
public:
    enum class Init {
        current,  // schema script plus migration, as at application start
        none,     // no file yet: for building an old-style database by hand
    };

    explicit TempDb(Init init = Init::current);
    ~TempDb();
    TempDb(const TempDb&) = delete;
    TempDb& operator=(const TempDb&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::string path() const { return (dir_ / "diet.db").string(); }
    // A new connection to this database, with the product's connection properties.
    std::unique_ptr<SQLite::Database> conn() const;

private:
    std::filesystem::path dir_;
    std::string previous_db_;
    bool had_previous_db_ = false;
};

// gtest fixture: every test gets its own current database.
class DbTest : public ::testing::Test {
protected:
    TempDb db_;
};

// Inserts one row of `fields` (column -> value) into `table` and returns its row id.
// Table and column names must be plain identifiers.
long long insert_row(SQLite::Database& conn, std::string_view table, const Json& fields);

// Row builders with plausible defaults; `fields` adds or overrides columns.
long long insert_client(SQLite::Database& conn, const Json& fields = Json::object());
long long insert_ingredient(SQLite::Database& conn, const Json& fields = Json::object());
long long insert_dish(SQLite::Database& conn, const Json& fields = Json::object());
long long insert_recipe_item(SQLite::Database& conn, long long dish_id, long long ingredient_id, double grams);
long long insert_plan(SQLite::Database& conn, long long client_id, const Json& fields = Json::object());
long long insert_recipe(SQLite::Database& conn, const Json& fields = Json::object());

}  // namespace test_support
