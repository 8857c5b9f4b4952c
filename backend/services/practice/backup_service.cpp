#include "services/practice/backup_service.hpp"

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/build_info.hpp"
#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "db/catalog_cache.hpp"
#include "db/data_store.hpp"
#include "services/practice/backup_archive.hpp"
#include "services/practice/backup_database.hpp"
#include "services/practice/practice_profile_service.hpp"
#include "services/practice/database_setup.hpp"

namespace backup_service {

namespace fs = std::filesystem;
using namespace backup_archive;

namespace {

constexpr std::string_view PREFIX = "quorvina-backup-";
constexpr const char* MARKER = "restore-in-progress.json";
constexpr const char* VERIFICATIONS = "verification.json";
constexpr const char* SETTINGS = "settings.json";

std::mutex g_run;  // one backup or restore at a time
std::mutex g_state;
std::string g_stage;
std::atomic<bool> g_running{false};
// Why the last backup failed, until the next one starts: a backup runs on its own thread, so
// the page learns of a failure from the status.
std::string g_last_error;
std::mutex g_files;  // the small JSON files of the folder

void set_stage(const std::string& s, const Progress& progress) {
    {
        std::lock_guard lock(g_state);
        g_stage = s;
    }
    if (progress) progress(s);
}

void set_last_error(const std::string& message) {
    std::lock_guard lock(g_state);
    g_last_error = message;
}

struct RunningFlag {
    RunningFlag() { g_running = true; }
    ~RunningFlag() {
        g_running = false;
        std::lock_guard lock(g_state);
        g_stage.clear();
    }
};

std::string random_tag() { return crypto::to_hex(crypto::random_bytes(6)); }

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

struct TempDir {
    fs::path path;
    bool keep = false;
    explicit TempDir(fs::path p) : path(std::move(p)) { fs::create_directories(path); }
    ~TempDir() {
        if (!keep) remove_quietly(path);
    }
};

Json read_json_file(const fs::path& p) {
    std::ifstream in(p);
    if (!in) return Json::object();
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Json j = parse_json(text);
    return j.is_object() ? j : Json::object();
}

// Written beside and renamed over, so a crash never leaves half a file.
void write_json_file(const fs::path& p, const Json& j) {
    const fs::path tmp = p.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << j.dump(2);
        if (!out) throw std::runtime_error("could not write " + p.filename().string());
    }
    fs::rename(tmp, p);
}

std::string stamp_for_name(const std::string& now) {
    std::string s;
    for (char c : now)
        if (std::isdigit(static_cast<unsigned char>(c))) s += c;
    return s.substr(0, 8) + "-" + s.substr(8, 6);
}

struct NameParts {
    std::string created_at, kind;
};
std::optional<NameParts> parse_name(const std::string& name) {
    // quorvina-backup-YYYYMMDD-HHMMSS-kind[-n].zip
    if (name.rfind(PREFIX, 0) != 0 || name.size() < PREFIX.size() + 20 || name.substr(name.size() - 4) != ".zip")
        return std::nullopt;
    const std::string rest = name.substr(PREFIX.size(), name.size() - PREFIX.size() - 4);
    if (rest.size() < 16 || rest[8] != '-' || (rest.size() > 15 && rest[15] != '-')) return std::nullopt;
    for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14})
        if (!std::isdigit(static_cast<unsigned char>(rest[static_cast<std::size_t>(i)]))) return std::nullopt;
    NameParts p;
    p.created_at = rest.substr(0, 4) + "-" + rest.substr(4, 2) + "-" + rest.substr(6, 2) + " " + rest.substr(9, 2) + ":" +
                   rest.substr(11, 2) + ":" + rest.substr(13, 2);
    std::string kind = rest.substr(16);
    // A second backup in the same second carries "-2", "-3", ... after its kind.
    if (auto dash = kind.rfind('-'); dash != std::string::npos && dash + 1 < kind.size() &&
        kind.find_first_not_of("0123456789", dash + 1) == std::string::npos)
        kind = kind.substr(0, dash);
    p.kind = kind;
    return p;
}

void record_verification(const std::string& name, const Verified& v) {
    std::lock_guard lock(g_files);
    const fs::path p = backups_dir() / VERIFICATIONS;
    Json all = read_json_file(p);
    all[name] = {{"verified", v.ok}, {"message", v.message}, {"counts", v.counts}, {"checked_at", clock_util::now()}};
    // Forget files that are gone, so the record never grows past the folder.
    Json kept = Json::object();
    for (const auto& [k, val] : all.items())
        if (fs::exists(backups_dir() / k)) kept[k] = val;
    write_json_file(p, kept);
}

