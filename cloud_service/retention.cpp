#include "cloud_service/retention.hpp"

#include "cloud_service/api.hpp"
#include "cloud_service/service.hpp"

namespace cloud {

namespace {

constexpr std::int64_t DAY_US = 86400LL * 1000000;
// How far one pass may move an account's floor, so that a long history is taken in steps.
constexpr std::int64_t HORIZON_STEP = 10000;
constexpr std::int64_t PRUNE_LOCK = 7351002;

}  // namespace

PruneReport prune_changes(Service& s, int retention_days, std::int64_t batch) {
    PruneReport report;
    if (retention_days < MIN_RETENTION_DAYS) return report;
    batch = std::max<std::int64_t>(1, batch);
    const std::string cutoff = time_text(now_us() - retention_days * DAY_US);
    auto lock_conn = s.pool().get();
    {
        pqxx::nontransaction q(*lock_conn);
        if (!q.exec_params1("SELECT pg_try_advisory_lock($1)", PRUNE_LOCK)[0].as<bool>()) return report;
    }
    struct Unlock {
        pg::Pool::Lease& c;
        ~Unlock() {
            try {
                pqxx::nontransaction q(*c);
                q.exec_params("SELECT pg_advisory_unlock($1)", PRUNE_LOCK);
            } catch (...) {
                // A lost connection drops the lock with it.
            }
        }
    } unlock{lock_conn};

    std::string after_id = "00000000-0000-0000-0000-000000000000";
    for (;;) {
        pqxx::result accounts;
        {
            auto conn = s.pool().get();
            pqxx::nontransaction q(*conn);
            accounts = q.exec_params("SELECT id::text, pruned_floor, pruned_through FROM accounts WHERE id > $1 ORDER BY id LIMIT 200",
                                     after_id);
        }
        if (accounts.empty()) break;
        after_id = accounts[accounts.size() - 1][0].as<std::string>();
        for (const auto& a : accounts) {
            const std::string id = a[0].as<std::string>();
            std::int64_t floor = a[1].as<std::int64_t>(), through = a[2].as<std::int64_t>();
            auto conn = s.pool().get();
            // The floor rises first, in its own short transaction under the account lock: from
            // then on nobody reads below it, so the rows under it can go at leisure.
            {
                pqxx::work tx(*conn);
                auto h = tx.exec_params1(
                    "SELECT max(cursor) FROM (SELECT cursor, changed_at FROM changes WHERE account_id = $1 AND cursor > $2 "
                    "ORDER BY cursor LIMIT $3) w WHERE changed_at < $4",
                    id, floor, HORIZON_STEP, cutoff);
                if (!h[0].is_null() && h[0].as<std::int64_t>() > floor) {
                    tx.exec_params("SELECT 1 FROM accounts WHERE id = $1 FOR UPDATE", id);
                    floor = tx.exec_params1("UPDATE accounts SET pruned_floor = GREATEST(pruned_floor, $2) WHERE id = $1 RETURNING pruned_floor",
                                            id, h[0].as<std::int64_t>())[0].as<std::int64_t>();
                    ++report.accounts;
                }
                tx.commit();
            }
            // Each window deletes the changes that a later change of the same record in that
            // window supersedes: every row removed has a newer change at or below the floor.
            while (through < floor) {
                const std::int64_t to = std::min(floor, through + batch);
                pqxx::work tx(*conn);
                auto gone = tx.exec_params(
                    "DELETE FROM changes c USING (SELECT entity_id, max(cursor) AS keep FROM changes WHERE account_id = $1 "
                    "AND cursor > $2 AND cursor <= $3 GROUP BY entity_id) k "
                    "WHERE c.account_id = $1 AND c.entity_id = k.entity_id AND c.cursor < k.keep",
                    id, through, to);
                tx.exec_params("UPDATE accounts SET pruned_through = GREATEST(pruned_through, $2) WHERE id = $1", id, to);
                tx.commit();
                report.deleted += gone.affected_rows();
                through = to;
            }
        }
    }
    return report;
}

}  // namespace cloud
