#include "correction_batches.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "catalog_builder.hpp"
#include "common/numbers.hpp"

namespace catalog::detail {

namespace fs = std::filesystem;

namespace {

Json value_json(const Value& v) { return v ? Json(*v) : Json(nullptr); }

std::string master_column_of(std::string_view value_key) {
    for (const auto& [col, key] : master_columns())
        if (key == value_key) return col;
    return {};
}

}  // namespace

// One entry per corrected master row: what the row's linked food said, what replaces it, why,
// and where the new value comes from.
Json batch_entries(const Model& m) {
    std::vector<std::pair<std::string, Json>> entries;
    for (const auto& row : m.master) {
        const auto it = m.corrections.find(row.food);
        if (it == m.corrections.end()) continue;
        Json values = Json::object(), previous = Json::object(), reasons = Json::array(), refs = Json::array();
        for (const auto& c : it->second) {
            for (std::size_t i = 0; i < c.values.size(); ++i) {
                const std::string col = master_column_of(c.values[i].first);
                if (col.empty()) continue;
                Values now, before;
                now[c.values[i].first] = c.values[i].second;
                before[c.values[i].first] = c.previous[i].second;
                values[col] = value_json(master_value(now, c.values[i].first));
                previous[col] = value_json(master_value(before, c.values[i].first));
            }
            reasons.push_back(c.reason);
            refs.push_back(c.reference);
        }
        if (values.empty()) continue;
        entries.emplace_back(row.key, Json{{"name_key", row.key},
                                           {"name", row.name},
                                           {"values", values},
                                           {"previous", previous},
                                           {"food", {{"table", row.food->source}, {"code", row.food->code}, {"name", row.food->name}}},
                                           {"reason", join([&] {
                                                std::vector<std::string> r;
                                                for (const auto& x : reasons) r.push_back(x.get<std::string>());
                                                return r;
                                            }(), "; ")},
                                           {"source", refs.size() == 1 ? refs[0] : refs}});
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::array();
    for (auto& [k, e] : entries) out.push_back(std::move(e));
    return out;
}

void write_batches(const fs::path& dir, const Json& entries) {
    const std::size_t n = entries.size();
    const std::size_t per = (n + BATCH_COUNT - 1) / BATCH_COUNT;
    for (int b = 1; b <= BATCH_COUNT; ++b) {
        Json part = Json::array();
        for (std::size_t i = (b - 1) * per; per && i < std::min(n, b * per); ++i) part.push_back(entries[i]);
        const Json file = {{"batch", batch_file_name(b).substr(0, 9)},
                           {"batch_id", "ingredients-001-015-reviewed"},
                           {"entries", std::move(part)}};
        write_atomically(dir / "ingredient_audit" / batch_file_name(b), file.dump(2) + "\n");
    }
}

}  // namespace catalog::detail
