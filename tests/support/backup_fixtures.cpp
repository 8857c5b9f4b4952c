#include "support/backup_fixtures.hpp"

#include <zip.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "db/data_store.hpp"
#include "services/practice/backup_service.hpp"
#include "support/image_fixtures.hpp"

namespace backup_fixtures {

namespace fs = std::filesystem;

fs::path make_zip(const fs::path& path, const std::vector<Entry>& entries) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    for (const auto& e : entries) {
        zip_source_t* src = zip_source_buffer(za, e.bytes.data(), e.bytes.size(), 0);
        zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    }
    zip_close(za);
    return path;
}

std::string manifest_for(const std::vector<Entry>& files, int schema_version) {
    Json listed = Json::array();
    for (const auto& f : files) listed.push_back({{"path", f.name}, {"size", f.bytes.size()}, {"sha256", crypto::sha256_hex(f.bytes)}});
    return Json{{"format", "quorvina-backup"}, {"format_version", 1}, {"app_version", "9.9.9"},
                {"schema_version", schema_version}, {"files", listed}}
        .dump();
}

fs::path tampered_backup(const fs::path& path, const std::string& sql) {
    const fs::path copy = path.string() + ".db";
    fs::remove(copy);
    {
        auto live = data_store::open_db(data_store::db_path());
        SQLite::Statement vac(*live, "VACUUM INTO ?");
        vac.bind(1, copy.string());
        vac.exec();
    }
    {
        SQLite::Database db(copy.string(), SQLite::OPEN_READWRITE);
        db.exec(sql);
    }
    const std::vector<Entry> files = {{"diet.db", image_fixtures::read_file(copy)}};
    fs::remove(copy);
    return make_zip(path, {{"manifest.json", manifest_for(files, backup_service::SCHEMA_VERSION)}, files[0]});
}

}  // namespace backup_fixtures