// Files of the uploads folder that belong in a backup (never half-uploaded logos).
std::vector<std::pair<std::string, fs::path>> upload_files() {
    std::vector<std::pair<std::string, fs::path>> out;
    const fs::path dir = practice_profile_service::upload_dir();
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_symlink() || !it->is_regular_file()) continue;
        const std::string rel = fs::relative(it->path(), dir).generic_string();
        if (it->path().filename().string().rfind("upload_logo_", 0) == 0) continue;
        const std::string name = "uploads/" + rel;
        if (safe_entry_name(name)) out.emplace_back(name, it->path());
    }
    return out;
}

void clean_leftovers(const fs::path& dir) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string n = e.path().filename().string();
        if (n.rfind(".partial-", 0) == 0 || n.rfind(".staging-", 0) == 0 || n.rfind(".verify-", 0) == 0)
            remove_quietly(e.path());
        // An uploaded backup is in use while its request runs; one left by a crash goes later.
        if (n.rfind(".upload-", 0) == 0 &&
            fs::last_write_time(e.path(), ec) < fs::file_time_type::clock::now() - std::chrono::hours(1))
            remove_quietly(e.path());
    }
}

// The body of create_backup; the caller holds g_run.
Json create_locked(const std::string& kind, const fs::path& out, const Progress& progress) {
    const fs::path dir = backups_dir();
    fs::create_directories(dir);
    const std::string now = clock_util::now();
    std::string name;
    fs::path final_path;
    if (out.empty()) {
        const std::string base = std::string(PREFIX) + stamp_for_name(now) + "-" + kind;
        name = base + ".zip";
        for (int i = 2; fs::exists(dir / name); ++i) name = base + "-" + std::to_string(i) + ".zip";
        final_path = dir / name;
    } else {
        final_path = fs::absolute(out);
        name = final_path.filename().string();
    }
    const fs::path partial = final_path.parent_path() / (".partial-" + random_tag() + ".zip");
    TempDir staging(dir / (".staging-" + random_tag()));
    try {
        set_stage("Copying the database", progress);
        const fs::path db_copy = staging.path / "diet.db";
        {
            auto conn = data_store::open_db(data_store::db_path());
            // A consistent snapshot: one read transaction, and writers carry on meanwhile.
            SQLite::Statement vac(*conn, "VACUUM INTO ?");
            vac.bind(1, db_copy.string());
            vac.exec();
        }
        Json counts;
        {
            SQLite::Database copy(db_copy.string(), SQLite::OPEN_READONLY);
            counts = table_counts(copy);
        }
        if (fs::file_size(db_copy) > MAX_DATABASE_BYTES) throw std::runtime_error("the database is larger than a backup can hold");
        set_stage("Adding the uploads", progress);
        std::vector<std::pair<std::string, fs::path>> files = {{"diet.db", db_copy}};
        std::uintmax_t uploaded = 0;
        for (auto& f : upload_files()) {
            uploaded += fs::file_size(f.second);
            files.push_back(std::move(f));
        }
        if (uploaded > MAX_UPLOADS_BYTES)
            throw std::runtime_error("the uploads folder (" + practice_profile_service::upload_dir().string() +
                                     ") holds more than 64 MB, more than a backup can take; only the logo belongs there");
        Json listed = Json::array();
        for (const auto& [entry, path] : files)
            listed.push_back({{"path", entry}, {"size", fs::file_size(path)}, {"sha256", file_sha256(path)}});
        const Json manifest = {{"format", FORMAT_NAME},        {"format_version", FORMAT_VERSION},
                               {"app_version", build_info::APP_VERSION}, {"schema_version", SCHEMA_VERSION},
                               {"created_at", now},            {"kind", kind},
                               {"tables", counts},             {"files", listed}};

        set_stage("Writing the archive", progress);
        int err = 0;
        zip_t* za = zip_open(partial.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        if (!za) throw std::runtime_error("the archive could not be created");
        const std::string manifest_text = manifest.dump(2);
        auto fail = [&](const char* what) {
            zip_discard(za);
            throw std::runtime_error(what);
        };
        zip_source_t* ms = zip_source_buffer(za, manifest_text.data(), manifest_text.size(), 0);
        if (!ms || zip_file_add(za, "manifest.json", ms, ZIP_FL_ENC_UTF_8) < 0) {
            if (ms) zip_source_free(ms);
            fail("the manifest could not be added");
        }
        for (const auto& [entry, path] : files) {
            zip_source_t* src = zip_source_file(za, path.c_str(), 0, 0);
            const zip_int64_t idx = src ? zip_file_add(za, entry.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
            if (idx < 0) {
                if (src) zip_source_free(src);
                fail("a file could not be added");
            }
            // The database compresses well and fast at level 1; images are compressed already.
            if (entry == "diet.db") zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 1);
            else zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
        }
        if (zip_close(za) != 0) fail("the archive could not be written (is the disk full?)");
        if (fs::file_size(partial) > MAX_ARCHIVE_BYTES) throw std::runtime_error("it would be larger than 1 GB");
        fs::rename(partial, final_path);
    } catch (const std::exception& e) {
        remove_quietly(partial);
        throw BackupError(std::string("The backup could not be made: ") + e.what() + ".");
    }

    set_stage("Verifying", progress);
    TempDir check(dir / (".verify-" + random_tag()));
    const Verified v = verify_into(final_path, check.path);
    if (out.empty()) record_verification(name, v);
    const auto parts = parse_name(name);
    return Json{{"name", name},
                {"path", final_path.string()},
                {"size", fs::file_size(final_path)},
                {"created_at", now},
                {"kind", parts ? parts->kind : kind},
                {"verified", v.ok},
                {"message", v.message},
                {"counts", v.counts}};
}

// Puts a database of ours (made by backup_database::rebuild with the live page size) in place
// of the live one in one write transaction, so no request sees half of each.
void copy_database_in(const fs::path& rebuilt_db) {
    auto live = data_store::open_db(data_store::db_path());
    SQLite::Database src(rebuilt_db.string(), SQLite::OPEN_READONLY);
    SQLite::Backup backup(*live, src);
    for (int attempt = 0;; ++attempt) {
        const int rc = backup.executeStep(-1);
        if (rc == SQLITE_DONE) break;
        if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && attempt < 100) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        throw std::runtime_error("the database is busy");
    }
}

