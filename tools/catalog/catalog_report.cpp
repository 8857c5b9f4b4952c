#include "catalog_report.hpp"

#include <sstream>

#include "csv_reader.hpp"
#include "curation.hpp"
#include "nutrition/nutrients.hpp"
#include "recipe_review.hpp"

namespace catalog::detail {

SanityResult sanity_check(const Model& m, const Sources& s) {
    SanityResult out;
    auto judge = [&](const std::string& what, const std::string& name_key, const std::vector<std::string>& breaches) {
        if (breaches.empty()) return;
        const std::string text = what + ": " + join(breaches, ", ");
        if (const auto reason = sanity_exception(name_key); !reason.empty()) out.exceptions.push_back(text + " (" + std::string(reason) + ")");
        else out.faults.push_back(text);
    };
    for (const auto& r : m.recipes) {
        const auto& serving = r.macros.per_serving;
        const auto& per100 = r.macros.per_100g;
        std::vector<std::string> breaches;
        if (serving[0] && *serving[0] > MAX_KCAL_PER_SERVING) breaches.push_back(num(*serving[0]) + " kcal per serving");
        if (serving[3] && *serving[3] > MAX_FAT_PER_SERVING_G) breaches.push_back(num(*serving[3]) + " g fat per serving");
        if (per100[0] && *per100[0] > MAX_KCAL_PER_100G && !is_fat_or_oil(per100[0], per100[3]))
            breaches.push_back(num(*per100[0]) + " kcal per 100 g");
        judge("recipe " + r.code + " " + r.name, r.name_key, breaches);
    }
    for (const auto& d : s.dishes) {
        const Values& v = dish_values(m, d);
        const Value kcal = v["calories"];
        if (kcal && *kcal > MAX_KCAL_PER_100G && !is_fat_or_oil(kcal, v["fat_g"]))
            judge("dish " + d.code + " " + d.name, lower(d.name), {num(*kcal) + " kcal per 100 g"});
    }
    return out;
}

namespace {

std::string coverage_report(const Model& m, const Sources& s) {
    std::ostringstream out;
    out << "Nutrient coverage (rows with a value / rows):\n";
    const std::vector<std::pair<std::string, const std::vector<Food>*>> lists = {
        {"IFCT", &s.ifct}, {"USDA", &s.usda.foods}, {"UKFCT", &s.uk}, {"USFCT", &s.us}};
    out << "  key";
    for (const auto& [name, list] : lists) out << "  " << name;
    out << "  INDB dishes\n";
    for (const auto key : nutrients::ALL_KEYS) {
        out << "  " << key;
        for (const auto& [name, list] : lists) {
            std::size_t known = 0;
            for (const auto& f : *list) known += values_of(m, f)[key].has_value();
            out << "  " << known << "/" << list->size();
        }
        std::size_t known = 0;
        for (const auto& d : s.dishes) known += d.values[key].has_value();
        out << "  " << known << "/" << s.dishes.size() << "\n";
    }
    return out.str();
}

}  // namespace

std::string report_text(const Model& m, const Sources& s, const Json& counts, const Json& manifest, const Json& entries,
                        const UnitConverter& units) {
    std::ostringstream out;
    out << "Quorvina catalog report\n=======================\n\nSources used:\n";
    for (const auto& u : s.used) out << "  " << u << "\n";
    out << "Sources missing:\n";
    if (s.missing.empty()) out << "  none\n";
    for (const auto& u : s.missing) out << "  " << u << "\n";

    out << "\nIngredients per source and group:\n";
    for (const auto& [source, info] : counts.at("ingredients").items()) {
        out << "  " << source << ": " << info.at("rows").get<int>() << "\n";
        for (const auto& [g, n] : info.at("groups").items()) out << "    " << g << ": " << n.get<int>() << "\n";
    }
    out << "\nINDB dishes: " << counts.at("dishes").at("rows").get<int>() << "\n";
    for (const auto& [c, n] : counts.at("dishes").at("categories").items()) out << "    " << c << ": " << n.get<int>() << "\n";
    if (counts.contains("staples")) {
        const Json& st = counts.at("staples");
        out << "\nStaples made from the tables' own foods (curated dishes with recipe lines): " << st.at("added").size() << "\n";
        for (const auto& a : st.at("added")) out << "  " << a.get<std::string>() << "\n";
        for (const auto& l : st.at("left_out")) out << "  left out: " << l.get<std::string>() << "\n";
    }
    out << "\nRecipes: " << m.recipes.size() << ", lines: " << m.lines_total << ", weighed: " << m.lines_weighed
        << ", not weighed: " << m.unconverted.size() << ", linked to no food: " << m.lines_unlinked
        << "\nIngredient master rows: " << m.master.size() << "\n\n";
    out << coverage_report(m, s);

    out << "\nHousehold measures used (lines):\n";
    for (const auto& [method, n] : m.conversion_methods) out << "  " << n << "  " << method << "\n";
    out << "\nLines that could not be weighed (weight left empty):\n";
    for (const auto& u : m.unconverted) out << "  " << u << "\n";
    out << "\nLines relinked by the review:\n";
    for (const auto& r : m.relinked) out << "  " << r << "\n";
    out << "\nLines whose food name differs from the linked food (kept):\n";
    for (const auto& r : m.mismatches) out << "  " << r << "\n";
    if (!m.collisions.empty()) {
        out << "\nFood codes held by two tables (the first is used):\n";
        for (const auto& c : m.collisions) out << "  " << c << "\n";
    }
    out << "\nYield factors not derived (serving data inconsistent with the lines):\n";
    for (const auto& y : m.yields_rejected) out << "  " << y << "\n";

    out << "\nFrying medium: lines that list the oil a recipe fries in (\"for frying\", \"for deep frying\", \"to fry\")\n"
           "count only the oil the food takes up, as a share of the weight of the recipe's other lines:\n";
    for (const auto& u : frying_uptakes()) out << "  " << num(u.share * 100) << "%  " << u.kind << "\n";
    out << "  Source: " << frying_source() << "\n";
    out << "  Lines (" << m.frying.size() << "):\n";
    for (const auto& f : m.frying) out << "    " << f << "\n";
    out << "  INDB dishes of these recipes, per 100 g (" << m.dish_frying.size() << "):\n";
    for (const auto& f : m.dish_frying) out << "    " << f << "\n";
    out << "\nServings of batch recipes the serving table gives no count for (" << m.batch_servings.size() << "):\n";
    for (const auto& b : m.batch_servings) out << "  " << b << "\n";
    out << "Recipes still without a serving count: " << m.no_servings.size() << "\n";
    {
        // The count the serving table gives is the count the recipe keeps, unless reviewed above.
        int same = 0, one = 0;
        std::vector<std::string> differ;
        for (const auto& r : m.recipes) {
            const auto ss = s.servings.find(r.code);
            if (ss == s.servings.end() || !ss->second.servings || *ss->second.servings <= 0) continue;
            if (r.servings && *r.servings == *ss->second.servings) {
                ++same;
                one += *r.servings == 1;
            } else {
                differ.push_back(r.code + " " + r.name + ": table " + num(*ss->second.servings) + ", catalog " +
                                 (r.servings ? num(*r.servings) : std::string("none")));
            }
        }
        out << "Recipes with the serving table's count: " << same << " (" << one << " of them 1 serving); differing: "
            << differ.size() << "\n";
        for (const auto& d : differ) out << "  " << d << "\n";
    }
    for (const auto& b : m.no_servings) out << "  " << b << "\n";

    out << "\nLocal names (aliases of IFCT ingredients): " << counts.at("aliases").at("rows").get<int>() << " aliases of "
        << counts.at("aliases").at("foods").get<int>() << " foods\n";
    for (const auto& [lang, n] : counts.at("aliases").at("languages").items()) out << "  " << lang << ": " << n.get<int>() << "\n";
    for (const auto& c : counts.at("aliases").at("codes_not_in_ifct")) out << "  not in the IFCT table: " << c.get<std::string>() << "\n";
    for (const auto& u : counts.at("aliases").at("parts_not_understood")) out << "  not read: " << u.get<std::string>() << "\n";

    out << "\nSanity limits: no recipe above " << num(MAX_KCAL_PER_SERVING) << " kcal or " << num(MAX_FAT_PER_SERVING_G)
        << " g fat per serving, no recipe or dish above " << num(MAX_KCAL_PER_100G)
        << " kcal per 100 g unless it is a fat or oil (fat gives " << num(FAT_ENERGY_SHARE * 100) << "% of its energy or more)\n";
    out << "  Breaches: " << counts.at("sanity").at("faults").size() << "\n";
    for (const auto& f : counts.at("sanity").at("faults")) out << "    " << f.get<std::string>() << "\n";
    out << "  Reviewed exceptions: " << counts.at("sanity").at("exceptions").size() << "\n";
    for (const auto& f : counts.at("sanity").at("exceptions")) out << "    " << f.get<std::string>() << "\n";
    if (counts.contains("cooked_check")) {
        const Json& c = counts.at("cooked_check");
        out << "  Everyday cooked dishes against the energy of their kind per 100 g as eaten: " << c.at("checked").get<int>()
            << " checked\n";
        out << "    Breaches: " << c.at("outside").size() << "\n";
        for (const auto& f : c.at("outside")) out << "      " << f.get<std::string>() << "\n";
        out << "    Named exceptions: " << c.at("exceptions").size() << "\n";
        for (const auto& f : c.at("exceptions")) out << "      " << f.get<std::string>() << "\n";
        out << "  INDB dishes weighed again as cooked (their source divided by the weight of the ingredients as listed), "
            << "per 100 g, each serving keeping what it held (" << m.dish_cooked.size() << "):\n";
        for (const auto& f : m.dish_cooked) out << "    " << f << "\n";
    }

    out << "\nCorrections made by the review (applied to the ingredients and the master):\n";
    for (const Food* food : m.corrected_foods) {
        for (const auto& c : m.corrections.at(food)) {
            out << "  " << food_ref(*food) << " " << food->name << ": ";
            std::vector<std::string> parts;
            for (std::size_t i = 0; i < c.values.size(); ++i)
                parts.push_back(c.values[i].first + " " + (c.previous[i].second ? num(*c.previous[i].second, 3) : "unknown") +
                                " -> " + (c.values[i].second ? num(*c.values[i].second, 3) : "unknown"));
            out << join(parts, ", ") << " (" << c.reason << ")\n";
        }
    }
    out << "Correction batch entries (master rows): " << entries.size() << "\n";
    const auto unusable = units.unusable_rules();
    if (!unusable.empty()) out << "\nHousehold rules without a usable measure: " << join(unusable, ", ") << "\n";

    out << "\nNot vegetarian by review (the name test takes them for vegetarian):\n";
    for (const auto* list : {&s.ifct, &s.usda.foods, &s.uk, &s.us})
        for (const auto& f : *list)
            if (const auto reason = reviewed_nonveg_reason(f.name);
                !reason.empty() && !NONVEG_GROUPS.count(group_of(m.name_groups, f)) && !names_nonveg_food(f.name))
                out << "  " << food_ref(f) << " " << f.name << ": " << reason << "\n";
    for (const auto& r : m.recipes)
        if (r.reviewed_nonveg) out << "  recipe " << r.code << " " << r.name << ": a line's food is on the list above\n";

    out << "\nCuration: " << manifest.at("visible").size() << " shown, " << manifest.at("hidden").size() << " hidden, "
        << manifest.at("veg").size() << " vegetarian flags the manifest sets (1: kept against the name test, 0: a reviewed food)\n";
    for (const auto& k : manifest.at("hidden")) out << "  hidden: " << k.get<std::string>() << "\n";
    for (const auto& [k, v] : manifest.at("veg").items()) out << "  veg " << v.get<int>() << ": " << k << "\n";
    return out.str();
}

}  // namespace catalog::detail
