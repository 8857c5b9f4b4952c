#include "recipe_review.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "common/numbers.hpp"
#include "csv_reader.hpp"

namespace catalog {

namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

bool says_frying(std::string_view text) {
    const std::string t = lower(text);
    // "for fryng" is the source's own typing.
    return contains_any(t, {"for frying", "for deep frying", "for fryng", "to fry", "for deep fry"});
}

// How much oil fried food takes up. Saguy and Pinthus give 8-25 % of the fried product's weight
// for foods fried in the normal temperature range; Makinson et al. measured the uptake by kind:
// starchy, watery plant foods take up the most, animal foods at most 21.8 g per 100 g of dry
// matter (about 6 g per 100 g as bought, at 70 % water), and a batter coat keeps fat out of
// what it covers. The share is of the recipe's ingredients without their water (a dough of
// 100 g flour and 60 g water counts 100 g): doughs and batters (poori, pakora, samosa, vada)
// at 20 %, about 12 % of the dough as fried, in the lower half of the first range; cut
// vegetables, which bring their own water, at 10 %; paneer, egg, meat and fish at the animal
// figure. Where the fried part is only a share of the dish (koftas in their gravy, paneer in a
// pulao, croutons on a soup) the uptake is spread over the whole dish. A cheela is not fried in
// the panful its recipe lists but cooked on a griddle with a teaspoon of oil (5 g) for each of
// about 50 g of flour or ground dal, 10 %.
//   I. S. Saguy, E. J. Pinthus, "Oil uptake during deep-fat frying: factors and mechanism",
//   Food Technology 49(4), 142-145, 152 (1995).
//   J. H. Makinson, H. Greenfield, M. L. Wong, R. B. H. Wills, "Fat uptake during deep-fat
//   frying of coated and uncoated foods", Journal of Food Composition and Analysis 1, 93-101
//   (1987).
const FryingUptake BATTER{"batters and doughs", 0.20};
const FryingUptake VEGETABLE{"vegetables", 0.10};
const FryingUptake PROTEIN{"paneer, egg, meat and fish", 0.06};
const FryingUptake PART{"a fried part in a curry, pulao, soup or chaat", 0.04};
const FryingUptake GRIDDLE{"griddle pancakes (cheela) cooked with a teaspoon of oil", 0.10};

}  // namespace

bool is_frying_medium(const IndbLine& line) {
    if (says_frying(line.amount_org) || says_frying(line.unit_org)) return true;
    if (trim(line.amount_org).empty() && says_frying(line.ingredient_name)) return true;
    // Recipes whose method fries in the listed fat although the amount does not say so.
    struct Reviewed {
        std::string_view recipe_code, food;
    };
    static constexpr Reviewed reviewed[] = {
        {"OSR063", "oil"},   // Fish orly: fillets deep-fried in batter in the 500 ml listed
        {"OSR016", "ghee"},  // Mango malpua: the pancakes are fried in the 2 cups of ghee listed
    };
    const std::string food = lower(line.food_name);
    return std::any_of(std::begin(reviewed), std::end(reviewed),
                       [&](const Reviewed& r) { return line.recipe_code == r.recipe_code && food.find(r.food) != std::string::npos; });
}

const std::vector<FryingUptake>& frying_uptakes() {
    static const std::vector<FryingUptake> all = {BATTER, VEGETABLE, PROTEIN, PART, GRIDDLE};
    return all;
}

std::string_view frying_source() {
    return "Saguy & Pinthus, Food Technology 49(4):142-145 (1995): fried foods take up 8-25 % of their weight in oil; "
           "Makinson et al., J. Food Compos. Anal. 1:93-101 (1987): uptake by kind of food, animal foods at most "
           "21.8 g/100 g dry matter, batters keep fat out";
}

