#include "common/canonical_json.hpp"

#include <vector>

namespace canonical_json {

namespace {

// nlohmann::json keeps object members in a std::map, so converting sorts the keys; its
// number output is already the shortest form that reads back to the same double.
nlohmann::json sorted(const Json& v) {
    switch (v.type()) {
    case Json::value_t::object: {
        nlohmann::json out = nlohmann::json::object();
        for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = sorted(it.value());
        return out;
    }
    case Json::value_t::array: {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& item : v) out.push_back(sorted(item));
        return out;
    }
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>();
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>();
    case Json::value_t::number_float: return v.get<double>();
    default: return nullptr;
    }
}

}  // namespace

std::string dump(const Json& value) {
    return sorted(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

int depth(const Json& value) {
    // Iterative, so a hostile value cannot exhaust the stack here.
    int best = 0;
    std::vector<std::pair<const Json*, int>> todo{{&value, 0}};
    while (!todo.empty()) {
        auto [v, d] = todo.back();
        todo.pop_back();
        if (!v->is_structured()) continue;
        best = std::max(best, d + 1);
        for (const auto& child : *v) todo.emplace_back(&child, d + 1);
    }
    return best;
}

}  // namespace canonical_json
