#include "services/catalog/food_search_terms.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

namespace food_search_terms {

namespace {

// Words inside a group are interchangeable in search; entries with a space are phrases. Indian
// words come with the spellings clients and cookbooks use and with the name the food tables
// give the same food (IFCT's "Bengal gram" is chana, "Red gram" is toor, "Rice flakes" poha).
const std::vector<std::vector<std::string_view>> SYNONYMS = {
    {"dahi", "curd", "yogurt", "yoghurt", "thayir", "perugu"},
    {"chaas", "chhaas", "chhach", "chach", "mattha", "majjige", "moru", "buttermilk"},
    {"badam", "almond"},
    {"akhrot", "walnut"},
    {"kaju", "cashew"},
    {"pista", "pistachio"},
    {"kishmish", "raisin"},
    {"khajoor", "khajur", "dates"},
    {"anjeer", "anjir", "fig"},
    {"makhana", "fox nut", "lotus seed"},
    {"moongphali", "mungfali", "peanut", "groundnut"},
    {"chana", "channa", "chane", "kala chana", "bengal gram", "chickpea"},
    {"chole", "chhole", "kabuli chana", "safed channa", "garbanzo"},
    {"rajma", "rajmah", "kidney bean"},
    {"lobia", "cowpea", "black eyed"},
    {"moong", "mung", "green gram"},
    {"masoor", "masur", "red lentil", "lentil"},
    {"toor", "tuvar", "toovar", "arhar", "pigeon pea", "red gram"},
    {"urad", "urd", "black gram"},
    {"dal", "daal", "dhal"},
    {"besan", "gram flour", "chickpea flour", "bengal gram flour"},
    {"atta", "wheat flour"},
    {"maida", "refined flour"},
    {"suji", "sooji", "rava", "semolina"},
    {"dalia", "daliya", "broken wheat", "cracked wheat"},
    {"jowar", "jwari", "jowari", "sorghum"},
    {"bajra", "bajri", "pearl millet"},
    {"ragi", "nachni", "finger millet"},
    {"makki", "makka", "maize"},
    {"poha", "pohe", "aval", "avalakki", "flattened rice", "beaten rice", "rice flakes"},
    {"murmura", "puffed rice"},
    {"sabudana", "sago", "tapioca"},
    {"upma", "uppittu", "uppuma", "uppma"},
    {"idli", "idly", "iddli"},
    {"dosa", "dosai", "dose"},
    {"vada", "wada", "vadai"},
    {"sambar", "sambhar"},
    {"pulao", "pulav", "pilaf"},
    {"biryani", "biriyani"},
    {"paratha", "parantha", "parotta"},
    {"puri", "poori"},
    {"ladoo", "laddu", "laddoo", "ladu"},
    {"halwa", "halva"},
    {"kheer", "payasam"},
    {"aloo", "potato"},
    {"pyaz", "pyaaz", "onion"},
    {"lahsun", "lehsun", "garlic"},
    {"adrak", "ginger"},
    {"haldi", "turmeric"},
    {"jeera", "cumin"},
    {"methi", "fenugreek"},
    {"saunf", "fennel"},
    {"ajwain", "carom"},
    {"palak", "spinach"},
    {"bhindi", "okra", "lady finger", "ladies finger"},
    {"lauki", "ghiya", "dudhi", "bottle gourd"},
    {"tori", "turai", "ridge gourd"},
    {"karela", "bitter gourd"},
    {"baingan", "baigan", "brinjal", "eggplant"},
    {"gobhi", "gobi", "cauliflower"},
    {"patta gobhi", "cabbage"},
    {"matar", "mutter", "peas"},
    {"gajar", "carrot"},
    {"mooli", "radish"},
    {"shakarkandi", "sweet potato"},
    {"kaddu", "pumpkin"},
    {"tamatar", "tomato"},
    {"kheera", "khira", "cucumber"},
    {"nimbu", "lemon"},
    {"amrood", "amrud", "guava"},
    {"papita", "papaya"},
    {"seb", "apple"},
    {"kela", "banana"},
    {"santra", "orange"},
    {"anar", "pomegranate"},
    {"aam", "mango"},
    {"tarbooz", "watermelon"},
    {"nariyal", "coconut"},
    {"paneer", "cottage cheese"},
    {"doodh", "milk"},
    {"makkhan", "butter"},
    {"anda", "egg"},
    {"murgh", "chicken"},
    {"machli", "machhli", "fish"},
    {"chai", "tea"},
    {"roti", "chapati", "chapatti", "phulka", "fulka", "rotli"},
    {"sabzi", "sabji", "subzi", "subji"},
    {"khichdi", "khichri", "khitchdi", "khichadi", "khichuri"},
    {"chilla", "cheela", "chila"},
};

// Foods a word brings along without being the same food: asking for buttermilk shows lassi too,
// after the buttermilks.
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> RELATED = {
    {"buttermilk", {"lassi"}},
};

struct Index {
    std::unordered_map<std::string, std::set<std::string>> same;     // word -> its groups' union
    std::unordered_map<std::string, std::set<std::string>> related;  // word -> related words
};

const Index& index() {
    static const Index built = [] {
        Index out;
        for (const auto& group : SYNONYMS)
            for (const auto word : group)
                for (const auto other : group) out.same[std::string(word)].insert(std::string(other));
        for (const auto& [word, related] : RELATED)
            for (const auto& same : out.same.count(std::string(word)) ? out.same.at(std::string(word))
                                                                     : std::set<std::string>{std::string(word)})
                for (const auto r : related) out.related[same].insert(std::string(r));
        return out;
    }();
    return built;
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool is_separator(char c) { return c == ',' || c == '(' || c == ')' || c == '/' || c == ';' || c == ':'; }

// The end of a plural-or-plain word that starts at `pos` with `len` characters: the index after
// the word, or npos when the word goes on.
std::size_t word_end(std::string_view name, std::size_t pos, std::size_t len) {
    const std::size_t e = pos + len;
    const auto ends_at = [&](std::size_t at) { return at == name.size() || !is_alnum(name[at]); };
    if (ends_at(e)) return e;
    if (name[e] == 's' && ends_at(e + 1)) return e + 1;
    if (e + 1 < name.size() && name[e] == 'e' && name[e + 1] == 's' && ends_at(e + 2)) return e + 2;
    return std::string_view::npos;
}

std::size_t skip_blanks_forward(std::string_view s, std::size_t i) {
    while (i < s.size() && s[i] == ' ') ++i;
    return i;
}

std::size_t skip_blanks_back(std::string_view s, std::size_t i) {
    while (i > 0 && s[i - 1] == ' ') --i;
    return i;
}

int tier_of(std::string_view name, std::string_view phrase) {
    if (phrase.empty() || phrase.size() > name.size()) return NO_MATCH;
    int best = NO_MATCH;
    const std::size_t name_end = skip_blanks_back(name, name.size());
    for (std::size_t pos = name.find(phrase); pos != std::string_view::npos && best > 0; pos = name.find(phrase, pos + 1)) {
        const bool starts = pos == 0 || !is_alnum(name[pos - 1]);
        const std::size_t end = word_end(name, pos, phrase.size());
        int t;
        if (!starts) {
            t = 6;
        } else if (end == std::string_view::npos) {
            t = 5;
        } else {
            // The part of the name the match sits in, between separators, without its blanks.
            std::size_t part_start = pos;
            while (part_start > 0 && !is_separator(name[part_start - 1])) --part_start;
            const bool head = part_start == 0;
            part_start = skip_blanks_forward(name, part_start);
            std::size_t part_end = end;
            while (part_end < name.size() && !is_separator(name[part_end])) ++part_end;
            part_end = skip_blanks_back(name, part_end);
            const bool whole_part = part_start == pos && part_end == end;
            if (head && whole_part) t = end == name_end ? 0 : 1;
            else if (head && part_end == end) t = 2;
            else if (whole_part) t = 3;
            else t = 4;
        }
        best = std::min(best, t);
    }
    return best;
}

}  // namespace

std::string fold(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

const std::vector<std::vector<std::string_view>>& synonym_table() { return SYNONYMS; }

std::vector<Group> query_groups(std::string_view query) {
    std::vector<std::string> words;
    {
        std::string cur;
        for (const char c : fold(query)) {
            if (is_alnum(c)) {
                cur += c;
            } else {
                if (cur.size() >= 2) words.push_back(cur);
                cur.clear();
            }
        }
        if (cur.size() >= 2) words.push_back(cur);
    }
    const Index& ix = index();
    std::vector<Group> out;
    for (std::size_t i = 0; i < words.size();) {
        std::map<std::string, bool> alternatives;  // text -> related
        std::string typed;
        const auto add = [&](const std::string& w) {
            const auto same = ix.same.find(w);
            const std::set<std::string> words_of = same == ix.same.end() ? std::set<std::string>{w} : same->second;
            for (const auto& s : words_of) alternatives[s] = false;
            for (const auto& s : words_of)
                if (const auto r = ix.related.find(s); r != ix.related.end())
                    for (const auto& rel : r->second) alternatives.emplace(rel, true);
        };
        std::size_t used = 1;
        if (i + 1 < words.size() && ix.same.count(words[i] + " " + words[i + 1])) {
            typed = words[i] + " " + words[i + 1];
            add(typed);
            used = 2;
        } else {
            const std::string& w = words[i];
            typed = w;
            add(w);
            if (w.size() > 4 && w.compare(w.size() - 2, 2, "es") == 0) add(w.substr(0, w.size() - 2));
            if (w.size() > 3 && w.back() == 's') add(w.substr(0, w.size() - 1));
        }
        Group g;
        for (const auto& [text, related] : alternatives) g.push_back({text, related, text == typed});
        out.push_back(std::move(g));
        i += used;
    }
    return out;
}

bool plain_words(std::string_view query) {
    std::size_t word = 0;
    bool any = false;
    for (const char raw : query) {
        const char c = (raw >= 'A' && raw <= 'Z') ? static_cast<char>(raw + 32) : raw;
        if (is_alnum(c)) {
            ++word;
            any = true;
        } else if (c == ' ' || c == '\t') {
            if (word == 1) return false;
            word = 0;
        } else {
            return false;
        }
    }
    return any && word != 1;
}

std::vector<Phrase> phrases(const std::vector<Group>& groups) {
    constexpr std::size_t MAX_PHRASES = 64;
    std::vector<Phrase> out;
    if (groups.empty()) return out;
    // The query's own words first: each group's alternatives are in text order, so the word
    // typed is moved to the front of its group before combining.
    std::vector<Phrase> partial = {{"", false}};
    for (const auto& group : groups) {
        Group g = group;
        std::stable_partition(g.begin(), g.end(), [](const Term& t) { return t.typed; });
        std::vector<Phrase> next;
        for (const auto& p : partial)
            for (const auto& t : g) {
                if (next.size() >= MAX_PHRASES) break;
                next.push_back({p.text.empty() ? t.text : p.text + " " + t.text, p.related || t.related});
            }
        partial = std::move(next);
    }
    return partial;
}

int name_tier(std::string_view name, std::string_view phrase) {
    int t = tier_of(name, phrase);
    // "Plain dosa", "Plain khitchdi": the qualifier names no other food, so the dish is the one
    // the bare word means.
    constexpr std::string_view PLAIN = "plain ";
    if (t > 0 && name.substr(0, PLAIN.size()) == PLAIN) t = std::min(t, tier_of(name.substr(PLAIN.size()), phrase));
    return t;
}

int band(int tier) { return tier <= 0 ? 0 : tier <= 2 ? 1 : tier - 1; }

int best_tier(std::string_view name, const std::vector<Phrase>& list) {
    int best = NO_MATCH;
    for (const auto& p : list) {
        int t = name_tier(name, p.text);
        if (p.related && t < 4) t = 4;
        best = std::min(best, t);
        if (best == 0) break;
    }
    return best;
}

int head_words(std::string_view name) {
    int words = 0;
    bool in_word = false;
    for (const char c : name) {
        if (is_separator(c)) break;
        const bool letter = is_alnum(c) || static_cast<unsigned char>(c) >= 0x80;
        if (letter && !in_word) ++words;
        in_word = letter;
    }
    return words;
}

bool is_processed(std::string_view source, std::string_view name) {
    if (source != "USDA" && source != "USFCT" && source != "UKFCT") return false;
    static constexpr std::string_view PREFIXES[] = {"candies",  "snacks",  "cereals",    "fast foods", "beverages",
                                                    "babyfood", "soup",    "restaurant", "desserts",   "cookies",
                                                    "crackers", "sweets",  "school lunch"};
    const std::string folded = fold(name);
    for (const auto p : PREFIXES)
        if (folded.rfind(p, 0) == 0 && (folded.size() == p.size() || !is_alnum(folded[p.size()]))) return true;
    int run = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        const char c = i < name.size() ? name[i] : ' ';
        if (c >= 'A' && c <= 'Z') {
            ++run;
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            run = -1000;  // a word with lower-case letters or digits is not an acronym
        } else {
            if (run >= 3) return true;
            run = 0;
        }
    }
    return false;
}

}  // namespace food_search_terms
