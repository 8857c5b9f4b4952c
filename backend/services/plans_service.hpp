#pragma once
#include "common/json.hpp"

namespace plans_service {

Json list_plans_for_client(long long client_id);

}  // namespace plans_service
