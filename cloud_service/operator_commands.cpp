#include "cloud_service/operator_commands.hpp"

#include <iostream>

#include "cloud_service/documents.hpp"
#include "cloud_service/pg.hpp"
#include "cloud_service/storage.hpp"

namespace cloud {

int abort_migration_command(const Config& cfg, const std::string& migration_id) {
    pg::Pool pool(cfg.database_url, 1);
    auto conn = pool.get();
    pg::migrate(*conn, cfg.migrations_dir);
    pqxx::work tx(*conn);
    auto rows = tx.exec_params("SELECT account_id::text, status FROM migrations WHERE migration_id = $1 FOR UPDATE", migration_id);
    if (rows.empty()) {
        std::cerr << "no such migration\n";
        return 1;
    }
    const std::string account = rows[0][0].as<std::string>(), status = rows[0][1].as<std::string>();
    if (status != "started" && status != "uploading") {
        std::cerr << "the migration is " << status << "; only one not yet verified can be aborted\n";
        return 1;
    }
    tx.exec_params("SELECT 1 FROM accounts WHERE id = $1 FOR UPDATE", account);
    for (const char* table : {"staged_records", "staged_chunks", "staged_keys"})
        tx.exec_params(std::string("DELETE FROM ") + table + " WHERE account_id = $1 AND migration_id = $2", account, migration_id);
    auto objects = tx.exec_params("DELETE FROM uploads WHERE account_id = $1 AND migration_id = $2 RETURNING object_key", account, migration_id);
    tx.exec_params("UPDATE migrations SET status = 'aborted' WHERE account_id = $1 AND migration_id = $2", account, migration_id);
    tx.commit();
    FileStorage storage(cfg.storage_dir);
    for (const auto& o : objects) storage.remove(o[0].as<std::string>());
    std::cout << "migration " << migration_id << " aborted\n";
    return 0;
}

}  // namespace cloud
