#include "cloud/records/cache_records.hpp"

#include <algorithm>

#include "cloud/records/record_kinds.hpp"
#include "common/canonical_json.hpp"
#include "common/text.hpp"
#include "db/rows.hpp"
#include "services/clients/medical_conditions_service.hpp"

namespace cache_records {

using record_kinds::MigrationSerializationError;

namespace {

[[noreturn]] void refuse(const char* code) { throw MigrationSerializationError(code); }

bool list_of_texts(const Json& v) {
    if (!v.is_array()) return false;
    return std::all_of(v.begin(), v.end(), [](const Json& x) { return x.is_string(); });
}

// Takes `key` out of `data` and returns it (null when absent).
Json take(Json& data, const char* key) {
    auto it = data.find(key);
    if (it == data.end()) return nullptr;
    Json v = std::move(*it);
    data.erase(it);
    return v;
}

std::string lower_ascii(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool is_text(const Json& v, const char* value) { return v.is_string() && v.get_ref<const std::string&>() == value; }

}  // namespace

Writer::Writer(SQLite::Database& conn) : conn_(conn) {}
Writer::~Writer() = default;

SQLite::Statement& Writer::stmt(const std::string& sql) {
    auto it = stmts_.find(sql);
    if (it == stmts_.end()) it = stmts_.emplace(sql, std::make_unique<SQLite::Statement>(conn_, sql)).first;
    it->second->reset();
    it->second->clearBindings();
    return *it->second;
}

const std::set<std::string>& Writer::columns(const std::string& table) {
    auto it = columns_.find(table);
    if (it != columns_.end()) return it->second;
    std::set<std::string> names;
    // The table name comes from our own kind table, never from the record.
    SQLite::Statement st(conn_, "SELECT name FROM pragma_table_info(?)");
    st.bind(1, table);
    while (st.executeStep()) names.insert(st.getColumn(0).getString());
    return columns_.emplace(table, std::move(names)).first->second;
}

std::optional<Mapping> Writer::mapping(const std::string& kind, const std::string& uuid) {
    auto& st = stmt("SELECT id, legacy_source_key, local_row_id, version, deleted_at FROM cloud_entity_map "
                    "WHERE entity_type = ? AND entity_uuid = ? ORDER BY id LIMIT 1");
    st.bind(1, kind);
    st.bind(2, uuid);
    if (!st.executeStep()) return std::nullopt;
    Mapping m;
    m.row = st.getColumn(0).getInt64();
    m.source_key = st.getColumn(1).getString();
    if (!st.getColumn(2).isNull()) m.local_id = st.getColumn(2).getInt64();
    m.version = st.getColumn(3).isNull() ? 0 : st.getColumn(3).getInt64();
    m.live = st.getColumn(4).isNull();
    return m;
}

void Writer::store_mapping(const std::string& kind, const std::string& uuid, const std::optional<Mapping>& existing,
                           const std::string& source_key, std::optional<long long> local_id, long long version,
                           const Json& deleted_at) {
    Json params = Json::array({uuid, local_id ? Json(*local_id) : Json(), version, deleted_at});
    if (existing) {
        params.push_back(existing->row);
        auto& st = stmt("UPDATE cloud_entity_map SET entity_uuid = ?, local_row_id = ?, version = ?, deleted_at = ?, "
                        "updated_at = datetime('now', 'localtime') WHERE id = ?");
        rows::bind_all(st, params);
        st.exec();
        return;
    }
    const std::string sql =
        "INSERT INTO cloud_entity_map (entity_uuid, local_row_id, version, deleted_at, entity_type, legacy_source_key, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, datetime('now', 'localtime')) ON CONFLICT (entity_type, legacy_source_key) DO UPDATE SET "
        "entity_uuid = excluded.entity_uuid, local_row_id = excluded.local_row_id, version = excluded.version, "
        "deleted_at = excluded.deleted_at, updated_at = excluded.updated_at";
    params.push_back(kind);
    params.push_back(source_key);
    auto& st = stmt(sql);
    rows::bind_all(st, params);
    st.exec();
}

bool Writer::row_exists(const std::string& table, const char* key_column, long long id) {
    auto& st = stmt("SELECT 1 FROM " + table + " WHERE " + key_column + " = ?");
    st.bind(1, static_cast<int64_t>(id));
    return st.executeStep();
}

bool Writer::apply_change(const Json& change, const Json& hints) {
    const std::string kind = change.at("entity").get<std::string>();
    const auto uuid = record_kinds::uuid4_text(change.contains("entity_id") ? change["entity_id"] : Json());
    if (!uuid) refuse("invalid_delta_entity_id");
    const Json& v = change.contains("version") ? change["version"] : Json();
    if (!v.is_number_integer() || v.get<long long>() < 1) refuse("invalid_delta_version");
    const long long version = v.get<long long>();
    const Json& a = change.contains("action") ? change["action"] : Json();
    const std::string action = a.is_string() ? a.get<std::string>() : "";
    if (action != "create" && action != "update" && action != "delete" && action != "restore") refuse("invalid_delta_action");

    const auto m = mapping(kind, *uuid);
    if (m && m->version > version) refuse("cloud_version_regressed");
    if (m && m->version == version) return false;

    if (action == "delete") {
        remove(kind, *uuid, m, version, change.contains("deleted_at") ? change["deleted_at"] : Json());
        return true;
    }
    const Json& data = change.contains("data") ? change["data"] : Json();
    if (!data.is_object()) refuse("delta_data_required");
    std::optional<long long> preferred;
    if (!m && hints.is_object()) {
        auto h = hints.find(*uuid);
        if (h != hints.end() && h->is_object() && h->value("entity", Json()) == kind && (*h)["local_id"].is_number_integer())
            preferred = (*h)["local_id"].get<long long>();
    }
    const auto [local, key] = upsert(kind, *uuid, data, m, preferred);
    store_mapping(kind, *uuid, m, key, local, version, nullptr);
    return true;
}

void Writer::apply_live(const std::string& kind, const std::string& uuid, long long version, const Json& data) {
    const auto m = mapping(kind, uuid);
    const auto [local, key] = upsert(kind, uuid, data, m, std::nullopt);
    store_mapping(kind, uuid, m, key, local, version, nullptr);
}

void Writer::remove(const std::string& kind, const std::string& uuid, const std::optional<Mapping>& m, long long version,
                    const Json& deleted_at) {
    if (!deleted_at.is_string() || text::trim(deleted_at.get_ref<const std::string&>()).empty())
        refuse("delta_delete_timestamp_required");
    if (kind == "practice" || kind == "meal_slot") refuse("non_deletable_delta");
    if (m && m->local_id) {
        const std::string table(record_kinds::table_of(kind));
        auto& st = stmt("DELETE FROM " + table + (kind == "plan_export_setting" ? " WHERE plan_id = ?" : " WHERE id = ?"));
        st.bind(1, static_cast<int64_t>(*m->local_id));
        st.exec();
    }
    // A record this device never saw leaves a tombstone, so its later versions are known.
    store_mapping(kind, uuid, m, m ? m->source_key : "cloud:" + uuid, m ? m->local_id : std::nullopt, version, deleted_at);
}

long long Writer::catalog_local_id(const std::string& catalog_kind, const Json& key) {
    if (!key.is_string()) refuse("catalog_mapping_missing");
    const std::string& k = key.get_ref<const std::string&>();
    auto& st = stmt("SELECT local_row_id FROM cloud_catalog_map WHERE catalog_key = ? AND entity_kind = ?");
    st.bind(1, k);
    st.bind(2, catalog_kind);
    if (st.executeStep() && !st.getColumn(0).isNull()) return st.getColumn(0).getInt64();
    const auto id = record_kinds::catalog_key_local_id(catalog_kind, k);
    const std::string table = catalog_kind == "recipe" ? "recipes" : catalog_kind == "dish" ? "dishes" : "ingredients";
    if (!id || !row_exists(table, "id", *id)) refuse("catalog_mapping_missing");
    auto& ins = stmt("INSERT OR IGNORE INTO cloud_catalog_map (catalog_key, entity_kind, local_row_id) VALUES (?, ?, ?)");
    ins.bind(1, k);
    ins.bind(2, catalog_kind);
    ins.bind(3, static_cast<int64_t>(*id));
    ins.exec();
    return *id;
}

std::optional<long long> Writer::resolve(const Json& ref, const std::string& expected_kind) {
    if (ref.is_null()) return std::nullopt;
    if (!ref.is_object()) refuse("invalid_cloud_reference");
    const Json scope = ref.value("scope", Json());
    if (is_text(scope, "account")) {
        const auto uuid = record_kinds::uuid_text(ref.value("entity_id", Json()));
        if (!uuid) refuse("invalid_cloud_reference");
        const auto m = mapping(expected_kind, *uuid);
        if (!m || !m->live || !m->local_id) refuse("cloud_parent_not_applied");
        return m->local_id;
    }
    if (is_text(scope, "catalog")) {
        const std::string kind = expected_kind == "custom_recipe" ? "recipe" : expected_kind == "custom_dish" ? "dish" : "ingredient";
        return catalog_local_id(kind, ref.value("catalog_key", Json()));
    }
    refuse("invalid_cloud_reference");
}

Json Writer::alternatives_in(const Json& list) {
    if (list.is_null() || (list.is_array() && list.empty())) return nullptr;
    if (!list.is_array()) refuse("invalid_alternatives");
    Json out = Json::array();
    for (const auto& a : list) {
        if (!a.is_object() || !a.contains("food_ref") || a["food_ref"].is_null() || a.contains("alternatives"))
            refuse("invalid_alternatives");
        Json local = a;
        local["dish_id"] = *resolve(take(local, "food_ref"), "custom_dish");
        out.push_back(std::move(local));
    }
    return out;
}

long long Writer::parent(const Json& value, const std::string& kind, bool nullable, bool& is_null) {
    is_null = value.is_null();
    if (is_null && nullable) return 0;
    const auto uuid = record_kinds::uuid_text(value);
    if (!uuid) refuse("invalid_cloud_parent");
    const auto m = mapping(kind, *uuid);
    if (!m || !m->live || !m->local_id) refuse("cloud_parent_not_applied");
    return *m->local_id;
}

std::string Writer::unique_name_key(const std::string& table, const Json& name, const std::string& uuid,
                                    std::optional<long long> own_id) {
    const std::string trimmed = name.is_string() ? lower_ascii(text::trim(name.get_ref<const std::string&>())) : "";
    const std::string base = trimmed.empty() ? "cloud-" + uuid.substr(0, 8) : trimmed;
    auto& st = stmt("SELECT 1 FROM " + table + " WHERE name_key = ? AND id IS NOT ?");
    st.bind(1, base);
    if (own_id) st.bind(2, static_cast<int64_t>(*own_id));
    else st.bind(2);
    if (!st.executeStep()) return base;
    return base + "-cloud-" + uuid.substr(0, 8);
}

std::optional<long long> Writer::adoptable(const std::string& kind, const std::string& uuid, const Json& cols,
                                           std::optional<long long> preferred) {
    const std::string table(record_kinds::table_of(kind));
    if (kind == "food_display_name" && cols.contains("dish_id")) {
        // One name per food: a record for a food that has a name already takes that row over.
        auto& st = stmt("SELECT id FROM food_display_names WHERE dish_id = ?");
        st.bind(1, static_cast<int64_t>(cols["dish_id"].get<long long>()));
        if (st.executeStep()) return st.getColumn(0).getInt64();
    }
    if (kind == "custom_dish") {
        // Each reference may have one dish only; a second row would break the page.
        for (const char* column : {"recipe_ref", "ingredient_ref"}) {
            if (!cols.contains(column) || cols[column].is_null()) continue;
            auto& st = stmt(std::string("SELECT id FROM dishes WHERE ") + column + " = ? ORDER BY id LIMIT 1");
            st.bind(1, static_cast<int64_t>(cols[column].get<long long>()));
            if (st.executeStep()) return st.getColumn(0).getInt64();
        }
    }
    if (!preferred) return std::nullopt;
    if (!row_exists(table, "id", *preferred)) return preferred;
    auto& st = stmt("SELECT entity_uuid FROM cloud_entity_map WHERE entity_type = ? AND local_row_id = ? AND deleted_at IS NULL");
    st.bind(1, kind);
    st.bind(2, static_cast<int64_t>(*preferred));
    bool other = false;
    while (st.executeStep())
        if (st.getColumn(0).getString() != uuid) other = true;
    if (!other) return preferred;
    return std::nullopt;
}

std::pair<std::optional<long long>, std::string> Writer::upsert(const std::string& kind, const std::string& uuid,
                                                                const Json& data, const std::optional<Mapping>& m,
                                                                std::optional<long long> preferred) {
    Json cols = data;
    std::optional<long long> local = m ? m->local_id : std::nullopt;
    bool null_parent = false;
    bool replaces_catalog_lines = false;
    const std::string table(record_kinds::table_of(kind));
    std::string key_column = "id";

    if (kind == "practice") {
        cols.erase("logo_document_id");
        key_column = "id";
        local = 1;
    } else if (kind == "meal_slot") {
        cols["key"] = take(cols, "slot_key").get<std::string>();
    } else if (kind == "portion") {
        const Json parts = take(cols, "applies_to");
        if (!list_of_texts(parts)) refuse("invalid_portion_categories");
        std::string joined;
        for (const auto& p : parts) joined += (joined.empty() ? "" : ",") + p.get<std::string>();
        cols["applies_to"] = joined;
    } else if (kind == "custom_ingredient") {
        cols["source"] = "Custom";
    } else if (kind == "custom_recipe_ingredient") {
        cols["source"] = "Custom";
        cols["name_key"] = unique_name_key(table, cols.value("name", Json()), uuid, local);
    } else if (kind == "custom_recipe") {
        const Json origin = take(cols, "origin");
        const Json base = take(cols, "base_catalog_key");
        const Json steps = take(cols, "instructions");
        if (!list_of_texts(steps)) refuse("invalid_recipe_instructions");
        cols["instructions"] = canonical_json::dump(steps);
        cols["original_json"] = nullptr;
        if (is_text(origin, "catalog_override")) {
            // The edit lands on the shipped recipe's own row.
            const long long catalog_id = catalog_local_id("recipe", base);
            if (!local) {
                local = catalog_id;
                replaces_catalog_lines = true;
            }
            cols["source"] = nullptr;
            cols["edited"] = 1;
        } else if (is_text(origin, "custom")) {
            cols["source"] = "Custom";
            cols["edited"] = 0;
        } else {
            refuse("invalid_recipe_origin");
        }
        cols["name_key"] = unique_name_key(table, cols.value("name", Json()), uuid, local);
    } else if (kind == "custom_dish") {
        const auto recipe = resolve(take(cols, "recipe_ref"), "custom_recipe");
        const auto ingredient = resolve(take(cols, "ingredient_ref"), "custom_ingredient");
        cols["recipe_ref"] = recipe ? Json(*recipe) : Json();
        cols["ingredient_ref"] = ingredient ? Json(*ingredient) : Json();
        if (recipe) {
            cols["source"] = "Recipe";
        } else if (ingredient) {
            auto& st = stmt("SELECT source FROM ingredients WHERE id = ?");
            st.bind(1, static_cast<int64_t>(*ingredient));
            cols["source"] = st.executeStep() && !st.getColumn(0).isNull() ? st.getColumn(0).getString() : std::string("Custom");
        } else {
            cols["source"] = "Custom";
        }
    } else if (kind == "export_preset") {
        const Json config = take(cols, "config");
        if (!config.is_object()) refuse("invalid_export_config");
        cols["config_json"] = canonical_json::dump(config);
    } else if (kind == "custom_dish_item") {
        cols["dish_id"] = parent(take(cols, "custom_dish_id"), "custom_dish", false, null_parent);
        const auto ingredient = resolve(take(cols, "ingredient_ref"), "custom_ingredient");
        cols["ingredient_id"] = ingredient ? Json(*ingredient) : Json();
    } else if (kind == "custom_recipe_line") {
        cols["recipe_id"] = parent(take(cols, "custom_recipe_id"), "custom_recipe", false, null_parent);
    } else if (kind == "saved_meal") {
        const Json items = take(cols, "items");
        if (!items.is_array() || items.empty()) refuse("invalid_saved_meal_items");
        Json stored = Json::array();
        for (const auto& item : items) {
            if (!item.is_object() || !item.contains("food_ref") || item["food_ref"].is_null()) refuse("invalid_saved_meal_items");
            Json local_item = item;
            const auto dish = resolve(take(local_item, "food_ref"), "custom_dish");
            local_item["dish_id"] = *dish;
            if (local_item.contains("alternatives")) {
                const Json alts = alternatives_in(take(local_item, "alternatives"));
                if (!alts.is_null()) local_item["alternatives"] = alts;
            }
            stored.push_back(std::move(local_item));
        }
        cols["items_json"] = canonical_json::dump(stored);
    } else if (kind == "client") {
        const Json given = take(cols, "medical_conditions");
        const Json conditions = medical_conditions_service::validate(given.is_null() ? Json::array() : given);
        cols["medical_conditions_json"] = canonical_json::dump(conditions);
    } else if (kind == "client_progress") {
        cols["client_id"] = parent(take(cols, "client_id"), "client", false, null_parent);
        cols["next_followup"] = take(cols, "legacy_next_followup_date");
    } else if (kind == "food_recall") {
        cols["client_id"] = parent(take(cols, "client_id"), "client", false, null_parent);
    } else if (kind == "appointment" || kind == "client_document") {
        const long long client = parent(take(cols, "client_id"), "client", true, null_parent);
        cols["client_id"] = null_parent ? Json() : Json(client);
    } else if (kind == "food_recall_entry") {
        cols["recall_id"] = parent(take(cols, "food_recall_id"), "food_recall", false, null_parent);
        const Json ref = take(cols, "food_ref");
        if (ref.is_null()) {
            cols["food_id"] = nullptr;
        } else {
            const Json type = cols.value("food_type", Json());
            const std::string t = type.is_string() ? type.get<std::string>() : "";
            if ((t != "ingredient" && t != "dish" && t != "recipe") || !ref.is_object() || ref.value("kind", Json()) != t)
                refuse("invalid_recall_food_reference");
            cols["food_id"] = *resolve(ref, "custom_" + t);
        }
    } else if (kind == "diet_plan") {
        cols["client_id"] = parent(take(cols, "client_id"), "client", false, null_parent);
        const Json labels = take(cols, "day_labels");
        if (!list_of_texts(labels)) refuse("invalid_day_labels");
        cols["day_labels_json"] = canonical_json::dump(labels);
        for (const auto& [member, want_object] : {std::pair{"meal_times", true}, {"guidelines", false}, {"day_notes", true}}) {
            if (!cols.contains(member)) continue;
            const Json v = take(cols, member);
            const Json normal = want_object ? (v.is_object() ? v : Json::object()) : (v.is_array() ? v : Json::array());
            cols[std::string(member) + "_json"] = canonical_json::dump(normal);
        }
    } else if (kind == "plan_export_setting") {
        const long long plan = parent(take(cols, "diet_plan_id"), "diet_plan", false, null_parent);
        const Json config = take(cols, "config");
        if (!config.is_object()) refuse("invalid_plan_export_config");
        cols["config_json"] = canonical_json::dump(config);
        cols["plan_id"] = plan;
        key_column = "plan_id";
        local = plan;
    } else if (kind == "plan_meal") {
        cols["plan_id"] = parent(take(cols, "diet_plan_id"), "diet_plan", false, null_parent);
        const Json ref = take(cols, "food_ref");
        const auto dish = resolve(ref, "custom_dish");
        cols["dish_id"] = dish ? Json(*dish) : Json();
        cols["quantity_g"] = take(cols, "servings");
        const Json alts = alternatives_in(take(cols, "alternatives"));
        cols["alternatives_json"] = alts.is_null() ? Json() : Json(canonical_json::dump(alts));
    } else if (kind == "plan_meal_note") {
        cols["plan_id"] = parent(take(cols, "diet_plan_id"), "diet_plan", false, null_parent);
    } else if (kind == "plan_template") {
        const Json items = take(cols, "items");
        if (!items.is_array()) refuse("invalid_template_items");
        Json stored = Json::array();
        for (const auto& item : items) {
            if (!item.is_object()) refuse("invalid_template_items");
            Json local_item = item;
            // A food that had gone when the template was sent stays gone: the new plan names it.
            const auto dish = resolve(take(local_item, "food_ref"), "custom_dish");
            local_item["dish_id"] = dish ? Json(*dish) : Json();
            if (local_item.contains("alternatives")) {
                const Json alts = alternatives_in(take(local_item, "alternatives"));
                if (!alts.is_null()) local_item["alternatives"] = alts;
            }
            stored.push_back(std::move(local_item));
        }
        cols["items_json"] = canonical_json::dump(stored);
        const Json tags = take(cols, "tags");
        if (!tags.is_null() && !list_of_texts(tags)) refuse("invalid_template_tags");
        cols["tags_json"] = canonical_json::dump(tags.is_null() ? Json::array() : tags);
        for (const char* member : {"notes", "extras"}) {
            const Json v = take(cols, member);
            cols[std::string(member) + "_json"] = canonical_json::dump(v.is_object() ? v : Json::object());
        }
    } else if (kind == "food_display_name") {
        const Json ref = take(cols, "food_ref");
        if (ref.is_null()) refuse("invalid_food_name_reference");
        cols["dish_id"] = *resolve(ref, "custom_dish");
        if (!cols.contains("name") || !cols["name"].is_string() || text::trim(cols["name"].get<std::string>()).empty())
            refuse("invalid_food_name");
    }

    // The cloud may send members this cache does not store; only real columns are written,
    // and their names come from the table itself, never from the record.
    const auto& known = columns(table);
    Json names = Json::array(), values = Json::array();
    for (auto it = cols.begin(); it != cols.end(); ++it) {
        if (!known.count(it.key()) || it.key() == "id") continue;
        if (kind == "meal_slot" && it.key() == "key") continue;
        if (kind == "plan_export_setting" && it.key() == "plan_id") continue;
        names.push_back(it.key());
        values.push_back(it.value().is_structured() ? Json(canonical_json::dump(it.value())) : it.value());
    }

    if (kind == "meal_slot" || kind == "practice" || kind == "plan_export_setting") {
        // Written by their natural key: one row per slot, per practice, per plan.
        const std::string conflict = kind == "meal_slot" ? "key" : key_column;
        std::string cols_sql = conflict, marks = "?", updates;
        for (const auto& n : names) {
            cols_sql += ", " + n.get<std::string>();
            marks += ", ?";
            updates += (updates.empty() ? "" : ", ") + n.get<std::string>() + " = excluded." + n.get<std::string>();
        }
        std::string sql = "INSERT INTO " + table + " (" + cols_sql + ") VALUES (" + marks + ") ON CONFLICT (" + conflict + ") DO " +
                          (updates.empty() ? std::string("NOTHING") : "UPDATE SET " + updates);
        Json params = Json::array();
        if (kind == "meal_slot") params.push_back(cols["key"]);
        else params.push_back(*local);
        for (const auto& v : values) params.push_back(v);
        auto& st = stmt(sql);
        rows::bind_all(st, params);
        st.exec();
        if (kind == "meal_slot") return {std::nullopt, cols["key"].get<std::string>()};
        if (kind == "practice") return {1, m ? m->source_key : "1"};
        return {local, m ? m->source_key : "cloud:" + uuid};
    }

    if (!local) local = adoptable(kind, uuid, cols, preferred);
    if (local && row_exists(table, "id", *local)) {
        if (!names.empty()) {
            std::string sets;
            for (const auto& n : names) sets += (sets.empty() ? "" : ", ") + n.get<std::string>() + " = ?";
            Json params = values;
            params.push_back(*local);
            auto& st = stmt("UPDATE " + table + " SET " + sets + " WHERE id = ?");
            rows::bind_all(st, params);
            st.exec();
        }
    } else {
        std::string cols_sql, marks;
        Json params = Json::array();
        if (local) {
            cols_sql = "id";
            marks = "?";
            params.push_back(*local);
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            cols_sql += (cols_sql.empty() ? "" : ", ") + names[i].get<std::string>();
            marks += (marks.empty() ? "?" : ", ?");
            params.push_back(values[i]);
        }
        auto& st = stmt(cols_sql.empty() ? "INSERT INTO " + table + " DEFAULT VALUES"
                                         : "INSERT INTO " + table + " (" + cols_sql + ") VALUES (" + marks + ")");
        rows::bind_all(st, params);
        st.exec();
        if (!local) local = conn_.getLastInsertRowid();
    }
    if (replaces_catalog_lines) {
        // The account's lines of an edited shipped recipe come as records of their own; the
        // shipped lines left beside them would count every ingredient twice.
        auto& st = stmt("DELETE FROM recipe_lines WHERE recipe_id = ?");
        st.bind(1, static_cast<int64_t>(*local));
        st.exec();
    }
    return {local, m ? m->source_key : "cloud:" + uuid};
}

}  // namespace cache_records
