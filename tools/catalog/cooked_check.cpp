#include "cooked_check.hpp"

#include <algorithm>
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

// Approximate ranges of published energy values of Indian cooked dishes (the INDB's own
// everyday dishes and the Indian food composition and recipe tables, per 100 g as eaten), wide
// enough for the richer versions of each; the first kind a name answers is the one it is held
// to, so the dishes named after another dish ("dal paratha", "dal khichdi", "kadhi pakoda",
// "dahi vada") come first. Their basis, kind by kind: a grain cooked in water holds 2-3 parts
// of water to one of grain (rice dishes, khichdi, pulao, upma, poha); a griddle or steamed
// batter about one (dosa, cheela, idli, puttu, dhokla); a flatbread keeps a third of its
// flour's weight in water and a paratha its ghee; a dal, sambar or sabzi is mostly water or
// vegetable; a fried dough (vada, pakora, poori) keeps 12-25 % of its weight in oil; milk
// sweets are milk boiled down with sugar (kheer), and halwa and ladoo are flour, sugar and
// ghee cooked nearly dry.
const std::vector<Kind> KINDS = {
    {"curd rice", {"curd rice"}, 100, 200},
    {"rice dish", {"lemon rice", "tamarind rice", "fried rice", "jeera rice", "coconut rice", "tomato rice", "vangi bhat"}, 120, 240},
    {"dhokla", {"dhokla", "khaman", "handvo"}, 120, 250},
    {"kadhi", {"kadhi"}, 50, 150},
    {"raita", {"raita"}, 40, 160},
    {"dahi vada", {"dahi vada", "dahi bhalla"}, 100, 220},
    {"biryani", {"biryani"}, 140, 230},
    {"pulao", {"pulao"}, 100, 230},
    {"khichdi", {"khichdi", "khichri", "khitchdi"}, 80, 190},
    {"cheela", {"cheela", "chilla"}, 120, 280},  // the richer ones with a teaspoon of ghee each,
    {"dosa", {"dosa", "pesarattu"}, 150, 260},
    {"uttapam", {"uttapam"}, 140, 240},
    {"idli", {"idli"}, 110, 200},
    {"steamed rice cake", {"puttu", "appam"}, 150, 260},
    {"upma", {"upma"}, 110, 210},
    {"poha", {"poha"}, 120, 220},
    {"paratha", {"paratha", "parantha", "thepla"}, 170, 360},  // stuffed ones are lighter
    {"roti", {"roti", "chapati", "phulka"}, 200, 330},
    {"fried bread", {"poori", "puri", "bhatura"}, 200, 450},  // a poori kneaded with leaves or beetroot is lighter,
    {"vada", {"vada"}, 200, 380},
    {"pakora", {"pakora", "pakoda"}, 180, 420},  // onion and jackfruit fritters reach 400,
    {"sambar", {"sambar"}, 40, 120},
    {"rajma", {"rajma", "rajmah"}, 80, 170},
    {"chole", {"chole", "channa curry", "chickpeas curry"}, 90, 200},
    {"dal", {"dal"}, 50, 170, 2},  // only a dish that is a dal, not one made with dal
    {"sabzi", {"sabzi", "sabji"}, 40, 160},
    {"kheer", {"kheer", "payasam"}, 100, 230},
    {"halwa", {"halwa"}, 140, 450},  // a potato or gourd halwa is mostly the vegetable,
    {"ladoo", {"ladoo"}, 350, 550},
};

// Dishes left outside their kind's range on purpose, with why.
const std::vector<std::pair<std::string_view, std::string_view>> NAMED_EXCEPTIONS = {
    {"BFP153", "the source's recipe puts 500 g of fresh coconut in six appams; the value is that recipe's, not a weighing fault"},
    {"OSR110", "an unniyappam, a sweet of banana, jaggery and rice flour deep-fried in small balls, not a steamed appam; "
               "its energy is a fried sweet's"},
    {"ASC472", "more raw spinach and onion (75 g) than flour and gram flour (50 g): a light vegetable roti, not a plain one; "
               "its cooked weight is corrected for the leaves' water"},
};