const FryingUptake& frying_uptake(std::string_view recipe_name) {
    const std::string n = lower(recipe_name);
    if (contains_any(n, {"curry", "korma", "pulao", "soup", "kadhi", "raita", "chaat", "bhel", "sweet and sour", "yakhni",
                         "creamed", "dum aloo", "tomato fish", "tomato sauce", "chaman", "sabzi", "dahi vada"}))
        return PART;
    if (contains_any(n, {"cheela", "chilla"})) return GRIDDLE;
    if (contains_any(n, {"pakora", "pakoda", "poori", "puri", "bhatura", "samosa", "kachori", "mathri", "namak paras",
                         "vada", "bonda", "cutlet", "tikki", "kofta", "sev", "murukku", "papdi", "gunjia", "ghujia",
                         "jamun", "mal pua", "fritter", "spring roll", "toast", "burger", "balls", "aigrettes", "muthia",
                         "manchurian", "65", "appam", "roll", "dosa", "uttapam", "finger", "seekh",
                         "scotch"}))
        return BATTER;
    if (contains_any(n, {"paneer", "egg", "fish", "chicken", "mutton", "meat", "keema", "lamb", "kebab", "chops"}))
        return PROTEIN;
    if (contains_any(n, {"okra", "bhindi", "yam", "jackfruit", "kathal", "chips", "potato", "aloo", "banana"})) return VEGETABLE;
    return BATTER;
}

double absorbed_oil_grams(const FryingUptake& uptake, double other_lines_grams, double listed_grams) {
    return std::min(listed_grams, uptake.share * std::max(0.0, other_lines_grams));
}

std::string frying_unit_text(std::string_view source_text, const FryingUptake& uptake) {
    std::string words = std::string(trim(source_text));
    if (words.empty()) words = "for frying";
    words = lower(words);
    if (words == "for fryng") words = "for frying";
    return words + " (frying medium: " + numbers::shortest_text(uptake.share * 100) + "% of the food taken up)";
}

// ---- Batch recipes ----

namespace {

// Servings of recipes the source gives no serving count for. A squash is served as one glass
// made from 50 g of concentrate (1 part to 4 parts water); jams, jellies and murabbas by the
// tablespoon (20 g, the USDA household weight of jam); pickles by the teaspoon (5 g); a spice
// blend by the teaspoon (3 g); sauces served at the table by the tablespoon (15 g) and cooking
// sauces by the quarter cup (60 g); the rest of these recipes, soft foods and light meals, by
// the katori or bowl.
const std::vector<BatchServing> BATCH_SERVINGS = {
    {"squash", "1 glass (50 g squash)", 50, "squash concentrate, diluted 1 part to 4 parts water"},
    {"premix", "30 g (dry)", 30, "a dry premix, one portion"},
    {"rice flakes and roasted channa", "30 g (dry)", 30, "a dry premix, one portion"},
    {"candy", "2 pieces", 10, "candied ginger, a few pieces"},
    {"jam", "1 tbsp", 20, "a preserve, eaten by the tablespoon"},
    {"jelly", "1 tbsp", 20, "a preserve, eaten by the tablespoon"},
    {"marmalade", "1 tbsp", 20, "a preserve, eaten by the tablespoon"},
    {"murabba", "1 tbsp", 20, "a preserve, eaten by the tablespoon"},
    {"achaar", "1 tsp", 5, "a pickle, eaten by the teaspoon"},
    {"achar", "1 tsp", 5, "a pickle, eaten by the teaspoon"},
    {"pickle", "1 tsp", 5, "a pickle, eaten by the teaspoon"},
    {"chutney", "1 tbsp", 15, "a cooked chutney kept as a preserve"},
    {"tomato puree", "2 tbsp", 30, "a cooking base, by the tablespoon"},
    {"onion tomato baghar", "2 tbsp", 30, "a tempering for one dish, by the tablespoon"},
    {"baghar", "1 tsp", 5, "a tempering of seeds in oil, by the teaspoon"},
    {"tadka", "1 tsp", 5, "a tempering of seeds in oil, by the teaspoon"},
    {"masala", "1 tsp", 3, "a spice blend, by the teaspoon"},
    {"powder", "1 tsp", 3, "a spice blend, by the teaspoon"},
    {"spice blend", "1 tsp", 3, "a spice blend, by the teaspoon"},
    {"ketchup", "1 tbsp", 15, "a table sauce, by the tablespoon"},
    {"mayonnaise", "1 tbsp", 15, "a table sauce, by the tablespoon"},
    {"dressing", "1 tbsp", 15, "a table sauce, by the tablespoon"},
    {"tomato sauce", "1 tbsp", 15, "a table sauce, by the tablespoon"},
    {"chilli sauce", "1 tbsp", 15, "a table sauce, by the tablespoon"},
    {"barbeque sauce", "1 tbsp", 15, "a table sauce, by the tablespoon"},
    {"tartare sauce", "1 tbsp", 15, "a table sauce, by the tablespoon"},
    {"cherry sauce", "1 tbsp", 15, "a table sauce, by the tablespoon"},
    {"sauce", "1/4 cup", 60, "a cooking sauce, by the quarter cup"},
    {"dip", "2 tbsp", 30, "a dip, by the tablespoon"},
    {"icing", "1 tbsp", 20, "an icing, by the tablespoon"},
    {"frosting", "1 tbsp", 20, "an icing, by the tablespoon"},
    {"pastry", "1 portion", 50, "a pastry case or crust, one portion"},
    {"cake", "1 slice", 50, "a cake, one slice"},
    {"soup", "1 bowl", 200, "a soup, one bowl"},
    {"pasta", "1 plate", 200, "a pasta dish, one plate"},
    {"noodles", "1 cup", 150, "cooked noodles, one cup"},
    {"khichdi", "1 katori", 150, "a soft meal, one katori"},
    {"khichri", "1 katori", 150, "a soft meal, one katori"},
    {"dalia", "1 katori", 150, "a porridge, one katori"},
    {"poha", "1 katori", 150, "a light meal, one katori"},
    {"curd", "1 katori", 150, "a light meal, one katori"},
    {"banana", "1 katori", 150, "a soft food, one katori"},
    {"stewed", "1 katori", 150, "stewed fruit, one katori"},
    {"dal", "1 katori", 150, "a dal, one katori"},
};

}  // namespace

