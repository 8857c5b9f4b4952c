#include "services/catalog/food_aliases_service.hpp"

#include <algorithm>
#include <tuple>

#include <SQLiteCpp/Statement.h>

#include "db/catalog_cache.hpp"
#include "db/data_store.hpp"

namespace food_aliases_service {

namespace {

struct AliasRow {
    long long ingredient_id = 0;
    std::string language, alias, key;
};
struct AliasTable {
    std::vector<AliasRow> rows;  // by ingredient, then in the source's order
};

AliasTable read_table(SQLite::Database& conn) {
    AliasTable t;
    SQLite::Statement st(conn, "SELECT ingredient_id, language, alias, search_key FROM food_aliases ORDER BY ingredient_id, id");
    while (st.executeStep())
        t.rows.push_back({st.getColumn(0).getInt64(), st.getColumn(1).getString(), st.getColumn(2).getString(),
                          st.getColumn(3).getString()});
    return t;
}

MatchKind kind_of(std::string_view alias_key, std::string_view query_key) {
    if (alias_key == query_key) return MatchKind::exact;
    if (alias_key.starts_with(query_key)) return MatchKind::prefix;
    return MatchKind::contains;
}

}  // namespace

std::string search_key(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool pending_space = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) {
            out += ' ';
            pending_space = false;
        }
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c + 32);
        } else if (c == 0xC3 && i + 1 < s.size()) {
            // Latin-1 capitals (U+00C0..U+00DE, not the multiplication sign) in UTF-8.
            auto d = static_cast<unsigned char>(s[i + 1]);
            if (d >= 0x80 && d <= 0x9E && d != 0x97) d = static_cast<unsigned char>(d + 0x20);
            out += static_cast<char>(c);
            out += static_cast<char>(d);
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::vector<AliasMatch> match(std::string_view query) {
    auto conn = data_store::get_conn();
    return match(query, *conn);
}

std::vector<AliasMatch> match(std::string_view query, SQLite::Database& conn) {
    const std::string key = search_key(query);
    if (key.empty()) return {};
    // Every food search asks, so the table is held in memory until the catalog changes (an
    // ingredient deleted takes its aliases with it, and that bumps the catalog revision).
    const auto table = catalog_cache::get<AliasTable>("food_aliases", read_table);
    std::vector<AliasMatch> out;
    std::size_t best_len = 0;
    for (const AliasRow& row : table->rows) {
        const std::string& alias_key = row.key;
        // Both sides are folded already, so a plain substring test decides.
        if (alias_key.find(key) == std::string::npos) continue;
        AliasMatch m;
        m.ingredient_id = row.ingredient_id;
        m.language = row.language;
        m.alias = row.alias;
        m.kind = kind_of(alias_key, key);
        if (!out.empty() && out.back().ingredient_id == m.ingredient_id) {
            auto& best = out.back();
            const auto rank = [](const AliasMatch& a, std::size_t len) {
                return std::tuple(static_cast<int>(a.kind), len, a.language, a.alias);
            };
            if (rank(m, alias_key.size()) < rank(best, best_len)) {
                best = std::move(m);
                best_len = alias_key.size();
            }
            continue;
        }
        best_len = alias_key.size();
        out.push_back(std::move(m));
    }
    return out;
}

Json local_names(long long ingredient_id) {
    auto conn = data_store::get_conn();
    return local_names(ingredient_id, *conn);
}

Json local_names(long long ingredient_id, SQLite::Database& conn) {
    data_store::Statement stmt(conn, "SELECT language, alias FROM food_aliases WHERE ingredient_id = ? ORDER BY language, id");
    SQLite::Statement& st = *stmt;
    st.bind(1, static_cast<int64_t>(ingredient_id));
    Json out = Json::array();
    while (st.executeStep()) {
        const std::string language = st.getColumn(0).getString();
        if (out.empty() || out.back()["language"] != language) out.push_back({{"language", language}, {"names", Json::array()}});
        out.back()["names"].push_back(st.getColumn(1).getString());
    }
    return out;
}

Json local_names_of(const std::vector<long long>& ingredient_ids, SQLite::Database& conn) {
    Json out = Json::object();
    if (ingredient_ids.empty()) return out;
    const auto table = catalog_cache::get<AliasTable>("food_aliases", read_table);
    const auto& rows = table->rows;
    for (const long long id : ingredient_ids) {
        auto first = std::lower_bound(rows.begin(), rows.end(), id, [](const AliasRow& r, long long v) { return r.ingredient_id < v; });
        std::vector<const AliasRow*> mine;
        for (; first != rows.end() && first->ingredient_id == id; ++first) mine.push_back(&*first);
        if (mine.empty()) continue;
        std::stable_sort(mine.begin(), mine.end(), [](const AliasRow* a, const AliasRow* b) { return a->language < b->language; });
        Json list = Json::array();
        for (const AliasRow* r : mine) {
            if (list.empty() || list.back()["language"] != r->language) list.push_back({{"language", r->language}, {"names", Json::array()}});
            list.back()["names"].push_back(r->alias);
        }
        out[std::to_string(id)] = std::move(list);
    }
    return out;
}

std::string match_label(const AliasMatch& m) { return m.language + ": " + m.alias; }

}  // namespace food_aliases_service
