#include "cloud/runtime/record_write_bridge.hpp"

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>

#include <SQLiteCpp/SQLiteCpp.h>

#include "cloud/auth_store.hpp"
#include "cloud/cloud_client.hpp"
#include "cloud/records/cache_apply.hpp"
#include "cloud/records/record_kinds.hpp"
#include "cloud/records/record_serializers.hpp"
#include "cloud/runtime/cache_write_lock.hpp"
#include "common/canonical_json.hpp"
#include "common/crypto.hpp"
#include "db/data_store.hpp"

namespace record_write_bridge {

namespace {

using Key = std::pair<std::string, std::string>;

[[noreturn]] void fail(const std::string& code) { throw CloudWriteError(code); }

bool is_direct_parent(const std::string& field) {
    return field == "client_id" || field == "diet_plan_id" || field == "custom_dish_id" || field == "food_recall_id" ||
           field == "custom_recipe_id";
}

bool is_migration_ref(const Json& v) {
    return v.is_object() && v.value("scope", Json()) == "migration" && v.contains("entity") && v["entity"].is_string() &&
           v.contains("legacy_source_key") && v["legacy_source_key"].is_string();
}

Key ref_key(const Json& ref) { return {ref["entity"].get<std::string>(), ref["legacy_source_key"].get<std::string>()}; }

int kind_position(const std::string& kind) {
    for (std::size_t i = 0; i < record_kinds::IMPLEMENTED_ENTITIES.size(); ++i)
        if (record_kinds::IMPLEMENTED_ENTITIES[i] == kind) return static_cast<int>(i);
    return static_cast<int>(record_kinds::IMPLEMENTED_ENTITIES.size());
}

const Json* record_data(const Snapshot& s, const Key& k) {
    auto kind = s.find(k.first);
    if (kind == s.end()) return nullptr;
    auto it = kind->second.data.find(k.second);
    return it == kind->second.data.end() ? nullptr : &it->second;
}

const Mapping* mapping_of(const Mappings& m, const Key& k) {
    auto it = m.find(k);
    return it == m.end() ? nullptr : &it->second;
}

void each_migration_ref(const Json& v, const std::function<void(const Json&)>& fn) {
    if (is_migration_ref(v)) {
        fn(v);
        return;
    }
    if (v.is_object() || v.is_array())
        for (const auto& child : v) each_migration_ref(child, fn);
}

Json convert(const Json& v, const std::string& field, const std::set<Key>& new_keys, const Mappings& mappings) {
    if (is_migration_ref(v)) {
        const Key k = ref_key(v);
        const Json kind = v.value("kind", Json());
        if (const Mapping* m = mapping_of(mappings, k); m && m->live()) {
            if (is_direct_parent(field)) return m->entity_id;
            return Json{{"scope", "account"}, {"kind", kind}, {"entity_id", m->entity_id}};
        }
        if (new_keys.count(k)) {
            Json r = {{"scope", "operation"}, {"temp_id", k.first + ":" + k.second}};
            if (!is_direct_parent(field)) r["kind"] = kind;
            return r;
        }
        fail("cloud_reference_missing");
    }
    if (v.is_object()) {
        Json out = Json::object();
        for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = convert(it.value(), it.key(), new_keys, mappings);
        return out;
    }
    if (v.is_array()) {
        Json out = Json::array();
        for (const auto& item : v) out.push_back(convert(item, field, new_keys, mappings));
        return out;
    }
    return v;
}

Json mutation(const std::string& kind, const char* action, const Json& entity_id, long long version, Json data) {
    return Json{{"entity", kind}, {"action", action}, {"entity_id", entity_id}, {"expected_version", version}, {"data", std::move(data)}};
}

// Operation references to records an earlier operation of this write created become the
// cloud ids that operation returned.
Json resolve_earlier(const Json& v, const std::map<std::string, std::string>& created) {
    if (v.is_object()) {
        if (v.value("scope", Json()) == "operation" && v.contains("temp_id") && v["temp_id"].is_string()) {
            auto it = created.find(v["temp_id"].get<std::string>());
            if (it != created.end()) {
                if (v.contains("kind")) return Json{{"scope", "account"}, {"kind", v["kind"]}, {"entity_id", it->second}};
                return it->second;
            }
            return v;
        }
        Json out = Json::object();
        for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = resolve_earlier(it.value(), created);
        return out;
    }
    if (v.is_array()) {
        Json out = Json::array();
        for (const auto& item : v) out.push_back(resolve_earlier(item, created));
        return out;
    }
    return v;
}

// Outcomes of operations this process sent, for the resubmission page; a page lives no longer
// than its process, so memory is enough. Bounded: only the latest few matter.
struct Outcomes {
    std::mutex lock;
    std::map<std::string, Outcome> by_id;
    std::vector<std::string> order;
};
Outcomes& outcomes() {
    static Outcomes o;
    return o;
}
void remember(const std::string& operation_id, Outcome outcome) {
    constexpr std::size_t KEEP = 256;
    std::lock_guard<std::mutex> g(outcomes().lock);
    if (outcomes().by_id.insert_or_assign(operation_id, outcome).second) outcomes().order.push_back(operation_id);
    while (outcomes().order.size() > KEEP) {
        outcomes().by_id.erase(outcomes().order.front());
        outcomes().order.erase(outcomes().order.begin());
    }
}

enum class Answer { accepted, unanswered, refused };

// Only an answer about the operation itself settles it. A 2xx that is not the service's answer
// may follow a commit, so the write stays pending. Lease, session and migration refusals come
// before the cloud looks at the operation id: they settle an operation never sent before, but
// one that went unanswered earlier may be in the cloud already and stays pending.
Answer classify(const cloud_client::Result& r, bool unanswered_before) {
    if (r.status == 200 && r.data.is_object() && r.data.value("ok", Json()) == true) return Answer::accepted;
    if (r.status == 0 || (r.status >= 200 && r.status < 300)) return Answer::unanswered;
    static const std::set<std::string> before_operation = {"unauthorized", "session_revoked", "lease_expired", "lease_required",
                                                           "device_in_use", "migration_in_progress"};
    if (r.status == 401 || before_operation.count(cloud_client::error_code(r)))
        return unanswered_before ? Answer::unanswered : Answer::refused;
    return Answer::refused;
}

std::string failure_code(const cloud_client::Result& r) {
    const std::string code = r.status == 0 ? "unreachable" : cloud_client::error_code(r);
    return "cloud_mutation_failed:" + (code.empty() ? std::string("invalid_response") : code);
}

struct Sender {
    std::string token, device;
    Json generation;
    long long cursor = 0;
};

// The mode, cursor and lease every send needs. Throws CloudWriteError.
Sender sender_for(SQLite::Database& cache) {
    std::string mode = "legacy";
    Sender s;
    {
        SQLite::Statement q(cache, "SELECT data_mode, last_cursor FROM cloud_sync_state WHERE id = 1");
        if (q.executeStep()) {
            if (!q.getColumn(0).isNull() && !q.getColumn(0).getString().empty()) mode = q.getColumn(0).getString();
            if (!q.getColumn(1).isNull()) s.cursor = q.getColumn(1).getInt64();
        }
    }
    if (mode != "records") fail("record_mode_required");
    s.token = auth_store::token().value_or("");
    const Json lease = auth_store::device_lease();
    s.generation = lease.is_object() ? lease.value("lease_generation", Json()) : Json();
    if (s.token.empty() || !s.generation.is_number_integer()) fail("lease_required");
    s.device = auth_store::device_id();
    return s;
}

struct Sent {
    cloud_client::Result result;
    Answer answer;
};

// Sends once more, identically, when the first try got no answer. `unanswered_before`: an
// earlier send of this operation got none either.
Sent send(const Sender& s, const std::string& operation_id, const Json& mutations, bool unanswered_before) {
    auto r = cloud_client::mutate_records(s.token, operation_id, s.device, s.generation, mutations);
    if (r.status == 0) {
        unanswered_before = true;
        r = cloud_client::mutate_records(s.token, operation_id, s.device, s.generation, mutations);
    }
    const Answer a = classify(r, unanswered_before);
    return {std::move(r), a};
}

// Applies an accepted operation's changes up to its cursor; returns its results.
Json apply_accepted(const cloud_client::Result& r, Sender& s, SQLite::Database& cache) {
    const Json next = r.data.value("next_cursor", Json());
    const long long target = next.is_number_integer() ? next.get<long long>() : 0;
    if (target < s.cursor) fail("cloud_cursor_regressed");

    // The route answered the browser with the clone's ids; the hints keep them in the cache.
    Json hints = Json::object();
    const Json results = r.data.contains("results") && r.data["results"].is_array() ? r.data["results"] : Json::array();
    for (const auto& res : results) {
        if (!res.is_object() || res.value("action", Json()) != "create") continue;
        const Json id = res.value("entity_id", Json()), temp = res.value("temp_id", Json());
        if (!id.is_string() || !temp.is_string()) continue;
        const std::string t = temp.get<std::string>();
        const auto colon = t.find(':');
        if (colon == std::string::npos) continue;
        const std::string digits = t.substr(colon + 1);
        if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        const long long n = std::stoll(digits);
        if (n <= 0) continue;
        hints[id.get<std::string>()] = Json{{"entity", t.substr(0, colon)}, {"local_id", n}};
    }

    int pages = 0;
    while (s.cursor < target && pages < MAX_APPLY_PAGES) {
        ++pages;
        auto page = cloud_client::record_changes(s.token, s.device, s.generation, s.cursor, 250);
        if (page.status != 200 || !page.data.is_object()) fail("cloud_delta_failed");
        s.cursor = cache_apply::apply_delta_page(page.data, &cache, hints);
        if (page.data.value("has_more", Json()) != true && s.cursor < target) fail("cloud_delta_incomplete");
    }
    if (s.cursor < target) fail("cloud_delta_limit");
    return results;
}

void drop_pending(SQLite::Database& cache, const std::string& operation_id) {
    SQLite::Statement del(cache, "DELETE FROM cloud_write_pending WHERE operation_uuid = ?");
    del.bind(1, operation_id);
    del.exec();
}

Json commit_operation(const Json& mutations, SQLite::Database& cache) {
    const std::string encoded = canonical_json::dump(mutations);
    const std::string hash = crypto::sha256_hex(encoded);
    std::string operation_id;
    {
        SQLite::Statement q(cache, "SELECT operation_uuid, mutations_json FROM cloud_write_pending WHERE request_hash = ?");
        q.bind(1, hash);
        if (q.executeStep()) {
            if (q.getColumn(1).getString() != encoded) fail("pending_hash_collision");
            operation_id = q.getColumn(0).getString();
        }
    }
    Sender s;
    try {
        s = sender_for(cache);
    } catch (const CloudWriteError& e) {
        throw CloudWriteError(e.what(), operation_id);
    }
    // A pending record of this change exists only when an earlier send of it got no answer.
    const bool unanswered_before = !operation_id.empty();
    if (operation_id.empty()) {
        operation_id = crypto::uuid4();
        SQLite::Statement ins(cache,
                              "INSERT INTO cloud_write_pending (request_hash, operation_uuid, mutations_json, created_at) "
                              "VALUES (?, ?, ?, CAST(strftime('%s', 'now') AS INTEGER))");
        ins.bind(1, hash);
        ins.bind(2, operation_id);
        ins.bind(3, encoded);
        ins.exec();
    }
    const auto [r, answer] = send(s, operation_id, mutations, unanswered_before);
    switch (answer) {
        case Answer::accepted: {
            remember(operation_id, Outcome::applied);
            // Until its changes are in, the write stays pending: the next settle asks again
            // (the cloud answers the same results) and applies them with the same local ids.
            try {
                Json results = apply_accepted(r, s, cache);
                drop_pending(cache, operation_id);
                return results;
            } catch (const CloudWriteError& e) {
                throw CloudWriteError(e.what(), operation_id);
            }
        }
        case Answer::refused:
            drop_pending(cache, operation_id);
            remember(operation_id, Outcome::refused);
            fail(failure_code(r));
        case Answer::unanswered:
            throw CloudWriteError(failure_code(r), operation_id);
    }
    fail("invalid_response");
}

std::string make_clone_file() {
    std::string templ = (std::filesystem::temp_directory_path() / "quorvina-write-XXXXXX.sqlite3").string();
    const int fd = ::mkstemps(templ.data(), 8);
    if (fd < 0) throw std::runtime_error("the write clone could not be created");
    ::close(fd);
    return templ;
}

}  // namespace

std::string settle_pending(SQLite::Database& cache) {
    {
        SQLite::Statement q(cache, "SELECT data_mode FROM cloud_sync_state WHERE id = 1");
        // Only a records cache sends writes; any other holds nothing to settle.
        if (!q.executeStep() || q.getColumn(0).isNull() || q.getColumn(0).getString() != "records") return "";
    }
    {
        SQLite::Statement any(cache, "SELECT 1 FROM cloud_write_pending LIMIT 1");
        if (!any.executeStep()) return "";
    }
    // A write left by an older version has no time yet: it starts its day now.
    cache.exec("UPDATE cloud_write_pending SET created_at = CAST(strftime('%s', 'now') AS INTEGER) WHERE created_at IS NULL");
    {
        // A day without an answer: the dietitian has long seen that it was not saved, and a
        // change arriving that late would surprise more than help. Had the cloud applied it,
        // the change feed brings it in like any other.
        SQLite::Statement del(cache, "DELETE FROM cloud_write_pending WHERE created_at < CAST(strftime('%s', 'now') AS INTEGER) - ?");
        del.bind(1, static_cast<int64_t>(PENDING_EXPIRY_SECONDS));
        del.exec();
    }
    struct Row {
        std::string operation_id, encoded;
    };
    std::vector<Row> rows;
    {
        SQLite::Statement q(cache, "SELECT operation_uuid, mutations_json FROM cloud_write_pending ORDER BY id");
        while (q.executeStep())
            rows.push_back({q.getColumn(0).isNull() ? "" : q.getColumn(0).getString(), q.getColumn(1).isNull() ? "" : q.getColumn(1).getString()});
    }
    if (rows.empty()) return "";
    Sender s;
    try {
        s = sender_for(cache);
    } catch (const CloudWriteError& e) {
        return e.what();
    }
    for (const Row& row : rows) {
        const Json mutations = parse_json(row.encoded);
        if (row.operation_id.empty() || !mutations.is_array() || mutations.empty()) {
            // Nothing that could ever be sent: it can only hold everything else back.
            SQLite::Statement del(cache, "DELETE FROM cloud_write_pending WHERE operation_uuid IS ? AND mutations_json IS ?");
            if (row.operation_id.empty()) del.bind(1); else del.bind(1, row.operation_id);
            del.bind(2, row.encoded);
            del.exec();
            continue;
        }
        const auto [r, answer] = send(s, row.operation_id, mutations, true);
        switch (answer) {
            case Answer::accepted:
                remember(row.operation_id, Outcome::applied);
                try {
                    (void)apply_accepted(r, s, cache);
                } catch (const CloudWriteError& e) {
                    return e.what();
                }
                drop_pending(cache, row.operation_id);
                break;
            case Answer::refused:
                drop_pending(cache, row.operation_id);
                remember(row.operation_id, Outcome::refused);
                break;
            case Answer::unanswered:
                return failure_code(r);
        }
    }
    return "";
}

Outcome outcome_of(const std::string& operation_id) {
    std::lock_guard<std::mutex> g(outcomes().lock);
    const auto it = outcomes().by_id.find(operation_id);
    return it == outcomes().by_id.end() ? Outcome::unknown : it->second;
}

Snapshot take_snapshot(SQLite::Database& conn) {
    const Json all = record_serializers::serialize_implemented(&conn);
    Snapshot s;
    for (auto kind : record_kinds::IMPLEMENTED_ENTITIES) {
        KindRecords& out = s[std::string(kind)];
        const auto it = all.find(std::string(kind));
        if (it == all.end()) continue;
        for (const auto& rec : *it) {
            const std::string key = rec["legacy_source_key"].get<std::string>();
            if (out.data.emplace(key, rec["data"]).second) out.order.push_back(key);
        }
    }
    return s;
}

Mappings take_mappings(SQLite::Database& conn) {
    Mappings m;
    std::vector<std::pair<Key, Mapping>> by_local;
    SQLite::Statement q(conn, "SELECT entity_type, legacy_source_key, entity_uuid, local_row_id, version, deleted_at FROM cloud_entity_map ORDER BY id");
    while (q.executeStep()) {
        Mapping v;
        v.entity_id = q.getColumn(2).isNull() ? "" : q.getColumn(2).getString();
        v.version = q.getColumn(4).isNull() ? 0 : q.getColumn(4).getInt64();
        v.deleted_at = q.getColumn(5).isNull() ? Json() : Json(q.getColumn(5).getString());
        const std::string kind = q.getColumn(0).getString();
        m[{kind, q.getColumn(1).getString()}] = v;
        if (!q.getColumn(3).isNull()) by_local.push_back({{kind, std::to_string(q.getColumn(3).getInt64())}, v});
    }
    // The snapshot's keys are local row ids: where another record's source key reads the same
    // as a row id, the row id decides, or an edit would be sent to the wrong cloud record.
    for (auto& [k, v] : by_local) m[k] = v;
    return m;
}

Json build_mutations(const Snapshot& before, const Snapshot& after, const Mappings& mappings) {
    std::set<Key> new_keys;
    std::vector<Key> creates, updates, deletes;
    for (auto kind : record_kinds::IMPLEMENTED_ENTITIES) {
        const std::string k(kind);
        const auto a = after.find(k);
        const auto b = before.find(k);
        if (a != after.end()) {
            for (const auto& key : a->second.order) {
                const Json* old = b == before.end() ? nullptr : record_data(before, {k, key});
                if (!old) {
                    new_keys.insert({k, key});
                    creates.push_back({k, key});
                } else if (*old != a->second.data.at(key)) {
                    updates.push_back({k, key});
                }
            }
        }
        if (b != before.end())
            for (const auto& key : b->second.order)
                if (!record_data(after, {k, key})) deletes.push_back({k, key});
    }

    // Records never sent to the cloud that a change refers to travel with it, as creates.
    std::vector<const Json*> work;
    for (const auto& key : creates) work.push_back(record_data(after, key));
    for (const auto& key : updates) work.push_back(record_data(after, key));
    bool added = false;
    auto add_create = [&](const Key& key) {
        new_keys.insert(key);
        creates.push_back(key);
        work.push_back(record_data(after, key));
        added = true;
    };
    while (!work.empty()) {
        const Json* data = work.back();
        work.pop_back();
        std::vector<Key> found;
        each_migration_ref(*data, [&](const Json& ref) { found.push_back(ref_key(ref)); });
        for (const Key& k : found) {
            // A parent deleted in the cloud is never revived: the conversion refuses it.
            if (new_keys.count(k) || mapping_of(mappings, k) || !record_data(after, k)) continue;
            add_create(k);
            if (k.first != "custom_dish") continue;
            const auto items = after.find("custom_dish_item");
            if (items == after.end()) continue;
            for (const auto& item_key : items->second.order) {
                const Key ik{"custom_dish_item", item_key};
                if (new_keys.count(ik) || mapping_of(mappings, ik)) continue;
                const Json& parent = items->second.data.at(item_key).value("custom_dish_id", Json());
                if (is_migration_ref(parent) && ref_key(parent) == k) add_create(ik);
            }
        }
    }
    if (added)
        std::stable_sort(creates.begin(), creates.end(),
                         [](const Key& x, const Key& y) { return kind_position(x.first) < kind_position(y.first); });

    Json out = Json::array();
    for (const Key& k : creates) {
        Json data = convert(*record_data(after, k), "", new_keys, mappings);
        const Mapping* m = mapping_of(mappings, k);
        if (k.first == "plan_export_setting" && m) {
            long long version = m->version;
            if (!m->live()) {
                out.push_back(mutation(k.first, "restore", m->entity_id, version, Json::object()));
                ++version;
            }
            out.push_back(mutation(k.first, "update", m->entity_id, version, std::move(data)));
            continue;
        }
        Json c = mutation(k.first, "create", nullptr, 0, std::move(data));
        c["temp_id"] = k.first + ":" + k.second;
        out.push_back(std::move(c));
    }
    for (const Key& k : updates) {
        const Mapping* m = mapping_of(mappings, k);
        Json data = convert(*record_data(after, k), "", new_keys, mappings);
        if ((k.first == "practice" || k.first == "meal_slot") && !m) {
            Json c = mutation(k.first, "create", nullptr, 0, std::move(data));
            c["temp_id"] = k.first + ":" + k.second;
            out.push_back(std::move(c));
            continue;
        }
        if (!m || !m->live()) fail("cloud_mapping_missing");
        out.push_back(mutation(k.first, "update", m->entity_id, m->version, std::move(data)));
    }
    for (auto it = deletes.rbegin(); it != deletes.rend(); ++it) {
        const Mapping* m = mapping_of(mappings, *it);
        if (!m || !m->live()) fail("cloud_mapping_missing");
        out.push_back(mutation(it->first, "delete", m->entity_id, m->version, Json::object()));
    }
    if (out.size() > MAX_MUTATIONS) fail("too_many_mutations");
    return out;
}

std::vector<Json> split_operations(const Json& mutations) {
    std::vector<Json> ops;
    Json current = Json::array();
    std::size_t chars = 0;
    for (const auto& m : mutations) {
        const std::size_t len = canonical_json::dump(m).size();
        if (!current.empty() && (current.size() >= MAX_OPERATION_MUTATIONS || chars + len > MAX_OPERATION_CHARS)) {
            ops.push_back(std::move(current));
            current = Json::array();
            chars = 0;
        }
        current.push_back(m);
        chars += len;
    }
    if (!current.empty()) ops.push_back(std::move(current));
    return ops;
}

Json commit_all(const Json& mutations, const std::string& cache_path) {
    auto cache = data_store::open_db(cache_path);
    std::map<std::string, std::string> created;
    Json all = Json::array();
    for (const Json& op : split_operations(mutations)) {
        const Json results = commit_operation(created.empty() ? op : resolve_earlier(op, created), *cache);
        for (const auto& r : results) {
            all.push_back(r);
            if (r.is_object() && r.value("temp_id", Json()).is_string() && r.value("entity_id", Json()).is_string())
                created[r["temp_id"].get<std::string>()] = r["entity_id"].get<std::string>();
        }
    }
    return all;
}

Failure failure_for(const std::string& code) {
    static const std::set<std::string> retry = {"lease_required", "cloud_mutation_failed:unreachable",
                                                "cloud_mutation_failed:invalid_response", "cloud_delta_failed",
                                                "cloud_delta_incomplete", "cloud_delta_limit"};
    if (retry.count(code)) return {"Internet connection lost. Quorvina will continue automatically when the connection returns.", true};
    if (code == "cloud_mutation_failed:validation_failed")
        return {"The cloud did not accept this change because a value is too long or not allowed. No local changes were saved. "
                "Please check your entries and try again.",
                false};
    return {"The cloud did not confirm this change. No local changes were saved. Please retry.", false};
}

Clone::Clone(const std::string& cache_path) : path_(make_clone_file()) {
    try {
        SQLite::Database src(cache_path, SQLite::OPEN_READONLY);
        SQLite::Database dst(path_, SQLite::OPEN_READWRITE);
        // The copy is thrown away after one request: syncing it to disk buys nothing.
        dst.exec("PRAGMA synchronous = OFF");
        dst.exec("PRAGMA journal_mode = OFF");
        sqlite3_backup* b = sqlite3_backup_init(dst.getHandle(), "main", src.getHandle(), "main");
        if (!b) throw std::runtime_error("the write clone could not be made");
        const int rc = sqlite3_backup_step(b, -1);
        sqlite3_backup_finish(b);
        if (rc != SQLITE_DONE) throw std::runtime_error("the write clone could not be made");
    } catch (...) {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
        throw;
    }
}

Clone::~Clone() {
    std::error_code ec;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(path_ + suffix, ec);
}

std::size_t commit_outside_request(const std::function<void()>& change,
                                   const std::function<Json(const Snapshot&, const Mappings&)>& extra_mutations) {
    std::lock_guard<std::recursive_timed_mutex> lock(cache_write_lock::lock());
    const std::string cache_path = data_store::db_path();
    {
        auto cache = data_store::open_db(cache_path);
        if (const std::string left = settle_pending(*cache); !left.empty()) fail(left);
    }
    Clone clone(cache_path);
    Snapshot before;
    Mappings mappings;
    {
        auto conn = data_store::open_db(clone.path());
        before = take_snapshot(*conn);
        mappings = take_mappings(*conn);
    }
    const auto token = data_store::set_request_db(clone.path());
    try {
        change();
    } catch (...) {
        data_store::reset_request_db(token);
        throw;
    }
    data_store::reset_request_db(token);
    Snapshot after;
    {
        auto conn = data_store::open_db(clone.path());
        after = take_snapshot(*conn);
    }
    Json list = extra_mutations ? extra_mutations(before, mappings) : Json::array();
    if (!list.is_array()) list = Json::array();
    for (auto& m : build_mutations(before, after, mappings)) list.push_back(std::move(m));
    if (list.empty()) return 0;
    commit_all(list, cache_path);
    return list.size();
}

}  // namespace record_write_bridge
