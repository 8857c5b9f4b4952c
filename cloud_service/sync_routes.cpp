// The legacy whole-archive sync: versioned ZIP archives per account.
#include "cloud_service/api.hpp"
#include "cloud_service/service.hpp"
#include "common/crypto.hpp"

namespace cloud {

namespace {

std::uint32_t le32(const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) | static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t le16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

}  // namespace

// True when `bytes` is a ZIP archive whose central directory names data.json at its top.
bool zip_has_data_json(const std::string& bytes) {
    if (bytes.size() < 22) return false;
    // The end record sits in the last 22 + 65535 bytes (after an optional comment).
    const std::size_t lowest = bytes.size() > 22 + 65535 ? bytes.size() - 22 - 65535 : 0;
    for (std::size_t i = bytes.size() - 22 + 1; i-- > lowest;) {
        if (le32(bytes, i) != 0x06054b50) continue;
        const std::size_t entries = le16(bytes, i + 10);
        std::size_t at = le32(bytes, i + 16);
        for (std::size_t e = 0; e < entries; ++e) {
            if (at + 46 > bytes.size() || le32(bytes, at) != 0x02014b50) return false;
            const std::size_t name_len = le16(bytes, at + 28), extra = le16(bytes, at + 30), comment = le16(bytes, at + 32);
            if (at + 46 + name_len > bytes.size()) return false;
            if (bytes.compare(at + 46, name_len, "data.json") == 0 && name_len == 9) return true;
            at += 46 + name_len + extra + comment;
        }
        return false;
    }
    return false;
}

namespace {

web::Response upload(Service& s, web::Request& req) {
    Account who = s.authenticate(req);
    const std::string& bytes = req.body();
    if (!zip_has_data_json(bytes)) fail(400, "invalid_archive", "The upload is not an archive with data.json.");
    const std::string checksum = crypto::sha256_hex(bytes);
    std::optional<std::string> machine;
    const std::string mid = req.header("x-machine-id");
    if (is_hex(mid, 32)) machine = mid;
    auto conn = s.pool().get();
    pqxx::work tx(*conn);
    Account acct = s.lock_account(tx, who.id);
    if (s.migration_open(tx, acct)) fail(409, "migration_in_progress", "A record migration is in progress.");
    if (!tx.exec_params("SELECT 1 FROM migrations WHERE account_id = $1 AND status = 'committed'", acct.id).empty())
        fail(409, "records_mode_active", "This account keeps its records one by one now.");
    auto cur = tx.exec_params("SELECT version, checksum FROM archives WHERE account_id = $1 ORDER BY version DESC LIMIT 1", acct.id);
    if (!cur.empty() && cur[0][1].as<std::string>() == checksum) {
        tx.commit();
        return ok({{"version", cur[0][0].as<int>()}, {"checksum", checksum}});
    }
    const int version = cur.empty() ? 1 : cur[0][0].as<int>() + 1;
    // Named by content, so a repeat writes the same object.
    const std::string key = acct.id + "/" + checksum;
    s.storage().put(key, bytes);
    tx.exec_params("INSERT INTO archives (account_id, version, checksum, size_bytes, machine_id, uploaded_at, object_key) "
                   "VALUES ($1, $2, $3, $4, $5, $6, $7)",
                   acct.id, version, checksum, static_cast<std::int64_t>(bytes.size()), pg::opt(machine), time_text(now_us()), key);
    tx.commit();
    return ok({{"version", version}, {"checksum", checksum}});
}

pqxx::result latest(Service& s, const Account& acct) {
    auto conn = s.pool().get();
    pqxx::nontransaction q(*conn);
    return q.exec_params(
        "SELECT version, checksum, size_bytes, uploaded_at, object_key FROM archives WHERE account_id = $1 ORDER BY version DESC LIMIT 1",
        acct.id);
}

web::Response status(Service& s, web::Request& req) {
    Account acct = s.authenticate(req);
    auto r = latest(s, acct);
    if (r.empty())
        return ok({{"has_data", false}, {"version", 0}, {"checksum", nullptr}, {"size_bytes", 0}, {"uploaded_at", nullptr}});
    return ok({{"has_data", true}, {"version", r[0][0].as<int>()}, {"checksum", r[0][1].as<std::string>()},
               {"size_bytes", r[0][2].as<std::int64_t>()}, {"uploaded_at", r[0][3].as<std::string>()}});
}

web::Response download(Service& s, web::Request& req) {
    Account acct = s.authenticate(req);
    auto r = latest(s, acct);
    if (r.empty()) fail(404, "no_archive", "No archive has been uploaded.");
    auto bytes = s.storage().get(r[0][4].as<std::string>());
    if (!bytes) fail(503, "unavailable", "The archive cannot be read right now.");
    web::Response res;
    res.content_type = "application/zip";
    res.body = std::move(*bytes);
    res.set_header("X-Sync-Version", std::to_string(r[0][0].as<int>()));
    res.set_header("X-Sync-Checksum", r[0][1].as<std::string>());
    return res;
}

}  // namespace

void register_sync_routes(Service& s) {
    s.add_route("POST", "/sync/upload", upload);
    s.add_route("GET", "/sync/status", status);
    s.add_route("GET", "/sync/download", download);
}

}  // namespace cloud
