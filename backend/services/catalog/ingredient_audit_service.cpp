#include "services/catalog/ingredient_audit_service.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/paths.hpp"
#include "common/numbers.hpp"
#include "services/catalog/recipes_service.hpp"

namespace ingredient_audit_service {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view WHITESPACE = " \t\n\r\f\v";

std::string trim_lower(std::string_view s) {
    const auto b = s.find_first_not_of(WHITESPACE);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(WHITESPACE);
    std::string out(s.substr(b, e - b + 1));
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// ---------------------------------------------------------------- batch file reader
//
// The batch files are large (mostly review notes and source references we never read) and
// are read at every start, so they are scanned once: every value is checked for JSON syntax,
// and only each entry's name_key and values are turned into Json.

struct Scanner {
    std::string_view s;
    std::size_t i = 0;

    [[noreturn]] void fail() const { throw std::runtime_error("invalid JSON"); }

    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    }
    char peek() {
        ws();
        if (i >= s.size()) fail();
        return s[i];
    }
    void expect(char c) {
        if (peek() != c) fail();
        ++i;
    }

    // True when one of the 8 bytes is a quote, a backslash or a control character: the only
    // bytes a string scan has to stop at.
    static bool needs_attention(std::uint64_t w) {
        constexpr std::uint64_t ones = 0x0101010101010101ULL;
        constexpr std::uint64_t highs = 0x8080808080808080ULL;
        const auto has_zero = [&](std::uint64_t v) { return (v - ones) & ~v & highs; };
        const std::uint64_t quote = has_zero(w ^ (ones * '"'));
        const std::uint64_t backslash = has_zero(w ^ (ones * '\\'));
        const std::uint64_t control = (w - ones * 0x20) & ~w & highs;
        return (quote | backslash | control) != 0;
    }

    // Skips a string starting at its opening quote; returns its raw text with the quotes.
    std::string_view skip_string() {
        const std::size_t start = i;
        if (i >= s.size() || s[i] != '"') fail();
        ++i;
        while (true) {
            // Long review notes are most of the file: step over plain bytes eight at a time.
            while (i + 8 <= s.size()) {
                std::uint64_t w;
                std::memcpy(&w, s.data() + i, 8);
                if (needs_attention(w)) break;
                i += 8;
            }
            if (i >= s.size()) fail();
            const auto c = static_cast<unsigned char>(s[i]);
            if (c == '"') {
                ++i;
                return s.substr(start, i - start);
            }
            if (c < 0x20) fail();
            if (c == '\\') {
                if (++i >= s.size()) fail();
                const char e = s[i];
                if (e == 'u') {
                    if (i + 4 >= s.size()) fail();
                    for (int k = 1; k <= 4; ++k)
                        if (!std::isxdigit(static_cast<unsigned char>(s[i + k]))) fail();
                    i += 4;
                } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                    fail();
                }
            }
            ++i;
        }
    }

    void skip_number() {
        const auto digit = [&] { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
        if (i < s.size() && s[i] == '-') ++i;
        if (!digit()) fail();
        if (s[i] == '0') ++i;
        else while (digit()) ++i;
        if (i < s.size() && s[i] == '.') {
            ++i;
            if (!digit()) fail();
            while (digit()) ++i;
        }
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            ++i;
            if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
            if (!digit()) fail();
            while (digit()) ++i;
        }
    }

    void skip_literal(std::string_view word) {
        if (s.substr(i, word.size()) != word) fail();
        i += word.size();
    }

    // Skips any value; returns its raw text.
    std::string_view skip_value(int depth = 0) {
        if (depth > 512) fail();
        const char c = peek();
        const std::size_t start = i;
        if (c == '"') {
            skip_string();
        } else if (c == '{') {
            ++i;
            if (peek() == '}') {
                ++i;
            } else {
                while (true) {
                    if (peek() != '"') fail();
                    skip_string();
                    expect(':');
                    skip_value(depth + 1);
                    if (peek() == ',') {
                        ++i;
                        continue;
                    }
                    expect('}');
                    break;
                }
            }
        } else if (c == '[') {
            ++i;
            if (peek() == ']') {
                ++i;
            } else {
                while (true) {
                    skip_value(depth + 1);
                    if (peek() == ',') {
                        ++i;
                        continue;
                    }
                    expect(']');
                    break;
                }
            }
        } else if (c == 't') {
            skip_literal("true");
        } else if (c == 'f') {
            skip_literal("false");
        } else if (c == 'n') {
            skip_literal("null");
        } else {
            skip_number();
        }
        return s.substr(start, i - start);
    }

