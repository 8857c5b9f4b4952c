#pragma once
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "common/json.hpp"

// Writing one cloud record into the local cache: the record's data turned back into columns,
// its references resolved to local ids through cloud_entity_map and cloud_catalog_map, and
// its mapping kept. Used by cache_apply inside its transaction; it never commits.
namespace cache_records {

struct Mapping {
    long long row = 0;  // the cloud_entity_map row
    std::string source_key;
    std::optional<long long> local_id;
    long long version = 0;
    bool live = true;
};

class Writer {
public:
    explicit Writer(SQLite::Database& conn);
    ~Writer();

    // The mapping of (kind, UUID), if any.
    std::optional<Mapping> mapping(const std::string& kind, const std::string& uuid);

    // Applies one change (a delete, create, update or restore) of a kind of SYNC_ENTITIES.
    // `hints` maps entity ids to {"entity", "local_id"} for records this device just created.
    // Returns false when the change was applied already (same version). Throws
    // MigrationSerializationError for a refused change; other exceptions for wrong types.
    bool apply_change(const Json& change, const Json& hints);

    // Upserts a live snapshot record against its existing mapping and stores the mapping.
    void apply_live(const std::string& kind, const std::string& uuid, long long version, const Json& data);

private:
    SQLite::Statement& stmt(const std::string& sql);
    const std::set<std::string>& columns(const std::string& table);
    void store_mapping(const std::string& kind, const std::string& uuid, const std::optional<Mapping>& existing,
                       const std::string& source_key, std::optional<long long> local_id, long long version,
                       const Json& deleted_at);
    void remove(const std::string& kind, const std::string& uuid, const std::optional<Mapping>& m, long long version,
                const Json& deleted_at);
    // Returns the local id (none for meal slots) and the source key.
    std::pair<std::optional<long long>, std::string> upsert(const std::string& kind, const std::string& uuid, const Json& data,
                                                            const std::optional<Mapping>& m, std::optional<long long> preferred);
    std::optional<long long> resolve(const Json& ref, const std::string& expected_kind);
    long long parent(const Json& value, const std::string& kind, bool nullable, bool& is_null);
    long long catalog_local_id(const std::string& catalog_kind, const Json& key);
    std::string unique_name_key(const std::string& table, const Json& name, const std::string& uuid,
                                std::optional<long long> own_id);
    std::optional<long long> adoptable(const std::string& kind, const std::string& uuid, const Json& cols,
                                       std::optional<long long> preferred);
    bool row_exists(const std::string& table, const char* key_column, long long id);

    SQLite::Database& conn_;
    std::map<std::string, std::unique_ptr<SQLite::Statement>> stmts_;
    std::map<std::string, std::set<std::string>> columns_;
};

}  // namespace cache_records
