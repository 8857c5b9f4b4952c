#include "services/practice/backup_archive.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <openssl/evp.h>
#include <zip.h>

#include <fstream>
#include <map>
#include <set>
#include <vector>

#include "common/crypto.hpp"
#include "db/data_store.hpp"
#include "services/practice/backup_service.hpp"
#include "services/practice/database_setup.hpp"

namespace backup_archive {

namespace fs = std::filesystem;
using backup_service::FORMAT_VERSION;
using backup_service::MAX_ARCHIVE_BYTES;
using backup_service::MAX_DATABASE_BYTES;
using backup_service::MAX_UNPACKED_BYTES;
using backup_service::MAX_UPLOADS_BYTES;
using backup_service::SCHEMA_VERSION;

namespace {

constexpr std::uintmax_t MANIFEST_MAX = 4u << 20;
constexpr const char* NOT_A_BACKUP = "This file is not a Quorvina backup.";
// Making a backup refuses what restoring one would, so every backup made can be restored.
constexpr const char* TOO_MUCH_UPLOADED =
    "This backup holds more uploaded files than Quorvina keeps (its uploads are your logo, a few MB), so it was not used.";
constexpr const char* DATABASE_TOO_LARGE = "This backup's database is larger than a backup can hold, so it was not used.";

}  // namespace

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    void update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }
    std::string hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_, md, &len);
        return crypto::to_hex(std::string_view(reinterpret_cast<const char*>(md), len));
    }

private:
    EVP_MD_CTX* ctx_;
};

std::string file_sha256(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("could not read " + p.filename().string());
    Sha256 h;
    std::vector<char> buf(1 << 16);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        h.update(buf.data(), static_cast<std::size_t>(in.gcount()));
    }
    return h.hex();
}

