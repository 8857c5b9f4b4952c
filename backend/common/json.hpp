#pragma once
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// Ordered so that maps which must emit keys in a fixed order keep it.
using Json = nlohmann::ordered_json;

// Adds a key the caller knows is not in `object` yet. Assigning by key scans every key of an
// ordered object first, which makes building large maps quadratic.
inline void json_append_new_key(Json& object, std::string key, Json value) {
    using Base = std::vector<Json::object_t::value_type, Json::object_t::allocator_type>;
    static_cast<Base&>(object.get_ref<Json::object_t&>()).emplace_back(std::move(key), std::move(value));
}
