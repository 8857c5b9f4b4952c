#include "cloud_service/records.hpp"

#include <algorithm>
#include <regex>

#include "cloud_service/api.hpp"
#include "common/canonical_json.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"

namespace cloud::records {

const std::vector<Kind> KINDS = {
    {"practice", 1, 1},          {"meal_slot", 2, 1},          {"portion", 3, 1},
    {"recommendation", 4, 1},    {"custom_ingredient", 5, 1},  {"custom_recipe_ingredient", 6, 1},
    {"custom_recipe", 7, 1},     {"custom_dish", 8, 1},        {"export_preset", 9, 1},
    {"custom_dish_item", 10, 2}, {"custom_recipe_line", 11, 2}, {"client", 12, 2},
    {"saved_meal", 13, 2},       {"client_progress", 14, 3},   {"food_recall", 15, 3},
    {"appointment", 16, 3},      {"diet_plan", 17, 3},         {"food_recall_entry", 18, 4},
    {"plan_export_setting", 19, 4}, {"plan_meal", 20, 4},      {"plan_meal_note", 21, 4},
    {"client_document", 22, 0},
    {"plan_template", 23, 4},
    {"food_display_name", 24, 4},
};

const Kind* find_kind(const std::string& name) {
    for (const auto& k : KINDS)
        if (name == k.name) return &k;
    return nullptr;
}

std::string data_text(const Json& data) { return data.is_null() ? "null" : canonical_json::dump(data); }

namespace {

const std::set<std::string> SLOT_KEYS = {"early_morning", "breakfast",    "mid_morning",  "lunch",        "evening",
                                         "dinner",        "post_dinner",  "pre_workout",  "post_workout", "bedtime"};

// The kind a reference names, as the entity it points at.
std::string target_entity(const std::string& ref_kind) {
    if (ref_kind == "dish") return "custom_dish";
    if (ref_kind == "recipe") return "custom_recipe";
    if (ref_kind == "ingredient") return "custom_ingredient";
    if (ref_kind == "client" || ref_kind == "food_recall" || ref_kind == "diet_plan") return ref_kind;
    return "";
}

// A direct parent field: it holds the parent's bare id.
struct ParentField {
    const char* field;
    const char* parent;
    bool nullable;
};
std::vector<ParentField> parent_fields(const std::string& e) {
    if (e == "custom_dish_item") return {{"custom_dish_id", "custom_dish", false}};
    if (e == "custom_recipe_line") return {{"custom_recipe_id", "custom_recipe", false}};
    if (e == "client_progress" || e == "food_recall" || e == "diet_plan") return {{"client_id", "client", false}};
    if (e == "appointment" || e == "client_document") return {{"client_id", "client", true}};
    if (e == "food_recall_entry") return {{"food_recall_id", "food_recall", false}};
    if (e == "plan_export_setting" || e == "plan_meal" || e == "plan_meal_note") return {{"diet_plan_id", "diet_plan", false}};
    return {};
}

// A reference field: which kinds it may name, and whether it may be null. `list` names the list
// of objects that holds it, or is empty for a field at the top of `data`. Every reference a
// device must be able to apply is named here, so each is checked the same way.
struct RefField {
    const char* list;
    const char* field;
    std::vector<std::string> kinds;
    bool nullable;
};
std::vector<RefField> ref_fields(const std::string& e) {
    if (e == "custom_dish") return {{"", "recipe_ref", {"recipe"}, true}, {"", "ingredient_ref", {"ingredient"}, true}};
    if (e == "custom_dish_item") return {{"", "ingredient_ref", {"ingredient"}, true}};
    if (e == "saved_meal") return {{"items", "food_ref", {"dish"}, false}};
    if (e == "food_recall_entry") return {{"", "food_ref", {"ingredient", "dish", "recipe"}, true}};
    if (e == "plan_meal") return {{"", "food_ref", {"dish"}, false}, {"alternatives", "food_ref", {"dish"}, false}};
    // A template keeps an item whose food has gone (a new plan names it and leaves it out).
    if (e == "plan_template") return {{"items", "food_ref", {"dish"}, true}};
    if (e == "food_display_name") return {{"", "food_ref", {"dish"}, false}};
    return {};
}

bool is_ref_object(const Json& v) {
    if (!v.is_object()) return false;
    auto s = v.find("scope");
    if (s == v.end() || !s->is_string()) return false;
    const std::string& scope = s->get_ref<const std::string&>();
    return scope == "account" || scope == "catalog" || scope == "operation" || scope == "migration";
}

const std::regex& catalog_key_re() {
    static const std::regex re("^(dish|recipe|ingredient):[a-z0-9-]+:[1-9][0-9]*$");
    return re;
}

struct Fail {
    const std::string& entity;
    [[noreturn]] void operator()(const std::string& field, const std::string& reason, const char* code = "validation_failed",
                                 int status = 422) const {
        throw RecordError{status, code, field + ": " + reason, {{"entity", entity}, {"field", field}, {"reason", reason}}};
    }
};

bool list_of_texts(const Json& v) {
    if (!v.is_array()) return false;
    for (const auto& x : v)
        if (!x.is_string()) return false;
    return true;
}

// Longest string and whether any exceeds the limit, without recursion.
bool strings_within(const Json& v, std::size_t limit) {
    std::vector<const Json*> todo{&v};
    while (!todo.empty()) {
        const Json* x = todo.back();
        todo.pop_back();
        if (x->is_string()) {
            if (text::char_count(x->get_ref<const std::string&>()) > limit) return false;
        } else if (x->is_structured()) {
            for (auto it = x->begin(); it != x->end(); ++it) {
                if (x->is_object() && text::char_count(it.key()) > limit) return false;
                todo.push_back(&*it);
            }
        }
    }
    return true;
}

// The "or" choices of each item of a list: what a device can apply (a list of foods, none of
// them holding choices of its own). A stored record that devices refuse stops every device of
// the account, so the shape is checked here; each food_ref was checked with the references.
void check_item_alternatives(const Json& items, const char* list, const Fail& fail) {
    if (!items.is_array()) return;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Json& item = items[i];
        if (!item.is_object() || !item.contains("alternatives") || item["alternatives"].is_null()) continue;
        const std::string path = std::string(list) + "[" + std::to_string(i) + "].alternatives";
        if (!item["alternatives"].is_array()) fail(path, "must be a list");
        for (const auto& a : item["alternatives"])
            if (!a.is_object() || !a.contains("food_ref") || !a["food_ref"].is_object() || a.contains("alternatives"))
                fail(path, "must be foods without alternatives of their own");
    }
}

}  // namespace