Json table_counts(SQLite::Database& db) {
    std::vector<std::string> tables;
    SQLite::Statement st(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name");
    while (st.executeStep()) tables.push_back(st.getColumn(0).getString());
    Json out = Json::object();
    for (const auto& t : tables) {
        // Names come from the database's own catalogue; quoted as identifiers.
        std::string quoted = "\"";
        for (char c : t) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        quoted += "\"";
        out[t] = db.execAndGet("SELECT COUNT(*) FROM " + quoted).getInt64();
    }
    return out;
}

// table -> set of columns, for telling a newer schema from ours.
std::map<std::string, std::set<std::string>> schema_shape(SQLite::Database& db) {
    std::map<std::string, std::set<std::string>> out;
    SQLite::Statement st(db,
                         "SELECT m.name, p.name FROM sqlite_master m, pragma_table_info(m.name) p"
                         " WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
    while (st.executeStep()) out[st.getColumn(0).getString()].insert(st.getColumn(1).getString());
    return out;
}

const std::map<std::string, std::set<std::string>>& current_shape() {
    static const auto shape = [] {
        SQLite::Database mem(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        data_store::run_schema(mem);
        SQLite::Transaction tx(mem);
        database_setup::migrate(mem);
        tx.commit();
        return schema_shape(mem);
    }();
    return shape;
}

// "uploads/a/b.png" style names only: no absolute paths, no "..", no back-slashes.
bool safe_entry_name(const std::string& name) {
    if (name.empty() || name.size() > 512 || name.front() == '/' || name.find('\\') != std::string::npos ||
        name.find('\0') != std::string::npos || name.find(':') != std::string::npos)
        return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        const auto slash = name.find('/', start);
        const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return name == "manifest.json" || name == "diet.db" || name.rfind("uploads/", 0) == 0;
}

struct ZipReader {
    zip_t* za = nullptr;
    ~ZipReader() {
        if (za) zip_discard(za);
    }
};


Verified refuse(std::string message) {
    Verified v;
    v.message = std::move(message);
    return v;
}

bool is_whole_number(const Json& j) { return j.is_number_integer() || j.is_number_unsigned(); }

// Every field the checks read, of the type they read it as: a manifest edited by hand or by a
// hostile tool is refused as a whole instead of failing half-way through the checks.
bool manifest_is_well_formed(const Json& m) {
    if (!m.is_object() || !m.contains("format") || m["format"] != FORMAT_NAME) return false;
    if (!m.contains("format_version") || !is_whole_number(m["format_version"])) return false;
    if (!m.contains("schema_version") || !is_whole_number(m["schema_version"])) return false;
    if (m.contains("tables") && !m["tables"].is_object()) return false;
    if (!m.contains("files") || !m["files"].is_array()) return false;
    for (const auto& f : m["files"]) {
        if (!f.is_object() || !f.contains("path") || !f["path"].is_string()) return false;
        if (!f.contains("size") || !f["size"].is_number_unsigned()) return false;
        if (!f.contains("sha256") || !f["sha256"].is_string()) return false;
    }
    return true;
}

// Unpacks and checks `zip` into `staging` (which must exist and be empty).
Verified verify_into(const fs::path& zip, const fs::path& staging) {
    std::error_code ec;
    if (!fs::is_regular_file(zip, ec)) return refuse("The backup file was not found.");
    const auto size = fs::file_size(zip, ec);
    if (ec || size == 0) return refuse("This file is empty; it is not a Quorvina backup.");
    if (size > MAX_ARCHIVE_BYTES) return refuse("This file is too large to be a Quorvina backup.");

    int err = 0;
    ZipReader r;
    r.za = zip_open(zip.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!r.za) return refuse("This file is not a Quorvina backup, or it is damaged (it cannot be read as a ZIP archive).");

    const zip_int64_t n = zip_get_num_entries(r.za, 0);
    std::map<std::string, zip_uint64_t> entries;  // name -> index
    std::uintmax_t declared = 0;
    std::uintmax_t uploads_declared = 0;
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        if (zip_stat_index(r.za, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
            return refuse("This backup is damaged.");
        const std::string name = st.name;
        if (!name.empty() && name.back() == '/') continue;  // folder entries carry nothing
        if (!safe_entry_name(name)) {
            if (!entries.count("manifest.json") && name.find("..") == std::string::npos && name.front() != '/')
                return refuse(NOT_A_BACKUP);
            return refuse("This backup holds a file named outside its own folders (" + name.substr(0, 80) +
                          "), so it was not used.");
        }
        // Refused by the sizes the archive declares, before anything is unpacked.
        if (!(st.valid & ZIP_STAT_SIZE)) return refuse("This backup is damaged.");
        declared += st.size;
        if (declared > MAX_UNPACKED_BYTES)
            return refuse("This backup would unpack to more than 2 GB, far more than any practice's data, so it was not used.");
        if (name.rfind("uploads/", 0) == 0) uploads_declared += st.size;
        if (uploads_declared > MAX_UPLOADS_BYTES) return refuse(TOO_MUCH_UPLOADED);
        if (name == "diet.db" && st.size > MAX_DATABASE_BYTES) return refuse(DATABASE_TOO_LARGE);
        entries[name] = static_cast<zip_uint64_t>(i);
    }
    if (!entries.count("manifest.json") || !entries.count("diet.db")) return refuse(NOT_A_BACKUP);

    auto read_entry = [&](const std::string& name, zip_uint64_t expected, const fs::path* to, std::string* into,
                          std::string& sha) -> bool {
        zip_file_t* f = zip_fopen_index(r.za, entries[name], 0);
        if (!f) return false;
        std::ofstream out;
        if (to) {
            fs::create_directories(to->parent_path());
            out.open(*to, std::ios::binary | std::ios::trunc);
        }
        Sha256 h;
        std::vector<char> buf(1 << 16);
        zip_uint64_t total = 0;
        bool ok = true;
        for (;;) {
            const zip_int64_t got = zip_fread(f, buf.data(), buf.size());
            if (got < 0) {
                ok = false;
                break;
            }
            if (got == 0) break;
            total += static_cast<zip_uint64_t>(got);
            if (total > expected) {
                ok = false;
                break;
            }
            h.update(buf.data(), static_cast<std::size_t>(got));
            if (to) out.write(buf.data(), got);
            if (into) into->append(buf.data(), static_cast<std::size_t>(got));
        }
        zip_fclose(f);
        if (to && !out) ok = false;
        sha = h.hex();
        return ok && total == expected;
    };

    zip_stat_t mst;
    zip_stat_index(r.za, entries["manifest.json"], 0, &mst);
    if (mst.size > MANIFEST_MAX) return refuse(NOT_A_BACKUP);
    std::string manifest_text, ignored;
    if (!read_entry("manifest.json", mst.size, nullptr, &manifest_text, ignored)) return refuse("This backup is damaged.");
    Json manifest = parse_json(manifest_text);
    if (!manifest_is_well_formed(manifest)) return refuse(NOT_A_BACKUP);
    const auto format = manifest["format_version"].get<long long>();
    const auto schema = manifest["schema_version"].get<long long>();
    if (format > FORMAT_VERSION || schema > SCHEMA_VERSION) {
        const std::string app = manifest.contains("app_version") && manifest["app_version"].is_string()
                                    ? manifest["app_version"].get<std::string>()
                                    : std::string("?");
        return refuse("This backup was made by a newer version of Quorvina (" + app + "). Update Quorvina, then restore it.");
    }

    std::set<std::string> listed;
    for (const auto& f : manifest["files"]) {
        const std::string path = f["path"].get<std::string>();
        if (!entries.count(path) || !listed.insert(path).second)
            return refuse("This backup is incomplete: " + path.substr(0, 80) + " is missing.");
        std::string sha;
        const fs::path dest = staging / fs::path(path);
        if (!read_entry(path, f["size"].get<std::uint64_t>(), &dest, nullptr, sha) || sha != f["sha256"].get<std::string>())
            return refuse("This backup is damaged: " + path.substr(0, 80) + " does not match its checksum.");
    }
    for (const auto& [name, idx] : entries)
        if (name != "manifest.json" && !listed.count(name))
            return refuse("This backup holds a file its manifest does not list (" + name.substr(0, 80) + ").");

    const fs::path db = staging / "diet.db";
    {
        char header[16] = {};
        std::ifstream in(db, std::ios::binary);
        in.read(header, sizeof header);
        if (in.gcount() != 16 || std::string_view(header, 16) != std::string_view("SQLite format 3\0", 16))
            return refuse("The database in this backup is not a Quorvina database.");
    }
    Verified v;
    try {
        SQLite::Database conn(db.string(), SQLite::OPEN_READONLY);
        if (conn.execAndGet("PRAGMA integrity_check").getString() != "ok")
            return refuse("The database in this backup is damaged (its integrity check failed).");
        SQLite::Statement fk(conn, "PRAGMA foreign_key_check");
        if (fk.executeStep()) return refuse("The database in this backup has records that point at missing records.");
        v.counts = table_counts(conn);
        if (manifest.contains("tables") && v.counts != manifest["tables"])
            return refuse("The database in this backup does not hold the rows its manifest lists.");
        const auto& ours = current_shape();
        for (const auto& [table, cols] : schema_shape(conn)) {
            auto it = ours.find(table);
            bool newer = it == ours.end();
            for (const auto& c : cols)
                if (!newer && !it->second.count(c)) newer = true;
            if (newer)
                return refuse("This backup was made by a newer version of Quorvina (it has data this version does not know). "
                              "Update Quorvina, then restore it.");
        }
    } catch (const SQLite::Exception&) {
        return refuse("The database in this backup is not a Quorvina database, or it is damaged.");
    }
    v.ok = true;
    v.message = "Verified: every file matches its checksum and the database passed its checks.";
    v.manifest = std::move(manifest);
    return v;
}


}  // namespace backup_archive
