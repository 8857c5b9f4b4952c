#pragma once
#include <memory>
#include <string>
#include <unordered_map>

#include <SQLiteCpp/Database.h>

#include "common/json.hpp"

// The practice's own names for foods (table `food_display_names`): one name per dish, chosen
// once in a plan and shown in every plan, print and the picker instead of the catalog's name.
// A plan item's own custom name still wins over it. The catalog's name never changes.
//
// Every function opens its own connection unless one is passed as the last argument, in which
// case it is used and left open.
namespace food_names_service {

// Longest name kept, as for a plan item's own name.
inline constexpr std::size_t MAX_NAME_CHARS = 200;

// Dish id -> the practice's name, for every dish that has one.
std::unordered_map<long long, std::string> all_names(SQLite::Database& conn);

// The practice's names by the Food Database's key of the food they name: "d<id>" for a dish,
// "i<id>" for an ingredient named through the dish that serves it in plans (the first such
// dish when several have a name).
std::unordered_map<std::string, std::string> names_by_food_key(SQLite::Database& conn);

// The same for the current request's database, read once per catalog revision (the names'
// table counts as catalog): the food list asks on every request.
std::shared_ptr<const std::unordered_map<std::string, std::string>> cached_names_by_food_key();

// Gives the dish `name` (trimmed) as the practice's name, or removes the practice's name when
// `name` is null, blank or the catalog's own name. Answers {dish_id, name (the name now
// shown), catalog_name, practice_name (null when none)}. Throws NotFoundError when the dish
// does not exist and ValidationError when the name is not text or is too long.
Json set_name(long long dish_id, const Json& name);
Json set_name(long long dish_id, const Json& name, SQLite::Database& conn);

}  // namespace food_names_service
