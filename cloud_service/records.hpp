#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <pqxx/pqxx>

#include "common/json.hpp"

// The record model: the kinds with their rank, batch and rules, references and how they are
// rewritten, and one account's records as a transaction changes them (each change numbered from
// the account's head cursor, everything written back at the end in a few statements).
namespace cloud::records {

struct Kind {
    const char* name;
    int rank;   // parents always rank lower than their children
    int batch;  // migration batch; 0 for kinds the migration never uploads as records
};
// In rank order. Kinds added after the first release rank after client_document, so the
// rank stored with every record of the first ones never changes.
extern const std::vector<Kind> KINDS;
const Kind* find_kind(const std::string& name);
// A kind devices write and migrate as records (every kind but client_document, which only
// comes from documents).
inline bool is_record_kind(const Kind& k) { return k.batch > 0; }
// The record kinds of the first release rank up to here. A migration manifest must count each
// of them; a later kind that a device of an earlier release does not know counts as none.
constexpr int FIRST_RELEASE_LAST_RANK = 21;
inline bool manifest_must_count(const Kind& k) { return is_record_kind(k) && k.rank <= FIRST_RELEASE_LAST_RANK; }

struct Record {
    std::string entity_id, entity;
    int rank = 0;
    int version = 0;
    Json data;       // null for a tombstone
    Json live_data;  // the data a restore brings back
    std::optional<std::string> deleted_at;
    std::int64_t created_cursor = 0, last_cursor = 0;
    bool dirty = false;
    bool live() const { return !deleted_at; }
};

// How references that are not yet account ids resolve: a create earlier in the same operation
// (operation scope) or a record the migration already mapped (migration scope).
struct Resolver {
    // temp_id -> (entity_id, entity)
    std::map<std::string, std::pair<std::string, std::string>> temp_ids;
    // (entity, legacy_source_key) -> entity_id, for migration references
    std::function<std::optional<std::string>(const std::string& entity, const std::string& key)> migration;
};

// A refusal while applying a change: status 409/404/422 with its code and details.
struct RecordError {
    int status;
    std::string code, message;
    Json details;
};

class RecordTx {
public:
    RecordTx(pqxx::work& tx, std::string account_id, std::int64_t head, std::string now_text);

    // Loads these records (ids of other accounts simply are not found) so later lookups are free.
    void preload(const std::vector<std::string>& ids);
    Record* find(const std::string& id);

    // Checks `data` for `entity` and rewrites its operation and migration references into
    // account ids in place. `self` is the record being written (null for a create).
    // Throws RecordError.
    void validate(const std::string& entity, Json& data, const Resolver& resolver, const Record* self, bool allow_migration);

    // One device mutation; returns its result entry. Throws RecordError.
    Json apply_mutation(std::size_t index, const Json& m, Resolver& resolver);

    // Writes a new record at version 1 (data already valid) and emits its create change.
    Record& create(const std::string& entity, const std::string& entity_id, Json data);
    // Replaces the data of a live record (+1) and emits an update.
    void update(Record& r, Json data);
    // Tombstones a live record (+1) and emits a delete.
    void remove(Record& r);

    // The live record of a kind that holds a unique key, if any (this transaction's view).
    std::optional<std::string> key_owner(const std::string& key);
    std::vector<std::string> live_ids_of_kind(const std::string& entity);
    // Live client_documents of a client (this transaction's view).
    std::vector<std::string> documents_of_client(const std::string& client_id);

    // The unique keys a record holds (singletons, slot keys, names).
    static std::vector<std::string> keys_of(const Record& r);

    // Writes every changed record, its references and keys, the changes and the new head.
    void flush();

    std::int64_t head() const { return head_; }
    bool changed() const { return !changes_.empty(); }
    const std::string& now_text() const { return now_; }

private:
    void emit(Record& r, const char* action);
    std::set<std::string> refs_of(const Record& r) const;
    std::vector<std::string> live_referrers(const std::string& id);
    void check_keys_free(const Record& r, std::size_t index);

    pqxx::work& tx_;
    std::string account_;
    std::int64_t head_;
    std::int64_t flushed_head_;  // the head when the records were last written
    std::string now_;
    std::map<std::string, Record> cache_;
    std::set<std::string> missing_;
    std::vector<std::string> order_;  // dirty records in first-touch order
    struct Change {
        std::int64_t cursor;
        std::string entity, entity_id, action;
        int version;
        std::string data;  // canonical text, "" for null
        std::optional<std::string> deleted_at;
    };
    std::vector<Change> changes_;
    std::map<std::string, std::optional<std::string>> key_overlay_;  // key -> owner (nullopt: freed)
};

// Canonical text of a record's or change's data, "null" for none.
std::string data_text(const Json& data);

}  // namespace cloud::records
