#include "services/clients/clients_listing.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/clock.hpp"
#include "common/form_values.hpp"
#include "db/catalog_cache.hpp"
#include "db/data_store.hpp"

namespace clients_listing {

namespace {

// The sort keys are the indexed expressions exactly, so SQLite walks the index in list order.
constexpr const char* NAME_KEY = "lower(ifnull(clients.name, ''))";
constexpr const char* ADDED_KEY = "ifnull(clients.created_at, '')";
constexpr const char* COLUMNS = "clients.id, clients.name, clients.phone, clients.email, clients.age, clients.goal, "
                                "clients.food_preference, clients.created_at";
constexpr const char* OPEN_DUE = "(a.status IS NULL OR a.status = 'scheduled') AND a.date >= ? AND a.date <= ?";

// A WHERE clause with its values, bound in order.
struct Where {
    std::string sql;
    std::vector<std::string> text;

    void add(const std::string& clause, std::vector<std::string> values = {}) {
        sql += sql.empty() ? " WHERE " : " AND ";
        sql += clause;
        for (auto& v : values) text.push_back(std::move(v));
    }
};

std::string like_pattern(const std::string& text) {
    std::string out = "%";
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    return out + "%";
}

// The search and filters, as the list has always matched them: name or phone containing the
// text (LIKE folds ASCII case), or a goal whose label contains it.
Where filters_of(const View& v) {
    Where w;
    if (!v.q.empty()) {
        const std::string pattern = like_pattern(v.q);
        const std::string needle = form_values::ascii_lower(v.q);
        std::vector<std::string> values = {pattern, pattern};
        std::string marks;
        for (const auto& [key, label] : clients_service::GOALS) {
            if (form_values::ascii_lower(label).find(needle) == std::string::npos) continue;
            values.emplace_back(key);
            marks += marks.empty() ? "?" : ", ?";
        }
        // Only the number of placeholders depends on the search, never the SQL text itself.
        w.add("(clients.name LIKE ? ESCAPE '\\' OR clients.phone LIKE ? ESCAPE '\\'" +
                  (marks.empty() ? std::string() : " OR clients.goal IN (" + marks + ")") + ")",
              std::move(values));
    }
    if (!v.goal.empty()) w.add("clients.goal = ?", {v.goal});
    if (!v.diet.empty()) w.add("clients.food_preference = ?", {v.diet});
    return w;
}

// The due window: from 30 days ago to today. Empty when today does not read as a date.
std::optional<std::pair<std::string, std::string>> due_window() {
    const std::string today = clock_util::today();
    const auto t = form_values::day_index(today);
    if (!t) return std::nullopt;
    return std::make_pair(form_values::date_of_day_index(*t - 30), today);
}

void bind_all(SQLite::Statement& st, const std::vector<std::string>& text, int from = 1) {
    for (std::size_t i = 0; i < text.size(); ++i) st.bind(from + static_cast<int>(i), text[i]);
}

Counts count_now(SQLite::Database& conn, const View& v) {
    const Where w = filters_of(v);
    Counts c;
    {
        SQLite::Statement st(conn, "SELECT count(*) FROM clients" + w.sql);
        bind_all(st, w.text);
        if (st.executeStep()) c.total = st.getColumn(0).getInt64();
    }
    const auto window = due_window();
    if (!window) return c;
    // Read from the due days' appointments (the date index), not from every client.
    std::string sql = std::string("SELECT count(DISTINCT a.client_id) FROM appointments a JOIN clients ON clients.id = a.client_id "
                                  "WHERE ") + OPEN_DUE;
    if (!w.sql.empty()) sql += " AND " + w.sql.substr(7);
    SQLite::Statement st(conn, sql);
    st.bind(1, window->first);
    st.bind(2, window->second);
    bind_all(st, w.text, 3);
    if (st.executeStep()) c.needs = st.getColumn(0).getInt64();
    return c;
}

struct KeptCounts {
    mutable std::mutex mu;
    mutable std::map<std::string, Counts> by_view;
};

std::string text_or_empty(const SQLite::Column& c) { return c.isText() || c.isBlob() ? c.getString() : std::string(); }

Json value_of(const SQLite::Column& c) {
    if (c.isNull()) return nullptr;
    if (c.isInteger()) return c.getInt64();
    if (c.isFloat()) return c.getDouble();
    return c.getString();
}

// Rows of the list by id, in the order of `ids`.
std::vector<clients_service::ListedClient> rows_by_id(SQLite::Database& conn, const std::vector<long long>& ids) {
    std::vector<clients_service::ListedClient> out;
    if (ids.empty()) return out;
    std::string marks;
    for (std::size_t i = 0; i < ids.size(); ++i) marks += i ? ", ?" : "?";
    SQLite::Statement st(conn, std::string("SELECT ") + COLUMNS + " FROM clients WHERE clients.id IN (" + marks + ")");
    for (std::size_t i = 0; i < ids.size(); ++i) st.bind(static_cast<int>(i + 1), static_cast<int64_t>(ids[i]));
    std::map<long long, clients_service::ListedClient> found;
    while (st.executeStep()) {
        const long long id = st.getColumn(0).getInt64();
        found[id] = {id, text_or_empty(st.getColumn(1)), value_of(st.getColumn(2)), value_of(st.getColumn(3)),
                     value_of(st.getColumn(4)), text_or_empty(st.getColumn(5)), text_or_empty(st.getColumn(6)),
                     text_or_empty(st.getColumn(7))};
    }
    for (const long long id : ids)
        if (auto it = found.find(id); it != found.end()) out.push_back(std::move(it->second));
    return out;
}

// A search cannot seek (it matches any part of a name or phone), so its matches are read from
// the narrow search index and ordered here, exactly as the whole list orders them: clients
// found by name or phone first, then those found by their goal, each by name; then the sort,
// equal keys keeping that order. The page is the slice after (or before) the cursor's place.
Page search_page(const View& v, const paging::Cursor& cursor, int size) {
    Where w = filters_of(v);
    const std::string pattern = like_pattern(v.q);
    if (v.tab == "needs") {
        const auto window = due_window();
        if (!window) return {};
        w.add(std::string("clients.id IN (SELECT a.client_id FROM appointments a WHERE ") + OPEN_DUE + ")",
              {window->first, window->second});
    }
    auto conn = data_store::get_conn();
    SQLite::Statement st(*conn, "SELECT clients.id, clients.name, clients.created_at, "
                                "coalesce(clients.name LIKE ? ESCAPE '\\', 0) OR coalesce(clients.phone LIKE ? ESCAPE '\\', 0) "
                                "FROM clients" + w.sql);
    st.bind(1, pattern);
    st.bind(2, pattern);
    bind_all(st, w.text, 3);
    struct Match {
        long long id;
        std::string name, key, created;
        bool direct;
    };
    std::vector<Match> all;
    while (st.executeStep()) {
        std::string name = text_or_empty(st.getColumn(1));
        std::string key = form_values::ascii_lower(name);
        all.push_back({st.getColumn(0).getInt64(), std::move(name), std::move(key), text_or_empty(st.getColumn(2)),
                       st.getColumn(3).getInt() != 0});
    }
    std::sort(all.begin(), all.end(), [](const Match& a, const Match& b) {
        if (a.direct != b.direct) return a.direct;
        if (const int c = a.name.compare(b.name); c != 0) return c < 0;
        return a.id < b.id;
    });
    if (v.sort == "name_desc")
        std::stable_sort(all.begin(), all.end(), [](const Match& a, const Match& b) { return a.key > b.key; });
    else if (v.sort == "recent")
        std::stable_sort(all.begin(), all.end(), [](const Match& a, const Match& b) {
            if (a.created.empty() != b.created.empty()) return b.created.empty();
            return a.created > b.created;
        });
    else
        std::stable_sort(all.begin(), all.end(), [](const Match& a, const Match& b) { return a.key < b.key; });

    const auto place = [&](std::optional<long long> id) -> std::optional<std::size_t> {
        if (!id) return std::nullopt;
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i].id == *id) return i;
        return std::nullopt;
    };
    std::size_t start = 0;
    if (const auto at = place(cursor.after)) start = *at + 1;
    else if (const auto before = place(cursor.before); before && *before > static_cast<std::size_t>(size)) start = *before - size;
    if (start >= all.size()) start = 0;
    const std::size_t end = std::min(all.size(), start + static_cast<std::size_t>(size));
    std::vector<long long> ids;
    for (std::size_t i = start; i < end; ++i) ids.push_back(all[i].id);
    Page out;
    out.rows = rows_by_id(*conn, ids);
    if (start > 0 && !ids.empty()) out.links.prev_before = ids.front();
    if (end < all.size() && !ids.empty()) out.links.next_after = ids.back();
    return out;
}

}  // namespace

