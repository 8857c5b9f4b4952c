#include "cloud/records/cache_apply.hpp"

#include <set>
#include <unordered_set>

#include "cloud/records/cache_records.hpp"
#include "cloud/records/cache_tx.hpp"
#include "common/canonical_json.hpp"
#include "common/text.hpp"
#include "db/rows.hpp"

namespace cache_apply {

using record_kinds::MigrationSerializationError;

namespace {

[[noreturn]] void refuse(const char* code) { throw MigrationSerializationError(code); }

bool exactly_true(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool is_int(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_number_integer();
}

void ensure_state_row(SQLite::Database& c) { c.exec("INSERT OR IGNORE INTO cloud_sync_state (id) VALUES (1)"); }

std::string data_mode(SQLite::Database& c) {
    const Json row = rows::query_one(c, "SELECT data_mode FROM cloud_sync_state WHERE id = 1");
    return row.is_null() || !row["data_mode"].is_string() ? "legacy" : row["data_mode"].get<std::string>();
}

bool live_record(const Json& r) {
    auto it = r.find("deleted_at");
    return it == r.end() || it->is_null();
}

// Checks the pages of one snapshot and its counts; writes nothing.
void check_snapshot(const Json& pages, long long cursor, const Json& expected_counts, long long expected_documents) {
    long long previous_after = std::numeric_limits<long long>::min();
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const Json& page = pages[i];
        if (!page.is_object() || !page.contains("records") || !page["records"].is_array()) refuse("bad_bootstrap");
        if (!is_int(page, "snapshot_cursor") || !is_int(page, "next_after")) refuse("bad_bootstrap");
        if (page["snapshot_cursor"].get<long long>() != cursor) refuse("bootstrap_cursor_changed");
        const long long after = page["next_after"].get<long long>();
        if (after < previous_after) refuse("bootstrap_order_regressed");
        previous_after = after;
        const bool last = i + 1 == pages.size();
        if (exactly_true(page, "has_more")) {
            if (page.contains("next_cursor")) refuse("bad_bootstrap");
            // A snapshot that stops while the cloud still had records is not complete, whatever
            // counts it carries: applying it would silently drop the rest.
            if (last) refuse("bootstrap_incomplete");
        } else {
            if (!is_int(page, "next_cursor")) refuse("bad_bootstrap");
            if (page["next_cursor"].get<long long>() != cursor) refuse("bootstrap_incomplete");
            if (!last) refuse("bootstrap_extra_page");
        }
    }
    std::map<std::string, long long> live;
    for (const auto& page : pages)
        for (const auto& r : page["records"]) {
            if (!r.is_object() || !r.contains("entity") || !r["entity"].is_string() ||
                !record_kinds::is_sync(r["entity"].get_ref<const std::string&>()))
                refuse("unsupported_bootstrap_entity");
            if (live_record(r)) ++live[r["entity"].get<std::string>()];
        }
    for (const auto kind : record_kinds::IMPLEMENTED_ENTITIES) {
        const std::string k(kind);
        if (!expected_counts.is_object() || !is_int(expected_counts, k.c_str()) || expected_counts[k].get<long long>() != live[k])
            refuse("bootstrap_count_mismatch");
    }
    if (live["client_document"] != expected_documents) refuse("bootstrap_document_count_mismatch");
}

template <typename Precheck>
Json apply_snapshot(const Json& pages, const Json& snapshot_cursor, const Json& expected_counts, const Json& expected_documents,
                    SQLite::Database* conn, const std::string& final_mode, Precheck&& precheck) {
    if (!pages.is_array() || pages.empty() || !snapshot_cursor.is_number_integer() || !expected_documents.is_number_integer())
        refuse("bad_bootstrap");
    if (final_mode != "records" && final_mode != "migrating") refuse("bad_bootstrap_mode");
    const long long cursor = snapshot_cursor.get<long long>();
    if (canonical_json::depth(pages) > MAX_JSON_DEPTH) refuse("bad_bootstrap");
    check_snapshot(pages, cursor, expected_counts, expected_documents.get<long long>());

    return cache_tx::run(conn, "bad_bootstrap", [&](SQLite::Database& c) {
        precheck(c);
        ensure_state_row(c);
        Json counts = Json::object();
        for (const auto kind : record_kinds::SYNC_ENTITIES) json_append_new_key(counts, std::string(kind), 0);
        {
            cache_records::Writer writer(c);
            std::unordered_set<std::string> seen;
            for (const auto& page : pages)
                for (const auto& r : page["records"]) {
                    const std::string kind = r["entity"].get<std::string>();
                    const auto uuid = record_kinds::uuid4_text(r.value("entity_id", Json()));
                    const Json version = r.value("version", Json());
                    if (!uuid || !version.is_number_integer() || version.get<long long>() < 1) refuse("bad_bootstrap_record");
                    // A snapshot holds each record once; a second copy would overwrite the first.
                    if (!seen.insert(*uuid).second) refuse("bad_bootstrap_record");
                    if (!live_record(r)) {
                        writer.apply_change({{"entity", kind}, {"entity_id", *uuid}, {"version", version}, {"action", "delete"},
                                             {"deleted_at", r["deleted_at"]}},
                                            nullptr);
                        continue;
                    }
                    if (!r.contains("data") || !r["data"].is_object()) refuse("bad_bootstrap_record");
                    writer.apply_live(kind, *uuid, version.get<long long>(), r["data"]);
                    counts[kind] = counts[kind].get<long long>() + 1;
                }
        }
        rows::exec(c,
                   "UPDATE cloud_sync_state SET data_mode = ?, last_cursor = ?, snapshot_cursor = ?, "
                   "updated_at = datetime('now', 'localtime') WHERE id = 1",
                   {final_mode, cursor, cursor});
        return Json{{"cursor", cursor}, {"counts", counts}};
    });
}

}  // namespace

long long apply_delta_page(const Json& page, SQLite::Database* conn, const Json& local_id_hints) {
    if (!page.is_object() || !page.contains("changes") || !page["changes"].is_array() || !is_int(page, "next_cursor"))
        refuse("bad_delta_page");
    if (canonical_json::depth(page) > MAX_JSON_DEPTH) refuse("bad_delta_page");
    return cache_tx::run(conn, "bad_delta_page", [&](SQLite::Database& c) {
        ensure_state_row(c);
        const Json state = rows::query_one(c, "SELECT last_cursor FROM cloud_sync_state WHERE id = 1");
        const long long stored = state["last_cursor"].is_number_integer() ? state["last_cursor"].get<long long>() : 0;
        long long previous = stored;
        {
            cache_records::Writer writer(c);
            for (const auto& change : page["changes"]) {
                if (!change.is_object() || !change.contains("entity") || !change["entity"].is_string() ||
                    !record_kinds::is_sync(change["entity"].get_ref<const std::string&>()))
                    refuse("unsupported_delta_entity");
                if (!is_int(change, "cursor")) refuse("bad_delta_page");
                const long long cursor = change["cursor"].get<long long>();
                if (cursor <= previous) refuse("delta_cursor_not_increasing");
                previous = cursor;
                writer.apply_change(change, local_id_hints);
            }
        }
        const long long next = page["next_cursor"].get<long long>();
        if (next < previous) refuse("bad_next_cursor");
        rows::exec(c, "UPDATE cloud_sync_state SET last_cursor = ?, updated_at = datetime('now', 'localtime') WHERE id = 1", {next});
        return next;
    });
}

Json apply_bootstrap_snapshot(const Json& pages, const Json& snapshot_cursor, const Json& expected_counts,
                              const Json& expected_documents, SQLite::Database* conn, const std::string& final_data_mode) {
    return apply_snapshot(pages, snapshot_cursor, expected_counts, expected_documents, conn, final_data_mode,
                          [](SQLite::Database&) {});
}

Json apply_fresh_bootstrap_snapshot(const Json& pages, const Json& snapshot_cursor, SQLite::Database* conn) {
    // Only the pages' own consistency can be checked: their live counts are the expectation.
    Json counts = Json::object();
    long long documents = 0;
    if (pages.is_array())
        for (const auto& page : pages)
            if (page.is_object() && page.contains("records") && page["records"].is_array())
                for (const auto& r : page["records"])
                    if (r.is_object() && r.contains("entity") && r["entity"].is_string() && live_record(r)) {
                        const std::string kind = r["entity"].get<std::string>();
                        if (kind == "client_document") ++documents;
                        else counts[kind] = counts.value(kind, 0LL) + 1;
                    }
    for (const auto kind : record_kinds::IMPLEMENTED_ENTITIES)
        if (!counts.contains(std::string(kind))) counts[std::string(kind)] = 0;
    return apply_snapshot(pages, snapshot_cursor, counts, documents, conn, "records", [](SQLite::Database& c) {
        const Json state = rows::query_one(c, "SELECT data_mode FROM cloud_sync_state WHERE id = 1");
        if (state.is_null() || state["data_mode"] != "fresh" || !rows::query_one(c, "SELECT 1 FROM cloud_entity_map LIMIT 1").is_null())
            refuse("fresh_bootstrap_not_allowed");
    });
}

void reset_account_cache_for_bootstrap(const std::string& account_email, SQLite::Database* conn) {
    std::string email = text::trim(account_email);
    for (auto& ch : email) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (email.find('@') == std::string::npos) refuse("invalid_cache_account");
    cache_tx::run(conn, nullptr, [&](SQLite::Database& c) {
        const std::string mode = data_mode(c);
        if (mode != "fresh" && mode != "records") refuse("account_cache_reset_not_allowed");
        for (const char* table : {"food_display_names", "plan_meal_notes", "plan_meals", "plan_export_settings", "diet_plans", "food_recall_entries",
                                  "food_recalls", "client_progress", "appointments", "client_reports", "cloud_document_cache",
                                  "saved_meals", "clients", "export_presets", "plan_templates"})
            c.exec(std::string("DELETE FROM ") + table);
        c.exec("DELETE FROM recipe_items WHERE dish_id IN (SELECT id FROM dishes WHERE source IN ('Custom', 'Recipe'))");
        c.exec("DELETE FROM dishes WHERE source IN ('Custom', 'Recipe')");
        c.exec("DELETE FROM recipe_lines WHERE recipe_id IN (SELECT id FROM recipes WHERE source = 'Custom' OR edited = 1)");
        c.exec("DELETE FROM recipes WHERE source = 'Custom'");
        // An edited catalog recipe held the other account's version; nothing of it may stay.
        c.exec("UPDATE recipes SET name = 'Catalog recipe ' || id, name_key = 'catalog-recipe-' || id, category = NULL, veg = 1, "
               "servings = 1, prep_time = NULL, cook_time = NULL, yield_factor = NULL, total_raw_weight_g = NULL, "
               "estimated_cooked_weight_g = NULL, energy_kcal = 0, protein_g = 0, carbs_g = 0, fat_g = 0, fiber_g = 0, "
               "energy_kcal_100g = 0, protein_g_100g = 0, carbs_g_100g = 0, fat_g_100g = 0, fiber_g_100g = 0, "
               "instructions = '[]', original_json = NULL, edited = 0 WHERE edited = 1");
        c.exec("DELETE FROM recipe_ingredients_master WHERE source = 'Custom'");
        c.exec("DELETE FROM ingredients WHERE source = 'Custom'");
        c.exec("DELETE FROM portions");
        c.exec("DELETE FROM recommendations");
        c.exec("DELETE FROM meal_slots");
        c.exec("UPDATE practice SET name = NULL, dietitian_name = NULL, credentials = NULL, phone = NULL, email = NULL, "
               "address = NULL, city = NULL, state = NULL, pincode = NULL, tagline = NULL, logo_file = NULL, "
               "accent_color = '#0c7c90', plan_simple_mode = 0, digest_enabled = NULL, digest_time = NULL, updated_at = NULL "
               "WHERE id = 1");
        c.exec("DELETE FROM cloud_entity_map");
        c.exec("DELETE FROM cloud_migration_checkpoint");
        c.exec("DELETE FROM cloud_write_pending");
        ensure_state_row(c);
        rows::exec(c,
                   "UPDATE cloud_sync_state SET account_email = ?, data_mode = 'fresh', last_cursor = 0, snapshot_cursor = NULL, "
                   "active_migration_uuid = NULL, updated_at = datetime('now', 'localtime') WHERE id = 1",
                   {email});
        return 0;
    });
}

}  // namespace cache_apply
