#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "common/json.hpp"

// Verified local backups of the whole practice: the database and the uploads folder packed
// with a manifest (app and schema version, time, row counts per table, SHA-256 of every file)
// into one .zip in the data folder's backups/. A backup is written under a temporary name and
// renamed when complete, then verified; restoring verifies first, keeps the current data as a
// backup, and swaps the database in one transaction so no request sees half of each.
namespace backup_service {

// A backup or restore that cannot go ahead; what() is the user's message.
struct BackupError : AppError {
    using AppError::AppError;
};

inline constexpr int FORMAT_VERSION = 1;
// Bumped whenever a change to the schema would make an older Quorvina misread the data.
inline constexpr int SCHEMA_VERSION = 1;
inline constexpr int KEEP_AUTOMATIC = 14;
// What a backup may hold, checked alike when one is made and when one is restored. The
// uploads folder holds the practice logo (at most 10 MB), so 64 MB leaves room and no more.
inline constexpr std::uintmax_t MAX_ARCHIVE_BYTES = std::uintmax_t(1) << 30;   // 1 GiB
inline constexpr std::uintmax_t MAX_UNPACKED_BYTES = std::uintmax_t(2) << 30;  // 2 GiB
inline constexpr std::uintmax_t MAX_UPLOADS_BYTES = std::uintmax_t(64) << 20;  // 64 MiB
inline constexpr std::uintmax_t MAX_DATABASE_BYTES = MAX_UNPACKED_BYTES - MAX_UPLOADS_BYTES;

// The folder beside the database (the data folder when the launcher runs): backups/.
std::filesystem::path backups_dir();

// A backup of the folder named by a plain file name ("quorvina-backup-….zip"); nullopt for
// anything else, so a name from a request can never lead out of the folder.
std::optional<std::filesystem::path> resolve_backup(std::string_view name);

// Called with a short description of each step ("Copying the database", ...).
using Progress = std::function<void(const std::string& stage)>;

// Makes a backup now. `kind` is "manual", "auto" or "before-restore" and is part of the file
// name; `out`, when given, is the file to write instead of one in backups_dir(). Returns the
// backup's entry (see list_backups) with its verification. Throws BackupError (a backup or
// restore is already running, the disk is full, ...); a failed backup leaves no file behind.
Json create_backup(const std::string& kind = "manual", const std::filesystem::path& out = {},
                   const Progress& progress = {});

// Checks a backup file without changing anything: {ok, message, manifest, counts}. Never
// throws for a bad file; `message` says what is wrong with it.
Json verify_backup(const std::filesystem::path& zip);

struct RestoreOptions {
    // Called after each step with its name ("verified", "saved_current", "database_swapped",
    // "uploads_swapped"); tests use it to stop a restore half-way.
    std::function<void(const std::string& step)> after_step;
    Progress progress;
};

// Replaces the practice's data by the backup's: verifies it (BackupError with the reason when
// it is not a usable backup, nothing changed), backs up the current data, copies the database
// in one transaction, swaps the uploads folder and brings the schema up to date. Returns
// {counts: {table: rows}, safety_backup: name}. A failure at any step leaves the current
// data as it was; a process killed half-way is rolled back by recover_interrupted_restore().
Json restore_backup(const std::filesystem::path& zip, const RestoreOptions& options = {});

// A restore when the live database is damaged (it failed its check at start): the damaged
// file cannot be backed up, so it is moved into the backups folder as it is (damaged-….db)
// and the backup's data takes its place. Returns {counts, damaged_copy}; a failure puts the
// damaged file back and throws BackupError.
Json restore_over_damaged(const std::filesystem::path& zip);

// Finishes what a killed restore left: puts the data saved before it back. Run at start
// before anything reads the database. Returns true when it had something to undo.
bool recover_interrupted_restore();

// Backups in the folder, newest first: {name, size, created_at, kind, verified (bool or null),
// message, counts}.
Json list_backups();

// {running, stage, error (why the last backup failed, null when it did not), auto_enabled,
// last (the newest backup entry or null), folder}.
Json status();

bool auto_enabled();
void set_auto_enabled(bool on);

// At the first start of a day with automatic backups on and no backup made today: makes one
// on a background thread and keeps the newest KEEP_AUTOMATIC automatic ones. Returns at once.
void start_daily_backup_in_background();

// Deletes automatic backups beyond the newest `keep`; manual and pre-restore ones stay.
void prune_automatic(int keep = KEEP_AUTOMATIC);

// The command-line forms: `quorvina backup OUT.zip` and `quorvina restore FILE.zip`. Print
// what they did and return the exit code.
int backup_command(const std::string& out);
int restore_command(const std::string& file);

}  // namespace backup_service
