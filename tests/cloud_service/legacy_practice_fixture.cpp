#include "legacy_practice_fixture.hpp"

#include "cloud/auth_store.hpp"
#include "cloud/migration/migration_orchestration_service.hpp"
#include "cloud/records/record_serializers.hpp"
#include "common/canonical_json.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "services/practice/database_setup.hpp"
#include "support/image_fixtures.hpp"

namespace cloud_test {

namespace fs = std::filesystem;

namespace {
fs::path seed_path() {
    const char* root = std::getenv("QUORVINA_ROOT");
    return fs::path(root && *root ? root : ".") / "seed" / "diet-base-production.db";
}
}  // namespace

bool have_seed() { return fs::exists(seed_path()); }

LegacyPractice::LegacyPractice(const test_support::PracticeSize& size, bool with_report) {
    fs::copy_file(seed_path(), data.db(), fs::copy_options::overwrite_existing);
    {
        auto c = conn();
        database_setup::bring_up(*c);
        test_support::build_practice(*c, size);
        if (with_report)
            rows::exec(*c, "INSERT INTO client_reports (client_id, title, file_path) VALUES (1, 'Lipid profile', 'report-1.pdf')");
    }
    image_fixtures::write_file(uploads() / "logo.png", image_fixtures::image_bytes("png", 64, 48));
    if (with_report) image_fixtures::write_file(uploads() / "report-1.pdf", "%PDF-1.4\n% a small report\n%%EOF\n");

    running();
    session = new_account();
    auth_store::set_session(session.token, {{"email", session.email}});
    auto r = cloud_client::acquire_device(session.token, auth_store::device_id(), "Clinic desktop", "linux", "1.2.4");
    if (r.status != 200) throw std::runtime_error("acquire failed: " + r.data.dump());
    generation = r.data["lease_generation"].get<long long>();
    auth_store::set_device_lease(r.data);
    migration_orchestration_service::configure({true, true, true, true, false});
}

LegacyPractice::~LegacyPractice() {
    migration_orchestration_service::configure({});
    migration_orchestration_service::set_step_observer(nullptr);
    data_store::close_idle_connections();
}

std::unique_ptr<SQLite::Database> LegacyPractice::conn() const { return data_store::open_db(data.db().string()); }

std::string records_text_of(SQLite::Database& db) {
    Json records = record_serializers::serialize_implemented(&db);
    for (auto& r : records["practice"]) {
        r["data"].erase("logo_document_id");
        r.erase("source_hash");
    }
    return canonical_json::dump(records);
}

std::string LegacyPractice::records_text() const {
    auto c = conn();
    return records_text_of(*c);
}

}  // namespace cloud_test
