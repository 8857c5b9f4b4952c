#include "db/data_store.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <chrono>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "common/paths.hpp"

namespace data_store {

namespace {

constexpr int BUSY_TIMEOUT_MS = 5000;

// SQLite's memory statistics take one process-wide mutex on every allocation; under
// concurrent requests that lock cost more than the queries themselves, and nothing reads the
// statistics. It must be set before SQLite initialises, so before the first connection.
const int sqlite_configured = [] { return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); }();

// The write bridge points one request at a private clone while concurrent requests keep the
// real database, so the override must never leak across threads.
thread_local std::optional<std::string> request_db;

bool plain_identifier(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return !(name.front() >= '0' && name.front() <= '9');
}

std::string read_schema_text(const std::filesystem::path& script) {
    std::ifstream in(script, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read the schema script " + script.string());
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw std::runtime_error("Cannot read the schema script " + script.string());
    std::string sql = text.str();
    if (sql.rfind("\xEF\xBB\xBF", 0) == 0) sql.erase(0, 3);  // an editor's byte-order mark
    return sql;
}

void create_partial_unique_indexes(SQLite::Database& conn) {
    // At most one dish copies a given recipe and at most one wraps a given ingredient.
    conn.exec(
        "CREATE UNIQUE INDEX IF NOT EXISTS idx_dishes_recipe_ref ON dishes(recipe_ref) "
        "WHERE recipe_ref IS NOT NULL");
    conn.exec(
        "CREATE UNIQUE INDEX IF NOT EXISTS idx_dishes_ingredient_ref ON dishes(ingredient_ref) "
        "WHERE ingredient_ref IS NOT NULL");
}

// The Food Database list and its counts read only these columns of every food; a narrow index
// spares reading every wide row. They name migrated columns, so they are made after them.
void create_listing_indexes(SQLite::Database& conn) {
    conn.exec("CREATE INDEX IF NOT EXISTS idx_ingredients_listing ON ingredients(source, food_group, name)");
    conn.exec(
        "CREATE INDEX IF NOT EXISTS idx_dishes_listing ON dishes(ingredient_ref, source, category, verified, name)");
    // The few items that offer "or" alternatives, so a search of them reads those rows only.
    conn.exec("CREATE INDEX IF NOT EXISTS idx_plan_meals_alternatives ON plan_meals(plan_id) "
              "WHERE alternatives_json IS NOT NULL");
}

}  // namespace

std::string db_path() {
    if (const char* env = std::getenv("DIET_DB"); env && *env) return env;
    return (paths::install_dir() / "diet.db").string();
}

std::string current_db_path() {
    if (request_db && !request_db->empty()) return *request_db;
    return db_path();
}

namespace {

const int OPEN_FLAGS = SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

// When this thread's current wait for the database lock began.
thread_local std::chrono::steady_clock::time_point busy_since;

// The 5 s wait for a lock, polled every millisecond. SQLite's own timeout backs off to 100 ms
// between tries, so under many writers an unlucky one kept missing the moments the lock was
// free and failed after 5 s while others went ahead; short polls hand the lock on in turn.
int wait_for_lock(void*, int attempts) {
    const auto now = std::chrono::steady_clock::now();
    if (attempts == 0) busy_since = now;
    if (now - busy_since >= std::chrono::milliseconds(BUSY_TIMEOUT_MS)) return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(attempts < 20 ? 200 : 1000));
    return 1;
}

std::atomic<std::uint64_t> commits_seen{0};

// Pages in the write-ahead log past which a commit also checkpoints it: SQLite's own default,
// which this hook replaces.
constexpr int CHECKPOINT_PAGES = 1000;

// Called by SQLite after each commit to a WAL database, once the commit is visible to readers.
int after_commit(void*, sqlite3* db, const char* name, int pages) {
    commits_seen.fetch_add(1, std::memory_order_release);
    if (pages >= CHECKPOINT_PAGES) sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
}

// The properties every connection gets once, when it is opened.
void configure(SQLite::Database& conn) {
    sqlite3_busy_handler(conn.getHandle(), wait_for_lock, nullptr);
    sqlite3_wal_hook(conn.getHandle(), after_commit, nullptr);
    conn.exec("PRAGMA foreign_keys = ON");
    // A worker thread keeps its connections, so the page cache of each is held for the life of
    // the process, and sixteen busy workers held 2 MB each of the same pages. The system's file
    // cache keeps them anyway: 512 KB each served the dashboard and the lists as fast.
    conn.exec("PRAGMA cache_size = -512");
}

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

}  // namespace

