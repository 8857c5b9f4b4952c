#include "recipe_model.hpp"

#include "common/numbers.hpp"
#include "csv_reader.hpp"

namespace catalog {

bool is_wrapping_material(std::string_view item) {
    const std::string key = master_key(item);
    return key == "banana leaf" || key == "banana leaves";
}

double edible_grams(std::string_view item, Value weight_g) {
    if (is_wrapping_material(item)) return 0;
    return weight_g.value_or(0);
}

std::string master_key(std::string_view item) { return lower(trim(item)); }

StoredMacros stored_macros(const std::vector<WeighedLine>& lines,
                           const std::function<std::optional<MacroValues>(const std::string&)>& master,
                           Value servings, Value yield_factor) {
    std::array<Value, 5> total;
    total.fill(0.0);
    double raw = 0;
    for (const auto& line : lines) {
        const double g = edible_grams(line.item, line.weight_g);
        raw += g;
        const auto m = master(master_key(line.item));
        for (std::size_t i = 0; i < 5; ++i) {
            if (g == 0) continue;  // nothing weighed adds nothing, known or not
            const Value v = m ? (*m)[i] : Value{};
            if (!v || !total[i]) {
                total[i] = std::nullopt;
            } else {
                *total[i] += *v * g / 100;
            }
        }
    }
    const double yf = yield_factor && *yield_factor != 0 ? *yield_factor : 1;
    double cooked = raw * yf;
    if (cooked == 0) cooked = 1;
    const double n = servings && *servings != 0 ? *servings : 1;

    StoredMacros out;
    for (std::size_t i = 0; i < 5; ++i) {
        if (!total[i]) continue;
        out.per_serving[i] = numbers::round_half_even(*total[i] / n, 1);
        out.per_100g[i] = numbers::round_half_even(*total[i] * 100 / cooked, 1);
    }
    out.total_raw_weight_g = numbers::round_half_even(raw, 1);
    out.estimated_cooked_weight_g = numbers::round_half_even(raw * yf == 0 ? 1 : raw * yf, 1);
    return out;
}

}  // namespace catalog
