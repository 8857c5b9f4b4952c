#include "cloud/migration/sync_service.hpp"

#include <sqlite3.h>
#include <zip.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/crypto.hpp"
#include "db/data_store.hpp"
#include "services/practice/backup_archive.hpp"
#include "services/practice/backup_service.hpp"
#include "services/practice/practice_profile_service.hpp"

namespace sync_service {

namespace fs = std::filesystem;

namespace {

struct Table {
    const char* name;
    const char* where;  // the rows that belong to the account; "" for all
};

constexpr const char* CUSTOM_DISHES = "SELECT id FROM dishes WHERE source = 'Custom'";
constexpr const char* ACCOUNT_RECIPES = "SELECT id FROM recipes WHERE source = 'Custom' OR edited = 1";

const std::vector<Table>& tables() {
    static const std::vector<Table> t = {
        {"ingredients", "source = 'Custom'"},
        {"recipe_ingredients_master", "source = 'Custom'"},
        {"dishes", "source IN ('Custom', 'Recipe')"},
        {"recipe_items", "dish_id IN (SELECT id FROM dishes WHERE source = 'Custom')"},
        {"recipes", "source = 'Custom' OR edited = 1"},
        {"recipe_lines", "recipe_id IN (SELECT id FROM recipes WHERE source = 'Custom' OR edited = 1)"},
        {"portions", ""}, {"practice", ""}, {"export_presets", ""}, {"clients", ""}, {"client_reports", ""},
        {"client_progress", ""}, {"food_recalls", ""}, {"food_recall_entries", ""}, {"diet_plans", ""},
        {"plan_export_settings", ""}, {"plan_meals", ""}, {"plan_meal_notes", ""}, {"appointments", ""}, {"saved_meals", ""},
    };
    return t;
}

// Archives stay small: a practice's rows and its logo and reports.
constexpr std::uintmax_t MAX_DATA_JSON_BYTES = std::uintmax_t(512) << 20;
constexpr zip_int64_t MAX_ENTRIES = 100000;

struct Conn {
    std::unique_ptr<SQLite::Database> owned;
    SQLite::Database* db;
    explicit Conn(SQLite::Database* given) : db(given) {
        if (!db) {
            owned = data_store::open_db(data_store::current_db_path());
            db = owned.get();
        }
    }
};

std::string select_sql(const Table& t) {
    return std::string("SELECT * FROM ") + t.name + (*t.where ? std::string(" WHERE ") + t.where : "") + " ORDER BY rowid";
}

Json value_of(SQLite::Column c) {
    switch (c.getType()) {
        case SQLITE_NULL: return nullptr;
        case SQLITE_INTEGER: return c.getInt64();
        case SQLITE_FLOAT: return c.getDouble();
        default: return c.getString();
    }
}

std::vector<std::string> columns_of(SQLite::Database& db, const std::string& table) {
    std::vector<std::string> cols;
    SQLite::Statement q(db, "SELECT name FROM pragma_table_info(?)");
    q.bind(1, table);
    while (q.executeStep()) cols.push_back(q.getColumn(0).getString());
    return cols;
}

std::string quoted(const std::string& name) {
    std::string out = "\"";
    for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// File names the rows refer to, reduced to their last component; sorted, without repeats.
std::set<std::string> referenced_files(SQLite::Database& db) {
    std::set<std::string> names;
    SQLite::Statement q(db, "SELECT logo_file FROM practice WHERE id = 1 AND logo_file IS NOT NULL AND logo_file <> '' "
                            "UNION ALL SELECT file_path FROM client_reports WHERE file_path IS NOT NULL AND file_path <> ''");
    while (q.executeStep()) {
        const std::string last = fs::path(q.getColumn(0).getString()).filename().string();
        if (!last.empty() && last != "." && last != "..") names.insert(last);
    }
    return names;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct TempFile {
    fs::path path = fs::temp_directory_path() / ("quorvina-sync-" + crypto::to_hex(crypto::random_bytes(8)) + ".zip");
    ~TempFile() {
        std::error_code ec;
        fs::remove(path, ec);
    }
};

struct ZipHandle {
    zip_t* za = nullptr;
    ~ZipHandle() {
        if (za) zip_discard(za);
    }
};

// The names a backup restore accepts: relative, no "." or ".." parts, no back-slashes or
// drive letters. Anything else is refused, whatever folder it claims.
bool safe_name(const std::string& name) {
    if (name.empty() || name.size() > 512 || name.front() == '/' || name.find('\\') != std::string::npos ||
        name.find('\0') != std::string::npos || name.find(':') != std::string::npos)
        return false;
    std::size_t start = 0;
    for (;;) {
        const auto slash = name.find('/', start);
        const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "." || part == ".." || (part.empty() && slash != std::string::npos)) return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

bool is_list(const Json& tables, const char* name) { return tables.contains(name) && tables[name].is_array(); }

}  // namespace

Json export_user_data(SQLite::Database* given) {
    Conn c(given);
    Json out = {{"version", EXPORT_VERSION}, {"tables", Json::object()}};
    for (const auto& t : tables()) {
        Json rows = Json::array();
        SQLite::Statement q(*c.db, select_sql(t));
        const int n = q.getColumnCount();
        while (q.executeStep()) {
            Json row = Json::object();
            for (int i = 0; i < n; ++i) json_append_new_key(row, q.getColumnName(i), value_of(q.getColumn(i)));
            rows.push_back(std::move(row));
        }
        json_append_new_key(out["tables"], t.name, std::move(rows));
    }
    return out;
}

std::string content_hash(SQLite::Database* given) {
    Conn c(given);
    // Keys sorted: the same content gives the same hash whatever order the rows' columns took.
    const nlohmann::json sorted = nlohmann::json::parse(export_user_data(c.db).dump());
    std::string text = sorted.dump();
    const fs::path uploads = practice_profile_service::upload_dir();
    for (const auto& name : referenced_files(*c.db)) {
        std::error_code ec;
        if (!fs::is_regular_file(uploads / name, ec)) continue;
        text += name;
        text += read_file(uploads / name);
    }
    return crypto::sha256_hex(text);
}

std::string pack(SQLite::Database* given) {
    Conn c(given);
    const std::string data = export_user_data(c.db).dump();
    const fs::path uploads = practice_profile_service::upload_dir();
    TempFile tmp;
    int err = 0;
    ZipHandle z;
    z.za = zip_open(tmp.path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z.za) throw SyncError("the archive could not be created");
    zip_source_t* ds = zip_source_buffer(z.za, data.data(), data.size(), 0);
    const zip_int64_t di = ds ? zip_file_add(z.za, "data.json", ds, ZIP_FL_ENC_UTF_8) : -1;
    if (di < 0) {
        if (ds) zip_source_free(ds);
        throw SyncError("the archive could not be written");
    }
    zip_set_file_compression(z.za, static_cast<zip_uint64_t>(di), ZIP_CM_DEFLATE, 6);
    for (const auto& name : referenced_files(*c.db)) {
        std::error_code ec;
        const fs::path file = uploads / name;
        if (!fs::is_regular_file(file, ec)) continue;
        zip_source_t* src = zip_source_file(z.za, file.c_str(), 0, 0);
        const zip_int64_t idx = src ? zip_file_add(z.za, ("files/" + name).c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
        if (idx < 0) {
            if (src) zip_source_free(src);
            throw SyncError("the archive could not be written");
        }
        zip_set_file_compression(z.za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 6);
    }
    if (zip_close(z.za) != 0) throw SyncError("the archive could not be written");
    z.za = nullptr;
    return read_file(tmp.path);
}

Json import_user_data(const Json& data, SQLite::Database* given) {
    if (!data.is_object() || !data.contains("tables") || !data["tables"].is_object()) throw SyncError("bad_sync_payload");
    const Json version = data.value("version", Json(1));
    if (!version.is_number_integer()) throw SyncError("bad_sync_payload");
    const long long v = version.get<long long>();
    const Json& in = data["tables"];
    const bool has_portions = is_list(in, "portions") && !in["portions"].empty();
    if (v >= 4 && !has_portions) throw SyncError("bad_sync_payload");
    if (v >= 6 && (!is_list(in, "plan_export_settings") || !is_list(in, "export_presets"))) throw SyncError("bad_sync_payload");
    for (const auto& t : tables())
        if (in.contains(t.name) && (!in[t.name].is_array())) throw SyncError("bad_sync_payload");
    const bool keep_portions = v < 4 && !has_portions;

    Conn c(given);
    SQLite::Database& db = *c.db;
    if (sqlite3_get_autocommit(db.getHandle()) == 0) db.exec("COMMIT");
    db.exec("PRAGMA foreign_keys = OFF");
    Json counts = Json::object();
    try {
        SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
        const auto& ts = tables();
        for (auto it = ts.rbegin(); it != ts.rend(); ++it) {
            if (keep_portions && std::string(it->name) == "portions") continue;
            db.exec(std::string("DELETE FROM ") + it->name + (*it->where ? std::string(" WHERE ") + it->where : ""));
        }
        // An edited catalog recipe in the archive replaces the local one, lines and all.
        if (is_list(in, "recipes"))
            for (const auto& r : in["recipes"])
                if (r.is_object() && r.value("id", Json()).is_number_integer()) {
                    SQLite::Statement dl(db, "DELETE FROM recipe_lines WHERE recipe_id = ?");
                    dl.bind(1, r["id"].get<std::int64_t>());
                    dl.exec();
                    SQLite::Statement dr(db, "DELETE FROM recipes WHERE id = ?");
                    dr.bind(1, r["id"].get<std::int64_t>());
                    dr.exec();
                }
        for (const auto& t : ts) {
            long long inserted = 0;
            if (in.contains(t.name)) {
                const auto cols = columns_of(db, t.name);
                const std::set<std::string> known(cols.begin(), cols.end());
                for (const auto& row : in[t.name]) {
                    if (!row.is_object()) throw SyncError("bad_sync_payload");
                    std::string names, marks;
                    std::vector<const Json*> values;
                    for (auto f = row.begin(); f != row.end(); ++f) {
                        if (!known.count(f.key())) continue;
                        if (f.value().is_structured()) throw SyncError("bad_sync_payload");
                        names += (values.empty() ? "" : ", ") + quoted(f.key());
                        marks += values.empty() ? "?" : ", ?";
                        values.push_back(&f.value());
                    }
                    if (values.empty()) continue;
                    SQLite::Statement ins(db, std::string("INSERT INTO ") + t.name + " (" + names + ") VALUES (" + marks + ")");
                    int i = 1;
                    for (const Json* val : values) {
                        if (val->is_null()) ins.bind(i);
                        else if (val->is_boolean()) ins.bind(i, val->get<bool>() ? 1 : 0);
                        else if (val->is_number_integer()) ins.bind(i, val->get<std::int64_t>());
                        else if (val->is_number()) ins.bind(i, val->get<double>());
                        else ins.bind(i, val->get<std::string>());
                        ++i;
                    }
                    ins.exec();
                    ++inserted;
                }
            }
            counts[t.name] = inserted;
        }
        tx.commit();
    } catch (...) {
        db.exec("PRAGMA foreign_keys = ON");
        throw;
    }
    db.exec("PRAGMA foreign_keys = ON");
    return counts;
}

Json unpack(const std::string& blob, SQLite::Database* given) {
    if (blob.empty() || blob.size() > backup_service::MAX_ARCHIVE_BYTES) throw SyncError("bad_sync_archive");
    TempFile tmp;
    {
        std::ofstream out(tmp.path, std::ios::binary | std::ios::trunc);
        out.write(blob.data(), static_cast<std::streamsize>(blob.size()));
        if (!out) throw SyncError("bad_sync_archive");
    }
    int err = 0;
    ZipHandle z;
    z.za = zip_open(tmp.path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!z.za) throw SyncError("bad_sync_archive");
    const zip_int64_t n = zip_get_num_entries(z.za, 0);
    if (n < 0 || n > MAX_ENTRIES) throw SyncError("bad_sync_archive");

    // Every entry is judged by its name and declared size before any is read, and read back
    // no further than declared (libzip checks each one's CRC at its end).
    std::optional<zip_uint64_t> data_index;
    std::vector<std::pair<std::string, zip_uint64_t>> files;  // last name component, index
    std::uintmax_t files_declared = 0;
    zip_uint64_t data_size = 0;
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        if (zip_stat_index(z.za, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE))
            throw SyncError("bad_sync_archive");
        const std::string name = st.name;
        if (!safe_name(name)) throw SyncError("unsafe_sync_entry");
        if (name.back() == '/') continue;
        if (name == "data.json") {
            if (st.size > MAX_DATA_JSON_BYTES) throw SyncError("sync_archive_too_large");
            data_index = static_cast<zip_uint64_t>(i);
            data_size = st.size;
        } else if (name.rfind("files/", 0) == 0) {
            const std::string last = fs::path(name).filename().string();
            if (last.empty() || last == "." || last == "..") continue;
            files_declared += st.size;
            if (files_declared > backup_service::MAX_UPLOADS_BYTES) throw SyncError("sync_archive_too_large");
            files.emplace_back(last, static_cast<zip_uint64_t>(i));
        }
    }
    if (!data_index) throw SyncError("bad_sync_archive");
    auto read_entry = [&](zip_uint64_t index, zip_uint64_t declared) {
        zip_file_t* f = zip_fopen_index(z.za, index, 0);
        if (!f) throw SyncError("bad_sync_archive");
        std::string out;
        out.reserve(static_cast<std::size_t>(declared));
        std::vector<char> buf(1 << 16);
        bool ok = true;
        for (;;) {
            const zip_int64_t got = zip_fread(f, buf.data(), buf.size());
            if (got < 0) {
                ok = false;
                break;
            }
            if (got == 0) break;
            if (out.size() + static_cast<std::size_t>(got) > declared) {
                ok = false;
                break;
            }
            out.append(buf.data(), static_cast<std::size_t>(got));
        }
        zip_fclose(f);
        if (!ok || out.size() != declared) throw SyncError("bad_sync_archive");
        return out;
    };
    const Json data = parse_json(read_entry(*data_index, data_size), 16);
    std::vector<std::pair<std::string, std::string>> contents;
    for (const auto& [last, index] : files) {
        zip_stat_t st;
        zip_stat_index(z.za, index, 0, &st);
        contents.emplace_back(last, read_entry(index, st.size));
    }
    const Json counts = import_user_data(data, given);
    const fs::path uploads = practice_profile_service::upload_dir();
    fs::create_directories(uploads);
    for (const auto& [last, bytes] : contents) {
        const fs::path part = uploads / (last + ".sync-part");
        {
            std::ofstream out(part, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            if (!out) throw SyncError("restore_failed");
        }
        fs::rename(part, uploads / last);
    }
    return counts;
}

}  // namespace sync_service