RecordTx::RecordTx(pqxx::work& tx, std::string account_id, std::int64_t head, std::string now_text)
    : tx_(tx), account_(std::move(account_id)), head_(head), flushed_head_(head), now_(std::move(now_text)) {}

void RecordTx::preload(const std::vector<std::string>& ids) {
    Json list = Json::array();
    for (const auto& id : ids)
        if (!cache_.count(id) && !missing_.count(id) && parse_uuid(id)) list.push_back(id);
    if (list.empty()) return;
    auto rows = tx_.exec_params(
        "SELECT entity_id::text, entity, rank, version, data, live_data, deleted_at, created_cursor, last_cursor "
        "FROM records WHERE account_id = $1 AND entity_id IN (SELECT value::uuid FROM json_array_elements_text($2::json))",
        account_, list.dump());
    for (const auto& row : rows) {
        Record r;
        r.entity_id = row[0].as<std::string>();
        r.entity = row[1].as<std::string>();
        r.rank = row[2].as<int>();
        r.version = row[3].as<int>();
        r.data = row[4].is_null() ? Json(nullptr) : Json::parse(row[4].as<std::string>());
        r.live_data = Json::parse(row[5].as<std::string>());
        if (!row[6].is_null()) r.deleted_at = row[6].as<std::string>();
        r.created_cursor = row[7].as<std::int64_t>();
        r.last_cursor = row[8].as<std::int64_t>();
        cache_.emplace(r.entity_id, std::move(r));
    }
    for (const auto& id : list)
        if (!cache_.count(id.get<std::string>())) missing_.insert(id.get<std::string>());
}

Record* RecordTx::find(const std::string& id) {
    auto it = cache_.find(id);
    if (it != cache_.end()) return &it->second;
    if (missing_.count(id)) return nullptr;
    preload({id});
    it = cache_.find(id);
    return it == cache_.end() ? nullptr : &it->second;
}

std::optional<std::string> RecordTx::key_owner(const std::string& key) {
    auto it = key_overlay_.find(key);
    if (it != key_overlay_.end()) return it->second;
    auto rows = tx_.exec_params("SELECT entity_id::text FROM record_keys WHERE account_id = $1 AND key = $2", account_, key);
    std::optional<std::string> owner;
    if (!rows.empty()) owner = rows[0][0].as<std::string>();
    key_overlay_[key] = owner;
    return owner;
}

