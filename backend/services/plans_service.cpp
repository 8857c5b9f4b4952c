#include "services/plans_service.hpp"

#include "db/data_store.hpp"
#include "db/rows.hpp"

namespace plans_service {

Json list_plans_for_client(long long client_id) {
    auto conn = data_store::get_conn();
    return rows::query(*conn, "SELECT * FROM diet_plans WHERE client_id = ? ORDER BY created_at DESC, id DESC",
                       {client_id});
}

}  // namespace plans_service
