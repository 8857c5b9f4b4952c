#pragma once
#include <optional>
#include <string>

#include "common/json.hpp"

// Issues a client reports (a symptom, a complaint, a problem with the plan), with the
// dietitian's action and an open or resolved status. Kept in client_progress with
// entry_kind "issue".
namespace client_issues_service {

inline constexpr std::size_t TITLE_MAX_CHARS = 160;
inline constexpr std::size_t TEXT_MAX_CHARS = 4000;

// The cleaned values {date, issue_title, notes, issue_action, issue_status}; empty details
// or action become null, a missing status "open". Throws ValidationError with the user
// message.
Json prepare(const Json& form);

// The client's issues: open ones first, then by date and id, descending.
Json list_issues(long long client_id);

// The issue row of that client, or null (also when the id is another client's issue or a
// weigh-in).
Json get_issue(long long client_id, long long issue_id);

// Inserts a new issue, or updates `issue_id` when it is an issue of this client; returns the
// id. Throws ValidationError: the prepare messages, "Client not found.", "Issue not found
// for this client.". Nothing is written on a refusal.
long long save(long long client_id, const Json& form, std::optional<long long> issue_id = std::nullopt);

// Sets "open" or "resolved". Throws ValidationError "Choose Open or Resolved." or "Issue not
// found for this client." (nothing written).
void set_status(long long client_id, long long issue_id, const std::string& status);

}  // namespace client_issues_service
