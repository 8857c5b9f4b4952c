#include "services/catalog/recipe_curation_service.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/paths.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "services/catalog/recipes_service.hpp"

namespace recipe_curation_service {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t SQL_BATCH = 500;

struct CatalogRecipe {
    long long id;
    long long veg;  // null as 0
    bool edited;
};

struct CurationRow {
    std::optional<long long> hidden;
    std::optional<std::string> display_name;
    std::optional<std::string> subtitle;
    std::optional<std::string> menu_cat;

    bool operator==(const CurationRow&) const = default;
};

using text::trim;

std::string text_of(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return {};
    if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
    if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
    if (v.is_number_float()) return numbers::shortest_text(v.get<double>());
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> col_text(const SQLite::Column& c) {
    if (c.isNull()) return std::nullopt;
    return c.getString();
}

// 0 or 1 from a manifest veg value; anything else is not a flag.
std::optional<long long> flag_of(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number()) {
        const double d = v.get<double>();
        if (d == 0) return 0;
        if (d == 1) return 1;
    }
    return std::nullopt;
}

std::string placeholders(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
    return s;
}

}  // namespace

fs::path manifest_path() { return paths::data_files_dir() / "recipe_curation.json"; }

Json load_manifest(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return nullptr;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("recipe_curation_unreadable: " + path.filename().string());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Json manifest = Json::parse(text, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object())
        throw std::runtime_error("recipe_curation_invalid: " + path.filename().string());
    return manifest;
}

Json apply(SQLite::Database& conn) { return recipe_curation_service::apply(conn, load_manifest()); }

Json apply(SQLite::Database& conn, const Json& manifest) {
    if (manifest.is_null()) return {{"applied", false}, {"reason", "manifest_missing"}};

    std::unordered_map<std::string, CatalogRecipe> catalog;
    {
        SQLite::Statement st(conn,
                             "SELECT id, name_key, veg, edited FROM recipes WHERE source IS NULL AND name_key IS NOT NULL");
        while (st.executeStep()) {
            catalog.emplace(st.getColumn(1).getString(),
                            CatalogRecipe{st.getColumn(0).getInt64(),
                                          st.getColumn(2).isNull() ? 0 : st.getColumn(2).getInt64(),
                                          !st.getColumn(3).isNull() && st.getColumn(3).getInt64() != 0});
        }
    }
    const auto section = [&](const char* key) -> const Json* {
        if (!manifest.is_object()) return nullptr;
        const auto it = manifest.find(key);
        return it == manifest.end() ? nullptr : &*it;
    };

    std::map<long long, CurationRow> wanted;
    if (const Json* visible = section("visible"); visible && visible->is_object()) {
        for (const auto& [key, value] : visible->items()) {
            const auto it = catalog.find(key);
            if (it == catalog.end() || !value.is_array() || value.size() < 3) continue;
            if (!value[2].is_string() || !recipes_service::is_menu_code(value[2].get<std::string>())) continue;
            wanted[it->second.id] = {0, trim(text_of(value[0])), trim(text_of(value[1])), value[2].get<std::string>()};
        }
    }
    if (const Json* hidden = section("hidden"); hidden && hidden->is_array()) {
        for (const auto& key : *hidden) {
            if (!key.is_string()) continue;
            const auto it = catalog.find(key.get<std::string>());
            if (it == catalog.end() || wanted.count(it->second.id)) continue;
            wanted[it->second.id] = {1, std::nullopt, std::nullopt, std::nullopt};
        }
    }

    std::map<long long, CurationRow> present;
    {
        SQLite::Statement st(conn, "SELECT recipe_id, hidden, display_name, subtitle, menu_cat FROM recipe_curation "
                                   "WHERE recipe_id IS NOT NULL");
        while (st.executeStep()) {
            present[st.getColumn(0).getInt64()] = {
                st.getColumn(1).isNull() ? std::nullopt : std::optional<long long>(st.getColumn(1).getInt64()),
                col_text(st.getColumn(2)), col_text(st.getColumn(3)), col_text(st.getColumn(4))};
        }
    }

    std::vector<long long> stale;
    for (const auto& [id, row] : present)
        if (!wanted.count(id)) stale.push_back(id);
    long long rows_removed = 0;
    for (std::size_t start = 0; start < stale.size(); start += SQL_BATCH) {
        const std::size_t n = std::min(SQL_BATCH, stale.size() - start);
        SQLite::Statement st(conn, "DELETE FROM recipe_curation WHERE recipe_id IN (" + placeholders(n) + ")");
        for (std::size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), static_cast<std::int64_t>(stale[start + i]));
        rows_removed += st.exec();
    }

    long long rows_changed = 0;
    SQLite::Statement upsert(conn,
                             "INSERT INTO recipe_curation (recipe_id, hidden, display_name, subtitle, menu_cat) "
                             "VALUES (?, ?, ?, ?, ?) ON CONFLICT(recipe_id) DO UPDATE SET hidden = excluded.hidden, "
                             "display_name = excluded.display_name, subtitle = excluded.subtitle, "
                             "menu_cat = excluded.menu_cat");
    const auto bind_text = [&](int index, const std::optional<std::string>& v) {
        if (v) upsert.bind(index, *v);
        else upsert.bind(index);
    };
    for (const auto& [id, row] : wanted) {
        const auto it = present.find(id);
        if (it != present.end() && it->second == row) continue;
        upsert.reset();
        upsert.bind(1, static_cast<std::int64_t>(id));
        upsert.bind(2, static_cast<std::int64_t>(*row.hidden));
        bind_text(3, row.display_name);
        bind_text(4, row.subtitle);
        bind_text(5, row.menu_cat);
        upsert.exec();
        ++rows_changed;
    }

    long long veg_changed = 0;
    if (const Json* veg = section("veg"); veg && veg->is_object()) {
        SQLite::Statement up(conn, "UPDATE recipes SET veg = ? WHERE id = ?");
        for (const auto& [key, value] : veg->items()) {
            const auto it = catalog.find(key);
            if (it == catalog.end() || it->second.edited) continue;
            const auto flag = flag_of(value);
            if (!flag || *flag == it->second.veg) continue;
            up.reset();
            up.bind(1, static_cast<std::int64_t>(*flag));
            up.bind(2, static_cast<std::int64_t>(it->second.id));
            up.exec();
            it->second.veg = *flag;
            ++veg_changed;
        }
    }

    return {{"applied", true}, {"rows_changed", rows_changed}, {"rows_removed", rows_removed}, {"veg_changed", veg_changed}};
}

}  // namespace recipe_curation_service
