// A practice with every kind of row goes to the cloud as a record migration and comes back:
// into its own database (the migration's snapshot) and into an empty cache of the same catalog
// (a new device). Both give the same records and the same pages as the practice itself.
#include <filesystem>
#include <map>
#include <sstream>

#include "cloud/records/cache_apply.hpp"
#include "cloud/records/migration_checkpoints.hpp"
#include "cloud/records/record_serializers.hpp"
#include "cloud_fixture.hpp"
#include "records_migration_fixture.hpp"
#include "common/canonical_json.hpp"
#include "common/crypto.hpp"
#include "app/app_factory.hpp"
#include "app/launcher.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "services/practice/database_setup.hpp"
#include "support/practice_fixture.hpp"
#include "support/test_app.hpp"

using namespace cloud_test;
namespace cc = cloud_client;
namespace fs = std::filesystem;
namespace rs = record_serializers;

namespace {

fs::path seed_path() {
    const char* root = std::getenv("QUORVINA_ROOT");
    return fs::path(root && *root ? root : ".") / "seed" / "diet-base-production.db";
}

// A copy of the shipped catalog in a folder of its own, brought to the current schema.
struct CatalogCopy {
    fs::path dir;
    std::unique_ptr<SQLite::Database> conn;
    explicit CatalogCopy(const std::string& name) {
        dir = fs::temp_directory_path() / ("quorvina-roundtrip-" + name + "-" + crypto::uuid4().substr(0, 8));
        fs::create_directories(dir);
        fs::copy_file(seed_path(), path());
        conn = data_store::open_db(path());
        database_setup::bring_up(*conn);
    }
    ~CatalogCopy() {
        conn.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string path() const { return (dir / "diet.db").string(); }
};

// The records with every source key, in the record and in its references, replaced by the
// record's cloud id: two caches of one account give the same text even where their local ids
// differ (rows that a new device inserts after its own catalog rows).
Json by_cloud_id(Json serialized, SQLite::Database& c) {
    std::map<std::pair<std::string, std::string>, std::string> ids;
    for (const auto& m : rows::query(c, "SELECT entity_type, legacy_source_key, local_row_id, entity_uuid FROM cloud_entity_map "
                                        "WHERE deleted_at IS NULL")) {
        const std::string key = m["local_row_id"].is_null() ? m["legacy_source_key"].get<std::string>()
                                                             : std::to_string(m["local_row_id"].get<long long>());
        ids[{m["entity_type"].get<std::string>(), key}] = m["entity_uuid"].get<std::string>();
    }
    auto id_of = [&](const std::string& kind, const Json& key) {
        auto it = ids.find({kind, key.get<std::string>()});
        return it == ids.end() ? "unmapped:" + kind + ":" + key.get<std::string>() : it->second;
    };
    for (auto it = serialized.begin(); it != serialized.end(); ++it)
        for (auto& record : it.value()) {
            record["legacy_source_key"] = id_of(it.key(), record["legacy_source_key"]);
            std::vector<Json*> todo{&record["data"]};
            while (!todo.empty()) {
                Json* x = todo.back();
                todo.pop_back();
                if (x->is_object() && x->value("scope", "") == "migration") {
                    (*x)["legacy_source_key"] = id_of((*x)["entity"].get<std::string>(), (*x)["legacy_source_key"]);
                    continue;
                }
                if (x->is_structured())
                    for (auto& child : *x) todo.push_back(&child);
            }
            record["source_hash"] = crypto::sha256_hex(canonical_json::dump(record["data"]));
        }
    return serialized;
}

// Pages of a practice as the app shows them, from the app started on a copy of its database.
std::map<std::string, std::string> pages_of(const std::string& db_file) {
    test_support::TempDataDir data;
    fs::copy_file(db_file, data.db(), fs::copy_options::overwrite_existing);
    auto app = app_factory::create_app({launcher::session_secret(data.path()), true, 4});
    const int port = app->bind(0);
    std::thread serving([&] { app->listen_after_bind(); });
    launcher::wait_until_listening(port, 5.0);
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30);
    // Pages that show when a plan was last edited, or version the logo by the practice's
    // last change, are left out: the record format carries none of these local time stamps,
    // so a new device shows them as of its download.
    const std::string paths[] = {"/clients", "/clients/1", "/clients/137", "/plans/1", "/plans/4/print", "/plans/299",
                                 "/plans/300/edit", "/calendar?year=2027&month=1", "/foods?q=ghee", "/foods?q=sprout",
                                 "/recipes?q=ragi", "/recipes?q=poha", "/recommendations", "/settings/meal-slots",
                                 "/plans/templates"};
    std::map<std::string, std::string> out;
    for (const auto& p : paths) {
        auto res = client.Get(p);
        out[p] = res ? std::to_string(res->status) + "\n" + res->body : "no answer";
    }
    app->stop();
    serving.join();
    data_store::close_idle_connections();
    return out;
}

// The first line where two pages differ, with its number; "" when they are the same.
std::string first_difference(const std::string& a, const std::string& b) {
    std::istringstream x(a), y(b);
    std::string l, r;
    for (int n = 1;; ++n) {
        const bool more_l = static_cast<bool>(std::getline(x, l)), more_r = static_cast<bool>(std::getline(y, r));
        if (!more_l && !more_r) return "";
        if (more_l != more_r || l != r) return "line " + std::to_string(n) + ":\n  " + l + "\n  " + r;
    }
}

TEST(RecordRoundTrip, PracticeThroughTheServiceGivesTheSameRecordsAndPages) {
    if (!fs::exists(seed_path())) GTEST_SKIP() << "the shipped catalog is not built";
    running();
    const Session s = new_account();
    const Device d = acquire(s);

    CatalogCopy practice("practice");
    test_support::build_practice(*practice.conn);
    const Migrated migrated = migrate_practice(s, d, *practice.conn);
    const Json& manifest = migrated.manifest;
    const Json& records = migrated.records;
    const long long cursor = migrated.cursor;
    EXPECT_EQ(manifest["expected_counts"]["client"], 200);
    EXPECT_EQ(manifest["expected_counts"]["diet_plan"], 300);
    EXPECT_EQ(manifest["expected_counts"]["plan_template"], 2);
    EXPECT_EQ(manifest["expected_counts"]["food_display_name"], 2);
    // The migration's own snapshot landed on the rows it came from.
    const Json state = rows::query_one(*practice.conn, "SELECT data_mode, last_cursor, active_migration_uuid FROM cloud_sync_state");
    EXPECT_EQ(state["data_mode"], "records");
    EXPECT_EQ(state["last_cursor"], cursor);
    EXPECT_TRUE(state["active_migration_uuid"].is_null());
    EXPECT_EQ(rows::query_one(*practice.conn, "SELECT status FROM cloud_migration_checkpoint")["status"], "committed");
    const Json after_migration = rs::serialize_implemented(practice.conn.get());
    EXPECT_EQ(canonical_json::dump(after_migration), canonical_json::dump(records));

    // A new device: an installer-made cache of the same catalog.
    CatalogCopy device("device");
    rows::exec(*device.conn, "INSERT INTO cloud_sync_state (id, data_mode, last_cursor) VALUES (1, 'fresh', 0)");
    cache_apply::apply_fresh_bootstrap_snapshot(bootstrap_pages(s, d, 0), cursor, device.conn.get());
    const Json on_device = rs::serialize_implemented(device.conn.get());
    for (const auto kind : record_kinds::IMPLEMENTED_ENTITIES)
        EXPECT_EQ(on_device[std::string(kind)].size(), records[std::string(kind)].size()) << kind;
    EXPECT_EQ(canonical_json::dump(by_cloud_id(on_device, *device.conn)), canonical_json::dump(by_cloud_id(records, *practice.conn)));
    EXPECT_EQ(rows::query_one(*device.conn, "SELECT last_cursor FROM cloud_sync_state")["last_cursor"], cursor);

    // The logo travels as a document of its own, not as a record; its download on the new
    // device is not part of this round trip, so its file name is put in place as that would.
    rows::exec(*device.conn, "UPDATE practice SET logo_file = 'logo.png' WHERE id = 1");
    const std::string practice_file = practice.path(), device_file = device.path();
    practice.conn.reset();
    device.conn.reset();
    const auto before = pages_of(practice_file);
    const auto after = pages_of(device_file);
    for (const auto& [path, body] : before) {
        EXPECT_EQ(body.substr(0, 4), "200\n") << path;
        EXPECT_EQ(first_difference(body, after.at(path)), "") << path;
    }
}

}  // namespace
