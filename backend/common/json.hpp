#pragma once
#include <string>
#include <string_view>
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

// The deepest nesting a document from outside may have; no page sends more than a few levels.
inline constexpr int MAX_JSON_DEPTH = 64;

// `text` parsed as JSON; null when it is not JSON or nests deeper than `max_depth`. Every
// document that comes from outside the program goes through here.
Json parse_json(std::string_view text, int max_depth = MAX_JSON_DEPTH);

// `j` as JSON text that is safe inside a <script> element and in an attribute: the four
// characters that could end either (< > & ') are written as \u escapes, which only ever
// occur inside JSON strings, so the JSON reads back equal. Invalid UTF-8 is replaced.
std::string json_script_text(const Json& j, int indent = -1);