// A connection that can be handed out again, with the statements prepared on it.
struct PooledConn {
    explicit PooledConn(const std::string& p) : db(p, OPEN_FLAGS, BUSY_TIMEOUT_MS), path(p) { configure(db); }

    struct Entry {
        std::unique_ptr<SQLite::Statement> stmt;
        bool in_use = false;
        std::uint64_t last_use = 0;
    };

    SQLite::Database db;
    std::string path;
    FileId id;
    // Declared after `db`, so the statements are finalised before the connection closes.
    std::unordered_map<std::string, Entry> statements;
    // Statements still stepping when the schema changed: out of the cache, alive until done.
    std::vector<std::unordered_map<std::string, Entry>::node_type> retired;
    std::uint64_t uses = 0;
    std::thread::id last_thread;  // the thread that gave it back last
    // The schema the cached statements were prepared against. SQLite re-prepares a statement
    // whose schema changed, but the wrapper keeps the column count and names it read when it
    // was made, so after any change (a restore, a migration elsewhere) the cache starts over.
    std::optional<long long> schema_version;
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> schema_query{nullptr, sqlite3_finalize};

    long long current_schema_version() {
        if (!schema_query) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db.getHandle(), "PRAGMA schema_version", -1, &st, nullptr) != SQLITE_OK) return -1;
            schema_query.reset(st);
        }
        long long v = -1;
        if (sqlite3_step(schema_query.get()) == SQLITE_ROW) v = sqlite3_column_int64(schema_query.get(), 0);
        sqlite3_reset(schema_query.get());
        return v;
    }
};

namespace {

// Idle connections are shared by every thread, at most one per core: a request holds one or
// two at a time, so more idle ones than can run at once only hold page caches and file
// handles. Kept per thread, they grew with the number of workers (each worker up to four),
// and the server starts workers as connections arrive.
std::size_t max_idle() {
    static const std::size_t n = std::max(2u, std::thread::hardware_concurrency());
    return n;
}
// Statements kept per connection; SQL built with a varying number of placeholders would
// otherwise grow the cache without end.
constexpr std::size_t MAX_CACHED_STATEMENTS = 256;
constexpr std::size_t MAX_CACHED_SQL_BYTES = 8192;

std::mutex idle_mutex;
std::vector<std::unique_ptr<PooledConn>> idle;  // oldest first; guarded by idle_mutex
// The connection this thread gave back last, kept aside without a lock: most requests take
// one connection and give it back, and handing it to the same thread again spared the lock
// and kept its memory with the thread that uses it (the lists ran some 20% faster at 16
// connections than through the shared list alone). Closed when the worker ends.
thread_local std::unique_ptr<PooledConn> own_idle;
// The pooled connections this thread has handed out, by the address callers see.
thread_local std::unordered_map<const SQLite::Database*, PooledConn*> handed_out;

bool clean_for_reuse(SQLite::Database& db) {
    if (sqlite3_get_autocommit(db.getHandle())) return true;
    // An operation that ends without committing discards its writes.
    sqlite3_exec(db.getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
    return sqlite3_get_autocommit(db.getHandle()) != 0;
}

}  // namespace

void ConnRelease::operator()(SQLite::Database* db) const noexcept {
    if (!db) return;
    if (!pooled) {
        delete db;
        return;
    }
    std::unique_ptr<PooledConn> owned(pooled);
    handed_out.erase(db);
    // Closed outside the lock: closing finalises statements and frees the page cache.
    std::unique_ptr<PooledConn> surplus;
    try {
        if (!clean_for_reuse(owned->db)) return;
        if (owned->path != db_path()) return;
        if (!own_idle) {
            own_idle = std::move(owned);
            return;
        }
        owned->last_thread = std::this_thread::get_id();
        std::lock_guard lock(idle_mutex);
        if (idle.size() >= max_idle()) {
            surplus = std::move(idle.front());
            idle.erase(idle.begin());
        }
        idle.push_back(std::move(owned));
    } catch (...) {
        // The connection closes with `owned`.
    }
}

std::uint64_t commit_count() { return commits_seen.load(std::memory_order_acquire); }

std::unique_ptr<SQLite::Database> open_db(const std::string& path) {
    auto conn = std::make_unique<SQLite::Database>(path, OPEN_FLAGS, BUSY_TIMEOUT_MS);
    configure(*conn);
    return conn;
}

namespace {

Conn hand_out(std::unique_ptr<PooledConn> conn) {
    PooledConn* raw = conn.release();
    handed_out[&raw->db] = raw;
    return Conn(&raw->db, ConnRelease{raw});
}

}  // namespace

Conn get_conn() {
    const std::string path = current_db_path();
    if (path != db_path()) {
        // An override is a request's throwaway copy of the cache: waiting for the disk on
        // each of its commits would only slow the write down.
        auto conn = open_db(path);
        conn->exec("PRAGMA synchronous = OFF");
        return Conn(conn.release());
    }
    const auto id = file_id(path);
    if (own_idle) {
        std::unique_ptr<PooledConn> mine = std::move(own_idle);
        if (id && mine->path == path && mine->id == *id) return hand_out(std::move(mine));
        // A connection to a replaced file, or to an earlier DIET_DB, closes here.
    }
    std::vector<std::unique_ptr<PooledConn>> stale;
    {
        std::lock_guard lock(idle_mutex);
        if (id) {
            // The one this thread gave back last, whose memory this core still holds, else
            // the newest.
            auto pick = idle.rend();
            const auto me = std::this_thread::get_id();
            for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
                if ((*it)->path != path || !((*it)->id == *id)) continue;
                if (pick == idle.rend()) pick = it;
                if ((*it)->last_thread == me) {
                    pick = it;
                    break;
                }
            }
            if (pick != idle.rend()) {
                std::unique_ptr<PooledConn> found = std::move(*pick);
                idle.erase(std::next(pick).base());
                return hand_out(std::move(found));
            }
        }
        // Connections to a file that was replaced, or to an earlier DIET_DB, are of no more use.
        for (auto& c : idle)
            if (c->path != path || !id || !(c->id == *id)) stale.push_back(std::move(c));
        std::erase_if(idle, [](const auto& c) { return !c; });
    }
    stale.clear();
    auto conn = std::make_unique<PooledConn>(path);
    // Opening may have created the file, so its identity is read after the open.
    conn->id = file_id(path).value_or(FileId{});
    return hand_out(std::move(conn));
}