// The backup's rows in a new database of our schema, beside the staged files.
fs::path rebuild_staged(const fs::path& staging) {
    const fs::path out = staging / "restored.db";
    auto live = data_store::open_db(data_store::db_path());
    const int page_size = live->execAndGet("PRAGMA page_size").getInt();
    backup_database::rebuild(staging / "diet.db", out, page_size, backup_database::revisions_of(*live));
    return out;
}

// Puts `staged_uploads` in place of the uploads folder; the old one is kept at the returned path.
fs::path swap_uploads(const fs::path& staged_uploads) {
    const fs::path live = practice_profile_service::upload_dir();
    fs::create_directories(staged_uploads);
    fs::create_directories(live.parent_path());
    const fs::path old = live.parent_path() / (".uploads-old-" + random_tag());
    if (fs::exists(live)) fs::rename(live, old);
    try {
        fs::rename(staged_uploads, live);
    } catch (...) {
        if (fs::exists(old)) fs::rename(old, live);
        throw;
    }
    return old;
}

Json key_counts() {
    auto conn = data_store::open_db(data_store::db_path());
    Json all = table_counts(*conn);
    Json out = Json::object();
    for (const char* t : {"clients", "diet_plans", "appointments", "client_progress", "dishes", "ingredients"})
        if (all.contains(t)) out[t] = all[t];
    return out;
}

// Verify, copy, swap: the caller holds g_run and has saved the current data when it wanted to.
Json restore_locked(const fs::path& zip, const RestoreOptions& options, const std::function<void()>& before_swap) {
    const fs::path dir = backups_dir();
    fs::create_directories(dir);
    TempDir staging(dir / (".staging-" + random_tag()));
    set_stage("Checking the backup", options.progress);
    const Verified v = verify_into(zip, staging.path);
    if (!v.ok) throw BackupError(v.message);
    if (options.after_step) options.after_step("verified");
    if (before_swap) before_swap();

    set_stage("Restoring the database", options.progress);
    fs::path rebuilt;
    try {
        rebuilt = rebuild_staged(staging.path);
    } catch (const std::exception& e) {
        throw BackupError(std::string("This backup cannot be restored: ") + e.what() + ". Your data is unchanged.");
    }
    try {
        copy_database_in(rebuilt);
    } catch (const std::exception& e) {
        throw BackupError(std::string("The backup could not be restored (") + e.what() + "); your data is unchanged.");
    }
    if (options.after_step) options.after_step("database_swapped");
    set_stage("Restoring the uploads", options.progress);
    const fs::path old_uploads = swap_uploads(staging.path / "uploads");
    if (options.after_step) options.after_step("uploads_swapped");
    remove_quietly(old_uploads);
    // Whatever was cached from the catalog came from the data that was just replaced.
    catalog_cache::clear();
    database_setup::init_db();
    return key_counts();
}

}  // namespace

