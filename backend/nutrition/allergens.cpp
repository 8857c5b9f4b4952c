#include "nutrition/allergens.hpp"

#include <algorithm>
#include <string>

#include "common/form_values.hpp"

namespace allergens {

namespace {

// Reviewed by hand. When adding a name, think of the dishes it would flag by accident: "butter"
// is also peanut and cocoa butter, "til" is only ever sesame, "sev" is gram flour and so not
// wheat, while "seviyan" is wheat vermicelli.
const std::vector<Allergen> TABLE = {
    {"peanut",
     {"peanut", "groundnut", "ground nut", "moongphali", "mungfali", "moongfali", "shengdana", "singdana"},
     {"peanut", "groundnut", "ground nut", "moongphali", "mungfali", "moongfali", "shengdana", "singdana",
      "verkadalai", "nilakadalai", "arachis"},
     {},
     {}},
    {"milk",
     {"milk", "dairy", "doodh", "lactose", "dairy product", "milk product", "cow milk", "cow's milk", "casein", "whey"},
     {"milk", "doodh", "dairy", "paneer", "chhena", "chenna", "cottage cheese", "cheese", "curd", "dahi", "yogurt",
      "yoghurt", "ghee", "butter", "buttermilk", "chaas", "chhach", "chach", "mattha", "lassi", "raita", "khoa",
      "khoya", "mawa", "cream", "malai", "kheer", "payasam", "rabri", "rabdi", "basundi", "kulfi", "shrikhand",
      "rasmalai", "rasgulla", "sandesh", "milkshake", "whey", "casein", "lactose", "ice cream"},
     {"coconut milk", "almond milk", "soy milk", "soya milk", "oat milk", "rice milk", "cashew milk", "peanut milk",
      "peanut butter", "cocoa butter", "nut butter", "almond butter", "cashew butter", "apple butter",
      "coconut cream"},
     {"Dairy"}},
    {"wheat",
     {"wheat", "gluten", "atta", "maida", "celiac", "coeliac"},
     {"wheat", "atta", "maida", "suji", "sooji", "rava", "rawa", "semolina", "dalia", "daliya", "seviyan",
      "sevaiyan", "semiya", "vermicelli", "bread", "naan", "chapati", "chapathi", "phulka", "paratha", "parotta",
      "poori", "puri", "bhatura", "kulcha", "pasta", "noodle", "biscuit", "rusk", "barley", "jau", "rye", "gluten",
      "seitan"},
     {},
     {}},
    {"egg", {"egg", "anda", "eggs"}, {"egg", "anda", "omelette", "omelet", "mayonnaise", "meringue"}, {}, {"Eggs"}},
    {"fish",
     {"fish", "machhi", "machli", "macchi", "meen", "salmon", "tuna", "pomfret", "surmai", "rohu", "mackerel",
      "sardine"},
     {"fish", "machhi", "machli", "macchi", "meen", "salmon", "tuna", "pomfret", "surmai", "seer", "rohu",
      "katla", "catla", "hilsa", "ilish", "bhetki", "bombil", "bombay duck", "mackerel", "bangda", "sardine",
      "mathi", "anchovy", "nethili", "karimeen", "tilapia", "basa", "cod", "trout", "herring", "shark"},
     {"cuttle fish", "star fish", "jelly fish", "shell fish", "cray fish"},
     {"Fish & Seafood"}},
    {"shellfish",
     {"shellfish", "prawn", "shrimp", "jhinga", "crab", "lobster"},
     {"prawn", "shrimp", "jhinga", "kolambi", "chemmeen", "crab", "kekda", "lobster", "crayfish", "clam",
      "mussel", "oyster", "scallop", "squid", "octopus", "cuttlefish", "calamari", "shellfish"},
     {},
     {}},
    {"soy", {"soy", "soya", "soybean", "soyabean"}, {"soy", "soya", "soybean", "soyabean", "tofu", "nutrinugget",
                                                      "edamame", "tempeh", "miso"},
     {},
     {}},
    {"sesame", {"sesame", "til", "gingelly", "ellu"}, {"sesame", "til", "gingelly", "gingili", "ellu", "tahini"}, {},
     {}},
    {"nuts",
     {"nuts", "tree nut", "tree nuts", "nut", "dry fruit", "dry fruits"},
     {"almond", "badam", "cashew", "kaju", "walnut", "akhrot", "pistachio", "pista", "hazelnut", "pecan",
      "macadamia", "chilgoza", "brazil nut", "pine nut", "chironji", "charoli"},
     {},
     {}},
};

}  // namespace

std::span<const Allergen> table() { return TABLE; }

const Allergen* by_word(std::string_view word) {
    const std::string w = form_values::ascii_lower(form_values::trim(std::string(word)));
    for (const auto& a : TABLE)
        if (a.label == w || std::find(a.words.begin(), a.words.end(), w) != a.words.end()) return &a;
    return nullptr;
}

}  // namespace allergens
