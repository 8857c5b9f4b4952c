#include "db/catalog_cache.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <sys/stat.h>

#include "db/data_store.hpp"
#include "db/rows.hpp"

namespace catalog_cache {

namespace {

struct Slot {
    dev_t dev = 0;
    ino_t ino = 0;
    std::int64_t revision = 0;
    std::shared_ptr<const void> value;
};

// Read by every request, several times; written when a value is built.
std::shared_mutex mutex;
std::condition_variable_any built;
// Keyed by database path and name.
std::map<std::pair<std::string, std::string>, Slot> slots;
// Values being built right now, with the revision each is for: a caller that wants the same
// one waits instead of building it again (a burst of first opens would each build the
// catalog-sized value at once).
std::map<std::pair<std::string, std::string>, std::int64_t> building;

}  // namespace

namespace {

std::optional<std::int64_t> revision_of(SQLite::Database& conn, Follows follows) {
    try {
        data_store::Statement st(conn, follows == Follows::Catalog ? "SELECT n FROM catalog_revision WHERE id = 1"
                                                                   : "SELECT n FROM practice_revision WHERE id = 1");
        if (st->executeStep() && st->getColumn(0).isInteger()) return st->getColumn(0).getInt64();
    } catch (const SQLite::Exception&) {
        // no revision table: an old database before its migration
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> revision(SQLite::Database& conn) { return revision_of(conn, Follows::Catalog); }

namespace {

// The revision this thread read last, per kind. A page asks for several cached values, and
// each read of the revision is a query: while no connection of this process has committed
// since, the revision is the same, so it is read again only after a commit or after a
// moment (a write by another process commits nothing here).
constexpr auto REVISION_KEPT = std::chrono::milliseconds(20);

struct SeenRevision {
    std::string path;
    std::uint64_t commits = 0;
    std::chrono::steady_clock::time_point at{};
    std::int64_t revision = 0;
};
thread_local SeenRevision seen[2];

SeenRevision& seen_for(Follows follows) { return seen[follows == Follows::Catalog ? 0 : 1]; }

std::optional<std::int64_t> current_revision(const std::string& path, Follows follows) {
    SeenRevision& s = seen_for(follows);
    // Read before the revision: a commit that lands after the query then changes the count.
    const std::uint64_t commits = data_store::commit_count();
    const auto now = std::chrono::steady_clock::now();
    if (!s.path.empty() && s.commits == commits && s.path == path && now - s.at < REVISION_KEPT) return s.revision;
    auto conn = data_store::get_conn();
    const auto rev = revision_of(*conn, follows);
    if (rev) s = SeenRevision{path, commits, now, *rev};
    else s.path.clear();
    return rev;
}

}  // namespace

std::shared_ptr<const void> get_erased(const std::string& name,
                                       const std::function<std::shared_ptr<const void>(SQLite::Database&)>& build,
                                       Follows follows) {
    const std::string path = data_store::current_db_path();
    const auto key = std::make_pair(path, name);
    if (path == data_store::db_path()) {
        // Most calls find the value there for the revision the catalog has now: the revision
        // and the file's identity decide it (a restore puts another file in place).
        struct stat st {};
        const auto rev = current_revision(path, follows);
        if (rev && ::stat(path.c_str(), &st) == 0) {
            std::shared_lock lock(mutex);
            const auto it = slots.find(key);
            if (it != slots.end() && it->second.revision == *rev && it->second.dev == st.st_dev && it->second.ino == st.st_ino)
                return it->second.value;
        }
    }
    auto conn = data_store::get_conn();
    // The revision and the build read one snapshot, so a value is never filed under a
    // revision it was not built from.
    const std::uint64_t commits = data_store::commit_count();
    conn->exec("BEGIN");
    struct EndRead {
        SQLite::Database& db;
        ~EndRead() {
            try {
                db.exec("COMMIT");
            } catch (...) {
            }
        }
    } end_read{*conn};
    const auto rev = revision_of(*conn, follows);
    if (rev && path == data_store::db_path())
        seen_for(follows) = SeenRevision{path, commits, std::chrono::steady_clock::now(), *rev};
    struct stat st {};
    const bool have_file = ::stat(path.c_str(), &st) == 0;
    // Request clones are short-lived files of their own; caching for them would only pile up.
    if (!rev || !have_file || path != data_store::db_path()) return build(*conn);
    const auto fresh = [&](const Slot& slot) {
        return slot.revision == *rev && slot.dev == st.st_dev && slot.ino == st.st_ino;
    };
    {
        std::unique_lock lock(mutex);
        for (;;) {
            auto it = slots.find(key);
            if (it != slots.end() && fresh(it->second)) return it->second.value;
            auto b = building.find(key);
            if (b == building.end() || b->second != *rev) break;
            built.wait(lock);
        }
        building[key] = *rev;
    }
    std::shared_ptr<const void> value;
    try {
        value = build(*conn);
    } catch (...) {
        std::lock_guard lock(mutex);
        building.erase(key);
        built.notify_all();
        throw;
    }
    std::lock_guard lock(mutex);
    slots[key] = Slot{st.st_dev, st.st_ino, *rev, value};
    building.erase(key);
    built.notify_all();
    return value;
}

void clear() {
    std::lock_guard lock(mutex);
    slots.clear();
}

}  // namespace catalog_cache
