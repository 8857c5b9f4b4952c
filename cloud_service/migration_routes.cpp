// The one-time record migration of a practice's local records into its account.
#include "cloud_service/api.hpp"
#include "cloud_service/service.hpp"

namespace cloud {

void register_migration_routes(Service& s) {}

}  // namespace cloud