fs::path backups_dir() { return fs::path(data_store::db_path()).parent_path() / "backups"; }

std::optional<fs::path> resolve_backup(std::string_view name) {
    const std::string n(name);
    if (n.find('/') != std::string::npos || n.find('\\') != std::string::npos || !parse_name(n)) return std::nullopt;
    const fs::path p = backups_dir() / n;
    std::error_code ec;
    if (!fs::is_regular_file(p, ec) || fs::is_symlink(p, ec)) return std::nullopt;
    return p;
}

Json create_backup(const std::string& kind, const fs::path& out, const Progress& progress) {
    std::unique_lock lock(g_run, std::try_to_lock);
    if (!lock.owns_lock()) throw BackupError("A backup or restore is already running. Try again in a moment.");
    RunningFlag flag;
    set_last_error("");
    try {
        fs::create_directories(backups_dir());
        clean_leftovers(backups_dir());
        return create_locked(kind, out, progress);
    } catch (const BackupError& e) {
        set_last_error(e.what());
        throw;
    } catch (const std::exception& e) {
        set_last_error(std::string("The backup could not be made: ") + e.what() + ".");
        throw BackupError(std::string("The backup could not be made: ") + e.what() + ".");
    }
}

Json verify_backup(const fs::path& zip) {
    fs::create_directories(backups_dir());
    TempDir check(backups_dir() / (".verify-" + random_tag()));
    Verified v;
    try {
        v = verify_into(zip, check.path);
    } catch (const std::exception& e) {
        v = refuse(std::string("This backup could not be checked: ") + e.what());
    }
    if (zip.parent_path() == backups_dir() && parse_name(zip.filename().string())) record_verification(zip.filename().string(), v);
    return Json{{"ok", v.ok}, {"message", v.message}, {"manifest", v.manifest}, {"counts", v.counts}};
}

Json restore_backup(const fs::path& zip, const RestoreOptions& options) {
    std::unique_lock lock(g_run, std::try_to_lock);
    if (!lock.owns_lock()) throw BackupError("A backup or restore is already running. Try again in a moment.");
    RunningFlag flag;
    fs::create_directories(backups_dir());
    clean_leftovers(backups_dir());
    std::string safety;
    const fs::path marker = backups_dir() / MARKER;
    bool swapped = false;
    RestoreOptions opts = options;
    opts.after_step = [&](const std::string& step) {
        if (step == "database_swapped") swapped = true;
        if (options.after_step) options.after_step(step);
    };
    Json counts;
    try {
        counts = restore_locked(zip, opts, [&] {
            set_stage("Saving your current data", options.progress);
            try {
                safety = create_locked("before-restore", {}, options.progress)["name"].get<std::string>();
            } catch (const std::exception& e) {
                throw BackupError(std::string("Your current data could not be backed up first, so nothing was restored. ") + e.what());
            }
            // From here until the end a killed process is rolled back at the next start.
            write_json_file(marker, {{"safety_backup", safety}, {"started_at", clock_util::now()}});
            if (opts.after_step) opts.after_step("saved_current");
        });
    } catch (...) {
        // The database already holds the backup's rows: put the saved data back.
        if (swapped && !safety.empty())
            if (auto p = resolve_backup(safety)) restore_locked(*p, {}, {});
        std::error_code ec;
        fs::remove(marker, ec);
        throw;
    }
    std::error_code ec;
    fs::remove(marker, ec);
    return Json{{"counts", counts}, {"safety_backup", safety}};
}

Json restore_over_damaged(const fs::path& zip) {
    std::unique_lock lock(g_run, std::try_to_lock);
    if (!lock.owns_lock()) throw BackupError("A backup or restore is already running. Try again in a moment.");
    RunningFlag flag;
    fs::create_directories(backups_dir());
    clean_leftovers(backups_dir());
    const fs::path db = data_store::db_path();
    const std::string kept = "damaged-" + stamp_for_name(clock_util::now()) + "-" + random_tag() + ".db";
    const fs::path aside = backups_dir() / kept;
    bool moved = false;
    auto put_back = [&] {
        std::error_code ec;
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(db.string() + suffix, ec);
        fs::rename(aside, db, ec);
        fs::rename(aside.string() + "-wal", db.string() + "-wal", ec);
    };
    Json counts;
    try {
        counts = restore_locked(zip, {}, [&] {
            // The damaged file cannot be backed up; it is kept as it is instead, and the
            // backup's rows go into a new file in its place.
            data_store::close_idle_connections();
            fs::rename(db, aside);
            moved = true;
            std::error_code ec;
            if (fs::exists(db.string() + "-wal", ec)) fs::rename(db.string() + "-wal", aside.string() + "-wal");
            fs::remove(db.string() + "-shm", ec);
        });
    } catch (...) {
        if (moved) put_back();
        throw;
    }
    return Json{{"counts", counts}, {"damaged_copy", kept}};
}