std::vector<std::string> RecordTx::live_ids_of_kind(const std::string& entity) {
    std::set<std::string> ids;
    for (const auto& row : tx_.exec_params(
             "SELECT entity_id::text FROM records WHERE account_id = $1 AND entity = $2 AND deleted_at IS NULL", account_, entity))
        ids.insert(row[0].as<std::string>());
    for (const auto& [id, r] : cache_) {
        if (r.entity != entity) continue;
        if (r.live()) ids.insert(id);
        else ids.erase(id);
    }
    return {ids.begin(), ids.end()};
}

std::vector<std::string> RecordTx::documents_of_client(const std::string& client_id) {
    std::vector<std::string> out;
    for (const auto& id : live_referrers(client_id)) {
        Record* r = find(id);
        if (r && r->entity == "client_document" && r->live()) out.push_back(id);
    }
    return out;
}

std::set<std::string> RecordTx::refs_of(const Record& r) const {
    std::set<std::string> out;
    if (!r.live() || !r.data.is_object()) return out;
    for (const auto& p : parent_fields(r.entity)) {
        auto it = r.data.find(p.field);
        if (it != r.data.end() && it->is_string()) out.insert(it->get<std::string>());
    }
    std::vector<const Json*> todo{&r.data};
    while (!todo.empty()) {
        const Json* x = todo.back();
        todo.pop_back();
        if (is_ref_object(*x)) {
            if ((*x)["scope"] == "account" && x->contains("entity_id") && (*x)["entity_id"].is_string())
                out.insert((*x)["entity_id"].get<std::string>());
            continue;
        }
        if (x->is_structured())
            for (const auto& c : *x) todo.push_back(&c);
    }
    return out;
}

std::vector<std::string> RecordTx::keys_of(const Record& r) {
    const Json& d = r.live() ? r.data : r.live_data;
    std::vector<std::string> keys;
    if (r.entity == "plan_export_setting") {
        // One per plan, whether live or deleted: a deleted one is restored, never made again.
        if (d.is_object() && d.contains("diet_plan_id") && d["diet_plan_id"].is_string())
            keys.push_back("plan_export_setting:" + d["diet_plan_id"].get<std::string>());
        return keys;
    }
    if (r.entity == "practice") {
        keys.push_back("practice");
        return keys;
    }
    if (!r.live() || !d.is_object()) return keys;
    auto ref_key = [](const Json& ref) -> std::string {
        if (!ref.is_object()) return "";
        if (ref.value("scope", "") == "account") return "account:" + ref.value("entity_id", "");
        if (ref.value("scope", "") == "catalog") return "catalog:" + ref.value("catalog_key", "");
        return "";
    };
    if (r.entity == "meal_slot" && d.contains("slot_key") && d["slot_key"].is_string())
        keys.push_back("meal_slot:" + d["slot_key"].get<std::string>());
    if (r.entity == "custom_recipe" && d.contains("base_catalog_key") && d["base_catalog_key"].is_string())
        keys.push_back("custom_recipe:" + d["base_catalog_key"].get<std::string>());
    if (r.entity == "export_preset" && d.contains("name") && d["name"].is_string())
        keys.push_back("export_preset:" + d["name"].get<std::string>());
    // One practice name per food.
    if (r.entity == "food_display_name" && d.contains("food_ref")) {
        if (std::string k = ref_key(d["food_ref"]); !k.empty()) keys.push_back("food_display_name:" + k);
    }
    if (r.entity == "custom_dish") {
        for (const char* f : {"recipe_ref", "ingredient_ref"}) {
            if (!d.contains(f) || d[f].is_null()) continue;
            std::string k = ref_key(d[f]);
            if (!k.empty()) keys.push_back(std::string("custom_dish:") + f + ":" + k);
        }
    }
    return keys;
}

std::vector<std::string> RecordTx::live_referrers(const std::string& id) {
    std::set<std::string> out;
    for (const auto& row : tx_.exec_params(
             "SELECT from_id::text FROM record_refs WHERE account_id = $1 AND to_id = $2::uuid", account_, id)) {
        std::string from = row[0].as<std::string>();
        if (!cache_.count(from) || !cache_[from].dirty) out.insert(from);
    }
    // Records this transaction touched count as they are now.
    for (const auto& [rid, r] : cache_)
        if (r.dirty && refs_of(r).count(id)) out.insert(rid);
    return {out.begin(), out.end()};
}

