#include "cloud/records/record_serializers.hpp"

#include <initializer_list>
#include <optional>
#include <set>
#include <unordered_map>

#include <SQLiteCpp/Statement.h>

#include "common/canonical_json.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "services/clients/medical_conditions_service.hpp"

namespace record_serializers {

using record_kinds::catalog_key;
using record_kinds::catalog_ref;
using record_kinds::migration_ref;
using record_kinds::MigrationSerializationError;

namespace {

[[noreturn]] void refuse(const char* code) { throw MigrationSerializationError(code); }

// The source key of a row with an integer id.
std::string id_key(const Json& row, const char* column = "id") { return std::to_string(row.at(column).get<long long>()); }

void drop(Json& row, std::initializer_list<const char*> columns) {
    for (const char* c : columns) row.erase(c);
}

bool blank(const Json& v) { return v.is_null() || (v.is_string() && text::trim(v.get_ref<const std::string&>()).empty()); }

long long int_of(const Json& v) { return v.is_number_integer() ? v.get<long long>() : 0; }

bool is_custom_source(const Json& source) { return source.is_string() && source.get_ref<const std::string&>() == "Custom"; }

// A JSON list of texts from a column, each trimmed and empty ones dropped; empty or null
// reads as the empty list. nullopt when the value is anything else.
std::optional<Json> text_list(const Json& column) {
    if (blank(column)) return Json::array();
    if (!column.is_string()) return std::nullopt;
    const Json parsed = parse_json(column.get_ref<const std::string&>());
    if (!parsed.is_array()) return std::nullopt;
    Json out = Json::array();
    for (const auto& item : parsed) {
        if (!item.is_string()) return std::nullopt;
        std::string t = text::trim(item.get_ref<const std::string&>());
        if (!t.empty()) out.push_back(std::move(t));
    }
    return out;
}

// Plan extras that never stop serialization: the parsed value when it has the expected
// type, {} for an empty list where an object is expected, else the empty value.
Json lenient(const Json& column, bool want_object) {
    const Json parsed = column.is_string() ? parse_json(column.get_ref<const std::string&>()) : Json();
    if (want_object) {
        if (parsed.is_object()) return parsed;
        return Json::object();
    }
    if (parsed.is_array()) return parsed;
    return Json::array();
}

Json config_object(const Json& column, const char* code) {
    if (!column.is_string()) refuse(code);
    Json parsed = parse_json(column.get_ref<const std::string&>());
    if (!parsed.is_object()) refuse(code);
    return parsed;
}

class Serializer {
public:
    explicit Serializer(SQLite::Database& conn) : conn_(conn) {}

    Json batch(std::span<const std::string_view> kinds) {
        Json out = Json::object();
        for (const auto kind : kinds) json_append_new_key(out, std::string(kind), kind_records(kind));
        return out;
    }

private:
    struct Row {
        Json source;
        long long flag = 0;  // edited for recipes; ingredient_ref for dishes
        bool has_ref = false;
    };

    Json all(const std::string& sql) {
        SQLite::Statement st(conn_, sql);
        return rows::all(st);
    }

    std::optional<Row> lookup(std::unordered_map<long long, std::optional<Row>>& memo, const char* sql, long long id) {
        auto it = memo.find(id);
        if (it != memo.end()) return it->second;
        SQLite::Statement st(conn_, sql);
        st.bind(1, static_cast<int64_t>(id));
        std::optional<Row> row;
        if (st.executeStep()) {
            Row r;
            r.source = st.getColumn(0).isNull() ? Json() : Json(st.getColumn(0).getString());
            r.has_ref = !st.getColumn(1).isNull();
            r.flag = r.has_ref ? st.getColumn(1).getInt64() : 0;
            row = r;
        }
        memo.emplace(id, row);
        return row;
    }
    std::optional<Row> ingredient(long long id) {
        return lookup(ingredients_, "SELECT source, NULL FROM ingredients WHERE id = ?", id);
    }
    std::optional<Row> recipe(long long id) { return lookup(recipes_, "SELECT source, edited FROM recipes WHERE id = ?", id); }
    std::optional<Row> dish(long long id) { return lookup(dishes_, "SELECT source, ingredient_ref FROM dishes WHERE id = ?", id); }

