#pragma once
#include <cstdint>
#include <filesystem>

#include <SQLiteCpp/Database.h>

// The database a restore puts in place. A backup's file is never used as it is: a database is
// more than its rows (triggers, views, indexes run or answer on every later write and read), so
// a new one is made from our own schema and only the backup's rows are copied into it. A
// tampered backup can then bring wrong data at worst, never behaviour.
namespace backup_database {

// The two revision counters that cached pages follow (catalog and practice).
struct Revisions {
    std::int64_t catalog = 0;
    std::int64_t practice = 0;
};

// The counters of `conn`'s database; 0 for one it lacks.
Revisions revisions_of(SQLite::Database& conn);

// Writes at `out` (replaced when present) a database of our current schema, pages of
// `page_size` bytes, holding the rows of every table of ours that `backup_db` has, column by
// column as far as both have the column (an older backup's missing columns take their
// defaults). Each revision counter ends above both the backup's and `floor`, so what any
// process cached from the data being replaced is stale afterwards. Throws std::runtime_error
// with a short reason when the rows do not fit our schema (a broken constraint, a record that
// points at a missing one).
void rebuild(const std::filesystem::path& backup_db, const std::filesystem::path& out, int page_size,
             const Revisions& floor);

}  // namespace backup_database