void RecordTx::validate(const std::string& entity, Json& data, const Resolver& resolver, const Record* self,
                        bool allow_migration) {
    Fail fail{entity};
    if (!data.is_object()) fail("data", "must be an object");
    if (canonical_json::depth(data) > 32) fail("data", "nests too deeply");
    if (!strings_within(data, 100000)) fail("data", "holds a text longer than 100000 characters");

    // Rewrites one reference object in place; returns the target id.
    auto resolve = [&](Json& ref, const std::string& field, const std::vector<std::string>& kinds, bool parent,
                       const std::string& parent_kind) -> std::string {
        Fail bad{entity};
        const std::string scope = ref.value("scope", "");
        std::string kind = ref.contains("kind") && ref["kind"].is_string() ? ref["kind"].get<std::string>() : "";
        if (!parent && !kinds.empty() && std::find(kinds.begin(), kinds.end(), kind) == kinds.end())
            bad(field, "names the wrong kind", "reference_invalid");
        const std::string want = parent ? parent_kind : target_entity(kind);
        if (scope == "catalog") {
            if (parent) bad(field, "must name a record of this account", "reference_invalid");
            if (kind != "dish" && kind != "recipe" && kind != "ingredient") bad(field, "names an unknown kind", "reference_invalid");
            std::string key = ref.contains("catalog_key") && ref["catalog_key"].is_string() ? ref["catalog_key"].get<std::string>() : "";
            if (!std::regex_match(key, catalog_key_re()) || key.substr(0, key.find(':')) != kind)
                bad(field, "is not a catalog key of its kind", "reference_invalid");
            return "";
        }
        if (want.empty()) bad(field, "names an unknown kind", "reference_invalid");
        std::string target;
        if (scope == "account") {
            auto id = ref.contains("entity_id") && ref["entity_id"].is_string() ? parse_uuid(ref["entity_id"].get<std::string>()) : std::nullopt;
            if (!id) bad(field, "does not name a record", "reference_invalid");
            target = *id;
        } else if (scope == "operation") {
            auto t = ref.contains("temp_id") && ref["temp_id"].is_string() ? ref["temp_id"].get<std::string>() : "";
            auto it = resolver.temp_ids.find(t);
            if (it == resolver.temp_ids.end()) bad(field, "names no earlier create of this operation", "reference_invalid");
            target = it->second.first;
        } else if (scope == "migration") {
            if (!allow_migration || !resolver.migration) bad(field, "is not allowed here", "reference_invalid");
            std::string e = ref.contains("entity") && ref["entity"].is_string() ? ref["entity"].get<std::string>() : want;
            std::string key = ref.contains("legacy_source_key") && ref["legacy_source_key"].is_string()
                                  ? ref["legacy_source_key"].get<std::string>() : "";
            if (e != want) bad(field, "names the wrong kind", "reference_invalid");
            auto id = resolver.migration(e, key);
            if (!id) bad(field, "names no uploaded record", "reference_invalid");
            target = *id;
        }
        if (self && target == self->entity_id) bad(field, "points at the record itself", "reference_invalid");
        if (scope != "migration") {
            Record* t = find(target);
            if (!t || !t->live() || t->entity != want) bad(field, "does not name a live " + want, "reference_invalid");
        }
        if (parent) return target;
        ref = Json{{"scope", "account"}, {"kind", kind}, {"entity_id", target}};
        return target;
    };

    // Direct parent fields.
    for (const auto& p : parent_fields(entity)) {
        auto it = data.find(p.field);
        if (it == data.end() || it->is_null()) {
            if (!p.nullable) fail(p.field, "is required");
            continue;
        }
        if (it->is_string()) {
            auto id = parse_uuid(it->get<std::string>());
            if (!id) fail(p.field, "is not a record id", "reference_invalid");
            Record* t = find(*id);
            if (!t || !t->live() || t->entity != p.parent) fail(p.field, std::string("does not name a live ") + p.parent, "reference_invalid");
            *it = *id;
        } else if (is_ref_object(*it) && (*it)["scope"] != "account" && (*it)["scope"] != "catalog") {
            *it = resolve(*it, p.field, {}, true, p.parent);
        } else {
            fail(p.field, "must be a record id", "reference_invalid");
        }
    }
    // Named reference fields, at the top or in each object of a list.
    auto check_ref = [&](Json& holder, const RefField& rf, const std::string& path) {
        auto it = holder.find(rf.field);
        if (it == holder.end() || it->is_null()) {
            if (!rf.nullable) fail(path, "is required");
            return;
        }
        if (!is_ref_object(*it)) fail(path, "must be a reference", "reference_invalid");
        resolve(*it, path, rf.kinds, false, "");
    };
    for (const auto& rf : ref_fields(entity)) {
        if (!*rf.list) {
            check_ref(data, rf, rf.field);
            continue;
        }
        auto list = data.find(rf.list);
        if (list == data.end() || !list->is_array()) continue;  // the kind's own rules say whether the list is required
        for (std::size_t i = 0; i < list->size(); ++i) {
            Json& item = (*list)[i];
            const std::string path = std::string(rf.list) + "[" + std::to_string(i) + "]." + rf.field;
            if (!item.is_object()) fail(path, "must be in an object");
            check_ref(item, rf, path);
        }
    }
    // Every other reference anywhere in the data.
    std::vector<std::pair<Json*, std::string>> todo;
    for (auto it = data.begin(); it != data.end(); ++it) {
        bool known = false;
        for (const auto& p : parent_fields(entity)) known |= it.key() == p.field;
        for (const auto& rf : ref_fields(entity)) known |= !*rf.list && it.key() == rf.field;
        // In a list of reference holders the field checked above was rewritten already: walking
        // it again would resolve the account form of a record this migration stages. Its other
        // members (a saved meal item's own alternatives) are walked as any other data.
        const RefField* holder = nullptr;
        for (const auto& rf : ref_fields(entity))
            if (*rf.list && it.key() == rf.list && it->is_array()) holder = &rf;
        if (holder) {
            for (std::size_t i = 0; i < it->size(); ++i) {
                Json& item = (*it)[i];
                if (!item.is_object()) continue;
                for (auto m = item.begin(); m != item.end(); ++m)
                    if (m.key() != holder->field)
                        todo.emplace_back(&m.value(), it.key() + "[" + std::to_string(i) + "]." + m.key());
            }
            continue;
        }
        if (!known) todo.emplace_back(&it.value(), it.key());
    }
    while (!todo.empty()) {
        auto [x, path] = todo.back();
        todo.pop_back();
        if (is_ref_object(*x)) {
            std::string kind = x->contains("kind") && (*x)["kind"].is_string() ? (*x)["kind"].get<std::string>() : "";
            resolve(*x, path, {kind}, false, "");
            continue;
        }
        if (x->is_object())
            for (auto it = x->begin(); it != x->end(); ++it) todo.emplace_back(&it.value(), path + "." + it.key());
        else if (x->is_array())
            for (std::size_t i = 0; i < x->size(); ++i) todo.emplace_back(&(*x)[i], path + "[" + std::to_string(i) + "]");
    }

    // Rules of each kind.
    if (entity == "practice") {
        // The logo follows the documents, never the device's copy.
        data["logo_document_id"] = self && self->data.is_object() && self->data.contains("logo_document_id")
                                       ? self->data["logo_document_id"] : Json(nullptr);
    } else if (entity == "meal_slot") {
        if (!data.contains("slot_key") || !data["slot_key"].is_string() || !SLOT_KEYS.count(data["slot_key"].get<std::string>()))
            fail("slot_key", "is not a meal slot");
        if (self && self->live_data.is_object() && self->live_data.value("slot_key", "") != data["slot_key"].get<std::string>())
            fail("slot_key", "cannot change");
    } else if (entity == "portion") {
        if (data.contains("applies_to") && !list_of_texts(data["applies_to"])) fail("applies_to", "must be a list of texts");
    } else if (entity == "custom_recipe") {
        if (data.contains("instructions") && !data["instructions"].is_null() && !list_of_texts(data["instructions"]))
            fail("instructions", "must be a list of texts");
        const std::string origin = data.contains("origin") && data["origin"].is_string() ? data["origin"].get<std::string>() : "";
        const Json key = data.contains("base_catalog_key") ? data["base_catalog_key"] : Json(nullptr);
        if (origin == "custom") {
            if (!key.is_null()) fail("base_catalog_key", "must be null for a custom recipe");
        } else if (origin == "catalog_override") {
            if (!key.is_string() || !std::regex_match(key.get<std::string>(), catalog_key_re()) ||
                key.get<std::string>().rfind("recipe:", 0) != 0)
                fail("base_catalog_key", "must be a catalog recipe key");
        } else {
            fail("origin", "must be custom or catalog_override");
        }
    } else if (entity == "food_display_name") {
        // A device shows the name in place of the food's own: an empty one would name nothing.
        if (!data.contains("name") || !data["name"].is_string() || text::trim(data["name"].get<std::string>()).empty())
            fail("name", "is required");
        if (text::char_count(data["name"].get<std::string>()) > 200) fail("name", "must have at most 200 characters");
    } else if (entity == "export_preset" || entity == "plan_export_setting") {
        if (!data.contains("config") || !data["config"].is_object()) fail("config", "must be an object");
        if (entity == "export_preset" && (!data.contains("name") || !data["name"].is_string())) fail("name", "is required");
    } else if (entity == "client") {
        if (data.contains("medical_conditions") && !data["medical_conditions"].is_null()) {
            const Json& mc = data["medical_conditions"];
            if (!list_of_texts(mc) || mc.size() > 30) fail("medical_conditions", "must be a list of at most 30 texts");
            for (const auto& c : mc) {
                const std::size_t n = text::char_count(text::trim(c.get<std::string>()));
                if (n < 1 || n > 120) fail("medical_conditions", "each condition must have 1 to 120 characters");
            }
        }
    } else if (entity == "saved_meal") {
        if (!data.contains("items") || !data["items"].is_array() || data["items"].empty()) fail("items", "must be a non-empty list");
        // Each item's food was checked with the other references.
        check_item_alternatives(data["items"], "items", fail);
    } else if (entity == "diet_plan") {
        if (data.contains("day_labels") && !data["day_labels"].is_null() && !list_of_texts(data["day_labels"]))
            fail("day_labels", "must be a list of texts");
    } else if (entity == "food_recall_entry") {
        if (data.contains("food_ref") && !data["food_ref"].is_null()) {
            const std::string type = data.contains("food_type") && data["food_type"].is_string() ? data["food_type"].get<std::string>() : "";
            if (type != data["food_ref"].value("kind", "")) fail("food_type", "must match the food's kind");
        }
    } else if (entity == "plan_meal") {
        if (data.contains("servings") && !data["servings"].is_null() && !data["servings"].is_number())
            fail("servings", "must be a number");
        if (data.contains("alternatives") && !data["alternatives"].is_null()) {
            if (!data["alternatives"].is_array()) fail("alternatives", "must be a list");
            for (const auto& a : data["alternatives"])
                if (a.is_object() && a.contains("alternatives")) fail("alternatives", "must be foods without alternatives of their own");
        }
    } else if (entity == "plan_template") {
        if (!data.contains("name") || !data["name"].is_string()) fail("name", "is required");
        if (!data.contains("days") || !is_int(data["days"])) fail("days", "must be a whole number");
        if (!data.contains("items") || !data["items"].is_array()) fail("items", "must be a list");
        for (const auto& item : data["items"])
            if (!item.is_object()) fail("items", "must be a list of objects");
        check_item_alternatives(data["items"], "items", fail);
        if (data.contains("tags") && !data["tags"].is_null() && !list_of_texts(data["tags"])) fail("tags", "must be a list of texts");
        for (const char* f : {"notes", "extras"})
            if (data.contains(f) && !data[f].is_null() && !data[f].is_object()) fail(f, "must be an object");
    }
    if (data_text(data).size() > (1u << 20)) fail("data", "is larger than 1 MiB");
}

