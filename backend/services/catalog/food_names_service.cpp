#include "services/catalog/food_names_service.hpp"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "db/catalog_cache.hpp"
#include "db/data_store.hpp"

namespace food_names_service {

std::unordered_map<long long, std::string> all_names(SQLite::Database& conn) {
    std::unordered_map<long long, std::string> out;
    SQLite::Statement st(conn, "SELECT dish_id, name FROM food_display_names");
    while (st.executeStep()) out.emplace(st.getColumn(0).getInt64(), st.getColumn(1).getString());
    return out;
}

std::unordered_map<std::string, std::string> names_by_food_key(SQLite::Database& conn) {
    std::unordered_map<std::string, std::string> out;
    SQLite::Statement st(conn,
                         "SELECT d.id, d.ingredient_ref, n.name FROM food_display_names n JOIN dishes d ON d.id = n.dish_id "
                         "ORDER BY d.id");
    while (st.executeStep()) {
        const bool wraps = !st.getColumn(1).isNull();
        const std::string key = (wraps ? "i" : "d") + std::to_string(st.getColumn(wraps ? 1 : 0).getInt64());
        out.emplace(key, st.getColumn(2).getString());
    }
    return out;
}

std::shared_ptr<const std::unordered_map<std::string, std::string>> cached_names_by_food_key() {
    return catalog_cache::get<std::unordered_map<std::string, std::string>>("food_names_by_key", names_by_food_key);
}

Json set_name(long long dish_id, const Json& name) {
    auto conn = data_store::get_conn();
    return set_name(dish_id, name, *conn);
}

Json set_name(long long dish_id, const Json& name, SQLite::Database& conn) {
    if (!name.is_null() && !name.is_string()) throw ValidationError("The name must be text.");
    const std::string given = name.is_string() ? text::trim(name.get_ref<const std::string&>()) : "";
    if (text::char_count(given) > MAX_NAME_CHARS)
        throw ValidationError("A food's name has at most " + std::to_string(MAX_NAME_CHARS) + " characters.");

    SQLite::Transaction tx(conn);
    SQLite::Statement dish(conn, "SELECT name FROM dishes WHERE id = ?");
    dish.bind(1, static_cast<int64_t>(dish_id));
    if (!dish.executeStep()) throw NotFoundError("Food not found.");
    const std::string catalog_name = dish.getColumn(0).isNull() ? std::string() : dish.getColumn(0).getString();
    dish.reset();

    const bool removes = given.empty() || given == catalog_name;
    if (removes) {
        SQLite::Statement del(conn, "DELETE FROM food_display_names WHERE dish_id = ?");
        del.bind(1, static_cast<int64_t>(dish_id));
        del.exec();
    } else {
        // Updated in place, so the row (and, in record mode, its cloud record) stays the same one.
        SQLite::Statement up(conn,
                             "INSERT INTO food_display_names (dish_id, name, updated_at) VALUES (?, ?, ?) "
                             "ON CONFLICT (dish_id) DO UPDATE SET name = excluded.name, updated_at = excluded.updated_at "
                             "WHERE food_display_names.name IS NOT excluded.name");
        up.bind(1, static_cast<int64_t>(dish_id));
        up.bind(2, given);
        up.bind(3, clock_util::now());
        up.exec();
    }
    tx.commit();
    return Json{{"dish_id", dish_id},
                {"name", removes ? catalog_name : given},
                {"catalog_name", catalog_name},
                {"practice_name", removes ? Json() : Json(given)}};
}

}  // namespace food_names_service
