#include "cloud/migration/migration_orchestration_service.hpp"

#include <gtest/gtest.h>

#include "cloud/auth_store.hpp"
#include "cloud/records/record_kinds.hpp"
#include "services/practice/database_setup.hpp"
#include "support/test_app.hpp"

namespace mo = migration_orchestration_service;

namespace {

std::string code_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const mo::MigrationOrchestrationError& e) {
        return e.code;
    }
    return "no error";
}

TEST(MigrationOrchestration, OperationIdsAreVersionFourUuidsOfTheMigrationAndStep) {
    const std::string mid = "5f0c8a52-8d1e-4c8b-9a55-1d2e3f405162";
    // Worked out independently from the definition (SHA-256, first 16 bytes, version and variant bits).
    EXPECT_EQ(mo::operation_id(mid, "record:client:0"), "e1143670-d1ff-4c88-8a75-69713608e45f");
    EXPECT_EQ(mo::operation_id(mid, "record:client:0"), mo::operation_id(mid, "record:client:0"));
    EXPECT_NE(mo::operation_id(mid, "record:client:1"), mo::operation_id(mid, "record:client:0"));
    EXPECT_NE(mo::operation_id("0f0e0d0c-0b0a-4908-8706-050403020100", "record:client:0"), mo::operation_id(mid, "record:client:0"));
    for (const char* step : {"document:init:practice:1", "document:finalize:client_report:7", "record:plan_meal:12"})
        EXPECT_TRUE(record_kinds::uuid4_text(Json(mo::operation_id(mid, step))).has_value()) << step;
}

TEST(MigrationOrchestration, NothingStartsWithoutTheFlagsAndALease) {
    test_support::TempDataDir data;
    database_setup::init_db();
    EXPECT_EQ(mo::status(), (Json{{"data_mode", "legacy"}, {"last_cursor", 0}, {"migration_id", nullptr}, {"status", nullptr}, {"updated_at", nullptr}}));
    mo::configure({});
    EXPECT_EQ(code_of([] { mo::upload_and_verify(); }), "migration_feature_disabled");
    EXPECT_EQ(code_of([] { mo::commit_verified(false); }), "confirmation_required");
    for (const mo::Settings s : {mo::Settings{true, true, true, false, false}, mo::Settings{true, true, true, true, true},
                                 mo::Settings{true, false, true, true, false}}) {
        mo::configure(s);
        EXPECT_EQ(code_of([] { mo::commit_verified(true); }), "migration_feature_disabled");
    }
    mo::configure({true, true, true, true, false});
    EXPECT_EQ(code_of([] { mo::upload_and_verify(); }), "lease_required");
    auth_store::set_session("token", {{"email", "a@example.in"}});
    EXPECT_EQ(code_of([] { mo::upload_and_verify(); }), "lease_required");
    auth_store::set_device_lease({{"lease_generation", 3}});
    EXPECT_EQ(code_of([] { mo::commit_verified(true); }), "migration_not_ready");
    mo::configure({});
}

}  // namespace
