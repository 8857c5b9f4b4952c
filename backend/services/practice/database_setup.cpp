#include "services/practice/database_setup.hpp"

#include <vector>

#include <SQLiteCpp/Transaction.h>

#include "db/data_store.hpp"
#include "nutrition/nutrients.hpp"
#include "services/plans/meal_slots_service.hpp"

namespace database_setup {

void migrate(SQLite::Database& conn) {
    data_store::migrate(conn);
    std::vector<data_store::Column> extended;
    for (const auto& [key, type] : nutrients::NEW_COLUMNS) extended.push_back({key, type});
    data_store::add_missing_columns(conn, "ingredients", extended);
    data_store::add_missing_columns(conn, "dishes", extended);
    meal_slots_service::seed_slots(conn);
}

void init_db() { data_store::init_db(&migrate); }

void bring_up(SQLite::Database& conn) {
    SQLite::Transaction tx(conn, SQLite::TransactionBehavior::IMMEDIATE);
    data_store::run_schema(conn);
    migrate(conn);
    tx.commit();
}

}  // namespace database_setup
