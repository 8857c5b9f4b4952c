#include "cooked_check.hpp"

#include <string_view>
#include <vector>

#include "services/catalog/food_search_terms.hpp"

namespace catalog::detail {

namespace {

struct Kind {
    std::string_view kind;
    std::vector<std::string_view> words;
    double low, high;  // kcal per 100 g as eaten
    int max_tier = 4;  // how plainly the name must be the kind (food_search_terms::name_tier)
};

// Approximate ranges of published energy values of Indian cooked dishes, wide enough for the
// richer versions of each; the first kind a name answers is the one it is held to, so the
// dishes named after another dish's grain ("dal paratha", "dal khichdi") come first.
const std::vector<Kind> KINDS = {
    {"curd rice", {"curd rice"}, 100, 200},
    {"biryani", {"biryani"}, 140, 230},
    {"pulao", {"pulao"}, 100, 230},
    {"khichdi", {"khichdi", "khichri", "khitchdi"}, 80, 190},
    {"dosa", {"dosa", "pesarattu"}, 150, 260},
    {"uttapam", {"uttapam"}, 140, 240},
    {"idli", {"idli"}, 110, 200},
    {"upma", {"upma"}, 110, 210},
    {"poha", {"poha"}, 120, 220},
    {"paratha", {"paratha", "parantha"}, 170, 360},  // stuffed ones are lighter
    {"roti", {"roti", "chapati", "phulka"}, 200, 330},
    {"sambar", {"sambar"}, 40, 120},
    {"rajma", {"rajma", "rajmah"}, 80, 170},
    {"chole", {"chole", "channa curry", "chickpeas curry"}, 90, 200},
    {"dal", {"dal"}, 50, 170, 2},  // only a dish that is a dal, not one made with dal
    {"sabzi", {"sabzi", "sabji"}, 40, 160},
};

// Words that make a name something other than the cooked dish itself.
const std::vector<std::string_view> NOT_THE_DISH = {"premix", "powder", "mix", "mixture", "chutney", "pickle", "achaar",
                                                    "cookies", "biscuit", "cake", "soup", "cutlet", "vada", "kheer",
                                                    "halwa", "ladoo", "burfi", "pakoda", "pakodies", "kofta", "dhokli",
                                                    "poori", "masala", "batter", "chat", "cheela", "chilla", "sweet"};

}  // namespace

Json cooked_dish_check(const Model& m, const Sources& s) {
    Json outside = Json::array();
    int checked = 0;
    for (const auto& d : s.dishes) {
        const std::string name = food_search_terms::fold(d.name);
        bool excluded = false;
        for (const auto w : NOT_THE_DISH) excluded = excluded || food_search_terms::name_tier(name, w) <= 4;
        if (excluded) continue;
        const Kind* kind = nullptr;
        for (const auto& k : KINDS) {
            for (const auto w : k.words)
                if (food_search_terms::name_tier(name, w) <= k.max_tier) kind = &k;
            if (kind) break;
        }
        if (!kind) continue;
        const auto kcal = dish_values(m, d)["calories"];
        if (!kcal) continue;
        ++checked;
        if (*kcal < kind->low || *kcal > kind->high)
            outside.push_back(d.name + ": " + num(*kcal) + " kcal per 100 g, " + std::string(kind->kind) + " " + num(kind->low, 0) +
                              "-" + num(kind->high, 0));
    }
    return Json{{"checked", checked}, {"outside", outside}};
}

}  // namespace catalog::detail