std::optional<BatchServing> whole_batch_serving(std::string_view recipe_code) {
    // The serving table counts these as one serving of the whole batch (a cup of dressing, a
    // box of chutney, a whole cake).
    static const std::map<std::string, BatchServing, std::less<>> reviewed = {
        {"BFP310", {"", "1 tbsp", 15, "a dressing; the serving table counts the whole 3/4 cup as one serving"}},
        {"BFP312", {"", "1 tbsp", 15, "a mayonnaise; the serving table counts the whole cup as one serving"}},
        {"OSR081", {"", "1 tbsp", 15, "a chutney; the serving table counts the whole box as one serving"}},
        {"OSR127", {"", "1 slice", 70, "a cake; the serving table counts the whole cake as one serving"}},
        {"OSR146", {"", "1 piece", 100, "a savoury cake; the serving table counts the whole handvo as one serving"}},
        {"OSR094", {"", "1 portion", 150, "a souffle; the serving table counts the whole dish as one serving"}},
    };
    const auto it = reviewed.find(recipe_code);
    if (it == reviewed.end()) return std::nullopt;
    return it->second;
}

std::optional<BatchServing> batch_serving(std::string_view recipe_name) {
    const std::string n = lower(recipe_name);
    for (const auto& s : BATCH_SERVINGS)
        if (n.find(s.keyword) != std::string::npos) return s;
    return std::nullopt;
}

double batch_servings(double cooked_grams, const BatchServing& serving) {
    if (serving.grams <= 0) return 1;
    return std::max(1.0, numbers::round_half_even(cooked_grams / serving.grams, 0));
}

bool is_fat_or_oil(std::optional<double> kcal, std::optional<double> fat_g) {
    if (!kcal || !fat_g || *kcal <= 0) return false;
    return *fat_g * 9 >= FAT_ENERGY_SHARE * *kcal;
}

std::string_view sanity_exception(std::string_view name_key) {
    static const std::map<std::string, std::string, std::less<>> exceptions = {
        {"appam", "as the source writes it: 500 g fresh coconut for six large appams, two servings of three"},
        {"kiwi granola pudding", "as the source serves it: two large bowls, each with 175 g granola and 180 g cream"},
    };
    const auto it = exceptions.find(name_key);
    return it == exceptions.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace catalog
