#include "curation.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "csv_reader.hpp"

namespace catalog {

namespace {

std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> out;
    std::string cur;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalpha(c)) {
            cur.push_back(static_cast<char>(std::tolower(c)));
        } else if (!cur.empty()) {
            out.push_back(std::move(cur));
            cur.clear();
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

bool contains_sub(std::string_view hay, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return hay.find(n) != std::string_view::npos; });
}

const std::set<std::string, std::less<>> NONVEG_FOOD_WORDS = {
    "anchovies", "anchovy", "anda", "ande", "bacon", "basa", "beef", "bison", "bologna", "bombil", "bratwurst",
    "caribou", "carp", "catfish", "caviar", "cheeseburger", "chicken", "chickens", "chorizo", "clam", "clams", "cod",
    "crab", "crabs", "crayfish", "cuttlefish", "duck", "eel", "egg", "eggs", "elk", "fish", "fishes", "fowl",
    "frankfurter", "frankfurters", "gelatin", "gelatine", "giblets", "goat", "goose", "gosht", "haddock", "halibut",
    "ham", "hamburger", "hamburgers", "herring", "hilsa", "jellyfish", "jerky", "jhinga", "keema", "kheema", "lamb",
    "lard", "liver", "lobster", "machhi", "machli", "mackerel", "meat", "meatball", "meatballs", "meatloaf", "meats",
    "meen", "mince", "moose", "murg", "murgh", "mussel", "mussels", "mutton", "octopus", "oyster", "oysters",
    "pastrami", "pepperoni", "pheasant", "pollock", "pomfret", "pork", "poultry", "prawn", "prawns", "quail", "rabbit",
    "rohu", "roe", "salami", "salmon", "sardine", "sardines", "sausage", "sausages", "scallop", "scallops", "seal",
    "shellfish", "shrimp", "shrimps", "snapper", "squid", "surimi", "surmai", "swordfish", "tallow", "tilapia",
    "trout", "tuna", "turkey", "veal", "venison", "walrus", "whale",
};

// Words after which the next word is not a food of that kind ("chicken masala" is a spice blend).
bool vegetarian_lookalike(const std::string& word, const std::string& next) {
    if ((word == "chicken" || word == "fish" || word == "meat" || word == "mutton") && next == "masala") return true;
    if (word == "chicken" && next == "mushroom") return true;   // a mushroom
    if (word == "turkey" && next == "berry") return true;       // sundakkai, a vegetable
    if (word == "goat" && next == "cheese") return true;
    if ((word == "egg" || word == "eggs") && (next == "replacer" || next == "substitute" || next == "free")) return true;
    if (word == "mince" && (next == "pie" || next == "pies")) return true;
    if ((word == "hamburger" || word == "hamburgers") && (next == "bun" || next == "buns" || next == "or" || next == "roll" || next == "rolls"))
        return true;  // the bread
    return false;
}

bool negated(const std::string& previous) {
    static const std::set<std::string, std::less<>> negations = {
        "eggless", "no", "soya", "soy", "mock", "vegan", "veg", "plant", "vegetarian", "meatless", "without",
    };
    return negations.count(previous) > 0;
}

std::string upper_first(std::string s) {
    if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    return s;
}

std::string squeeze_spaces(std::string_view s) {
    std::string out;
    bool space = false;
    for (const char c : trim(s)) {
        if (c == ' ' || c == '\t') {
            space = true;
            continue;
        }
        if (space && !out.empty()) out.push_back(' ');
        space = false;
        out.push_back(c);
    }
    return out;
}

}  // namespace