    static bool account_recipe(const Row& r) { return is_custom_source(r.source) || (r.has_ref && r.flag == 1); }
    static bool account_dish(const Row& r) {
        const bool own = r.source.is_string() &&
                         (r.source.get_ref<const std::string&>() == "Custom" || r.source.get_ref<const std::string&>() == "Recipe");
        return own || r.has_ref;
    }

    // The reference a dish (or a dish item) holds to an ingredient or a recipe.
    Json dish_ingredient_ref(const Json& id) {
        if (id.is_null()) return nullptr;
        const auto row = id.is_number_integer() ? ingredient(id.get<long long>()) : std::nullopt;
        if (!row) refuse("missing_dish_ingredient_reference");
        if (is_custom_source(row->source)) return migration_ref("ingredient", "custom_ingredient", id.get<long long>());
        return catalog_ref("ingredient", catalog_key("ingredient", row->source, id));
    }
    Json dish_recipe_ref(const Json& id) {
        if (id.is_null()) return nullptr;
        const auto row = id.is_number_integer() ? recipe(id.get<long long>()) : std::nullopt;
        if (!row) refuse("missing_dish_recipe_reference");
        if (account_recipe(*row)) return migration_ref("recipe", "custom_recipe", id.get<long long>());
        return catalog_ref("recipe", catalog_key("recipe", row->source, id, "curated"));
    }
    // Saved-meal items and plan meals name a dish.
    Json saved_meal_dish_ref(const Json& id) {
        if (!id.is_number_integer()) refuse("invalid_saved_meal_dish_reference");
        Json ref = existing_dish_ref(id);
        if (ref.is_null()) refuse("missing_saved_meal_dish_reference");
        return ref;
    }
    // The reference of a dish that still exists; null for one that has gone.
    Json existing_dish_ref(const Json& id) {
        if (!id.is_number_integer()) return nullptr;
        const auto row = dish(id.get<long long>());
        if (!row) return nullptr;
        if (account_dish(*row)) return migration_ref("dish", "custom_dish", id.get<long long>());
        return catalog_ref("dish", catalog_key("dish", row->source, id));
    }
    // A template outlives the foods it was saved with (a new plan leaves such a food out and
    // names it), so a food that has gone travels as a null reference instead of stopping every
    // record of the account; an "or" choice whose food has gone is left out, as a new plan
    // would leave it.
    Json template_items_out(const Json& column) {
        const Json parsed = column.is_string() ? parse_json(column.get_ref<const std::string&>()) : Json();
        if (!parsed.is_array()) refuse("invalid_template_items_json");
        Json items = Json::array();
        for (const auto& item : parsed) {
            if (!item.is_object()) refuse("invalid_template_item");
            Json sent = Json::object();
            for (auto it = item.begin(); it != item.end(); ++it)
                if (it.key() != "dish_id" && it.key() != "alternatives") sent[it.key()] = it.value();
            sent["food_ref"] = existing_dish_ref(item.value("dish_id", Json()));
            Json alts = Json::array();
            if (const auto a = item.find("alternatives"); a != item.end() && a->is_array())
                for (const auto& alt : *a) {
                    if (!alt.is_object()) refuse("invalid_template_item");
                    Json ref = existing_dish_ref(alt.value("dish_id", Json()));
                    if (ref.is_null()) continue;
                    Json out = Json::object();
                    for (auto it = alt.begin(); it != alt.end(); ++it)
                        if (it.key() != "dish_id" && it.key() != "alternatives") out[it.key()] = it.value();
                    out["food_ref"] = std::move(ref);
                    alts.push_back(std::move(out));
                }
            if (!alts.empty()) sent["alternatives"] = std::move(alts);
            items.push_back(std::move(sent));
        }
        return items;
    }
    // An item's "or" alternatives as another device can read them: each food as a reference,
    // never this device's row id. Null when there are none, so a plan without them reads as before.
    Json alternatives_out(const Json& list) {
        if (!list.is_array() || list.empty()) return nullptr;
        Json out = Json::array();
        for (const auto& a : list) {
            if (!a.is_object() || !a.contains("dish_id")) refuse("invalid_alternative");
            Json sent = Json::object();
            for (auto it = a.begin(); it != a.end(); ++it)
                if (it.key() != "dish_id") sent[it.key()] = it.value();
            sent["food_ref"] = saved_meal_dish_ref(a["dish_id"]);
            out.push_back(std::move(sent));
        }
        return out;
    }
    // A recall keeps its own copy of the food, so a food that has gone gives no reference.
    Json recall_food_ref(const Json& type, const Json& id) {
        if (id.is_null()) return nullptr;
        const std::string t = type.is_string() ? type.get<std::string>() : "";
        if (t != "dish" && t != "recipe" && t != "ingredient") refuse("invalid_recall_food_reference");
        if (!id.is_number_integer()) return nullptr;
        const long long n = id.get<long long>();
        if (t == "ingredient") {
            const auto row = ingredient(n);
            if (!row) return nullptr;
            if (is_custom_source(row->source)) return migration_ref("ingredient", "custom_ingredient", n);
            return catalog_ref("ingredient", catalog_key("ingredient", row->source, id));
        }
        if (t == "dish") {
            const auto row = dish(n);
            if (!row) return nullptr;
            if (account_dish(*row)) return migration_ref("dish", "custom_dish", n);
            return catalog_ref("dish", catalog_key("dish", row->source, id));
        }
        const auto row = recipe(n);
        if (!row) return nullptr;
        if (account_recipe(*row)) return migration_ref("recipe", "custom_recipe", n);
        return catalog_ref("recipe", catalog_key("recipe", row->source, id));
    }

