#pragma once
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

// The defaults a new cloud account starts with: the meal slots, the household measures and the
// diet recommendations. In record mode the cache cannot seed them on every start as a local
// installation does (a deleted default would come back), so they are created in the cloud once
// per kind and account, through the write bridge, and only for a kind the account has never had
// a cloud record of, live or deleted. What the dietitian deletes later stays deleted.
namespace starter_content_service {

// The kinds in the order they are checked and sent.
inline constexpr const char* STARTER_KINDS[] = {"meal_slot", "portion", "recommendation"};
inline constexpr double RETRY_SECONDS = 60;

// nullopt while the cache is not holding an account's records (mode other than "records");
// otherwise the starter kinds without any cloud mapping, where portions and recommendations
// also need an empty local table (rows applied from the cloud count as the account's own).
std::optional<std::vector<std::string>> missing_kinds();

// Called on every page once the cloud runtime is ready (and so right after a sign-in): creates
// what missing_kinds() names in one server-first write. Cheap once it succeeded for the signed-in
// account; never throws and never waits for another request that is already doing it. A failure
// is logged ("Starter content not created yet: <code>") and tried again after RETRY_SECONDS.
void ensure_starter_content();

// Forgets what this process did (a new account signs in; tests).
void reset_process_state();

}  // namespace starter_content_service