DisplayName split_display_name(std::string_view raw) {
    const std::string name = squeeze_spaces(raw);
    if (name.empty() || name.back() != ')') return {name, ""};
    // The last parenthesised group at the top level.
    int depth = 0;
    std::size_t open = std::string::npos;
    for (std::size_t i = name.size(); i-- > 0;) {
        if (name[i] == ')') ++depth;
        if (name[i] == '(' && --depth == 0) {
            open = i;
            break;
        }
    }
    if (open == std::string::npos || open == 0) return {name, ""};
    std::string inner = name.substr(open + 1, name.size() - open - 2);
    const std::string english(trim(std::string_view(name).substr(0, open)));
    if (!inner.empty() && inner.front() == '(') {
        // "((Pattagobhi rolls)(curry))": the Indian name is itself followed by a qualifier.
        const auto close = inner.find(')');
        if (close != std::string::npos) inner = inner.substr(1, close - 1) + " " + inner.substr(close + 1);
    }
    inner = squeeze_spaces(inner);
    if (english.empty() || inner.empty() || !std::isupper(static_cast<unsigned char>(inner.front()))) return {name, ""};
    return {upper_first(inner), english};
}

bool names_nonveg_food(std::string_view text) {
    const auto words = words_of(text);
    const bool mushroom = std::any_of(words.begin(), words.end(), [](const std::string& w) { return w.rfind("mushroom", 0) == 0; });
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (!NONVEG_FOOD_WORDS.count(w)) continue;
        if ((w == "oyster" || w == "oysters") && mushroom) continue;
        const std::string next = i + 1 < words.size() ? words[i + 1] : "";
        const std::string prev = i > 0 ? words[i - 1] : "";
        if (vegetarian_lookalike(w, next) || negated(prev)) continue;
        if (w == "egg" && prev == "free") continue;
        return true;
    }
    return false;
}

std::string_view reviewed_nonveg_reason(std::string_view food_name) {
    // Checked against the labelled ingredients of the usual products; a vegetarian variant
    // says so in its name and is left alone.
    static const std::vector<std::pair<std::string_view, std::string_view>> reviewed = {
        {"worcestershire", "Worcestershire sauce is made with anchovies"},
        {"caesar dressing", "Caesar dressing is made with anchovies"},
        {"dressing, caesar", "Caesar dressing is made with anchovies"},
        {"marshmallow", "marshmallows are set with gelatin"},
        {"gummy", "gum sweets are set with gelatin"},
        {"gelatin dessert", "gelatin dessert is gelatin"},
        {"jell-o", "gelatin dessert is gelatin"},
        {"jelly, made with", "a table jelly is set with gelatine"},
        {"mayonnaise", "mayonnaise is made with egg yolk"},
        {"suet", "suet is beef or mutton fat"},
        {"bouillon", "bouillon is made from meat or chicken stock unless it is a vegetable bouillon"},
        {"consomme", "consommé is a clarified meat stock"},
        {"gravy", "gravy is made from meat drippings or stock unless it is a mushroom gravy"},
        {"kimchi", "kimchi is made with fish sauce or salted shrimp"},
        {"refried beans, canned, traditional", "traditional refried beans are cooked in lard"},
        {"fish sauce", "fish sauce is fish"},
        {"oyster sauce", "oyster sauce is made from oysters"},
        {"shrimp paste", "shrimp paste is shrimp"},
    };
    const std::string name = lower(food_name);
    for (const auto& [needle, reason] : reviewed) {
        if (name.find(needle) == std::string::npos) continue;
        // Vegetarian variants and the meat-analogue brands say so in their names.
        if (name.find("vegetable") != std::string::npos || name.find("vegetarian") != std::string::npos ||
            name.find("mushroom") != std::string::npos || name.find("vegan") != std::string::npos ||
            name.find("loma linda") != std::string::npos || name.find("worthington") != std::string::npos ||
            name.find("morningstar") != std::string::npos || name.find("eggless") != std::string::npos ||
            name.find("egg-free") != std::string::npos || name.find("without") != std::string::npos ||
            name.find("imitation") != std::string::npos || name.find("tofu") != std::string::npos ||
            name.find("cholesterol") != std::string::npos)
            continue;
        return reason;
    }
    return {};
}