    Json practice_logo_id() {
        const Json row = rows::query_one(
            conn_,
            "SELECT m.entity_uuid FROM cloud_document_cache d JOIN cloud_entity_map m "
            "ON m.entity_type = 'client_document' AND m.local_row_id = d.id AND m.deleted_at IS NULL "
            "WHERE d.category = 'practice_logo' AND d.storage_status = 'ready' "
            "ORDER BY d.uploaded_at DESC, d.id DESC LIMIT 1");
        return row.is_null() ? Json() : row["entity_uuid"];
    }

    Json kind_records(std::string_view kind) {
        Json out = Json::array();
        auto add = [&](const std::string& key, Json data) { out.push_back(make_record(key, std::move(data))); };

        if (kind == "practice") {
            for (Json row : all("SELECT * FROM practice WHERE id = 1")) {
                const Json enabled = row["digest_enabled"], time = row["digest_time"];
                drop(row, {"id", "logo_file", "updated_at", "digest_time", "digest_enabled"});
                // Only the cloud's document decides the logo; this device's file name never travels.
                row["logo_document_id"] = practice_logo_id();
                if (!enabled.is_null()) row["digest_enabled"] = enabled;
                if (!time.is_null()) row["digest_time"] = time;
                add("1", std::move(row));
            }
        } else if (kind == "meal_slot") {
            for (Json row : all("SELECT * FROM meal_slots ORDER BY position, key")) {
                const std::string key = row["key"].is_string() ? row["key"].get<std::string>() : row["key"].dump();
                row.erase("key");
                row["slot_key"] = key;
                add(key, std::move(row));
            }
        } else if (kind == "portion") {
            for (Json row : all("SELECT * FROM portions ORDER BY id")) {
                const std::string key = id_key(row);
                Json parts = Json::array();
                std::set<std::string> seen;
                const std::string raw = row["applies_to"].is_string() ? row["applies_to"].get<std::string>() : "";
                std::size_t start = 0;
                while (start <= raw.size()) {
                    const std::size_t comma = std::min(raw.find(',', start), raw.size());
                    std::string part = text::trim(std::string_view(raw).substr(start, comma - start));
                    if (!part.empty() && seen.insert(part).second) parts.push_back(part);
                    start = comma + 1;
                }
                drop(row, {"id"});
                row["applies_to"] = std::move(parts);
                add(key, std::move(row));
            }
        } else if (kind == "recommendation") {
            for (Json row : all("SELECT * FROM recommendations ORDER BY id")) {
                const std::string key = id_key(row);
                drop(row, {"id"});
                add(key, std::move(row));
            }
        } else if (kind == "custom_ingredient") {
            for (Json row : all("SELECT * FROM ingredients WHERE source = 'Custom' ORDER BY id")) {
                const std::string key = id_key(row);
                drop(row, {"id", "source"});
                add(key, std::move(row));
            }
        } else if (kind == "custom_recipe_ingredient") {
            for (Json row : all("SELECT * FROM recipe_ingredients_master WHERE source = 'Custom' ORDER BY id")) {
                const std::string key = id_key(row);
                drop(row, {"id", "source", "name_key"});
                add(key, std::move(row));
            }
        } else if (kind == "custom_recipe") {
            for (Json row : all("SELECT * FROM recipes WHERE source = 'Custom' OR edited = 1 ORDER BY id")) {
                const std::string key = id_key(row);
                const auto steps = text_list(row["instructions"]);
                if (!steps) refuse("invalid_instructions_json");
                const bool custom = is_custom_source(row["source"]);
                const Json base = custom ? Json() : Json(catalog_key("recipe", row["source"], row["id"], "curated"));
                drop(row, {"id", "edited", "source", "name_key", "original_json"});
                row["instructions"] = *steps;
                row["origin"] = custom ? "custom" : "catalog_override";
                row["base_catalog_key"] = base;
                add(key, std::move(row));
            }
        } else if (kind == "custom_dish") {
            for (Json row : all("SELECT * FROM dishes WHERE source IN ('Custom', 'Recipe') OR ingredient_ref IS NOT NULL ORDER BY id")) {
                const std::string key = id_key(row);
                drop(row, {"id", "source"});
                row["recipe_ref"] = dish_recipe_ref(row["recipe_ref"]);
                row["ingredient_ref"] = dish_ingredient_ref(row["ingredient_ref"]);
                add(key, std::move(row));
            }
        } else if (kind == "export_preset") {
            for (Json row : all("SELECT * FROM export_presets ORDER BY id")) {
                const std::string key = id_key(row);
                Json config = config_object(row["config_json"], "invalid_export_config_json");
                drop(row, {"id", "created_at", "updated_at", "config_json"});
                row["config"] = std::move(config);
                add(key, std::move(row));
            }
        } else if (kind == "custom_dish_item") {
            for (Json row : all("SELECT ri.* FROM recipe_items ri JOIN dishes d ON d.id = ri.dish_id "
                                "WHERE d.source = 'Custom' OR d.ingredient_ref IS NOT NULL ORDER BY ri.id")) {
                const std::string key = id_key(row);
                const long long dish_id = row["dish_id"].get<long long>();
                Json ingredient_ref = dish_ingredient_ref(row["ingredient_id"]);
                drop(row, {"id", "dish_id", "ingredient_id"});
                row["custom_dish_id"] = migration_ref("dish", "custom_dish", dish_id);
                row["ingredient_ref"] = std::move(ingredient_ref);
                add(key, std::move(row));
            }
        } else if (kind == "custom_recipe_line") {
            for (Json row : all("SELECT rl.* FROM recipe_lines rl JOIN recipes r ON r.id = rl.recipe_id "
                                "WHERE r.source = 'Custom' OR r.edited = 1 ORDER BY rl.id")) {
                const std::string key = id_key(row);
                const long long recipe_id = row["recipe_id"].get<long long>();
                drop(row, {"id", "recipe_id"});
                row["custom_recipe_id"] = migration_ref("recipe", "custom_recipe", recipe_id);
                add(key, std::move(row));
            }
        } else if (kind == "client") {
            for (Json row : all("SELECT * FROM clients ORDER BY id")) {
                const std::string key = id_key(row);
                const Json& stored = row["medical_conditions_json"];
                const Json conditions = medical_conditions_service::validate(
                    blank(stored) ? Json::array() : stored.is_string() ? parse_json(stored.get_ref<const std::string&>()) : Json());
                drop(row, {"id", "created_at", "medical_conditions_json"});
                row["medical_conditions"] = conditions;
                add(key, std::move(row));
            }
        } else if (kind == "saved_meal") {
            for (Json row : all("SELECT * FROM saved_meals ORDER BY id")) {
                const std::string key = id_key(row);
                const Json parsed = row["items_json"].is_string() ? parse_json(row["items_json"].get_ref<const std::string&>()) : Json();
                if (!parsed.is_array() || parsed.empty()) refuse("invalid_saved_meal_items_json");
                Json items = Json::array();
                for (const auto& item : parsed) {
                    if (!item.is_object() || !item.contains("dish_id")) refuse("invalid_saved_meal_item");
                    Json sent = Json::object();
                    for (auto it = item.begin(); it != item.end(); ++it)
                        if (it.key() != "dish_id" && it.key() != "alternatives") sent[it.key()] = it.value();
                    sent["food_ref"] = saved_meal_dish_ref(item["dish_id"]);
                    if (const Json alts = alternatives_out(item.value("alternatives", Json())); !alts.is_null())
                        sent["alternatives"] = alts;
                    items.push_back(std::move(sent));
                }
                drop(row, {"id", "created_at", "items_json"});
                row["items"] = std::move(items);
                add(key, std::move(row));
            }
        } else if (kind == "client_progress") {
            for (Json row : all("SELECT * FROM client_progress ORDER BY id")) {
                const std::string key = id_key(row);
                const Json followup = row["next_followup"];
                const long long client = int_of(row["client_id"]);
                drop(row, {"id", "client_id", "next_followup"});
                row["client_id"] = migration_ref("client", "client", client);
                row["legacy_next_followup_date"] = followup;
                add(key, std::move(row));
            }
        } else if (kind == "food_recall") {
            for (Json row : all("SELECT * FROM food_recalls ORDER BY id")) {
                const std::string key = id_key(row);
                const long long client = int_of(row["client_id"]);
                drop(row, {"id", "client_id", "created_at"});
                row["client_id"] = migration_ref("client", "client", client);
                add(key, std::move(row));
            }
        } else if (kind == "appointment") {
            for (Json row : all("SELECT * FROM appointments ORDER BY id")) {
                const std::string key = id_key(row);
                const Json status = row["status"], client = row["client_id"];
                drop(row, {"id", "status", "client_id", "created_at"});
                row["client_id"] = client.is_null() ? Json() : migration_ref("client", "client", int_of(client));
                if (!status.is_null()) row["status"] = status;
                add(key, std::move(row));
            }
        } else if (kind == "diet_plan") {
            for (Json row : all("SELECT * FROM diet_plans ORDER BY id")) {
                const std::string key = id_key(row);
                const auto labels = text_list(row["day_labels_json"]);
                if (!labels) refuse("invalid_day_labels_json");
                const Json times = row["meal_times_json"], guides = row["guidelines_json"], notes = row["day_notes_json"];
                const long long client = int_of(row["client_id"]);
                drop(row, {"id", "client_id", "created_at", "updated_at", "day_notes_json", "day_labels_json", "guidelines_json",
                           "meal_times_json"});
                row["client_id"] = migration_ref("client", "client", client);
                row["day_labels"] = *labels;
                if (!times.is_null()) row["meal_times"] = lenient(times, true);
                if (!guides.is_null()) row["guidelines"] = lenient(guides, false);
                if (!notes.is_null()) row["day_notes"] = lenient(notes, true);
                add(key, std::move(row));
            }
        } else if (kind == "food_recall_entry") {
            for (Json row : all("SELECT * FROM food_recall_entries ORDER BY id")) {
                const std::string key = id_key(row);
                Json food = recall_food_ref(row["food_type"], row["food_id"]);
                const long long recall = int_of(row["recall_id"]);
                drop(row, {"id", "food_id", "recall_id"});
                row["food_recall_id"] = migration_ref("food_recall", "food_recall", recall);
                row["food_ref"] = std::move(food);
                add(key, std::move(row));
            }
        } else if (kind == "plan_export_setting") {
            for (Json row : all("SELECT * FROM plan_export_settings ORDER BY plan_id")) {
                const std::string key = id_key(row, "plan_id");
                Json config = config_object(row["config_json"], "invalid_plan_export_config_json");
                const long long plan = row["plan_id"].get<long long>();
                drop(row, {"plan_id", "updated_at", "config_json"});
                row["diet_plan_id"] = migration_ref("diet_plan", "diet_plan", plan);
                row["config"] = std::move(config);
                add(key, std::move(row));
            }
        } else if (kind == "plan_meal") {
            for (Json row : all("SELECT * FROM plan_meals ORDER BY id")) {
                const std::string key = id_key(row);
                Json food = saved_meal_dish_ref(row["dish_id"]);
                const Json servings = row["quantity_g"];
                const long long plan = int_of(row["plan_id"]);
                const Json alternatives = alternatives_out(
                    row["alternatives_json"].is_string() ? parse_json(row["alternatives_json"].get_ref<const std::string&>()) : Json());
                drop(row, {"id", "dish_id", "plan_id", "quantity_g", "alternatives_json"});
                if (!alternatives.is_null()) row["alternatives"] = alternatives;
                row["diet_plan_id"] = migration_ref("diet_plan", "diet_plan", plan);
                row["food_ref"] = std::move(food);
                row["servings"] = servings;
                add(key, std::move(row));
            }
        } else if (kind == "plan_template") {
            for (Json row : all("SELECT * FROM plan_templates ORDER BY id")) {
                const std::string key = id_key(row);
                Json items = template_items_out(row["items_json"]);
                // Tags, notes and extras are read leniently, as a plan's extras are: the library
                // shows such a template all the same.
                const auto tags = text_list(row["tags_json"]);
                const Json notes = row["notes_json"], extras = row["extras_json"];
                // The plan a template was saved from is this device's row id, and the plan may
                // be deleted while the template stays: it never travels.
                drop(row, {"id", "created_at", "updated_at", "source_plan_id", "tags_json", "items_json", "notes_json",
                           "extras_json"});
                row["tags"] = tags ? *tags : Json::array();
                row["items"] = std::move(items);
                row["notes"] = lenient(notes, true);
                row["extras"] = lenient(extras, true);
                add(key, std::move(row));
            }
        } else if (kind == "food_display_name") {
            // Catalog dishes are named by their catalog key, the practice's own dishes by their record.
            for (Json row : all("SELECT * FROM food_display_names ORDER BY id")) {
                const std::string key = id_key(row);
                Json food = saved_meal_dish_ref(row["dish_id"]);
                drop(row, {"id", "dish_id", "updated_at"});
                row["food_ref"] = std::move(food);
                add(key, std::move(row));
            }
        } else if (kind == "plan_meal_note") {
            for (Json row : all("SELECT * FROM plan_meal_notes ORDER BY id")) {
                const std::string key = id_key(row);
                const long long plan = int_of(row["plan_id"]);
                drop(row, {"id", "plan_id"});
                row["diet_plan_id"] = migration_ref("diet_plan", "diet_plan", plan);
                add(key, std::move(row));
            }
        }
        return out;
    }