void close_idle_connections() {
    own_idle.reset();
    std::vector<std::unique_ptr<PooledConn>> closing;
    {
        std::lock_guard lock(idle_mutex);
        closing.swap(idle);
    }
}

std::size_t idle_connection_count() {
    std::lock_guard lock(idle_mutex);
    return idle.size();
}

Statement::Statement(SQLite::Database& db, const std::string& sql) {
    const auto found = handed_out.find(&db);
    PooledConn* pooled = found == handed_out.end() ? nullptr : found->second;
    if (!pooled || sql.size() > MAX_CACHED_SQL_BYTES) {
        owned_ = std::make_unique<SQLite::Statement>(db, sql);
        stmt_ = owned_.get();
        return;
    }
    auto& cache = pooled->statements;
    const long long version = pooled->current_schema_version();
    std::erase_if(pooled->retired, [](const auto& node) { return !node.mapped().in_use; });
    if (pooled->schema_version != version) {
        // Statements in use further up the stack finish on what they had, outside the cache.
        for (auto e = cache.begin(); e != cache.end();) {
            auto next = std::next(e);
            if (e->second.in_use) pooled->retired.push_back(cache.extract(e));
            else cache.erase(e);
            e = next;
        }
        pooled->schema_version = version;
    }
    auto it = cache.find(sql);
    if (it != cache.end() && !it->second.in_use) {
        entry_in_use_ = &it->second.in_use;
    } else if (it != cache.end()) {
        // The same SQL is still stepping further up this thread's stack.
        owned_ = std::make_unique<SQLite::Statement>(db, sql);
        stmt_ = owned_.get();
        return;
    } else {
        if (cache.size() >= MAX_CACHED_STATEMENTS) {
            auto oldest = cache.end();
            for (auto c = cache.begin(); c != cache.end(); ++c)
                if (!c->second.in_use && (oldest == cache.end() || c->second.last_use < oldest->second.last_use)) oldest = c;
            if (oldest != cache.end()) cache.erase(oldest);
        }
        PooledConn::Entry entry;
        entry.stmt = std::make_unique<SQLite::Statement>(db, sql);
        it = cache.emplace(sql, std::move(entry)).first;
        entry_in_use_ = &it->second.in_use;
    }
    it->second.in_use = true;
    it->second.last_use = ++pooled->uses;
    stmt_ = it->second.stmt.get();
}