bool name_test_nonveg(std::string_view recipe_name) {
    std::string text = lower(recipe_name);
    for (const std::string_view drop : {"eggless", "egg-free", "egg free"}) {
        for (auto p = text.find(drop); p != std::string::npos; p = text.find(drop)) text.replace(p, drop.size(), " ");
    }
    static const std::set<std::string, std::less<>> words = {
        "gosht", "murg", "murgh", "meen", "machhi", "machli", "macchi", "jhinga", "keema", "kheema", "anda",
        "ande", "nalli", "chicken", "mutton", "prawn", "prawns", "fish", "egg", "eggs",
    };
    const auto tokens = words_of(text);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::string prev = i > 0 ? tokens[i - 1] : "";
        const bool counted = !(prev == "soya" || prev == "soy" || prev == "veg");
        if (!counted) continue;
        if (words.count(tokens[i])) return true;
        if (tokens[i] == "laal" && i + 1 < tokens.size() && tokens[i + 1] == "maas") return true;
    }
    return false;
}

std::string menu_code_for(std::string_view name, bool veg, std::string_view category) {
    const std::string n = " " + lower(name) + " ";
    if (category == "Non-veg Dishes" || !veg) {
        if (contains_sub(n, {"chicken", "murg", "kozhi", "kodi"})) return "CH";
        if (contains_sub(n, {"fish", "prawn", "shrimp", "crab", "machli", "machhi", "meen", "jhinga"})) return "FS";
        if (contains_sub(n, {"mutton", "lamb", "gosht", "keema", "kheema", "meat"})) return "MT";
        if (contains_sub(n, {"egg", "anda", "omelette", "omlet"})) return "EG";
        if (category == "Non-veg Dishes") return "CH";
    }
    if ((category == "Sabzi & Curries" || category == "Other") &&
        contains_sub(n, {"paneer", "soya", " soy ", "tofu", "chhena", "chenna"}))
        return "PN";
    if ((category == "Rice Dishes" || category == "Other") &&
        contains_sub(n, {"ragi", "jowar", "bajra", "millet", "oats", " oat ", "quinoa", "nachni", "barley", "daliya",
                         "dalia", "kodo", "foxtail", "buckwheat", "kuttu", "amaranth"}))
        return "ML";
    if (category == "South Indian") return "BF";
    if ((category == "Rice Dishes" || category == "Snacks & Starters" || category == "Other") &&
        contains_sub(n, {"poha", "upma", "uppma", "cheela", "chilla", "porridge", "cornflakes", "pancake"}))
        return "BF";
    if (category == "Salads & Sides" &&
        contains_sub(n, {"chutney", "pickle", "achar", "achaar", "aachar", " dip", "sauce", "dressing", "ketchup",
                         "mayonnaise", "puree", "pachadi"}))
        return "CA";
    static const std::pair<std::string_view, std::string_view> legacy[] = {
        {"Sabzi & Curries", "SB"}, {"Rice Dishes", "RC"},       {"Dal & Legumes", "DL"}, {"Breads & Rotis", "RT"},
        {"Snacks & Starters", "SN"}, {"South Indian", "BF"},    {"Sweets & Desserts", "SW"}, {"Beverages", "BV"},
        {"Salads & Sides", "SR"},  {"Soups", "SP"},             {"Other", "SB"},
    };
    for (const auto& [cat, code] : legacy)
        if (cat == category) return std::string(code);
    return "SB";
}

Json build_manifest(const std::vector<CuratedRecipe>& recipes) {
    Json visible = Json::object();
    Json hidden = Json::array();
    Json veg = Json::object();
    std::set<std::string> shown_names;
    for (const auto& r : recipes) {
        if (r.reviewed_nonveg) veg[r.name_key] = 0;
        else if (r.name_test_flips) veg[r.name_key] = 1;
        if (r.broken) {
            hidden.push_back(r.name_key);
            continue;
        }
        const DisplayName dn = split_display_name(r.name);
        if (!shown_names.insert(lower(dn.display)).second) {
            hidden.push_back(r.name_key);
            continue;
        }
        visible[r.name_key] = Json::array(
            {dn.display, dn.subtitle.empty() ? Json(nullptr) : Json(dn.subtitle), menu_code_for(r.name, r.veg, r.dish_category)});
    }
    return {{"visible", std::move(visible)}, {"hidden", std::move(hidden)}, {"veg", std::move(veg)}};
}

}  // namespace catalog