bool recover_interrupted_restore() {
    const fs::path marker = backups_dir() / MARKER;
    std::error_code ec;
    if (!fs::exists(marker, ec)) return false;
    std::unique_lock lock(g_run);
    const std::string safety = read_json_file(marker).value("safety_backup", "");
    const auto path = resolve_backup(safety);
    if (path) restore_locked(*path, {}, {});
    fs::remove(marker, ec);
    clean_leftovers(backups_dir());
    // An uploads folder moved aside by the killed restore and never replaced comes back.
    const fs::path live = practice_profile_service::upload_dir();
    for (const auto& e : fs::directory_iterator(live.parent_path(), ec))
        if (e.path().filename().string().rfind(".uploads-old-", 0) == 0) {
            if (!fs::exists(live)) fs::rename(e.path(), live, ec);
            else remove_quietly(e.path());
        }
    return true;
}

Json list_backups() {
    std::vector<std::pair<std::string, fs::path>> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(backups_dir(), ec)) {
        const std::string n = e.path().filename().string();
        if (e.is_regular_file() && parse_name(n)) found.emplace_back(n, e.path());
    }
    // Names carry the time, so the newest sorts last.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    Json checks;
    {
        std::lock_guard lock(g_files);
        checks = read_json_file(backups_dir() / VERIFICATIONS);
    }
    Json out = Json::array();
    for (const auto& [n, p] : found) {
        const auto parts = parse_name(n);
        const Json c = checks.contains(n) ? checks[n] : Json::object();
        out.push_back({{"name", n},
                       {"size", fs::file_size(p, ec)},
                       {"created_at", parts->created_at},
                       {"kind", parts->kind},
                       {"verified", c.contains("verified") ? c["verified"] : Json()},
                       {"message", c.value("message", "Not checked yet.")},
                       {"counts", c.value("counts", Json::object())}});
    }
    return out;
}

Json status() {
    const Json all = list_backups();
    std::string stage, error;
    {
        std::lock_guard lock(g_state);
        stage = g_stage;
        error = g_last_error;
    }
    return Json{{"running", g_running.load()},
                {"stage", stage},
                {"error", error.empty() ? Json() : Json(error)},
                {"auto_enabled", auto_enabled()},
                {"last", all.empty() ? Json() : all[0]},
                {"folder", backups_dir().string()}};
}

bool auto_enabled() {
    std::lock_guard lock(g_files);
    return read_json_file(backups_dir() / SETTINGS).value("auto_daily", true);
}

void set_auto_enabled(bool on) {
    std::lock_guard lock(g_files);
    fs::create_directories(backups_dir());
    Json s = read_json_file(backups_dir() / SETTINGS);
    s["auto_daily"] = on;
    write_json_file(backups_dir() / SETTINGS, s);
}

void prune_automatic(int keep) {
    int seen = 0;
    for (const auto& b : list_backups()) {
        if (b["kind"] != "auto") continue;
        if (++seen > keep) {
            std::error_code ec;
            fs::remove(backups_dir() / b["name"].get<std::string>(), ec);
        }
    }
}

void start_daily_backup_in_background() {
    if (!auto_enabled()) return;
    const std::string today = stamp_for_name(clock_util::now()).substr(0, 8);
    for (const auto& b : list_backups())
        if (b["name"].get<std::string>().substr(PREFIX.size(), 8) == today) return;
    std::thread([] {
        // Start-up and the first page come first.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        try {
            create_backup("auto");
            prune_automatic();
        } catch (const std::exception&) {
            // The next start tries again; the settings page shows the last good backup.
        }
    }).detach();
}

int backup_command(const std::string& out) {
    try {
        const Json b = create_backup("manual", out.empty() ? fs::path() : fs::path(out));
        std::cout << "Backup written to " << b["path"].get<std::string>() << "\n" << b["message"].get<std::string>() << "\n";
        return b["verified"].get<bool>() ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}

int restore_command(const std::string& file) {
    try {
        recover_interrupted_restore();
        const Json r = restore_backup(file);
        std::cout << "Restored from " << file << ". Your previous data was saved as " << r["safety_backup"].get<std::string>()
                  << ".\n";
        for (const auto& [t, n] : r["counts"].items()) std::cout << "  " << t << ": " << n << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}

}  // namespace backup_service