    // A member name; only names with escapes need decoding.
    std::string key() {
        if (peek() != '"') fail();
        const std::string_view raw = skip_string();
        if (raw.find('\\') == std::string_view::npos) return std::string(raw.substr(1, raw.size() - 2));
        return Json::parse(raw).get<std::string>();
    }

    // Walks an object's members, calling f(name) positioned at each value; f must consume it.
    template <class F>
    void members(F&& f) {
        expect('{');
        if (peek() == '}') {
            ++i;
            return;
        }
        while (true) {
            const std::string name = key();
            expect(':');
            f(name);
            if (peek() == ',') {
                ++i;
                continue;
            }
            expect('}');
            return;
        }
    }
};

// The entries of one batch file, each reduced to {"name_key", "values"}.
Json read_batch(const std::string& text) {
    Scanner sc{text};
    if (sc.s.substr(0, 3) == "\xEF\xBB\xBF") sc.i = 3;
    Json entries = Json::array();
    if (sc.peek() != '{') sc.fail();
    sc.members([&](const std::string& name) {
        if (name != "entries" || sc.peek() != '[') {
            sc.skip_value();
            return;
        }
        entries = Json::array();  // a repeated member replaces the earlier one, as in any reader
        ++sc.i;
        if (sc.peek() == ']') {
            ++sc.i;
            return;
        }
        while (true) {
            if (sc.peek() == '{') {
                Json key;
                Json values;
                sc.members([&](const std::string& field) {
                    const std::string_view raw = sc.skip_value();
                    if (field == "name_key") key = Json::parse(raw);
                    else if (field == "values") values = Json::parse(raw);
                });
                if (key.is_string() && values.is_object())
                    entries.push_back({{"name_key", std::move(key)}, {"values", std::move(values)}});
            } else {
                sc.skip_value();
            }
            if (sc.peek() == ',') {
                ++sc.i;
                continue;
            }
            sc.expect(']');
            break;
        }
    });
    sc.ws();
    if (sc.i != sc.s.size()) sc.fail();
    return entries;
}

std::string batch_name(int n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "batch_%03d.json", n);
    return buf;
}

std::unordered_set<std::string> manifest_keys(const Json& manifest) {
    std::unordered_set<std::string> keys;
    for (const auto& e : manifest.at("entries")) keys.insert(e.at("name_key").get<std::string>());
    return keys;
}

bool is_identifier(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return !std::isdigit(static_cast<unsigned char>(s[0]));
}

// Stored column value against the manifest's value: numbers compare by value, so an INTEGER
// 5 equals 5.0.
bool same_value(const SQLite::Column& stored, const Json& wanted) {
    if (wanted.is_null()) return stored.isNull();
    if (stored.isNull()) return false;
    if (wanted.is_number()) {
        if (!(stored.isInteger() || stored.isFloat())) return false;
        return stored.getDouble() == wanted.get<double>();
    }
    if (wanted.is_string()) return stored.isText() && stored.getString() == wanted.get<std::string>();
    if (wanted.is_boolean()) return stored.isInteger() && stored.getInt64() == (wanted.get<bool>() ? 1 : 0);
    return false;
}

void bind_value(SQLite::Statement& st, int index, const Json& v) {
    if (v.is_number_integer()) st.bind(index, static_cast<std::int64_t>(v.get<std::int64_t>()));
    else if (v.is_number()) st.bind(index, v.get<double>());
    else if (v.is_string()) st.bind(index, v.get<std::string>());
    else if (v.is_boolean()) st.bind(index, v.get<bool>() ? 1 : 0);
    else st.bind(index);
}

struct Line {
    long long recipe_id;
    std::string item;
    std::optional<double> weight;
};

std::optional<double> col_double(const SQLite::Column& c) {
    if (c.isNull()) return std::nullopt;
    if (c.isText()) return numbers::parse_double(c.getString());
    return c.getDouble();
}

std::vector<Line> read_all_lines(SQLite::Database& conn) {
    std::vector<Line> out;
    SQLite::Statement st(conn, "SELECT recipe_id, item, weight_g FROM recipe_lines ORDER BY recipe_id, seq, id");
    while (st.executeStep()) {
        out.push_back({st.getColumn(0).getInt64(), st.getColumn(1).isNull() ? std::string() : st.getColumn(1).getString(),
                       col_double(st.getColumn(2))});
    }
    return out;
}

