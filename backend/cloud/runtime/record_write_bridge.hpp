#pragma once
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "common/errors.hpp"
#include "common/json.hpp"

// Server-first writes: a write runs against a clone of the cache, the clone's records are
// compared before and after, the difference goes to the cloud as one exactly-once operation
// (or a few, in order), and the cache changes only by applying what the cloud acknowledged.
// This part knows nothing of HTTP; the request hooks live with the controllers.
namespace record_write_bridge {

// A write that was not applied to the cache. what() is the failure code
// (`cloud_mapping_missing`, "cloud_mutation_failed:validation_failed").
struct CloudWriteError : AppError {
    using AppError::AppError;
    CloudWriteError(const std::string& code, std::string pending_operation)
        : AppError(code), operation_id(std::move(pending_operation)) {}
    // The operation this write left waiting for the cloud's answer, if any: a resubmission of
    // the same form names it, so that a change the cloud did apply is never made twice.
    std::string operation_id;
};

inline constexpr std::size_t MAX_MUTATIONS = 10000;
inline constexpr std::size_t MAX_OPERATION_MUTATIONS = 200;
inline constexpr std::size_t MAX_OPERATION_CHARS = 800000;
inline constexpr int MAX_APPLY_PAGES = 100;

// Every account record by kind: keys in snapshot order and each key's data.
struct KindRecords {
    std::vector<std::string> order;
    std::map<std::string, Json> data;
};
using Snapshot = std::map<std::string, KindRecords>;

struct Mapping {
    std::string entity_id;
    long long version = 0;
    Json deleted_at;
    bool live() const { return deleted_at.is_null(); }
};
// (kind, key) to the cloud record it names: by legacy source key and by local row id.
using Mappings = std::map<std::pair<std::string, std::string>, Mapping>;

Snapshot take_snapshot(SQLite::Database& conn);
Mappings take_mappings(SQLite::Database& conn);

// The mutation list from one snapshot to the next: creates (with the never-sent parents they
// need), updates, deletes. Throws CloudWriteError.
Json build_mutations(const Snapshot& before, const Snapshot& after, const Mappings& mappings);

// `mutations` cut into operations of at most 200 mutations and 800,000 characters.
std::vector<Json> split_operations(const Json& mutations);

// Sends every operation in order and applies the acknowledged changes to the cache at
// `cache_path`. Returns the results of all operations. Throws CloudWriteError, or the record
// format's own errors when a change page cannot be applied.
Json commit_all(const Json& mutations, const std::string& cache_path);

// A pending write is an operation the cloud never answered: it may have applied it. Before
// anything else touches the cache (a write's clone, a change pull), every pending write is sent
// again under its own operation id, so the cloud either answers what it did (and its changes
// are applied here, with the local ids the route announced) or refuses it; only then may other
// changes follow. Returns "" when none is left waiting, else the failure code of the one still
// unanswered (nothing after it is sent). A pending write older than `PENDING_EXPIRY_SECONDS`
// is dropped unsent. Throws the record format's errors when an answered change cannot be applied.
inline constexpr long long PENDING_EXPIRY_SECONDS = 24 * 3600;
std::string settle_pending(SQLite::Database& cache);

// What became of an operation this process sent: applied by the cloud, refused, or not known
// (never sent here, or still waiting).
enum class Outcome { unknown, applied, refused };
Outcome outcome_of(const std::string& operation_id);

// The user's message for a failed write and whether the page resubmits it on its own.
struct Failure {
    std::string message;
    bool auto_retry = false;
};
Failure failure_for(const std::string& code);
inline constexpr const char* BUSY_MESSAGE = "Quorvina is still saving an earlier change. Please try again.";

// A throwaway copy of the cache taken with SQLite's online backup, deleted with the object.
class Clone {
public:
    explicit Clone(const std::string& cache_path);
    ~Clone();
    Clone(const Clone&) = delete;
    Clone& operator=(const Clone&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The same cycle for work outside a request: `change` writes to the clone as a route would,
// `extra_mutations(before, mappings)` adds mutations of its own. Waits for the cache write lock
// without limit. Returns the number of mutations committed; errors reach the caller.
std::size_t commit_outside_request(const std::function<void()>& change,
                                   const std::function<Json(const Snapshot&, const Mappings&)>& extra_mutations = nullptr);

}  // namespace record_write_bridge
