#include "household.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/numbers.hpp"
#include "csv_reader.hpp"

namespace catalog {

namespace {

// US customary volumes, in which the USDA household measures are stated.
constexpr double US_TSP_ML = 4.92892;
constexpr double US_TBSP_ML = 14.7868;
constexpr double US_CUP_ML = 236.588;
constexpr double US_FL_OZ_ML = 29.5735;

// The INDB recipes measure with metric spoons (5 and 15 ml) and a 240 ml cup.
constexpr double TSP_ML = 5;
constexpr double TBSP_ML = 15;

// A reviewed measure for each line food the recipes weigh by volume or piece. USDA numbers are
// SR28 NDB numbers; "proxy" marks a different food of the same physical form (a ground spice
// for a ground spice, an oil for an oil), whose density is the closest measured figure.
const std::vector<HouseholdRule> RULES = {
    // Salt, water, fats and oils
    {"G528", "02047", "", "", 0, "", "Salt, table"},
    {"G544", "02050", "", "", 0, "", "Vanilla extract"},
    {"G540", "02047", "", "", 0, "", "proxy: table salt for black salt crystals"},
    {"K505", "14555", "", "", 0, "", "Water, bottled, generic"},
    {"T508", "04506", "", "", 0, "", "Oil, sunflower"},
    {"T502", "04053", "", "", 0, "", "Oil, olive"},
    {"T510", "04583", "", "", 0, "", "Oil, mustard"},
    {"T507", "04047", "", "", 0, "", "Oil, coconut"},
    {"T509", "04058", "", "", 0, "", "Oil, sesame"},
    {"T501", "01145", "", "", 0, "", "Butter, without salt"},
    {"T506", "01003", "", "", 0, "", "ghee is butter oil (Butter oil, anhydrous)"},
    {"T504", "04610", "", "", 0, "", "Margarine, regular, 80% fat"},
    // Milk, cream, curd, cheese
    {"L002", "01077", "", "", 0, "", "Milk, whole, 3.25%"},
    {"L519", "01050", "", "", 0, "", "single cream is light (table) cream"},
    {"L512", "01053", "", "", 0, "", "Cream, fluid, heavy whipping"},
    {"L515", "01050", "", "", 0, "", "Cream, fluid, light"},
    {"L520", "01116", "", "", 0, "", "Yogurt, plain, whole milk"},
    {"L517", "01112", "", "", 0, "", "Whey, acid, fluid"},
    {"L505", "", "", "Cheese, processed, plain", 0, "", "INDB's own weight"},
    {"L501", "01017", "", "", 0, "", "Cheese, cream"},
    {"L518", "43274", "", "", 0, "", "Cheese, cream, low fat"},
    {"L513", "01035", "", "", 0, "", "Cheese, provolone (diced)"},
    {"L508", "01095", "", "", 0, "", "Milk, canned, condensed, sweetened"},
    {"L516", "01091", "", "", 0, "", "Milk, dry, nonfat, regular"},
    {"I501", "", "", "Ice creams, vanilla", 0, "", "INDB's own weight (USDA 19095 Ice creams, vanilla)"},
    {"X508", "01056", "", "", 0, "", "proxy: sour cream for a sour-cream dip"},
    // Eggs
    {"M001", "01123", "", "", 0, "", "Egg, whole, raw"},
    {"M003", "01125", "", "", 0, "", "Egg, yolk, raw"},
    // Sugars and sweet things
    {"I502", "19335", "", "", 0, "", "Sugars, granulated"},
    {"I504", "19336", "unsifted", "", 0, "", "Sugars, powdered, unsifted"},
    {"I503", "19334", "packed", "", 0, "", "Sugars, brown, packed"},
    {"I507", "19296", "", "", 0, "", "Honey"},
    {"I505", "19349", "", "", 0, "", "Syrups, corn, dark"},
    {"I001", "", "", "Jaggery", 0, "", "INDB's own weight"},
    {"I509", "19080", "", "", 0, "", "proxy: semisweet chocolate chips for grated plain chocolate"},
    {"V501", "19165", "", "", 0, "", "Cocoa, dry powder, unsweetened"},
    {"V502", "14214", "", "", 0, "", "Coffee, instant, powder"},
    {"W501", "19173", "", "", 0, "", "Gelatin dessert, prepared with water"},
    {"K504", "19177", "", "", 0, "", "Gelatins, dry powder, unsweetened (1 envelope = 1 tbsp)"},
    {"K503", "20027", "", "", 0, "", "proxy: cornstarch, of which custard powder is made"},
    // Leavening and acids
    {"K500", "18369", "", "", 0, "", "Leavening agents, baking powder"},
    {"K501", "18372", "", "", 0, "", "Leavening agents, baking soda"},
    {"U505", "18373", "", "", 0, "", "Leavening agents, cream of tartar"},
    {"G534", "43406", "", "", 0, "", "Yeast extract spread"},
    {"G532", "02053", "", "", 0, "", "Vinegar, distilled"},
    {"G538", "02053", "", "", 0, "", "Vinegar, distilled"},
    // Ground spices and spice blends
    {"G516", "02009", "", "", 0, "", "Spices, chili powder"},
    {"G022", "02009", "", "", 0, "", "proxy: chili powder for crushed dry red chillies"},
    {"G545", "02028", "", "", 0, "", "Spices, paprika"},
    {"G033", "02043", "", "", 0, "", "Spices, turmeric, ground"},
    {"G031", "02030", "ground", "", 0, "", "Spices, pepper, black, ground"},
    {"G527", "02032", "ground", "", 0, "", "Spices, pepper, white, ground"},
    {"G518", "02010", "", "", 0, "", "Spices, cinnamon, ground"},
    {"G023", "02011", "", "", 0, "", "Spices, cloves, ground"},
    {"G020", "02006", "", "", 0, "", "Spices, cardamom, ground"},
    {"G021", "02006", "", "", 0, "", "Spices, cardamom, ground"},
    {"G028", "02025", "", "", 0, "", "Spices, nutmeg, ground"},
    {"G027", "02022", "", "", 0, "", "Spices, mace, ground"},
    {"G554", "02021", "", "", 0, "", "Spices, ginger, ground"},
    {"G524", "02020", "", "", 0, "", "Spices, garlic powder"},
    {"G555", "02026", "", "", 0, "", "Spices, onion powder"},
    {"G533", "02024", "", "", 0, "", "Spices, mustard seed, ground"},
    {"G520", "02015", "", "", 0, "", "Spices, curry powder"},
    {"G515", "02015", "", "", 0, "", "Spices, curry powder"},
    {"G523", "02015", "", "", 0, "", "proxy: curry powder for garam masala (ground spice blend)"},
    {"X517", "02015", "", "", 0, "", "proxy: curry powder for Cajun seasoning (ground spice blend)"},
    {"G019", "02015", "", "", 0, "", "proxy: curry powder for compounded asafoetida powder"},
    {"G535", "02015", "", "", 0, "", "proxy: curry powder for dry mango powder (fine ground powder)"},
    {"G529", "02037", "", "", 0, "", "Spices, saffron"},
    {"G541", "02047", "", "", 0, "", "proxy: table salt for monosodium glutamate crystals"},
    // Whole seeds
    {"G025", "02014", "whole", "", 0, "", "Spices, cumin seed, whole"},
    {"G024", "02013", "", "", 0, "", "Spices, coriander seed"},
    {"G510", "02018", "whole", "", 0, "", "Spices, fennel seed, whole"},
    {"G026", "02019", "", "", 0, "", "Spices, fenugreek seed"},
    {"G032", "02033", "", "", 0, "", "Spices, poppy seed"},
    {"G536", "02005", "", "", 0, "", "proxy: caraway seed for ajwain (carom) seed"},
    {"A512", "02005", "", "", 0, "", "proxy: caraway seed for nigella seed"},
    {"H013", "12220", "whole", "", 0, "", "proxy: whole flaxseed for whole mustard seed (small whole oilseed)"},
    {"G513", "12023", "", "", 0, "", "Seeds, sesame seeds, whole"},
    {"H011", "12023", "", "", 0, "", "Seeds, sesame seeds, whole"},
    {"H506", "12220", "whole", "", 0, "", "proxy: whole flaxseed for chia seed (USDA weighs chia only by the ounce)"},
    {"H500", "12174", "", "", 0, "", "proxy: watermelon seed kernels for melon seeds"},
    // Dried herbs
    {"G526", "02027", "ground", "", 0, "", "Spices, oregano, dried, ground"},
    {"G511", "02003", "ground", "", 0, "", "Spices, basil, dried, ground"},
    {"G531", "02042", "ground", "", 0, "", "Spices, thyme, dried, ground"},
    {"G525", "02036", "", "", 0, "", "Spices, rosemary, dried"},
    {"G521", "02034", "", "", 0, "", "proxy: poultry seasoning (dried herb blend) for mixed herbs"},
    // Fresh herbs, roots, vegetables and fruit
    {"G009", "11165", "", "", 0, "", "Coriander (cilantro) leaves, raw"},
    {"C028", "11297", "", "", 0, "", "Parsley, fresh"},
    {"G016", "02065", "", "", 3.5, "sprig", "Spearmint, fresh; a sprig from Units.csv: one mint leaf 0.5 g, 6-8 leaves make a sprig"},
    {"C020", "", "", "Fenugreek leaves", 0, "", "INDB's own weight"},
    {"G012", "11215", "", "", 0, "", "Garlic, raw"},
    {"G014", "11216", "", "", 0, "", "Ginger root, raw"},
    {"G008", "11670", "", "", 0, "", "Peppers, hot chili, green, raw, chopped"},
    {"G017", "11282", "chopped", "", 0, "", "Onions, raw, chopped"},
    {"D033", "11333", "", "", 0, "", "Peppers, sweet, green, raw"},
    {"D075", "11529", "chopped", "", 0, "", "Tomatoes, red, ripe, raw, chopped"},
    {"D037", "11143", "", "", 0, "", "Celery, raw"},
    {"F006", "11352", "", "", 0, "", "Potatoes, flesh and skin, raw, diced"},
    {"G551", "11972", "", "", 0, "", "Lemon grass (citronella), raw"},
    {"G550", "09156", "", "", 0, "", "Lemon peel, raw"},
    {"G552", "09216", "", "", 0, "", "Orange peel, raw"},
    {"E055", "09286", "", "", 0, "", "Pomegranates, raw, arils"},
    {"E057", "09298", "(not packed)", "", 0, "", "Raisins, seedless"},
    {"E064", "", "", "Tamarind", 0, "", "INDB's own weight"},
    {"E036", "09176", "", "", 0, "", "Mangos, raw"},
    {"E047", "09200", "", "", 0, "", "Oranges, raw, sections"},
    {"E034", "09200", "", "", 0, "", "proxy: orange sections for sweet lime pulp"},
    {"E014", "09070", "without pits", "", 0, "", "Cherries, sweet, raw, without pits"},
    {"D506", "11940", "chopped", "", 0, "", "Pickles, cucumber, sweet, chopped"},
    {"X518", "11174", "", "", 0, "", "Corn, sweet, yellow, canned, cream style"},
    // Juices, drinks, stock
    {"E033", "09152", "", "", 0, "", "Lemon juice, raw"},
    {"E520", "09152", "", "", 0, "", "lemon by the spoon is its juice (Lemon juice, raw)"},
    {"E518", "09206", "", "", 0, "", "Orange juice, raw"},
    {"V509", "09273", "", "", 0, "", "Pineapple juice, unsweetened"},
    {"V500", "09016", "", "", 0, "", "Apple juice, unsweetened"},
    {"V503", "14148", "", "", 0, "", "Beverages, carbonated, cola"},
    {"V505", "14060", "", "", 0, "", "Beverages, energy drink"},
    {"V510", "14355", "", "", 0, "", "Beverages, tea, black, brewed"},
    {"H507", "14016", "", "", 0, "", "Beverages, almond milk"},
    {"H508", "12119", "", "", 0, "", "Nuts, coconut water"},
    {"H501", "12118", "", "", 0, "", "Nuts, coconut milk, canned"},
    {"K502", "14037", "", "", 0, "", "Alcoholic beverage, distilled, 80 proof"},
    {"K506", "06481", "", "", 0, "", "Soup, chicken broth cubes, prepared with water"},
    {"K507", "06700", "", "", 0, "", "Soup, vegetable broth, ready to serve"},
    // The USDA foods the review relinks stock to (by the cup, stock made from cubes).
    {"06481", "06481", "", "", 0, "", "Soup, chicken broth cubes, prepared with water"},
    {"06700", "06700", "", "", 0, "", "Soup, vegetable broth, ready to serve"},
    // Sauces and spreads
    {"X501", "16123", "", "", 0, "", "Soy sauce (shoyu)"},
    {"X503", "11935", "", "", 0, "", "Catsup"},
    {"G517", "11935", "", "", 0, "", "proxy: catsup for bottled chilli sauce"},
    {"X505", "11549", "", "", 0, "", "proxy: canned tomato sauce for homemade tomato sauce"},
    {"X500", "11549", "", "", 0, "", "proxy: canned tomato sauce for an Indian cook-in sauce"},
    {"X504", "11547", "", "", 0, "", "Tomato products, canned, puree"},
    {"X507", "06971", "", "", 0, "", "Sauce, worcestershire"},
    {"X512", "02053", "", "", 0, "", "proxy: vinegar for mint sauce (mint in vinegar)"},
    {"X514", "02046", "", "", 0, "", "Mustard, prepared"},
    {"X515", "02046", "", "", 0, "", "Mustard, prepared"},
    {"X506", "06166", "", "", 0, "", "Sauce, homemade, white, medium"},
    {"X509", "04017", "", "", 0, "", "Salad dressing, thousand island"},
    {"X510", "04120", "", "", 0, "", "Salad dressing, french"},
    {"L507", "04025", "", "", 0, "", "Salad dressing, mayonnaise, regular"},
    // Cereals, flours, pulses, nuts
    {"A018", "20081", "", "", 0, "", "Wheat flour, white, all-purpose"},
    {"A503", "20027", "", "", 0, "", "the UK's cornflour is cornstarch"},
    {"A504", "16157", "", "", 0, "", "Chickpea flour (besan)"},
    {"A505", "20061", "", "", 0, "", "Rice flour, white"},
    {"A022", "20466", "", "", 0, "", "Semolina"},
    {"A014", "", "", "Rice", 0, "", "INDB's own weight"},
    {"A024", "", "", "Vermicelli", 0, "", "INDB's own weight"},
    {"U511", "", "", "Bread crumbs", 0, "", "bread by the spoon is crumbs; INDB's own weight"},
    {"B001", "16056", "", "", 0, "", "Chickpeas (bengal gram), mature seeds, raw"},
    {"B003", "", "", "Urad dal, raw", 0, "", "INDB's own weight"},
    {"H006", "12179", "", "", 0, "", "Coconut meat, dried (desiccated), shredded"},
    {"H007", "12104", "", "", 0, "", "Coconut meat, raw, shredded"},
    {"H001", "12061", "whole", "", 0, "", "Nuts, almonds, whole"},
    {"H018", "12151", "", "", 0, "", "Nuts, pistachio nuts, raw"},
    {"H005", "", "", "Cashewnut", 0, "", "INDB's own weight"},
    {"H505", "12135", "", "", 0, "", "Nuts, mixed nuts"},
    {"H012", "16087", "", "", 0, "", "Peanuts, all types, raw"},
};

struct ParsedAmount {
    double amount = 0;
    std::string unit;
};

// "1tbsp" -> (1, "tbsp"); "0.25 tsp" -> (0.25, "tsp"); "240ml" -> (240, "ml").
std::optional<ParsedAmount> parse_amount(std::string_view text) {
    text = trim(text);
    std::size_t i = 0;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
    if (i == 0) return std::nullopt;
    const auto n = numbers::parse_double(std::string(text.substr(0, i)));
    if (!n || *n <= 0) return std::nullopt;
    return ParsedAmount{*n, std::string(trim(text.substr(i)))};
}

struct MeasureUnit {
    std::string base;         // "tsp", "tbsp", "cup", "fl oz", "ml", "sprig"
    std::string qualifier;    // the rest of the description
    double per_measure = 1;   // units of `base` in one measure ("envelope (1 tbsp)")
};

std::optional<MeasureUnit> measure_unit(std::string_view description) {
    const std::string d = lower(trim(description));
    constexpr std::pair<std::string_view, std::string_view> prefixes[] = {
        {"tablespoon", "tbsp"}, {"teaspoon", "tsp"}, {"tbsp", "tbsp"}, {"tsp", "tsp"}, {"fl oz", "fl oz"},
        {"cup", "cup"},         {"ml", "ml"},        {"sprigs", "sprig"}, {"sprig", "sprig"},
    };
    for (const auto& [prefix, base] : prefixes) {
        if (d.rfind(prefix, 0) != 0) continue;
        const std::string_view rest = std::string_view(d).substr(prefix.size());
        if (!rest.empty() && std::isalpha(static_cast<unsigned char>(rest.front()))) continue;
        return MeasureUnit{std::string(base), std::string(trim(rest))};
    }
    // "envelope (1 tbsp)": a package stated as a spoon measure.
    const auto open = d.find('(');
    const auto close = d.find(')', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && close != std::string::npos) {
        if (const auto inner = parse_amount(std::string_view(d).substr(open + 1, close - open - 1))) {
            if (auto mu = measure_unit(inner->unit); mu && mu->qualifier.empty() && mu->per_measure == 1) {
                mu->qualifier = std::string(trim(std::string_view(d).substr(0, open)));
                mu->per_measure = inner->amount;
                return mu;
            }
        }
    }
    return std::nullopt;
}

double us_volume_ml(std::string_view base) {
    if (base == "tsp") return US_TSP_ML;
    if (base == "tbsp") return US_TBSP_ML;
    if (base == "cup") return US_CUP_ML;
    if (base == "fl oz") return US_FL_OZ_ML;
    if (base == "ml") return 1;
    return 0;
}

std::string fmt(double v, int digits = 3) { return numbers::shortest_text(numbers::round_half_even(v, digits)); }

}  // namespace

const std::vector<HouseholdRule>& household_rules() { return RULES; }

std::string canonical_unit(std::string_view unit) {
    std::string u = lower(trim(unit));
    if (u == "c" || u == "cup" || u == "cups") return "cup";
    if (u == "tsp" || u == "tsps" || u == "teaspoon" || u == "teaspoons") return "tsp";
    if (u == "tbsp" || u == "tbsps" || u == "tablespoon" || u == "tablespoons") return "tbsp";
    if (u == "sprig" || u == "sprigs") return "sprig";
    if (u == "drop" || u == "drops") return "drop";
    if (u == "pinch" || u == "pinches") return "pinch";
    if (u == "gm" || u == "gms" || u == "grams" || u == "gram") return "g";
    return u;
}

UnitsTable parse_units(const std::string& text) {
    UnitsTable out;
    CsvReader csv = CsvReader::from_text(text, "Units.csv");
    std::vector<std::string> row;
    std::string item;
    while (csv.next(row)) {
        const std::string_view first = trim(cell(row, 0));
        if (!first.empty()) item = std::string(first);
        // The first row is the cup itself: "1 cup, 240ml, 240g".
        if (const auto self = parse_amount(item); self && canonical_unit(self->unit) == "cup" && self->amount == 1) {
            if (const auto ml = parse_amount(cell(row, 1)); ml && lower(ml->unit) == "ml") out.cup_ml = ml->amount;
            continue;
        }
        const auto from = parse_amount(cell(row, 1));
        const auto to = parse_amount(cell(row, 2));
        if (!from || !to) continue;
        out.entries.push_back({item, from->amount, from->unit, to->amount, to->unit, std::string(trim(cell(row, 4)))});
    }
    return out;
}

UnitsTable read_units(const std::filesystem::path& path) { return parse_units(csv::read_text(path)); }

UnitConverter::UnitConverter(UnitsTable units,
                             const std::map<std::string, std::vector<HouseholdMeasure>, std::less<>>* usda_measures,
                             std::map<std::string, std::string, std::less<>> usda_names)
    : units_(std::move(units)), usda_(usda_measures), usda_names_(std::move(usda_names)) {
    for (const auto& r : RULES) rules_.emplace(std::string(r.code), &r);
}

std::optional<UnitConverter::Density> UnitConverter::usda_density(const HouseholdRule& rule,
                                                                  std::string_view line_unit) const {
    if (!usda_) return std::nullopt;
    const auto it = usda_->find(rule.usda);
    if (it == usda_->end()) return std::nullopt;
    // Prefer a plain measure ("cup", not "cup, whipped") in the line's own unit; then the
    // larger measures, which state the density more precisely.
    const HouseholdMeasure* m = nullptr;
    int best = 1000;
    for (const auto& candidate : it->second) {
        const auto mu = measure_unit(candidate.description);
        if (!mu || us_volume_ml(mu->base) == 0) continue;
        if (!rule.qualifier.empty() && mu->qualifier.find(rule.qualifier) == std::string::npos) continue;
        const int size_rank = mu->base == "cup" ? 0 : mu->base == "tbsp" ? 1 : mu->base == "fl oz" ? 2 : mu->base == "tsp" ? 3 : 4;
        const bool plain = !rule.qualifier.empty() || mu->qualifier.empty() || mu->qualifier.front() == '(';
        const int score = (plain ? 0 : 100) + (mu->base == line_unit ? 0 : 10 + size_rank);
        if (score < best) {
            best = score;
            m = &candidate;
        }
    }
    if (!m) return std::nullopt;
    const auto mu = measure_unit(m->description);
    const double ml = m->amount * mu->per_measure * us_volume_ml(mu->base);
    std::string name = std::string(rule.usda);
    if (const auto n = usda_names_.find(rule.usda); n != usda_names_.end()) name += " " + n->second;
    return Density{m->grams / ml, "USDA " + name + ": " + fmt(m->amount) + " " + m->description + " = " +
                                      fmt(m->grams, 2) + " g"};
}

std::optional<UnitConverter::Density> UnitConverter::units_density(const HouseholdRule& rule,
                                                                   std::string_view line_unit) const {
    const UnitsEntry* same = nullptr;
    const UnitsEntry* any = nullptr;
    for (const auto& e : units_.entries) {
        if (e.item != rule.units_item || lower(e.value_unit) != "g") continue;
        const std::string u = canonical_unit(e.unit);
        if (u != "tsp" && u != "tbsp" && u != "cup") continue;
        if (!same && u == line_unit) same = &e;
        if (!any) any = &e;
    }
    const UnitsEntry* e = same ? same : any;
    if (!e) return std::nullopt;
    const std::string u = canonical_unit(e->unit);
    const double ml = e->amount * (u == "tsp" ? TSP_ML : u == "tbsp" ? TBSP_ML : units_.cup_ml);
    return Density{e->value / ml, "Units.csv " + e->item + ": " + fmt(e->amount) + " " + e->unit + " = " +
                                      fmt(e->value, 2) + " g"};
}

std::optional<UnitConverter::Density> UnitConverter::density(const HouseholdRule& rule, std::string_view line_unit) const {
    if (!rule.usda.empty()) return usda_density(rule, line_unit);
    if (!rule.units_item.empty()) return units_density(rule, line_unit);
    return std::nullopt;
}

std::optional<double> UnitConverter::piece_grams(const HouseholdRule& rule, std::string_view unit,
                                                 std::string& basis) const {
    if (rule.grams_per_piece > 0 && rule.piece_unit == unit) {
        basis = std::string(rule.note);
        return rule.grams_per_piece;
    }
    if (rule.usda.empty() || !usda_) return std::nullopt;
    const auto it = usda_->find(rule.usda);
    if (it == usda_->end()) return std::nullopt;
    for (const auto& m : it->second) {
        const auto mu = measure_unit(m.description);
        if (mu && mu->base == unit && mu->qualifier.empty()) {
            std::string name = std::string(rule.usda);
            if (const auto n = usda_names_.find(rule.usda); n != usda_names_.end()) name += " " + n->second;
            basis = "USDA " + name + ": " + fmt(m.amount) + " " + m.description + " = " + fmt(m.grams, 2) + " g";
            return m.grams / m.amount;
        }
    }
    return std::nullopt;
}

Conversion UnitConverter::to_grams(std::string_view food_code, std::optional<double> qty, std::string_view unit_text) const {
    if (!qty || !std::isfinite(*qty) || *qty < 0) return {std::nullopt, "no amount"};
    const std::string unit = canonical_unit(unit_text);
    if (unit == "g") return {*qty, "grams"};
    if (unit == "kg") return {*qty * 1000, "kilograms"};
    if (unit == "mg") return {*qty / 1000, "milligrams"};

    double ml = 0;
    const bool volume = unit == "ml" || unit == "l" || unit == "tsp" || unit == "tbsp" || unit == "cup" ||
                        unit == "pinch" || unit == "dash" || unit == "drop";
    if (unit == "ml") ml = *qty;
    else if (unit == "l") ml = *qty * 1000;
    else if (unit == "tsp") ml = *qty * TSP_ML;
    else if (unit == "tbsp") ml = *qty * TBSP_ML;
    else if (unit == "cup") ml = *qty * units_.cup_ml;
    else if (unit == "pinch" || unit == "dash" || unit == "drop") {
        // Units.csv: "1 sprinkle/pinch" and "1 dash" are 0.25 tsp, "4 drops" are 1 tsp.
        double tsp = 0;
        for (const auto& e : units_.entries) {
            const std::string from = lower(e.unit);
            const bool names_it = (unit == "pinch" && from.find("pinch") != std::string::npos) ||
                                  (unit == "dash" && from.find("dash") != std::string::npos) ||
                                  (unit == "drop" && from.find("drop") != std::string::npos && e.amount > 1);
            if (names_it && canonical_unit(e.value_unit) == "tsp") {
                tsp = e.value / e.amount;
                break;
            }
        }
        if (tsp == 0) return {std::nullopt, "Units.csv has no size for a " + unit};
        ml = *qty * tsp * TSP_ML;
    }

    const auto rule_it = rules_.find(food_code);
    const HouseholdRule* rule = rule_it == rules_.end() ? nullptr : rule_it->second;
    if (volume) {
        if (!rule) return {std::nullopt, "no measured weight for a " + unit + " of this food"};
        const std::string line_unit = unit == "pinch" || unit == "dash" || unit == "drop" ? "tsp" : unit;
        const auto d = density(*rule, line_unit == "ml" ? "cup" : line_unit);
        if (!d) return {std::nullopt, "the reviewed measure for this food gives no volume weight"};
        return {ml * d->grams_per_ml, fmt(ml, 2) + " ml at " + fmt(d->grams_per_ml, 4) + " g/ml (" + d->basis + ")", d->basis};
    }
    if (rule) {
        std::string basis;
        if (const auto g = piece_grams(*rule, unit, basis)) return {*qty * *g, fmt(*g, 3) + " g per " + unit + " (" + basis + ")", basis};
    }
    return {std::nullopt, unit.empty() ? "no unit" : "no weight known for a " + unit + " of this food"};
}

std::vector<std::string> UnitConverter::unusable_rules() const {
    std::vector<std::string> out;
    for (const auto& r : RULES) {
        if (r.grams_per_piece > 0) continue;
        if (!density(r, "cup") && !density(r, "tsp")) out.push_back(std::string(r.code) + " (" + std::string(r.note) + ")");
    }
    return out;
}

}  // namespace catalog