std::vector<long long> affected_ids(const std::vector<Line>& lines, const std::unordered_set<std::string>& keys) {
    std::set<long long> ids;
    for (const auto& l : lines)
        if (!ids.count(l.recipe_id) && keys.count(trim_lower(l.item))) ids.insert(l.recipe_id);
    return {ids.begin(), ids.end()};
}

bool same_opt(const std::optional<double>& stored, const std::optional<double>& computed) {
    if (!stored || !computed) return stored.has_value() == computed.has_value();
    return *stored == *computed;
}

}  // namespace

double edible_grams(std::string_view item, std::optional<double> grams) {
    const std::string key = trim_lower(item);
    for (const auto m : WRAPPING_MATERIALS)
        if (key == m) return 0.0;
    return grams.value_or(0.0);
}

fs::path batch_dir() { return paths::data_files_dir() / "ingredient_audit"; }

Json manifest(const fs::path& dir) {
    Json entries = Json::array();
    std::unordered_set<std::string> seen;
    for (int n = 1; n <= BATCH_COUNT; ++n) {
        const std::string name = batch_name(n);
        const fs::path path = dir / name;
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) throw IngredientAuditError("ingredient_audit_batch_missing: " + name);
        std::string text;
        {
            std::ifstream in(path, std::ios::binary);
            const auto size = fs::file_size(path, ec);
            if (!in || ec) throw IngredientAuditError("ingredient_audit_batch_unreadable: " + name);
            text.resize(static_cast<std::size_t>(size));
            in.read(text.data(), static_cast<std::streamsize>(text.size()));
            if (in.gcount() != static_cast<std::streamsize>(text.size()))
                throw IngredientAuditError("ingredient_audit_batch_unreadable: " + name);
        }
        Json batch;
        try {
            batch = read_batch(text);
        } catch (const std::exception&) {
            throw IngredientAuditError("ingredient_audit_batch_unreadable: " + name);
        }
        for (auto& e : batch) {
            if (!seen.insert(e["name_key"].get<std::string>()).second)
                throw IngredientAuditError("ingredient_audit_duplicate_identity");
            entries.push_back(std::move(e));
        }
    }
    return {{"batch_id", BATCH_ID}, {"entries", std::move(entries)}};
}

std::vector<long long> affected_recipe_ids(SQLite::Database& conn) { return affected_recipe_ids(conn, manifest()); }

std::vector<long long> affected_recipe_ids(SQLite::Database& conn, const Json& manifest) {
    return affected_ids(read_all_lines(conn), manifest_keys(manifest));
}

Json apply_catalog(SQLite::Database& conn) { return apply_catalog(conn, manifest()); }

