#pragma once
#include <map>
#include <optional>
#include <string>

#include "common/json.hpp"

// The only code that talks to the cloud service. Every call returns a result triple and never
// throws for a network or service failure; retries and the meaning of errors belong to callers.
namespace cloud_client {

struct Result {
    int status = 0;     // HTTP status, or 0 when the service could not be reached
    Json data;          // parsed JSON; the raw bytes (as a string) for another content type
    std::map<std::string, std::string> headers;  // lower-case names; empty for errors
    bool raw = false;   // data holds raw bytes
};

// The error code of an answer: error.code, or error itself when it is text; "" when none.
std::string error_code(const Result& r);

// CLOUD_BASE_URL without its trailing "/".
std::string base_url();

struct RequestOptions {
    std::string token;
    std::optional<Json> json;
    std::optional<std::string> raw_body;
    std::map<std::string, std::string> headers;
    long timeout_seconds = 15;
};
// The request primitive: `path` is appended to the base URL.
Result request(const std::string& method, const std::string& path, const RequestOptions& options = {});

Result request_email_otp(const std::string& email);
Result verify_email_otp(const std::string& challenge_id, const std::string& email, const std::string& otp,
                        const std::string& machine_id, const std::string& app_version);
Result whoami(const std::string& token);
Result logout(const std::string& token);
Result public_config(long timeout_seconds = 15);

Result acquire_device(const std::string& token, const std::string& device_id, const std::string& display_name,
                      const std::string& platform_info, const std::string& app_version);
// `activity` is sent as true only when it is exactly the boolean true.
Result heartbeat_device(const std::string& token, const std::string& device_id, const Json& lease_generation, const Json& activity);
Result takeover_device(const std::string& token, const std::string& device_id, const std::string& display_name,
                       const std::string& platform_info, const std::string& app_version);
Result release_device(const std::string& token, const std::string& device_id, const Json& lease_generation);

Result mutate_records(const std::string& token, const std::string& operation_id, const std::string& device_id,
                      const Json& lease_generation, const Json& mutations);
Result record_changes(const std::string& token, const std::string& device_id, const Json& lease_generation,
                      long long after = 0, long long limit = 250);
Result record_bootstrap(const std::string& token, const std::string& device_id, const Json& lease_generation,
                        long long after = 0, long long limit = 250, long long snapshot_cursor = 0);

Result start_record_migration(const std::string& token, const Json& manifest, const Json& lease_generation);
Result upload_record_migration_batch(const std::string& token, const std::string& migration_id, const std::string& operation_id,
                                     const std::string& device_id, const Json& lease_generation, const Json& batch_number,
                                     const std::string& entity, const Json& chunk_index, const Json& is_last_chunk,
                                     const Json& records);
Result verify_record_migration(const std::string& token, const std::string& migration_id, const std::string& device_id,
                               const Json& lease_generation);
Result commit_record_migration(const std::string& token, const std::string& migration_id, const std::string& device_id,
                               const Json& lease_generation, const Json& bootstrap_cursor, const Json& verified_counts);
Result initiate_migration_document(const std::string& token, const std::string& migration_id,
                                   const std::string& migration_source_key, const Json& lease_generation, const Json& metadata);
Result finalize_migration_document(const std::string& token, const std::string& migration_id,
                                   const std::string& migration_source_key, const std::string& upload_id,
                                   const std::string& operation_id, const std::string& device_id, const Json& lease_generation);

Result initiate_document_upload(const std::string& token, const std::string& operation_id, const std::string& device_id,
                                const Json& lease_generation, const Json& metadata);
Result finalize_document_upload(const std::string& token, const std::string& upload_id, const std::string& operation_id,
                                const std::string& device_id, const Json& lease_generation);
Result delete_document(const std::string& token, const std::string& document_id, const std::string& operation_id,
                       const std::string& device_id, const Json& lease_generation, const Json& expected_version);

// The stored bytes of a live document of the account: raw data on success (any other
// device's logo reaches this one this way), 404 `not_found` for a deleted or unknown one.
Result download_document(const std::string& token, const std::string& document_id);

Result send_test_digest(const std::string& token);

Result sync_upload(const std::string& token, const std::string& raw_bytes, const std::string& machine_id = "");
Result sync_status(const std::string& token);
Result sync_download(const std::string& token);

// Posts a file to the storage form the service issued. Only an https:// form is ever sent.
// Throws std::runtime_error only when the local file cannot be read.
Result upload_presigned_post(const Json& upload, const std::string& file_path);
// The multipart body of a form post (exposed so its byte layout can be checked).
std::string presigned_body(const Json& fields, const std::string& boundary, const std::string& file_bytes);

}  // namespace cloud_client
