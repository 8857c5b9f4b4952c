#include "services/catalog/foods_index.hpp"
#include "services/catalog/foods_service_internal.hpp"
#include "services/catalog/food_search_terms.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

// Builds the list's catalog index and finds names in it.
namespace foods_service::internal {

namespace {

std::uint64_t trigram_at(const char* p) {
    return static_cast<std::uint64_t>(static_cast<unsigned char>(p[0])) << 16 |
           static_cast<std::uint64_t>(static_cast<unsigned char>(p[1])) << 8 | static_cast<unsigned char>(p[2]);
}

void index_trigrams(CatalogIndex& index) {
    index.trigrams.reserve(index.lower.size());
    for (std::size_t i = 0; i < index.foods.size(); ++i) {
        const IndexedFood& f = index.foods[i];
        const char* name = index.lower.data() + f.lower_off;
        for (std::uint32_t j = 0; j + 3 <= f.lower_len; ++j) index.trigrams.push_back(trigram_at(name + j) << 32 | i);
    }
    std::sort(index.trigrams.begin(), index.trigrams.end());
    index.trigrams.erase(std::unique(index.trigrams.begin(), index.trigrams.end()), index.trigrams.end());
}

std::optional<std::string> text_column(sqlite3_stmt* st, int i) {
    if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    return std::string(t ? t : "", static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
}

std::optional<double> number_column(sqlite3_stmt* st, int i) {
    switch (sqlite3_column_type(st, i)) {
        case SQLITE_INTEGER:
        case SQLITE_FLOAT: return sqlite3_column_double(st, i);
        case SQLITE_NULL: return std::nullopt;
        default: return stored(Json(*text_column(st, i)));
    }
}

void index_rows(SQLite::Database& conn, const char* sql, bool dish, CatalogIndex& out) {
    // Runs over every food of the catalog, so it reads columns through the C interface rather
    // than through a column object per value.
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn.getHandle(), sql, -1, &st, nullptr) != SQLITE_OK)
        throw SQLite::Exception(conn.getHandle(), sqlite3_errcode(conn.getHandle()));
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(st, sqlite3_finalize);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        IndexedFood f;
        f.id = sqlite3_column_int64(st, 0);
        f.dish = dish;
        f.has_name = sqlite3_column_type(st, 1) != SQLITE_NULL;
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
        const auto n = static_cast<std::size_t>(sqlite3_column_bytes(st, 1));
        f.lower_off = static_cast<std::uint32_t>(out.lower.size());
        for (std::size_t i = 0; i < n; ++i) {
            const char c = name[i];
            out.lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        }
        out.lower += '\0';
        f.lower_len = static_cast<std::uint32_t>(n);
        f.norm_off = static_cast<std::uint32_t>(out.text.size());
        f.norm_len = static_cast<std::uint32_t>(name ? normalise_append(name, n, out.text) : 0);
        f.source = text_column(st, 2);
        f.source_priority = source_priority(f.source);
        if (f.source && name) f.processed = food_search_terms::is_processed(*f.source, std::string_view(name, n));
        if (name) f.head_words = static_cast<std::uint8_t>(std::min(255, food_search_terms::head_words(std::string_view(name, n))));
        f.group = text_column(st, 3);
        if (dish) {
            f.verified = number_column(st, 4);
            f.has_lines = sqlite3_column_int(st, 5) != 0;
        }
        out.foods.push_back(std::move(f));
    }
    if (rc != SQLITE_DONE) throw SQLite::Exception(conn.getHandle(), rc);
}

}  // namespace

std::int8_t source_priority(const std::optional<std::string>& source) {
    if (!source) return 1;
    if (*source == "IFCT") return 0;
    if (*source == "USDA" || *source == "UKFCT" || *source == "USFCT") return 2;
    return 1;
}

CatalogIndex build_index(SQLite::Database& conn) {
    CatalogIndex index;
    index.text.reserve(1u << 20);
    index_rows(conn, "SELECT id, name, source, food_group FROM ingredients ORDER BY rowid", false, index);
    // Dishes that wrap an ingredient are the ingredient's plan entry, never listed themselves.
    index_rows(conn,
               (std::string("SELECT d.id, d.name, d.source, d.category, d.verified, ") + HAS_LINES +
                " FROM dishes d WHERE d.ingredient_ref IS NULL ORDER BY d.rowid")
                   .c_str(),
               true, index);
    index_trigrams(index);
    return index;
}

std::vector<std::uint32_t> name_matches(const CatalogIndex& index, const std::string& needle) {
    std::vector<std::uint32_t> out;
    const std::string_view lower(index.lower);
    if (needle.find('\0') != std::string::npos) {
        // A NUL would match across the separators; no name holds one anyway.
        for (std::uint32_t i = 0; i < index.foods.size(); ++i) {
            const IndexedFood& f = index.foods[i];
            if (f.has_name && lower.substr(f.lower_off, f.lower_len).find(needle) != std::string_view::npos) out.push_back(i);
        }
    } else if (needle.size() >= 3) {
        using It = std::vector<std::uint64_t>::const_iterator;
        std::pair<It, It> rarest{index.trigrams.end(), index.trigrams.end()};
        std::size_t fewest = std::numeric_limits<std::size_t>::max();
        for (std::size_t j = 0; j + 3 <= needle.size(); ++j) {
            const std::uint64_t t = trigram_at(needle.data() + j) << 32;
            const auto range = std::make_pair(std::lower_bound(index.trigrams.begin(), index.trigrams.end(), t),
                                              std::lower_bound(index.trigrams.begin(), index.trigrams.end(), t + (1ull << 32)));
            if (static_cast<std::size_t>(range.second - range.first) < fewest) {
                fewest = static_cast<std::size_t>(range.second - range.first);
                rarest = range;
            }
        }
        // In position order, as a scan of every name would find them.
        for (auto it = rarest.first; it != rarest.second; ++it) {
            const auto at = static_cast<std::uint32_t>(*it);
            const IndexedFood& f = index.foods[at];
            if (f.has_name && lower.substr(f.lower_off, f.lower_len).find(needle) != std::string_view::npos) out.push_back(at);
        }
    } else {
        // One pass of a substring search over all the names, back to back.
        const char* const base = index.lower.data();
        const char* const stop = base + index.lower.size();
        const char* at = base;
        auto food = index.foods.begin();
        while (at < stop) {
            const void* hit = ::memmem(at, static_cast<std::size_t>(stop - at), needle.data(), needle.size());
            if (!hit) break;
            const auto pos = static_cast<std::uint32_t>(static_cast<const char*>(hit) - base);
            // Foods are in buffer order: move to the one whose name holds the match.
            food = std::upper_bound(food, index.foods.end(), pos,
                                    [](std::uint32_t p, const IndexedFood& f) { return p < f.lower_off; }) - 1;
            if (food->has_name) out.push_back(static_cast<std::uint32_t>(food - index.foods.begin()));
            at = base + food->lower_off + food->lower_len + 1;
            ++food;
        }
    }
    return out;
}

}  // namespace foods_service::internal