Json apply_catalog(SQLite::Database& conn, const Json& manifest) {
    std::unordered_set<std::string> columns;
    {
        SQLite::Statement st(conn, "PRAGMA table_info(recipe_ingredients_master)");
        while (st.executeStep()) columns.insert(st.getColumn(1).getString());
    }

    Json ingredients_changed = Json::array();
    Json custom_names_skipped = Json::array();
    SQLite::Statement find(conn, "SELECT * FROM recipe_ingredients_master WHERE name_key = ?");
    for (const auto& entry : manifest.at("entries")) {
        const std::string key = entry.at("name_key").get<std::string>();
        const Json& values = entry.at("values");
        find.reset();
        find.clearBindings();
        find.bind(1, key);
        if (!find.executeStep()) continue;
        const int source_col = find.getColumnIndex("source");
        if (!find.getColumn(source_col).isNull() && find.getColumn(source_col).getString() == "Custom") {
            custom_names_skipped.push_back(key);
            continue;
        }
        for (const auto& [col, v] : values.items())
            if (!columns.count(col) || !is_identifier(col))
                throw IngredientAuditError("ingredient_audit_schema_not_ready");
        std::vector<std::pair<std::string, const Json*>> changes;
        for (const auto& [col, v] : values.items())
            if (!same_value(find.getColumn(find.getColumnIndex(col.c_str())), v)) changes.emplace_back(col, &v);
        const long long id = find.getColumn(find.getColumnIndex("id")).getInt64();
        find.reset();
        if (changes.empty()) continue;
        // Column names were checked against the table's own column list above.
        std::string sql = "UPDATE recipe_ingredients_master SET ";
        for (std::size_t i = 0; i < changes.size(); ++i) sql += (i ? ", " : "") + changes[i].first + " = ?";
        sql += " WHERE id = ?";
        SQLite::Statement up(conn, sql);
        int index = 1;
        for (const auto& [col, v] : changes) bind_value(up, index++, *v);
        up.bind(index, static_cast<std::int64_t>(id));
        up.exec();
        ingredients_changed.push_back(key);
    }

    const std::vector<Line> lines = read_all_lines(conn);
    const std::vector<long long> affected = affected_ids(lines, manifest_keys(manifest));

    Json catalog_recipes_changed = Json::array();
    if (!affected.empty()) {
        std::unordered_map<std::string, recipes_service::MacroValues> master;
        {
            SQLite::Statement st(conn,
                                 "SELECT name_key, energy_kcal, protein_g, carbs_g, fat_g, fiber_g "
                                 "FROM recipe_ingredients_master WHERE name_key IS NOT NULL");
            while (st.executeStep()) {
                recipes_service::MacroValues m;
                for (int i = 0; i < 5; ++i) m[i] = col_double(st.getColumn(i + 1));
                master.emplace(st.getColumn(0).getString(), m);
            }
        }
        const auto lookup = [&](const std::string& key) -> const recipes_service::MacroValues* {
            const auto it = master.find(key);
            return it == master.end() ? nullptr : &it->second;
        };
        std::unordered_map<long long, std::vector<recipes_service::LineWeight>> lines_of;
        const std::unordered_set<long long> wanted(affected.begin(), affected.end());
        for (const auto& l : lines)
            if (wanted.count(l.recipe_id)) lines_of[l.recipe_id].push_back({l.item, l.weight});

        std::string cols = "id, servings, yield_factor";
        for (const auto c : MACROS) cols += ", " + std::string(c);
        struct Change {
            long long id;
            std::vector<std::pair<std::size_t, std::optional<double>>> columns;
        };
        std::vector<Change> changes;
        {
            SQLite::Statement st(conn, "SELECT " + cols +
                                           " FROM recipes WHERE (source IS NULL OR source <> 'Custom') "
                                           "AND COALESCE(edited, 0) = 0 ORDER BY id");
            while (st.executeStep()) {
                const long long id = st.getColumn(0).getInt64();
                if (!wanted.count(id)) continue;
                const auto m = recipes_service::compute_stored_macros(lines_of[id], lookup, col_double(st.getColumn(1)),
                                                                      col_double(st.getColumn(2)));
                std::array<std::optional<double>, MACROS.size()> computed;
                for (std::size_t k = 0; k < 5; ++k) {
                    computed[k] = m.per_serving[k];
                    computed[5 + k] = m.per_100g[k];
                }
                computed[10] = m.total_raw_weight_g;
                computed[11] = m.estimated_cooked_weight_g;
                Change change{id, {}};
                for (std::size_t k = 0; k < MACROS.size(); ++k)
                    if (!same_opt(col_double(st.getColumn(static_cast<int>(3 + k))), computed[k]))
                        change.columns.emplace_back(k, computed[k]);
                if (!change.columns.empty()) changes.push_back(std::move(change));
            }
        }
        for (const auto& change : changes) {
            std::string sql = "UPDATE recipes SET ";
            for (std::size_t i = 0; i < change.columns.size(); ++i)
                sql += (i ? ", " : "") + std::string(MACROS[change.columns[i].first]) + " = ?";
            sql += " WHERE id = ?";
            SQLite::Statement up(conn, sql);
            int index = 1;
            for (const auto& [k, v] : change.columns) {
                if (v) up.bind(index++, *v);
                else up.bind(index++);
            }
            up.bind(index, static_cast<std::int64_t>(change.id));
            up.exec();
            catalog_recipes_changed.push_back(change.id);
        }
    }

    return {{"batch_id", manifest.value("batch_id", std::string(BATCH_ID))},
            {"ingredients_changed", std::move(ingredients_changed)},
            {"catalog_recipes_changed", std::move(catalog_recipes_changed)},
            {"custom_names_skipped", std::move(custom_names_skipped)},
            {"affected_recipe_count", static_cast<std::int64_t>(affected.size())}};
}

}  // namespace ingredient_audit_service
