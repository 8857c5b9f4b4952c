// Which starter kinds an account's cache still lacks. The write itself runs against the real
// service in tests/cloud_service.
#include <gtest/gtest.h>

#include "cloud/access/starter_content_service.hpp"
#include "support/fixtures.hpp"

namespace {

using Kinds = std::vector<std::string>;

struct Case {
    const char* name;
    const char* mode;   // cloud_sync_state.data_mode; nullptr: no row
    const char* setup;  // SQL run first
    std::optional<Kinds> missing;
};

}  // namespace

TEST(StarterContentKinds, OnlyKindsTheAccountNeverHadAndOnlyInARecordsCache) {
    const std::vector<Case> cases = {
        {"no sync row (legacy)", nullptr, "", std::nullopt},
        {"legacy", "legacy", "", std::nullopt},
        {"fresh, before its bootstrap", "fresh", "", std::nullopt},
        {"migrating", "migrating", "", std::nullopt},
        {"a new account", "records", "", Kinds{"meal_slot", "portion", "recommendation"}},
        {"deleted recommendations still count", "records",
         "INSERT INTO cloud_entity_map (entity_type, legacy_source_key, entity_uuid, version, deleted_at) "
         "VALUES ('recommendation', '4', 'a1b2', 2, '2026-12-01T10:00:00.000000Z')",
         Kinds{"meal_slot", "portion"}},
        {"slots already mapped", "records",
         "INSERT INTO cloud_entity_map (entity_type, legacy_source_key, entity_uuid, version) VALUES ('meal_slot', 'lunch', 'c3d4', 1)",
         Kinds{"portion", "recommendation"}},
        {"local portion rows without a mapping", "records",
         "INSERT INTO portions (label, grams, unit, applies_to) VALUES ('1 katori', 150, 'katori', 'dal')", Kinds{"meal_slot", "recommendation"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDb db;
        auto conn = db.conn();
        conn->exec("DELETE FROM cloud_sync_state; DELETE FROM portions; DELETE FROM recommendations");
        if (c.mode) conn->exec(std::string("INSERT INTO cloud_sync_state (id, data_mode, last_cursor) VALUES (1, '") + c.mode + "', 0)");
        if (*c.setup) conn->exec(c.setup);
        EXPECT_EQ(starter_content_service::missing_kinds(), c.missing);
    }
}