void RecordTx::check_keys_free(const Record& r, std::size_t index) {
    for (const auto& k : keys_of(r)) {
        auto owner = key_owner(k);
        if (owner && *owner != r.entity_id)
            throw RecordError{409, "duplicate_record", "A record with this key already exists.",
                              {{"index", index}, {"entity", r.entity}, {"key", k.substr(k.find(':') + 1)}}};
    }
}

void RecordTx::emit(Record& r, const char* action) {
    if (!r.dirty) {
        r.dirty = true;
        order_.push_back(r.entity_id);
    }
    r.last_cursor = ++head_;
    changes_.push_back({head_, r.entity, r.entity_id, action, r.version, r.live() ? data_text(r.data) : "", r.deleted_at});
}

Record& RecordTx::create(const std::string& entity, const std::string& entity_id, Json data) {
    Record r;
    r.entity_id = entity_id;
    r.entity = entity;
    r.rank = find_kind(entity)->rank;
    r.version = 1;
    r.data = data;
    r.live_data = std::move(data);
    r.created_cursor = head_ + 1;
    missing_.erase(entity_id);
    Record& stored = cache_[entity_id] = std::move(r);
    for (const auto& k : keys_of(stored)) key_overlay_[k] = entity_id;
    emit(stored, "create");
    return stored;
}