Statement::~Statement() {
    if (!entry_in_use_) return;
    // A statement left mid-way would hold its read snapshot open until its next use.
    stmt_->tryReset();
    try {
        stmt_->clearBindings();
    } catch (...) {
    }
    *entry_in_use_ = false;
}

OverrideToken set_request_db(const std::string& path) {
    OverrideToken token{request_db.value_or(std::string{}), request_db.has_value()};
    request_db = path;
    return token;
}

void reset_request_db(const OverrideToken& token) {
    if (token.had_previous) {
        request_db = token.previous;
    } else {
        request_db.reset();
    }
}

std::optional<std::string> check_database(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::nullopt;
    try {
        // Read-write so a WAL database opens whether its side files exist or not; the check
        // itself writes nothing.
        SQLite::Database conn(path, SQLite::OPEN_READWRITE, BUSY_TIMEOUT_MS);
        SQLite::Statement st(conn, "PRAGMA quick_check(1)");
        if (!st.executeStep()) return "the check gave no answer";
        const std::string first = st.getColumn(0).getString();
        if (first == "ok") return std::nullopt;
        return first;
    } catch (const SQLite::Exception& e) {
        return std::string(e.what());
    }
}

std::filesystem::path schema_path() { return paths::schema_file(); }

void run_schema(SQLite::Database& conn, const std::filesystem::path& script) {
    conn.exec(read_schema_text(script));
}

void add_missing_columns(SQLite::Database& conn, std::string_view table, std::span<const Column> columns) {
    if (!plain_identifier(table)) throw std::invalid_argument("not a table name: " + std::string(table));
    std::set<std::string, std::less<>> present;
    {
        SQLite::Statement info(conn, "SELECT name FROM pragma_table_info(?)");
        info.bind(1, std::string(table));
        while (info.executeStep()) present.insert(info.getColumn(0).getString());
    }
    for (const Column& col : columns) {
        if (!plain_identifier(col.name)) throw std::invalid_argument("not a column name: " + std::string(col.name));
        if (present.count(col.name)) continue;
        conn.exec("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(col.name) + " " +
                  std::string(col.decl));
        present.emplace(col.name);
    }
}

void migrate(SQLite::Database& conn) {
    add_missing_columns(conn, "clients", CLIENT_EXTRA_COLUMNS);
    add_missing_columns(conn, "client_progress", PROGRESS_ISSUE_COLUMNS);
    add_missing_columns(conn, "client_progress", PROGRESS_MEASURE_COLUMNS);
    add_missing_columns(conn, "dishes", DISH_EXTRA_COLUMNS);
    add_missing_columns(conn, "practice", PRACTICE_EXTRA_COLUMNS);
    add_missing_columns(conn, "ingredients", INGREDIENT_EXTRA_COLUMNS);
    add_missing_columns(conn, "diet_plans", PLAN_EXTRA_COLUMNS);
    add_missing_columns(conn, "plan_meals", PLAN_MEAL_EXTRA_COLUMNS);
    add_missing_columns(conn, "plan_meals", PLAN_MEAL_MEASURE_COLUMNS);
    add_missing_columns(conn, "plan_meals", PLAN_MEAL_ALTERNATIVE_COLUMNS);
    add_missing_columns(conn, "portions", PORTION_EXTRA_COLUMNS);
    add_missing_columns(conn, "appointments", APPOINTMENT_EXTRA_COLUMNS);
    add_missing_columns(conn, "recipes", RECIPE_EXTRA_COLUMNS);
    add_missing_columns(conn, "cloud_sync_state", SYNC_STATE_EXTRA_COLUMNS);
    add_missing_columns(conn, "cloud_write_pending", WRITE_PENDING_EXTRA_COLUMNS);
    add_missing_columns(conn, "recipe_ingredients_master", RECIPE_ING_EXTRA_COLUMNS);

    create_partial_unique_indexes(conn);
    create_listing_indexes(conn);
}

void init_db(MigrateStep migrate_step) {
    const std::string schema = read_schema_text(schema_path());
    const std::string path = current_db_path();
    {
        auto conn = open_db(path);
        // Readers then never wait for a writer, nor a writer for readers. The setting stays
        // with the file.
        conn->exec("PRAGMA journal_mode = WAL");
        // One transaction: a start-up that fails part-way leaves the database as it was, and
        // the next start does the whole upgrade again.
        SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
        conn->exec(schema);
        migrate_step(*conn);
        tx.commit();
    }
    std::cout << "Database ready: " << path << std::endl;
}

}  // namespace data_store