    SQLite::Database& conn_;
    std::unordered_map<long long, std::optional<Row>> ingredients_, recipes_, dishes_;
};

template <typename F>
auto with_conn(SQLite::Database* conn, F&& f) {
    if (conn) return f(*conn);
    auto own = data_store::get_conn();
    return f(*own);
}

Json batch_of(SQLite::Database* conn, std::span<const std::string_view> kinds) {
    return with_conn(conn, [&](SQLite::Database& c) { return Serializer(c).batch(kinds); });
}

}  // namespace

Json make_record(const std::string& source_key, Json data) {
    std::string hash = crypto::sha256_hex(canonical_json::dump(data));
    return Json{{"legacy_source_key", source_key}, {"source_hash", std::move(hash)}, {"data", std::move(data)}};
}

Json serialize_batch1(SQLite::Database* conn) { return batch_of(conn, record_kinds::BATCH1_ENTITIES); }
Json serialize_batch2(SQLite::Database* conn) { return batch_of(conn, record_kinds::BATCH2_ENTITIES); }
Json serialize_batch3(SQLite::Database* conn) { return batch_of(conn, record_kinds::BATCH3_ENTITIES); }
Json serialize_batch4(SQLite::Database* conn) { return batch_of(conn, record_kinds::BATCH4_ENTITIES); }
Json serialize_implemented(SQLite::Database* conn) { return batch_of(conn, record_kinds::IMPLEMENTED_ENTITIES); }

std::string schema_fingerprint(SQLite::Database* conn) {
    return with_conn(conn, [](SQLite::Database& c) {
        const Json rows = rows::query(c,
                                      "SELECT type, name, tbl_name, sql FROM sqlite_master "
                                      "WHERE type IN ('table', 'index') AND substr(name, 1, 7) <> 'sqlite_' "
                                      "ORDER BY type, name");
        return crypto::sha256_hex(canonical_json::dump(rows));
    });
}

std::string logical_fingerprint(const Json& serialized) { return crypto::sha256_hex(canonical_json::dump(serialized)); }

std::pair<Json, Json> build_manifest(const std::string& migration_id, const std::string& device_id, const Json& legacy_blob,
                                     const Json& documents, SQLite::Database* conn) {
    const auto mid = record_kinds::uuid4_text(migration_id);
    const auto did = record_kinds::uuid4_text(device_id);
    if (!mid || !did) refuse("invalid_uuid");
    return with_conn(conn, [&](SQLite::Database& c) {
        // One read transaction, so the fingerprints and counts describe the same records.
        c.exec("BEGIN");
        try {
            Json records = Serializer(c).batch(record_kinds::IMPLEMENTED_ENTITIES);
            const std::string schema = schema_fingerprint(&c);
            c.exec("COMMIT");
            Json counts = Json::object();
            for (const auto kind : record_kinds::IMPLEMENTED_ENTITIES)
                json_append_new_key(counts, std::string(kind), records[std::string(kind)].size());
            Json manifest = {{"contract_version", 2},
                             {"migration_id", *mid},
                             {"device_id", *did},
                             {"schema_fingerprint", schema},
                             {"logical_fingerprint", logical_fingerprint(records)},
                             {"expected_counts", std::move(counts)},
                             {"documents", documents.is_array() ? documents : Json::array()},
                             {"legacy_blob", legacy_blob},
                             {"backup_confirmed", true}};
            return std::make_pair(std::move(manifest), std::move(records));
        } catch (...) {
            c.exec("ROLLBACK");
            throw;
        }
    });
}

Json with_lease(const Json& manifest, long long lease_generation) {
    Json out = manifest;
    out["lease_generation"] = lease_generation;
    return out;
}

Json chunk_records(const Json& records, const Json& size) {
    if (!size.is_number_integer() || size.get<long long>() < 1 || size.get<long long>() > 100) refuse("invalid_chunk_size");
    const std::size_t n = size.get<std::size_t>();
    Json out = Json::array();
    for (std::size_t i = 0; i < records.size(); i += n) {
        Json slice = Json::array();
        for (std::size_t j = i; j < std::min(records.size(), i + n); ++j) slice.push_back(records[j]);
        out.push_back(std::move(slice));
    }
    return out;
}

}  // namespace record_serializers
