#include "db/rows.hpp"

#include "db/data_store.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>
#include <limits>
#include <stdexcept>

namespace rows {

Json row_to_json(SQLite::Statement& stmt) {
    Json row = Json::object();
    const int n = stmt.getColumnCount();
    // Growing an ordered object copies its values; reserving keeps one allocation per row.
    row.get_ref<Json::object_t&>().reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const SQLite::Column col = stmt.getColumn(i);
        Json& slot = row[stmt.getColumnName(i)];
        if (col.isInteger()) {
            slot = static_cast<std::int64_t>(col.getInt64());
        } else if (col.isFloat()) {
            slot = col.getDouble();
        } else if (col.isText() || col.isBlob()) {
            slot = col.getString();
        } else {
            slot = nullptr;
        }
    }
    return row;
}

namespace {

Json column_value(const SQLite::Column& col) {
    if (col.isInteger()) return static_cast<std::int64_t>(col.getInt64());
    if (col.isFloat()) return col.getDouble();
    if (col.isText() || col.isBlob()) return col.getString();
    return nullptr;
}

}  // namespace

Json all(SQLite::Statement& stmt) {
    Json out = Json::array();
    const int n = stmt.getColumnCount();
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(n));
    bool distinct = true;
    for (int i = 0; i < n; ++i) {
        std::string name = stmt.getColumnName(i);
        if (std::find(names.begin(), names.end(), name) != names.end()) distinct = false;
        names.push_back(std::move(name));
    }
    while (stmt.executeStep()) {
        if (!distinct) {
            out.push_back(row_to_json(stmt));
            continue;
        }
        // Distinct names can be appended without the key search of assignment, which
        // dominated bulk reads of wide rows.
        Json row = Json::object();
        row.get_ref<Json::object_t&>().reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) json_append_new_key(row, names[static_cast<std::size_t>(i)], column_value(stmt.getColumn(i)));
        out.push_back(std::move(row));
    }
    return out;
}

Json one(SQLite::Statement& stmt) {
    if (!stmt.executeStep()) return nullptr;
    return row_to_json(stmt);
}

void bind_all(SQLite::Statement& stmt, const Json& params) {
    if (params.is_null()) return;
    if (!params.is_array()) throw std::invalid_argument("SQL parameters must be a JSON array");
    int index = 1;
    for (const auto& value : params) {
        switch (value.type()) {
            case Json::value_t::null: stmt.bind(index); break;
            case Json::value_t::boolean: stmt.bind(index, value.get<bool>() ? 1 : 0); break;
            case Json::value_t::number_integer: stmt.bind(index, value.get<std::int64_t>()); break;
            case Json::value_t::number_unsigned: {
                const auto u = value.get<std::uint64_t>();
                if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    throw std::invalid_argument("SQL parameter out of the 64-bit integer range");
                stmt.bind(index, static_cast<std::int64_t>(u));
                break;
            }
            case Json::value_t::number_float: stmt.bind(index, value.get<double>()); break;
            case Json::value_t::string: stmt.bind(index, value.get_ref<const std::string&>()); break;
            default: throw std::invalid_argument("SQL parameters must be scalars, not objects or lists");
        }
        ++index;
    }
}

Json query(SQLite::Database& db, const std::string& sql, const Json& params) {
    data_store::Statement stmt(db, sql);
    bind_all(*stmt, params);
    return all(*stmt);
}

Json query_one(SQLite::Database& db, const std::string& sql, const Json& params) {
    data_store::Statement stmt(db, sql);
    bind_all(*stmt, params);
    return one(*stmt);
}

int exec(SQLite::Database& db, const std::string& sql, const Json& params) {
    data_store::Statement stmt(db, sql);
    bind_all(*stmt, params);
    return stmt->exec();
}

}  // namespace rows