void RecordTx::update(Record& r, Json data) {
    for (const auto& k : keys_of(r)) key_overlay_[k] = std::nullopt;
    r.data = data;
    r.live_data = std::move(data);
    r.version += 1;
    for (const auto& k : keys_of(r)) key_overlay_[k] = r.entity_id;
    emit(r, "update");
}

void RecordTx::remove(Record& r) {
    for (const auto& k : keys_of(r)) key_overlay_[k] = std::nullopt;
    r.data = nullptr;
    r.deleted_at = now_;
    r.version += 1;
    for (const auto& k : keys_of(r)) key_overlay_[k] = r.entity_id;
    emit(r, "delete");
}

Json RecordTx::apply_mutation(std::size_t index, const Json& m, Resolver& resolver) {
    auto bad = [&](const std::string& field, const std::string& reason, const std::string& entity = "") {
        throw RecordError{422, "validation_failed", field + ": " + reason,
                          {{"index", index}, {"entity", entity}, {"field", field}, {"reason", reason}}};
    };
    if (!m.is_object()) bad("mutation", "must be an object");
    const std::string entity = m.contains("entity") && m["entity"].is_string() ? m["entity"].get<std::string>() : "";
    const Kind* kind = find_kind(entity);
    if (!kind || !is_record_kind(*kind)) bad("entity", "is not a record kind", entity);
    const std::string action = m.contains("action") && m["action"].is_string() ? m["action"].get<std::string>() : "";
    if (action != "create" && action != "update" && action != "delete" && action != "restore") bad("action", "is not an action", entity);
    if (!m.contains("expected_version") || !is_int(m["expected_version"])) bad("expected_version", "must be an integer", entity);
    const std::int64_t expected = m["expected_version"].get<std::int64_t>();
    auto with_index = [&](RecordError e) {
        if (!e.details.is_object()) e.details = Json::object();
        Json d = Json::object();
        d["index"] = index;
        for (auto it = e.details.begin(); it != e.details.end(); ++it) d[it.key()] = it.value();
        e.details = d;
        return e;
    };
    Json result = {{"index", index}, {"entity", entity}, {"action", action}, {"entity_id", nullptr}, {"temp_id", nullptr}, {"version", 0}};
    try {
        if (action == "create") {
            if (m.contains("entity_id") && !m["entity_id"].is_null()) bad("entity_id", "must be null for a create", entity);
            if (expected != 0) bad("expected_version", "must be 0 for a create", entity);
            const std::string temp = m.contains("temp_id") && m["temp_id"].is_string() ? m["temp_id"].get<std::string>() : "";
            if (temp.empty() || text::char_count(temp) > 200) bad("temp_id", "is required", entity);
            if (resolver.temp_ids.count(temp)) bad("temp_id", "is used twice in the operation", entity);
            Json data = m.contains("data") ? m["data"] : Json(nullptr);
            validate(entity, data, resolver, nullptr, false);
            const std::string id = crypto::uuid4();
            Record probe;
            probe.entity_id = id;
            probe.entity = entity;
            probe.data = data;
            probe.live_data = data;
            check_keys_free(probe, index);
            Record& r = create(entity, id, std::move(data));
            resolver.temp_ids[temp] = {id, entity};
            result["entity_id"] = id;
            result["temp_id"] = temp;
            result["version"] = r.version;
            return result;
        }
        auto id = m.contains("entity_id") && m["entity_id"].is_string() ? parse_uuid(m["entity_id"].get<std::string>()) : std::nullopt;
        if (!id) bad("entity_id", "must be a record id", entity);
        Record* r = find(*id);
        if (!r || r->entity != entity)
            throw RecordError{404, "not_found", "No such record.", {{"entity", entity}, {"entity_id", *id}}};
        result["entity_id"] = *id;
        auto conflict = [&] {
            throw RecordError{409, "conflict", "The record changed since it was read.",
                              {{"entity", entity}, {"entity_id", *id}, {"current_version", r->version}}};
        };
        if (action == "restore") {
            if (r->live() || r->version != expected) conflict();
            // The last live data must still hold: its parents live, its keys free.
            Json data = r->live_data;
            validate(entity, data, resolver, r, false);
            for (const auto& k : keys_of(*r)) key_overlay_[k] = std::nullopt;
            r->deleted_at.reset();
            r->data = data;
            r->live_data = data;
            check_keys_free(*r, index);
            r->version += 1;
            for (const auto& k : keys_of(*r)) key_overlay_[k] = r->entity_id;
            emit(*r, "restore");
        } else {
            if (!r->live()) throw RecordError{404, "not_found", "The record is deleted.", {{"entity", entity}, {"entity_id", *id}}};
            if (r->version != expected) conflict();
            if (action == "update") {
                Json data = m.contains("data") ? m["data"] : Json(nullptr);
                validate(entity, data, resolver, r, false);
                Record probe = *r;
                probe.data = data;
                probe.live_data = data;
                check_keys_free(probe, index);
                update(*r, std::move(data));
            } else {
                if (entity == "practice" || entity == "meal_slot") bad("action", "this kind is never deleted", entity);
                // A client's documents go with it; anything else still pointing here blocks the delete.
                if (entity == "client")
                    for (const auto& doc : documents_of_client(*id))
                        if (Record* d = find(doc)) remove(*d);
                auto referrers = live_referrers(*id);
                if (!referrers.empty())
                    throw RecordError{409, "reference_in_use", "Another record still points at this one.",
                                      {{"entity", entity}, {"entity_id", *id}, {"referenced_by", referrers.front()}}};
                remove(*r);
            }
        }
        result["version"] = r->version;
        return result;
    } catch (RecordError& e) {
        throw with_index(std::move(e));
    }
}

