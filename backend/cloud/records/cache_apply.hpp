#pragma once
#include <string>

#include <SQLiteCpp/Database.h>

#include "cloud/records/record_kinds.hpp"
#include "common/json.hpp"

// The only way cloud records enter the local cache: pages of the change feed, complete
// snapshots, and the reset of a cache for another account. Each call is one transaction: a
// refused page or snapshot leaves tables, mappings and cursor exactly as they were, and the
// cursor only ever moves together with the data it covers.
//
// Every operation takes an open connection without a transaction, or opens and closes its own
// when given null. Refusals throw record_kinds::MigrationSerializationError with the code.
namespace cache_apply {

// Applies one page {changes, next_cursor, has_more} after cloud_sync_state.last_cursor and
// returns the new cursor. `local_id_hints` is null or an object from entity id to
// {"entity": kind, "local_id": id} naming the local row a record this device just created
// should land on. Anything malformed is `bad_delta_page`.
long long apply_delta_page(const Json& page, SQLite::Database* conn = nullptr, const Json& local_id_hints = nullptr);

// Checks a complete snapshot (every page of one snapshot cursor, the live count of each kind
// of IMPLEMENTED_ENTITIES equal to `expected_counts`, the live client_documents equal to
// `expected_documents`) before writing anything, then applies it and sets the mode to
// `final_data_mode` ("records" or "migrating") with both cursors at the snapshot cursor.
// Returns {cursor, counts} with the live counts per kind of SYNC_ENTITIES.
Json apply_bootstrap_snapshot(const Json& pages, const Json& snapshot_cursor, const Json& expected_counts,
                              const Json& expected_documents, SQLite::Database* conn, const std::string& final_data_mode);

// The first snapshot of an installer-made cache: only in mode "fresh" with no mapping at all
// (`fresh_bootstrap_not_allowed` otherwise), so local records are never overwritten this way.
Json apply_fresh_bootstrap_snapshot(const Json& pages, const Json& snapshot_cursor, SQLite::Database* conn = nullptr);

// Clears every account row, mapping and cursor of a rebuildable cache ("fresh" or "records")
// for `account_email`; the shipped catalog stays. `invalid_cache_account` for an address
// without "@", `account_cache_reset_not_allowed` in "legacy" or "migrating" mode.
void reset_account_cache_for_bootstrap(const std::string& account_email, SQLite::Database* conn = nullptr);

}  // namespace cache_apply