Counts counts(const View& v) {
    auto conn = data_store::get_conn();
    if (!v.q.empty()) return count_now(*conn, v);
    const std::string key = clock_util::today() + '\n' + v.goal + '\n' + v.diet;
    const auto kept = std::static_pointer_cast<const KeptCounts>(catalog_cache::get_erased(
        "client_list_counts", [](SQLite::Database&) -> std::shared_ptr<const void> { return std::make_shared<const KeptCounts>(); },
        catalog_cache::Follows::Practice));
    {
        std::lock_guard lock(kept->mu);
        if (const auto it = kept->by_view.find(key); it != kept->by_view.end()) return it->second;
    }
    const Counts c = count_now(*conn, v);
    std::lock_guard lock(kept->mu);
    // A view nobody asks for again is not worth its memory past a few dozen.
    if (kept->by_view.size() >= 64) kept->by_view.clear();
    kept->by_view[key] = c;
    return c;
}

Page page(const View& v, const paging::Cursor& cursor, int size) {
    if (!v.q.empty()) return search_page(v, cursor, std::max(size, 1));
    size = std::max(size, 1);
    const bool by_name = v.sort != "recent";
    const bool ascending = v.sort != "name_desc" && v.sort != "recent";
    const std::string key = by_name ? NAME_KEY : ADDED_KEY;
    auto conn = data_store::get_conn();

    // The cursor row's key; a row since deleted sends the reader back to the first page.
    std::optional<std::string> cursor_key;
    const std::optional<long long> cursor_id = cursor.after ? cursor.after : cursor.before;
    if (cursor_id) {
        SQLite::Statement st(*conn, "SELECT " + key + " FROM clients WHERE id = ?");
        st.bind(1, static_cast<int64_t>(*cursor_id));
        if (st.executeStep()) cursor_key = st.getColumn(0).getString();
    }

    auto run = [&](bool backward, bool use_cursor) {
        Where w = filters_of(v);
        if (v.tab == "needs") {
            const auto window = due_window();
            if (!window) return std::pair<std::vector<clients_service::ListedClient>, bool>{};
            w.add(std::string("clients.id IN (SELECT a.client_id FROM appointments a WHERE ") + OPEN_DUE + ")",
                  {window->first, window->second});
        }
        // Ties go newest client first; walking backward reverses both keys.
        const bool key_up = ascending != backward;
        if (use_cursor) {
            const char* past = key_up ? ">" : "<";
            const char* id_past = backward ? ">" : "<";
            w.add("(" + key + (key_up ? " >= ?" : " <= ?") + ") AND (" + key + " " + past + " ? OR clients.id " + id_past + " " +
                      std::to_string(*cursor_id) + ")",
                  {*cursor_key, *cursor_key});
        }
        const std::string sql = std::string("SELECT ") + COLUMNS + " FROM clients" + w.sql + " ORDER BY " + key +
                                (key_up ? " ASC" : " DESC") + ", clients.id " + (backward ? "ASC" : "DESC") + " LIMIT " +
                                std::to_string(size + 1);
        SQLite::Statement st(*conn, sql);
        bind_all(st, w.text);
        std::vector<clients_service::ListedClient> rows;
        while (st.executeStep()) {
            rows.push_back({st.getColumn(0).getInt64(), text_or_empty(st.getColumn(1)), value_of(st.getColumn(2)),
                            value_of(st.getColumn(3)), value_of(st.getColumn(4)), text_or_empty(st.getColumn(5)),
                            text_or_empty(st.getColumn(6)), text_or_empty(st.getColumn(7))});
        }
        const bool more = rows.size() > static_cast<std::size_t>(size);
        if (more) rows.pop_back();
        if (backward) std::reverse(rows.begin(), rows.end());
        return std::pair{std::move(rows), more};
    };

    Page out;
    const bool have_cursor = cursor_key.has_value();
    if (have_cursor && cursor.backward()) {
        auto [rows, more] = run(true, true);
        if (more) {
            out.rows = std::move(rows);
            out.links.prev_before = out.rows.front().id;
            out.links.next_after = out.rows.back().id;
            return out;
        }
        // Fewer than a page lie before the cursor: that is the first page, shown whole.
    }
    const bool after = have_cursor && !cursor.backward();
    auto [rows, more] = run(false, after);
    // Nothing past the cursor any more (the rows behind it were deleted): back to page one.
    if (after && rows.empty()) return page(v, {}, size);
    out.rows = std::move(rows);
    if (!out.rows.empty()) {
        if (after) out.links.prev_before = out.rows.front().id;
        if (more) out.links.next_after = out.rows.back().id;
    }
    return out;
}

}  // namespace clients_listing
