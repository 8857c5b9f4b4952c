#include "services/practice/backup_database.hpp"

#include <sqlite3.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "services/practice/database_setup.hpp"

namespace backup_database {

namespace fs = std::filesystem;

namespace {

std::string quoted(const std::string& name) {
    std::string q = "\"";
    for (char c : name) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

// A file: URI for ATTACH, so the backup is opened read-only whatever its path holds.
std::string read_only_uri(const fs::path& p) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "file:";
    for (unsigned char c : p.string()) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                           c == '.' || c == '_' || c == '-';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out + "?mode=ro";
}

std::vector<std::string> our_tables(SQLite::Database& conn) {
    std::vector<std::string> out;
    SQLite::Statement st(conn,
                         "SELECT name FROM main.sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
                         "ORDER BY name");
    while (st.executeStep()) out.push_back(st.getColumn(0).getString());
    return out;
}

// Only an ordinary table of the backup counts: a view or a virtual table of that name would
// run its own code when read.
bool backup_has_table(SQLite::Database& conn, const std::string& table) {
    SQLite::Statement st(conn,
                         "SELECT 1 FROM src.sqlite_master WHERE type = 'table' AND name = ? "
                         "AND upper(substr(ltrim(sql), 1, 20)) NOT LIKE 'CREATE VIRTUAL%'");
    st.bind(1, table);
    return st.executeStep();
}

std::vector<std::string> columns(SQLite::Database& conn, const std::string& table, const char* schema) {
    std::vector<std::string> out;
    SQLite::Statement st(conn, "SELECT name FROM pragma_table_info(?, ?)");
    st.bind(1, table);
    st.bind(2, schema);
    while (st.executeStep()) out.push_back(st.getColumn(0).getString());
    return out;
}

std::int64_t counter(SQLite::Database& conn, const std::string& schema, const char* table) {
    try {
        SQLite::Statement st(conn, "SELECT n FROM " + schema + "." + table + " WHERE id = 1");
        if (st.executeStep() && st.getColumn(0).isInteger()) return st.getColumn(0).getInt64();
    } catch (const SQLite::Exception&) {
        // no such table: a database from before the counters
    }
    return 0;
}

}  // namespace

Revisions revisions_of(SQLite::Database& conn) {
    return {counter(conn, "main", "catalog_revision"), counter(conn, "main", "practice_revision")};
}

void rebuild(const fs::path& backup_db, const fs::path& out, int page_size, const Revisions& floor) {
    std::error_code ec;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(out.string() + suffix, ec);
    SQLite::Database conn(out.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLITE_OPEN_URI);
    // Set before the first table exists: the live database only takes pages of its own size.
    conn.exec("PRAGMA page_size = " + std::to_string(page_size));
    // Nothing of the backup's schema may call functions with side effects while it is read.
    conn.exec("PRAGMA trusted_schema = OFF");
    database_setup::bring_up(conn);

    // Rows go in table by table in any order; the references are checked once all are in.
    conn.exec("PRAGMA foreign_keys = OFF");
    SQLite::Statement attach(conn, "ATTACH DATABASE ? AS src");
    attach.bind(1, read_only_uri(backup_db));
    attach.exec();
    struct Detach {
        SQLite::Database& db;
        ~Detach() {
            try {
                db.exec("DETACH DATABASE src");
            } catch (...) {
            }
        }
    } detach{conn};
    {
        SQLite::Transaction tx(conn);
        for (const auto& table : our_tables(conn)) {
            if (!backup_has_table(conn, table)) continue;
            const auto theirs = columns(conn, table, "src");
            const std::set<std::string> present(theirs.begin(), theirs.end());
            std::string list;
            for (const auto& c : columns(conn, table, "main"))
                if (present.count(c)) list += (list.empty() ? "" : ", ") + quoted(c);
            conn.exec("DELETE FROM main." + quoted(table));
            if (list.empty()) continue;
            try {
                conn.exec("INSERT INTO main." + quoted(table) + " (" + list + ") SELECT " + list + " FROM src." +
                          quoted(table));
            } catch (const SQLite::Exception& e) {
                throw std::runtime_error("its " + table + " records do not fit this version (" + e.getErrorStr() + ")");
            }
        }
        // Above both sides, so nothing cached from either can pass for the restored data.
        const Revisions theirs{counter(conn, "src", "catalog_revision"), counter(conn, "src", "practice_revision")};
        SQLite::Statement set_catalog(conn, "INSERT OR REPLACE INTO main.catalog_revision (id, n) VALUES (1, ?)");
        set_catalog.bind(1, std::max(theirs.catalog, floor.catalog) + 1);
        set_catalog.exec();
        SQLite::Statement set_practice(conn, "INSERT OR REPLACE INTO main.practice_revision (id, n) VALUES (1, ?)");
        set_practice.bind(1, std::max(theirs.practice, floor.practice) + 1);
        set_practice.exec();
        SQLite::Statement fk(conn, "PRAGMA main.foreign_key_check");
        if (fk.executeStep()) throw std::runtime_error("it has records that point at missing records");
        tx.commit();
    }
}

}  // namespace backup_database
