#pragma once
#include <exception>

#include <SQLiteCpp/Database.h>

#include "cloud/records/record_kinds.hpp"
#include "db/data_store.hpp"

// One write transaction for the cache apply and the checkpoints: on the caller's connection or
// one of our own, committed when `body` returns, rolled back when it throws. Refusals keep
// their code; any other failure (a wrong type, a database error) becomes `fallback`, or
// passes unchanged when that is null.
namespace cache_tx {

template <typename F>
auto run(SQLite::Database* conn, const char* fallback, F&& body) {
    data_store::Conn own;
    if (!conn) {
        own = data_store::get_conn();
        conn = own.get();
    }
    SQLite::Database& c = *conn;
    c.exec("BEGIN IMMEDIATE");
    try {
        auto result = body(c);
        c.exec("COMMIT");
        return result;
    } catch (const record_kinds::MigrationSerializationError&) {
        c.exec("ROLLBACK");
        throw;
    } catch (const std::exception&) {
        try {
            c.exec("ROLLBACK");
        } catch (const std::exception&) {
        }
        if (!fallback) throw;
        throw record_kinds::MigrationSerializationError(fallback);
    }
}

}  // namespace cache_tx