// How the weights below are found: the ingredients as weighed, less any cooking water the
// recipe lists, plus the water its dry cereals, millets and pulses take up as the dish is
// cooked, per gram of dry weight: a batter thinned to pour and cooked on a griddle 0.8, a
// steamed idli batter 1.0, a dhokla batter 1.3, soaked poha 1.0, pulao rice 1.8, upma semolina 2.0, a soft khichdi
// or a dal 3.0, soaked and simmered chickpeas 1.2. Flatbreads keep 0.3 of their flour's weight
// in water and lose half the weight of the raw leaves and onion in them on the griddle.
const std::vector<CookedWeight> COOKED_WEIGHTS = {
    {"ASC120", 636, "366 g as listed with no cooking water; 150 g rice takes up 270 g (x 1.8)"},
    {"BFP044", 149, "109 g as listed with no soaking water; 40 g poha takes up 40 g (x 1.0)"},
    {"BFP144", 334, "574 g as listed with 480 ml water; 80 g rice and dal take up 240 g (x 3.0), the rest boils off"},
    {"BFP147", 166, "106 g as listed with no water; 60 g semolina and dal take up 60 g in the steamed batter (x 1.0)"},
    {"BFP148", 249, "145 g as listed with no grinding water; 130 g rice and dal take up 104 g in a griddle batter (x 0.8)"},
    {"BFP152", 376, "272 g as listed with no grinding water; 130 g rice and dal take up 104 g in a griddle batter (x 0.8)"},
    {"BFP185", 204, "356 g as listed with 200 ml water; 40 g dried chickpeas take up 48 g (x 1.2), the rest of the water "
                    "boils off to a thick gravy"},
    {"BFP554", 250, "100 g as listed with no cooking water; 50 g rice and dal take up 150 g in a porridge (x 3.0)"},
    {"BFP578", 323, "143 g as listed with no cooking water; 90 g semolina takes up 180 g (x 2.0)"},
    {"BFP579", 347, "237 g as listed with no water; 110 g semolina and dal take up 110 g in the steamed batter (x 1.0)"},
    {"OSR103", 530, "372 g as listed with no grinding water; 198 g moong and rice take up 158 g in a griddle batter (x 0.8)"},
    {"OSR107", 950, "1273 g as listed with 840 ml water; 172 g quinoa and dal take up 516 g (x 3.0), the rest boils off"},
    {"OSR151", 523, "429 g as listed with 120 ml water; 268 g jowar, rice and dal take up 214 g in a griddle batter (x 0.8)"},
    {"OSR155", 1168, "324 g as listed with no cooking water; 281 g dals take up 843 g (x 3.0)"},
    {"ASC127", 272, "128 g as listed with no cooking water; 80 g rice takes up 144 g (x 1.8)"},
    {"BFP439", 190, "712 g as listed with 600 ml water; 60 g gram dal takes up 78 g in the steamed batter (x 1.3), the rest "
                    "is not in the dhokla"},
    {"ASC472", 106, "129 g as listed; 50 g flours keep 15 g of dough water (x 0.3), 75 g spinach and onion lose half their weight"},
    {"ASC461", 203, "172 g once the oil left in the pan is taken out, with no batter water; 70 g semolina and gram flour "
                    "take up 56 g (x 0.8), 50 g spinach loses half its weight"},
    {"ASC462", 231, "151 g once the oil left in the pan is taken out, with no grinding water; 100 g rice and moong dal take "
                    "up 80 g in a griddle batter (x 0.8)"},
    {"BFP570", 88, "61 g as listed with no batter water; 40 g flours take up 32 g (x 0.8), 10 g bathua leaves lose half "
                   "their weight"},
    {"OSR105", 283, "843 g as listed with the 600 ml of steaming water, which is not in the puttu; 120 g rice flour takes up "
                    "120 g as it is moistened and steamed (x 1.0)"},
    {"ASC282", 204, "410 g as listed; the half cup of water and a third of the milk boil off as kheer is simmered thick"},
    {"ASC288", 189, "256 g as listed; a third of the 200 g milk boils off as kheer is simmered thick"},
    {"ASC289", 189, "256 g as listed; a third of the 200 g milk boils off as kheer is simmered thick"},
    {"ASC290", 222, "305 g as listed; a third of the 250 g milk boils off as kheer is simmered thick"},
    {"ASC291", 284, "389 g as listed; the water and a third of the 250 g milk boil off as kheer is simmered thick"},
    {"BFP334", 205, "274 g as listed; a third of the 200 ml milk boils off as kheer is simmered thick"},
    {"BFP336", 205, "274 g as listed; a third of the 200 ml milk boils off as kheer is simmered thick"},
    {"BFP338", 210, "339 g as listed; the quarter cup of water and a third of the 200 ml milk boil off as kheer is "
                    "simmered thick"},
    {"ASC295", 256, "337 g as listed; 200 g grated carrots cooked down in milk till dry lose 80 g of their water (x 0.4)"},
    {"ASC470", 160, "190 g as listed; the 2 tbsp of water that melts the jaggery boils off as the ladoo mixture is cooked dry"},
    {"BFP110", 188, "274 g as listed with 45 ml dough water; 80 g flour keeps 24 g (x 0.3), 130 g fenugreek leaves and onion "
                    "lose half their weight"},
};

