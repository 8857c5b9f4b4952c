#include "support/recipes_fixtures.hpp"

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include <SQLiteCpp/SQLiteCpp.h>

#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "services/practice/database_setup.hpp"

namespace recipes_fixtures {

namespace {

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Column names come from the tests' own literals; refuse anything else all the same.
void check_identifier(const std::string& name) {
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) throw std::invalid_argument("bad column " + name);
}

long long insert(SQLite::Database& db, const std::string& table, const Json& fields) {
    std::string cols;
    std::string marks;
    Json params = Json::array();
    for (const auto& [key, value] : fields.items()) {
        check_identifier(key);
        cols += (cols.empty() ? "" : ", ") + key;
        marks += marks.empty() ? "?" : ", ?";
        params.push_back(value);
    }
    rows::exec(db, "INSERT INTO " + table + " (" + cols + ") VALUES (" + marks + ")", params);
    return db.getLastInsertRowid();
}

}  // namespace

RecipeDb::RecipeDb() { database_setup::init_db(); }

data_store::Conn RecipeDb::conn() const { return data_store::get_conn(); }

long long add_master(SQLite::Database& db, const std::string& name, const Json& values,
                     const std::optional<std::string>& source) {
    Json fields = {{"name", name}, {"name_key", lower(trimmed(name))}};
    if (source) fields["source"] = *source;
    for (const auto& [key, value] : values.items()) fields[key] = value;
    return insert(db, "recipe_ingredients_master", fields);
}

long long add_recipe(SQLite::Database& db, const Json& fields_in, const Json& lines) {
    Json fields = fields_in;
    if (!fields.contains("name_key") && fields.contains("name") && fields["name"].is_string())
        fields["name_key"] = lower(fields["name"].get<std::string>());
    const long long id = insert(db, "recipes", fields);
    long long seq = 0;
    for (const auto& line : lines) {
        Json row = {{"recipe_id", id}, {"seq", seq++}};
        if (line.is_array()) {
            row["item"] = line.at(0);
            row["weight_g"] = line.at(1);
        } else {
            for (const auto& [key, value] : line.items()) row[key] = value;
        }
        insert(db, "recipe_lines", row);
    }
    return id;
}

void add_curation(SQLite::Database& db, long long recipe_id, int hidden, const std::optional<std::string>& display_name,
                  const std::optional<std::string>& subtitle, const std::optional<std::string>& menu_cat) {
    const auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    insert(db, "recipe_curation",
           {{"recipe_id", recipe_id}, {"hidden", hidden}, {"display_name", opt(display_name)},
            {"subtitle", opt(subtitle)}, {"menu_cat", opt(menu_cat)}});
}

Json recipe_value(SQLite::Database& db, long long recipe_id, const std::string& column) {
    check_identifier(column);
    const Json row = rows::query_one(db, "SELECT " + column + " AS v FROM recipes WHERE id = ?", {recipe_id});
    return row.is_null() ? Json(nullptr) : row["v"];
}

void write_batches(const std::filesystem::path& dir, const std::vector<Json>& files, int count) {
    std::filesystem::create_directories(dir);
    for (int n = 1; n <= count; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "batch_%03d.json", n);
        const Json entries = static_cast<std::size_t>(n - 1) < files.size() ? files[n - 1] : Json::array();
        std::ofstream(dir / name) << Json{{"batch", n}, {"entries", entries}}.dump(2);
    }
}

}  // namespace recipes_fixtures
