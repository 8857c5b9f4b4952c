#pragma once
#include <SQLiteCpp/Database.h>

#include "cloud_fixture.hpp"

// The record migration of a local practice to an account, step by step as the device runs it:
// manifest and checkpoint, every kind's chunks with their mappings, verify, the snapshot
// applied in migrating mode, ready, commit. Throws std::runtime_error when the service refuses
// a step, with its answer.
namespace cloud_test {

struct Migrated {
    Json manifest, records;
    long long cursor = 0;
};
Migrated migrate_practice(const Session& s, const Device& d, SQLite::Database& conn);

// Every page of the snapshot at `snapshot` (0: the current head), as the device reads them.
Json bootstrap_pages(const Session& s, const Device& d, long long snapshot, long long limit = 500);

}  // namespace cloud_test
