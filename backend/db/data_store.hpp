#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

// Connections, the per-request database override, and bringing any database up to the
// current schema.
//
// An operation takes a connection with get_conn() and gives it back by letting the handle go.
// Idle connections to the main database are kept and handed out again: opening one parses the
// whole schema, which cost more than most requests' own queries. Each thread keeps the one it
// gave back last; the others are shared by all threads, at most one per core. A handle is
// never shared while out: nested operations get different connections, and a connection given
// back with a transaction still open is rolled back first, so writes that were not committed
// are discarded exactly as if it had been closed.
namespace data_store {

// The database path: DIET_DB when set and non-empty, else diet.db in the install folder.
std::string db_path();

struct PooledConn;

// Gives a connection back to the idle list, or closes it.
struct ConnRelease {
    PooledConn* pooled = nullptr;  // null: a plain connection, closed on release
    void operator()(SQLite::Database* db) const noexcept;
};
using Conn = std::unique_ptr<SQLite::Database, ConnRelease>;

// A connection to the current request's override path when one is set on this thread, else
// to db_path(); foreign keys on, 5 s busy timeout, no transaction open. Connections to
// db_path() come from the idle list when one is there for the same file; override
// paths (request clones) always get a new connection that is closed when given back.
Conn get_conn();

// A prepared statement for `sql` on `db`: when `db` came from get_conn() for the main
// database, the one kept with that connection (reset and unbound again when this object goes),
// else a new one. Use it like a SQLite::Statement through * and ->.
class Statement {
public:
    Statement(SQLite::Database& db, const std::string& sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    SQLite::Statement& operator*() { return *stmt_; }
    SQLite::Statement* operator->() { return stmt_; }

private:
    SQLite::Statement* stmt_ = nullptr;
    std::unique_ptr<SQLite::Statement> owned_;
    bool* entry_in_use_ = nullptr;
};

// How many commits this process's connections have made visible so far. A value read from the
// database before this count changed may be kept as long as it does not change; writes by
// other processes do not count.
std::uint64_t commit_count();

// Opens a new, unpooled connection to `path` with the same properties as get_conn().
std::unique_ptr<SQLite::Database> open_db(const std::string& path);

// Closes the shared idle connections and this thread's own (a test that replaces the
// database file in place, or a restore, calls this). Other threads' own ones and connections
// out at the time notice a replaced file when next asked for.
void close_idle_connections();

// How many idle connections the threads share now (besides each thread's own last one).
std::size_t idle_connection_count();

// The path get_conn() opens on this thread right now: the override when set, else db_path().
std::string current_db_path();

// Points this thread's connections at `path` until the matching reset. The override is for a
// request's throwaway copy of the cache: its connections do not wait for the disk on commit. Overrides nest:
// the token holds the value that was in force before.
struct OverrideToken {
    std::string previous;
    bool had_previous = false;
};
OverrideToken set_request_db(const std::string& path);
void reset_request_db(const OverrideToken& token);

// SQLite's quick check of the database at `path` on a connection of its own: nullopt when it
// passes (or there is no file yet), else the first problem it names ("file is not a
// database", "Tree 12 page 40: ...").
std::optional<std::string> check_database(const std::string& path);

// The shipped schema script (backend/schema.sql of the install folder).
std::filesystem::path schema_path();

// Runs the schema script on `conn` as one batch. Throws when the script is missing or fails.
void run_schema(SQLite::Database& conn, const std::filesystem::path& script = schema_path());

// A column the migration adds: its name and its declared type (a DEFAULT also fills the
// rows that exist when the column is added).
struct Column {
    std::string_view name;
    std::string_view decl;
};

// Columns that databases made by older versions lack, per table, in the order they are added.
inline constexpr Column CLIENT_EXTRA_COLUMNS[] = {
    {"pregnancy_status", "TEXT"}, {"breastfeeding_status", "TEXT"}, {"cycle_regularity", "TEXT"},
    {"menopausal_status", "TEXT"}, {"cycle_length_days", "INTEGER"}, {"last_period_date", "TEXT"},
    {"contraception_type", "TEXT"}, {"reproductive_notes", "TEXT"}, {"typical_breakfast", "TEXT"},
    {"typical_lunch", "TEXT"}, {"typical_dinner", "TEXT"}, {"typical_snacks", "TEXT"},
    {"eating_pattern", "TEXT"}, {"food_cravings", "TEXT"}, {"medical_conditions_json", "TEXT"},
    {"email", "TEXT"}, {"occupation", "TEXT"}, {"target_weight_kg", "REAL"}, {"waist_cm", "REAL"},
    {"hip_cm", "REAL"}, {"muac_cm", "REAL"}, {"baseline_weight_kg", "REAL"},
    {"baseline_waist_cm", "REAL"}, {"baseline_hip_cm", "REAL"}, {"baseline_muac_cm", "REAL"},
    {"baseline_date", "TEXT"}, {"medications", "TEXT"}, {"previous_surgeries", "TEXT"},
    {"foods_cannot_eat", "TEXT"}, {"favorite_snacks", "TEXT"}, {"favorite_fruits", "TEXT"},
    {"favorite_vegetables", "TEXT"}, {"meals_per_day", "TEXT"}, {"breakfast_time", "TEXT"},
    {"lunch_time", "TEXT"}, {"dinner_time", "TEXT"}, {"water_intake", "TEXT"},
    {"exercise_details", "TEXT"}, {"sleep_hours", "TEXT"}, {"digestive_issues", "TEXT"},
    {"special_requirements", "TEXT"}, {"consent_date", "TEXT"}, {"custom_calories", "INTEGER"},
    {"custom_protein_g", "INTEGER"}, {"custom_carbs_g", "INTEGER"}, {"custom_fat_g", "INTEGER"},
    {"custom_fiber_g", "INTEGER"},
};
inline constexpr Column PROGRESS_ISSUE_COLUMNS[] = {
    {"entry_kind", "TEXT"}, {"issue_title", "TEXT"}, {"issue_action", "TEXT"}, {"issue_status", "TEXT"},
};
inline constexpr Column PROGRESS_MEASURE_COLUMNS[] = {
    {"waist_cm", "REAL"}, {"hip_cm", "REAL"}, {"muac_cm", "REAL"},
};
// The two references carry their foreign keys, so a migrated database behaves like a new one.
inline constexpr Column DISH_EXTRA_COLUMNS[] = {
    {"source", "TEXT"}, {"category", "TEXT"},
    {"recipe_ref", "INTEGER REFERENCES recipes(id) ON DELETE SET NULL"},
    {"ingredient_ref", "INTEGER REFERENCES ingredients(id)"},
    {"verified", "INTEGER DEFAULT 1"},
    {"calories", "REAL DEFAULT 0"}, {"protein_g", "REAL DEFAULT 0"}, {"carbs_g", "REAL DEFAULT 0"},
    {"fat_g", "REAL DEFAULT 0"}, {"fiber_g", "REAL DEFAULT 0"}, {"potassium_mg", "REAL DEFAULT 0"},
    {"sodium_mg", "REAL DEFAULT 0"}, {"calcium_mg", "REAL DEFAULT 0"}, {"iron_mg", "REAL DEFAULT 0"},
};
inline constexpr Column PRACTICE_EXTRA_COLUMNS[] = {
    {"city", "TEXT"}, {"state", "TEXT"}, {"pincode", "TEXT"}, {"dietitian_name", "TEXT"},
    {"plan_simple_mode", "INTEGER DEFAULT 0"}, {"digest_enabled", "INTEGER"}, {"digest_time", "TEXT"},
    {"bmi_cutoffs", "TEXT"},
};
inline constexpr Column INGREDIENT_EXTRA_COLUMNS[] = {
    {"source", "TEXT"}, {"food_group", "TEXT"}, {"scie", "TEXT"},
};
inline constexpr Column PLAN_EXTRA_COLUMNS[] = {
    {"status", "TEXT DEFAULT 'draft'"}, {"updated_at", "TEXT"}, {"day_labels_json", "TEXT"},
    {"meal_times_json", "TEXT"}, {"guidelines_json", "TEXT"}, {"day_notes_json", "TEXT"},
};
inline constexpr Column PLAN_MEAL_EXTRA_COLUMNS[] = {
    {"custom_name", "TEXT"},
};
// The household-measure snapshot of a plan item.
inline constexpr Column PLAN_MEAL_MEASURE_COLUMNS[] = {
    {"measure_label", "TEXT"}, {"measure_quantity", "REAL"}, {"measure_grams", "REAL"},
    {"measure_unit", "TEXT"}, {"total_grams", "REAL"},
};
// The "or" alternatives of a plan item; a plan or backup from before them reads as having none.
inline constexpr Column PLAN_MEAL_ALTERNATIVE_COLUMNS[] = {{"alternatives_json", "TEXT"}};
inline constexpr Column PORTION_EXTRA_COLUMNS[] = {{"active", "INTEGER DEFAULT 1"}};
inline constexpr Column APPOINTMENT_EXTRA_COLUMNS[] = {{"status", "TEXT"}};
inline constexpr Column RECIPE_EXTRA_COLUMNS[] = {
    {"source", "TEXT"}, {"original_json", "TEXT"}, {"edited", "INTEGER DEFAULT 0"},
};
inline constexpr Column SYNC_STATE_EXTRA_COLUMNS[] = {{"account_email", "TEXT"}};
// When a pending cloud write was first sent (Unix seconds), so that one never answered expires.
inline constexpr Column WRITE_PENDING_EXTRA_COLUMNS[] = {{"created_at", "INTEGER"}};
// The recipe vocabulary's nutrients (nutrients::RECIPE_MASTER_EXTRA_COLUMNS); null = unknown.
inline constexpr Column RECIPE_ING_EXTRA_COLUMNS[] = {
    {"sugar_g", "REAL"}, {"calcium_mg", "REAL"}, {"iron_mg", "REAL"}, {"magnesium_mg", "REAL"},
    {"phosphorus_mg", "REAL"}, {"potassium_mg", "REAL"}, {"sodium_mg", "REAL"}, {"zinc_mg", "REAL"},
    {"copper_mg", "REAL"}, {"manganese_mg", "REAL"}, {"selenium_ug", "REAL"}, {"vitamin_a_ug", "REAL"},
    {"vitamin_b1_mg", "REAL"}, {"vitamin_b2_mg", "REAL"}, {"vitamin_b3_mg", "REAL"},
    {"vitamin_b5_mg", "REAL"}, {"vitamin_b6_mg", "REAL"}, {"vitamin_b9_folate_ug", "REAL"},
    {"vitamin_b12_ug", "REAL"}, {"vitamin_c_mg", "REAL"}, {"vitamin_d_ug", "REAL"},
    {"vitamin_e_mg", "REAL"}, {"vitamin_k_ug", "REAL"}, {"cholesterol_mg", "REAL"},
    {"saturated_fat_g", "REAL"},
};
// Ingredients and dishes also gain the extended nutrient columns; those belong to the nutrient
// definitions and are added by the start-up step that knows them (services/database_setup).

// Adds each listed column that `table` lacks, in list order; existing columns are never
// altered. Names are spliced into SQL, so they must come from our own constant lists; a name
// that is not a plain identifier throws std::invalid_argument.
void add_missing_columns(SQLite::Database& conn, std::string_view table, std::span<const Column> columns);

// Adds the missing columns listed here and the partial unique indexes, on the caller's
// connection and without committing. The schema's content (nutrient columns, seeded rows)
// is added above this layer: database_setup::migrate runs this and then adds it.
void migrate(SQLite::Database& conn);

// A migration run on the caller's open transaction.
using MigrateStep = void (*)(SQLite::Database&);

// Schema script plus `migrate_step` on one connection in one transaction, committed; prints
// "Database ready: <path>". A failure leaves the database as it was and throws. The
// application passes database_setup::migrate, which brings the content too.
void init_db(MigrateStep migrate_step = migrate);

}  // namespace data_store
