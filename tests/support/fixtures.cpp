#include "support/fixtures.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "services/practice/database_setup.hpp"

namespace test_support {

namespace fs = std::filesystem;

namespace {

bool plain_identifier(std::string_view name) {
    if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

Json merged(Json defaults, const Json& fields) {
    for (const auto& [key, value] : fields.items()) defaults[key] = value;
    return defaults;
}

}  // namespace

TempDb::TempDb(Init init) {
    std::string templ = (fs::temp_directory_path() / "quorvina-db-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("cannot create a temp folder");
    dir_ = templ;
    if (const char* prev = std::getenv("DIET_DB")) {
        previous_db_ = prev;
        had_previous_db_ = true;
    }
    ::setenv("DIET_DB", path().c_str(), 1);
    if (init == Init::current) database_setup::init_db();
}

TempDb::~TempDb() {
    if (had_previous_db_) {
        ::setenv("DIET_DB", previous_db_.c_str(), 1);
    } else {
        ::unsetenv("DIET_DB");
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::unique_ptr<SQLite::Database> TempDb::conn() const { return data_store::open_db(path()); }

long long insert_row(SQLite::Database& conn, std::string_view table, const Json& fields) {
    if (!plain_identifier(table)) throw std::invalid_argument("not a table name");
    std::string cols;
    std::string marks;
    Json params = Json::array();
    for (const auto& [key, value] : fields.items()) {
        if (!plain_identifier(key)) throw std::invalid_argument("not a column name: " + key);
        cols += (cols.empty() ? "" : ", ") + key;
        marks += marks.empty() ? "?" : ", ?";
        params.push_back(value);
    }
    const std::string sql = cols.empty() ? "INSERT INTO " + std::string(table) + " DEFAULT VALUES"
                                         : "INSERT INTO " + std::string(table) + " (" + cols + ") VALUES (" + marks + ")";
    rows::exec(conn, sql, params);
    return conn.getLastInsertRowid();
}

long long insert_client(SQLite::Database& conn, const Json& fields) {
    return insert_row(conn, "clients",
                      merged({{"name", "Asha Rao"}, {"age", 34}, {"gender", "female"}, {"height_cm", 160.0},
                              {"weight_kg", 62.0}, {"activity_level", "moderate"}, {"goal", "maintain"},
                              {"food_preference", "veg"}},
                             fields));
}

long long insert_ingredient(SQLite::Database& conn, const Json& fields) {
    return insert_row(conn, "ingredients",
                      merged({{"name", "Test ingredient"}, {"category", "vegetable"}, {"veg", 1},
                              {"calories", 100.0}, {"protein_g", 2.0}, {"carbs_g", 20.0}, {"fat_g", 1.0},
                              {"fiber_g", 3.0}, {"potassium_mg", 200.0}, {"sodium_mg", 10.0},
                              {"calcium_mg", 30.0}, {"iron_mg", 1.0}, {"source", "Custom"},
                              {"food_group", "Vegetables"}},
                             fields));
}

long long insert_dish(SQLite::Database& conn, const Json& fields) {
    return insert_row(conn, "dishes",
                      merged({{"name", "Test dish"}, {"veg", 1}, {"meal_type", "any"},
                              {"serving_desc", "1 serving"}, {"serving_grams", 100.0}, {"source", "Custom"},
                              {"category", "Other"}},
                             fields));
}

long long insert_recipe_item(SQLite::Database& conn, long long dish_id, long long ingredient_id, double grams) {
    return insert_row(conn, "recipe_items",
                      {{"dish_id", dish_id}, {"ingredient_id", ingredient_id}, {"quantity_g", grams}});
}

long long insert_plan(SQLite::Database& conn, long long client_id, const Json& fields) {
    return insert_row(conn, "diet_plans",
                      merged({{"client_id", client_id}, {"name", "Test plan"}, {"days", 1},
                              {"start_date", "2024-01-01"}, {"status", "draft"}},
                             fields));
}

long long insert_recipe(SQLite::Database& conn, const Json& fields) {
    static int counter = 0;
    const std::string n = std::to_string(++counter);
    return insert_row(conn, "recipes",
                      merged({{"name", "Test recipe " + n}, {"name_key", "test recipe " + n}, {"category", "Main course"}, {"veg", 1},
                              {"servings", 2.0}, {"yield_factor", 1.0}, {"instructions", "[]"}},
                             fields));
}

}  // namespace test_support
