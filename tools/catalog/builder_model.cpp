#include "builder_model.hpp"

#include <fstream>
#include <stdexcept>

#include "common/numbers.hpp"
#include "curation.hpp"
#include "nutrition/food_categories.hpp"

namespace catalog::detail {

namespace fs = std::filesystem;

// `name_groups` is the lookup of the application's maintenance pass (normalised IFCT and USDA
// names -> group), consulted first so that pass finds every group already in place: the UK and
// US tables of the INDB copy many USDA names, and those foods take USDA's group.
std::string_view group_of(const NameGroups& name_groups, const Food& f) {
    if (const auto it = name_groups.find(food_categories::normalise_name(f.name)); it != name_groups.end()) return it->second;
    std::string_view g;
    if (f.source == "IFCT") g = food_categories::group_for_ifct(f.source_group);
    else if (f.source == "USDA") g = food_categories::group_for_usda(f.source_group);
    else if (!f.code.empty()) {
        // The INDB codes its UK and US foods in IFCT's letter series (G for spices, L for milk),
        // adding U for breads and bakery, V for beverages, W for jams and jellies, X for sauces.
        switch (f.code[0]) {
            case 'A': case 'U': g = "Cereals & Millets"; break;
            case 'B': g = "Pulses & Legumes"; break;
            case 'C': case 'D': case 'F': g = "Vegetables"; break;
            case 'E': g = "Fruits"; break;
            case 'G': case 'X': g = "Spices & Condiments"; break;
            case 'H': g = "Nuts & Seeds"; break;
            case 'I': case 'W': g = "Sweets & Sugars"; break;
            case 'J': g = "Mushrooms"; break;
            case 'L': g = "Dairy"; break;
            case 'M': g = "Eggs"; break;
            case 'N': g = "Poultry"; break;
            case 'O': g = "Meat"; break;
            case 'P': case 'Q': case 'R': case 'S': g = "Fish & Seafood"; break;
            case 'T': g = "Fats & Oils"; break;
            case 'V': g = "Beverages"; break;
            default: break;
        }
    }
    return g.empty() ? food_categories::FALLBACK_GROUP : g;
}

bool veg_of(const NameGroups& groups, const Food& f) {
    return !NONVEG_GROUPS.count(group_of(groups, f)) && !names_nonveg_food(f.name) && reviewed_nonveg_reason(f.name).empty();
}

std::string food_ref(const Food& f) { return f.source + " " + f.code; }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string num(double v, int digits) { return numbers::shortest_text(numbers::round_half_even(v, digits)); }

const Values& values_of(const Model& m, const Food& f) {
    const auto it = m.corrected.find(&f);
    return it == m.corrected.end() ? f.values : it->second;
}

// The per-100 g values of an INDB dish as shipped: the source's, or the corrected ones.
const Values& dish_values(const Model& m, const IndbDish& d) {
    const auto it = m.dish_corrected.find(d.code);
    return it == m.dish_corrected.end() ? d.values : it->second;
}

void write_atomically(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    const fs::path tmp = path.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("Cannot write " + tmp.string());
        out << text;
        out.flush();
        if (!out) throw std::runtime_error("Cannot write " + tmp.string());
    }
    fs::rename(tmp, path);
}

// The master holds every value to 3 decimals; the stored recipe values are computed from
// exactly what it holds, as the application computes them.
Value master_value(const Values& v, std::string_view key) {
    const Value x = v[key];
    if (!x) return x;
    return numbers::round_half_even(*x, 3);
}

}  // namespace catalog::detail
