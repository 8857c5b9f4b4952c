#pragma once
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/json.hpp"

// Turning SQLite rows into Json maps keyed by column name.
namespace rows {

// INTEGER -> integer, REAL -> float, TEXT -> string, NULL -> null, BLOB -> string of bytes.
Json row_to_json(SQLite::Statement& stmt);

// Runs a prepared statement to the end and collects every row.
Json all(SQLite::Statement& stmt);

// The first row, or null when there is none.
Json one(SQLite::Statement& stmt);

// Binds each value of a Json array to the positional parameters 1..n.
void bind_all(SQLite::Statement& stmt, const Json& params);

// Prepares `sql`, binds `params` and returns every row.
Json query(SQLite::Database& db, const std::string& sql, const Json& params = Json::array());

// Prepares `sql`, binds `params` and returns the first row or null.
Json query_one(SQLite::Database& db, const std::string& sql, const Json& params = Json::array());

// Prepares `sql`, binds `params`, executes it and returns the number of changed rows.
int exec(SQLite::Database& db, const std::string& sql, const Json& params = Json::array());

}  // namespace rows
