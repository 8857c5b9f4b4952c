#pragma once
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "common/json.hpp"

// The practice logo in record mode: a private document held by the cloud (its bytes in the
// cloud's storage, its metadata a client_document record), of which the file in the uploads
// folder is only this device's display copy. A settings route stages a change; the write
// bridge commits it after the route's records, and the local file changes only once the cloud
// has finalised the upload or the removal.
namespace cloud_document_service {

// A logo change the cloud did not confirm. what() is a short code (`storage_upload_failed`,
// `lease_required`, ...) or the code the cloud answered with.
struct CloudDocumentError : AppError {
    using AppError::AppError;
};

// Validates an uploaded logo and stages it in a temporary file, touching nothing else. Returns
// the staged upload {action "upload", temp_path, extension, operation_id,
// finalize_operation_id, metadata}. Throws ValidationError with the user's message for a name
// outside .png/.jpg/.jpeg/.webp (before anything is written) or an unusable image; on any
// failure the temporary file is gone.
Json stage_practice_logo(std::string_view filename, std::string_view bytes);

// The current cloud logo document with its version for an optimistic removal:
// {action "delete", document_id, expected_version, operation_id}. Throws CloudDocumentError
// `practice_logo_mapping_missing` when no live cloud logo is cached.
Json stage_practice_logo_remove();

// Sends a staged action to the cloud and brings the cache up to the cloud's answer; a null
// action does nothing. Runs inside the write bridge's cycle, after the route's records were
// committed. Throws CloudDocumentError, or the record format's errors for an unappliable change
// page; the local logo is replaced (or cleared) only after the cloud's confirmation.
void commit_practice_logo(const Json& action);

// Deletes a staged action's temporary file, if any; never throws.
void cleanup_staged_action(const Json& action) noexcept;

// The request-scoped value `cloud_document_action`: a route puts its staged action here and
// the write bridge takes it after the route. One slot per request thread.
void set_request_action(Json action);
Json take_request_action();

// Makes this device's logo file follow the account's current cloud logo: downloads a logo
// another device uploaded, and clears a logo another device removed. Cheap when nothing
// changed; never throws, skips while a write holds the cache, and waits a minute after a
// failure before trying again.
void ensure_practice_logo_cached();

// Forgets what this process learnt about the logo copy (a new sign-in; tests).
void reset_process_state();

// The content type of an accepted logo extension (".png" -> "image/png"); "" for another.
std::string logo_content_type(std::string_view extension);

}  // namespace cloud_document_service
