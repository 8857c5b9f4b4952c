#pragma once
#include <functional>
#include <string>

#include "common/errors.hpp"
#include "common/json.hpp"

// The one-time move of a local practice to the cloud, in two resumable steps: upload and
// verify (every record and file goes up, the cloud checks the set, and its fixed snapshot is
// applied to the local cache as the proof), then the cutover, which needs the owner's explicit
// confirmation. A retry reuses the migration id and the operation ids of every step, so
// repeating a step never stores anything twice in the cloud; until the cutover the local data
// stays the master copy.
namespace migration_orchestration_service {

// The flags the migration needs, set once at start by the application; all off until then.
struct Settings {
    bool cloud_mode = false;
    bool device_lock = false;
    bool record_sync = false;
    bool cloud_documents = false;
    bool legacy_blob_sync = false;
};
void configure(const Settings& settings);
const Settings& settings();

// what() is the message when one was given, else the code.
struct MigrationOrchestrationError : AppError {
    MigrationOrchestrationError(std::string code, const std::string& message = "")
        : AppError(message.empty() ? code : message), code(std::move(code)) {}
    std::string code;
};

// The id of one step of a migration: a UUIDv4 made from the migration id and the step name.
std::string operation_id(const std::string& migration_id, const std::string& step);

// {data_mode, last_cursor, migration_id, status, updated_at, verification?}; reads only.
Json status();

// {ok, migration_id, initial_cursor, verified_counts, verified_document_count, bootstrap_counts}.
// Throws MigrationOrchestrationError, the preflight's errors and the record format's errors;
// nothing is committed in any case.
Json upload_and_verify();

// {ok, migration_id, initial_cursor}; the cache mode changes only after the cloud accepted.
Json commit_verified(bool confirm);

// Called after every step that left something durable behind ("start", "record:<kind>:<n>",
// "document:<key>", "verify", "bootstrap", "ready", "commit_sent", "committed"). Tests stop a
// migration there; empty in the application.
void set_step_observer(std::function<void(const std::string& step)> observer);

}  // namespace migration_orchestration_service
