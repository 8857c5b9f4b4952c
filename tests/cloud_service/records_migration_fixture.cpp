#include "records_migration_fixture.hpp"

#include <stdexcept>

#include "cloud/records/cache_apply.hpp"
#include "cloud/records/migration_checkpoints.hpp"
#include "cloud/records/record_serializers.hpp"
#include "common/crypto.hpp"

namespace cloud_test {

namespace cc = cloud_client;
namespace rs = record_serializers;

namespace {

const Json& expect_ok(const cc::Result& r, const std::string& step) {
    if (r.status != 200) throw std::runtime_error(step + ": " + std::to_string(r.status) + " " + r.data.dump());
    return r.data;
}

}  // namespace

Json bootstrap_pages(const Session& s, const Device& d, long long snapshot, long long limit) {
    Json pages = Json::array();
    long long after = 0;
    for (;;) {
        auto r = cc::record_bootstrap(s.token, d.id, d.generation, after, limit, snapshot);
        const Json& page = expect_ok(r, "bootstrap");
        pages.push_back(page);
        if (page.value("has_more", false) != true) break;
        after = page["next_after"].get<long long>();
        snapshot = page["snapshot_cursor"].get<long long>();
    }
    return pages;
}

Migrated migrate_practice(const Session& s, const Device& d, SQLite::Database& conn) {
    Migrated m;
    const std::string mid = crypto::uuid4();
    std::tie(m.manifest, m.records) = rs::build_manifest(mid, d.id, nullptr, Json::array(), &conn);
    migration_checkpoints::initialize_checkpoint(m.manifest, &conn);
    expect_ok(cc::start_record_migration(s.token, rs::with_lease(m.manifest, d.generation), d.generation), "start");
    int batch = 0;
    for (const auto& slice : {record_kinds::BATCH1_ENTITIES, record_kinds::BATCH2_ENTITIES, record_kinds::BATCH3_ENTITIES,
                              record_kinds::BATCH4_ENTITIES}) {
        ++batch;
        for (const auto kind : slice) {
            const Json chunks = rs::chunk_records(m.records[std::string(kind)]);
            for (std::size_t i = 0; i < chunks.size(); ++i) {
                const std::string op = mid + ":" + std::string(kind) + ":" + std::to_string(i);
                auto r = cc::upload_record_migration_batch(s.token, mid, op, d.id, d.generation, batch, std::string(kind), i,
                                                           i + 1 == chunks.size(), chunks[i]);
                migration_checkpoints::apply_mapping_response(expect_ok(r, "chunk of " + std::string(kind)), &conn);
            }
        }
    }
    const Json verified = expect_ok(cc::verify_record_migration(s.token, mid, d.id, d.generation), "verify");
    m.cursor = verified["initial_cursor"].get<long long>();
    cache_apply::apply_bootstrap_snapshot(bootstrap_pages(s, d, m.cursor), m.cursor, m.manifest["expected_counts"], 0, &conn,
                                          "migrating");
    migration_checkpoints::mark_ready(mid, verified, &conn);
    expect_ok(cc::commit_record_migration(s.token, mid, d.id, d.generation, m.cursor, m.manifest["expected_counts"]), "commit");
    migration_checkpoints::mark_committed(mid, m.cursor, &conn);
    return m;
}

}  // namespace cloud_test