// Words that make a name something other than the cooked dish itself.
const std::vector<std::string_view> NOT_THE_DISH = {"premix", "powder", "mix", "mixture", "chutney", "pickle", "achaar",
                                                    "cookies", "biscuit", "cake", "soup", "cutlet", "burfi", "kofta",
                                                    "dhokli", "filling", "batter", "chat", "chaat", "bhel", "sweet"};

}  // namespace

const std::vector<CookedWeight>& reviewed_cooked_weights() { return COOKED_WEIGHTS; }

void correct_cooked_weights(Model& m, const Sources& s) {
    for (const auto& cw : COOKED_WEIGHTS) {
        const auto d = std::find_if(s.dishes.begin(), s.dishes.end(), [&](const IndbDish& x) { return x.code == cw.code; });
        const auto ss = s.servings.find(cw.code);
        if (d == s.dishes.end() || ss == s.servings.end() || !d->unit_serving_grams || !ss->second.servings) {
            m.dish_cooked.push_back(std::string(cw.code) + ": not corrected (the source has no such dish or no serving weight)");
            continue;
        }
        // The weight the source divided by: its servings times the weight of one.
        const double size = ss->second.size && *ss->second.size > 0 ? *ss->second.size : 1;
        const double source_g = *ss->second.servings * size * *d->unit_serving_grams;
        // A fried dish's values are already per 100 g of the dish without the oil left in the pan.
        const auto fried = m.frying_adjust.find(std::string(cw.code));
        const bool oil_taken_out = fried != m.frying_adjust.end() && m.dish_corrected.count(std::string(cw.code));
        const double values_g = oil_taken_out ? source_g - fried->second.oil_left_g : source_g;
        const double factor = values_g / cw.grams;
        Values v = dish_values(m, *d);
        const Value before = v["calories"];
        for (auto& slot : v.slots)
            if (slot) *slot *= factor;
        m.dish_cooked.push_back(std::string(cw.code) + " " + d->name + ": " + num(before.value_or(0)) + " -> " +
                                num(v["calories"].value_or(0)) + " kcal per 100 g, cooked weight " + num(values_g, 0) + " -> " +
                                num(cw.grams, 0) + " g (" + std::string(cw.reason) + ")");
        m.dish_corrected.insert_or_assign(std::string(cw.code), std::move(v));
        m.dish_serving_factor.insert_or_assign(std::string(cw.code), cw.grams / source_g);
    }
}

Json cooked_dish_check(const Model& m, const Sources& s) {
    Json outside = Json::array(), exceptions = Json::array();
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
        if (*kcal >= kind->low && *kcal <= kind->high) continue;
        const std::string text = d.name + ": " + num(*kcal) + " kcal per 100 g, " + std::string(kind->kind) + " " +
                                 num(kind->low, 0) + "-" + num(kind->high, 0);
        const auto named = std::find_if(NAMED_EXCEPTIONS.begin(), NAMED_EXCEPTIONS.end(), [&](const auto& e) { return e.first == d.code; });
        if (named != NAMED_EXCEPTIONS.end()) exceptions.push_back(text + " (" + std::string(named->second) + ")");
        else outside.push_back(text);
    }
    return Json{{"checked", checked}, {"outside", outside}, {"exceptions", exceptions}};
}

}  // namespace catalog::detail
