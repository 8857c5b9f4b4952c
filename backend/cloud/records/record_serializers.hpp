#pragma once
#include <string>
#include <utility>

#include <SQLiteCpp/Database.h>

#include "cloud/records/record_kinds.hpp"
#include "common/json.hpp"

// The account's records as they leave the local database: one serializer per batch of kinds,
// each record {legacy_source_key, source_hash, data}, with every relation written as a
// reference and never as a raw local id inside data. Serializers only read.
//
// Every operation takes an open connection, or opens and closes its own (so inside a request
// clone it reads the clone) when given null. Refusals throw MigrationSerializationError with
// the code as text; a client whose stored medical conditions are invalid throws the
// conditions' own ValidationError.
namespace record_serializers {

// An object from each kind of the batch to the list of its records, in row order.
Json serialize_batch1(SQLite::Database* conn = nullptr);
Json serialize_batch2(SQLite::Database* conn = nullptr);
Json serialize_batch3(SQLite::Database* conn = nullptr);
Json serialize_batch4(SQLite::Database* conn = nullptr);
// The four batches in one object, a list for every kind of IMPLEMENTED_ENTITIES.
Json serialize_implemented(SQLite::Database* conn = nullptr);

// One record: the key as text, the SHA-256 of the canonical JSON of data, and data.
Json make_record(const std::string& source_key, Json data);

// SHA-256 of the canonical list of {type, name, tbl_name, sql} of every table and index whose
// name does not begin with "sqlite_", ordered by type, then name.
std::string schema_fingerprint(SQLite::Database* conn = nullptr);
// SHA-256 of the canonical JSON of a serialize_implemented() result.
std::string logical_fingerprint(const Json& serialized);

// The migration start body (before the lease generation) and the records it describes, both
// read from the same connection at the same time. Throws `invalid_uuid` unless both ids are
// UUIDs of version 4; they are written in canonical lower-case form.
std::pair<Json, Json> build_manifest(const std::string& migration_id, const std::string& device_id,
                                     const Json& legacy_blob, const Json& documents, SQLite::Database* conn = nullptr);

// A copy of `manifest` with `lease_generation` (an integer) set.
Json with_lease(const Json& manifest, long long lease_generation);

// `records` cut into consecutive slices of `size`; throws `invalid_chunk_size` unless `size`
// is an integer from 1 to 100.
Json chunk_records(const Json& records, const Json& size = 100);

}  // namespace record_serializers
