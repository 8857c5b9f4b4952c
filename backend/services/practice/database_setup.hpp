#pragma once
#include <SQLiteCpp/Database.h>

// Bringing a practice database to the current schema with its content: data_store's
// structural migration, then what the schema holds beyond its tables — the extended nutrient
// columns of the catalog and the canonical meal slots.
//
// data_store knows connections and table structure only; the content belongs to the modules
// that define it (nutrients, meal slots), which sit above it, so the steps are joined here.
namespace database_setup {

// data_store::migrate, then the extended nutrient columns of ingredients and dishes and the
// canonical meal slots, on the caller's connection and without committing. Idempotent.
void migrate(SQLite::Database& conn);

// data_store::init_db with migrate() as its migration: the schema script and migrate() in one
// transaction on the current database, committed; prints "Database ready: <path>". A failure
// leaves the database as it was and throws.
void init_db();

// The schema script and migrate() on `conn` in one transaction, committed (for a connection
// the caller already holds, such as a maintenance command's).
void bring_up(SQLite::Database& conn);

}  // namespace database_setup