void RecordTx::flush() {
    if (order_.empty() && changes_.empty()) return;
    Json recs = Json::array(), ids = Json::array(), refs = Json::array(), keys = Json::array();
    for (const auto& id : order_) {
        const Record& r = cache_[id];
        recs.push_back({{"entity_id", r.entity_id}, {"entity", r.entity}, {"rank", r.rank}, {"version", r.version},
                        {"data", r.live() ? Json(data_text(r.data)) : Json(nullptr)}, {"live_data", data_text(r.live_data)},
                        {"deleted_at", r.deleted_at ? Json(*r.deleted_at) : Json(nullptr)},
                        {"created_cursor", r.created_cursor}, {"last_cursor", r.last_cursor}});
        // A record made since the last flush has no references or keys stored yet.
        if (r.created_cursor <= flushed_head_) ids.push_back(id);
        for (const auto& to : refs_of(r)) refs.push_back({{"from_id", id}, {"to_id", to}});
        for (const auto& k : keys_of(r)) keys.push_back({{"key", k}, {"entity_id", id}});
    }
    tx_.exec_params(
        "INSERT INTO records (account_id, entity_id, entity, rank, version, data, live_data, deleted_at, created_cursor, last_cursor) "
        "SELECT $1, x.entity_id, x.entity, x.rank, x.version, x.data, x.live_data, x.deleted_at, x.created_cursor, x.last_cursor "
        "FROM json_to_recordset($2::json) AS x(entity_id uuid, entity text, rank int, version int, data text, live_data text, "
        "deleted_at text, created_cursor bigint, last_cursor bigint) "
        "ON CONFLICT (account_id, entity_id) DO UPDATE SET version = EXCLUDED.version, data = EXCLUDED.data, "
        "live_data = EXCLUDED.live_data, deleted_at = EXCLUDED.deleted_at, last_cursor = EXCLUDED.last_cursor",
        account_, recs.dump());
    if (!ids.empty()) {
        const std::string id_list = ids.dump();
        tx_.exec_params("DELETE FROM record_refs WHERE account_id = $1 AND from_id IN (SELECT value::uuid FROM json_array_elements_text($2::json))",
                        account_, id_list);
        tx_.exec_params("DELETE FROM record_keys WHERE account_id = $1 AND entity_id IN (SELECT value::uuid FROM json_array_elements_text($2::json))",
                        account_, id_list);
    }
    if (!refs.empty())
        tx_.exec_params("INSERT INTO record_refs (account_id, from_id, to_id) SELECT $1, x.from_id, x.to_id "
                        "FROM json_to_recordset($2::json) AS x(from_id uuid, to_id uuid) ON CONFLICT DO NOTHING",
                        account_, refs.dump());
    if (!keys.empty())
        tx_.exec_params("INSERT INTO record_keys (account_id, key, entity_id) SELECT $1, x.key, x.entity_id "
                        "FROM json_to_recordset($2::json) AS x(key text, entity_id uuid)",
                        account_, keys.dump());
    Json ch = Json::array();
    for (const auto& c : changes_)
        ch.push_back({{"cursor", c.cursor}, {"entity", c.entity}, {"entity_id", c.entity_id}, {"version", c.version},
                      {"action", c.action}, {"data", c.data.empty() ? Json(nullptr) : Json(c.data)},
                      {"deleted_at", c.deleted_at ? Json(*c.deleted_at) : Json(nullptr)}});
    if (!ch.empty())
        tx_.exec_params(
            "INSERT INTO changes (account_id, cursor, entity, entity_id, version, action, data, deleted_at, changed_at) "
            "SELECT $1, x.cursor, x.entity, x.entity_id, x.version, x.action, x.data, x.deleted_at, $3 "
            "FROM json_to_recordset($2::json) AS x(cursor bigint, entity text, entity_id uuid, version int, action text, data text, deleted_at text)",
            account_, ch.dump(), now_);
    tx_.exec_params("UPDATE accounts SET head_cursor = $2 WHERE id = $1", account_, head_);
    for (const auto& id : order_) cache_[id].dirty = false;
    flushed_head_ = head_;
    order_.clear();
    changes_.clear();
}

}  // namespace cloud::records
