#pragma once
#include <string>

#include <pqxx/pqxx>

#include "cloud_service/records.hpp"
#include "common/json.hpp"

// Document uploads: metadata checks, the signed storage form, and turning a stored upload into
// a client_document record. The migration's documents share these.
namespace cloud {

class Service;
struct Account;

constexpr std::int64_t MAX_DOCUMENT_BYTES = 26214400;

// Refuses metadata that is not a practice logo or a client report (422 validation_failed).
// Returns the metadata in its stored shape.
Json document_metadata(const Json& body);

// The storage form of an upload, signed now and valid for 15 minutes: {url, fields}, expires_at.
Json signed_form(const Service& s, const std::string& account_id, const std::string& upload_id, const Json& metadata,
                 std::string* expires_at);

// Creates the document record of a stored upload, with the practice logo's side effects.
// Returns the document as answered ({entity_id, version, ...data}).
Json create_document(records::RecordTx& rt, const Json& metadata, const std::string& uploaded_at, bool logo_effects);

// Purges deleted documents' bytes and discards uploads never finalised.
void housekeeping(Service& s);

}  // namespace cloud
