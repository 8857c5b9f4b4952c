#include "services/plans/recommendations_service.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/regex.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "common/form_values.hpp"
#include "nutrition/allergens.hpp"

namespace recommendations_service {

const std::array<std::string_view, 5> FIELDS = {"condition", "keywords", "eat", "avoid", "notes"};

namespace {

struct SeedRow {
    std::string_view condition, keywords, eat, avoid, notes;
};

constexpr SeedRow SEED[] = {
    {"Diabetes (Type 2)", "diabetes,diabetic,sugar,t2dm,blood sugar,madhumeh",
     "Whole grains (oats, jowar, bajra, brown rice), dals & legumes, non-starchy vegetables, high-fibre foods, methi "
     "(fenugreek), low-GI fruits (apple, guava, pear, jamun), nuts, curd.",
     "Sugar, sweets, jaggery, honey, refined flour (maida), excess white rice, fried foods, sugary/soft drinks, fruit "
     "juices, excess potato, very ripe mango/banana.",
     "Prefer small frequent meals; pair carbs with protein/fibre to lower glucose spikes."},
    {"Hypothyroidism", "thyroid,hypothyroid,hypothyroidism,tsh",
     "Adequate protein, selenium-rich nuts (almonds, brazil nuts), whole grains, fruits, cooked vegetables, dairy, "
     "iodised salt (in moderation).",
     "Large amounts of RAW goitrogens (raw cabbage, cauliflower, broccoli), excess soy products, highly processed foods.",
     "Take thyroid medicine on empty stomach; keep ~30-60 min gap before food/tea."},
    {"Hypertension (High BP)", "hypertension,high bp,blood pressure,bp,htn",
     "Fruits & vegetables, low-fat dairy, whole grains, potassium-rich foods (banana, coconut water, leafy greens, sweet "
     "potato), unsalted nuts (DASH pattern).",
     "Salt & high-sodium foods, papad, pickles, chips, packaged/processed foods, excess ghee/fried, excess caffeine.",
     "Aim for low-sodium; read labels for hidden salt."},
    {"PCOS / PCOD", "pcos,pcod,polycystic",
     "Low-GI whole grains, high-fibre foods, lean protein, flax seeds, vegetables, healthy fats (nuts, seeds), cinnamon, "
     "methi.",
     "Sugar, refined carbs (maida, white bread), sugary drinks, fried & processed foods, trans fats.",
     "Weight management & consistent meal timing help hormonal balance."},
    {"High Cholesterol", "cholesterol,dyslipidemia,lipid,triglyceride,ldl",
     "Oats & whole grains, soluble fibre, nuts (almonds, walnuts), flax seeds, fruits & vegetables, mustard/olive oil "
     "(moderate), fish.",
     "Fried foods, excess ghee/butter, red meat, excess egg yolk, full-fat dairy, bakery items & trans fats, coconut oil "
     "in excess.",
     "Focus on soluble fibre and healthy fats; limit saturated fat."},
    {"Fatty Liver (NAFLD)", "fatty liver,nafld,liver,fibrosis",
     "Vegetables, whole grains, legumes, moderate fruits, lean protein, green tea, black coffee (moderate).",
     "Sugar & fructose, alcohol, fried/fatty foods, refined carbs, sugary drinks, sweets.",
     "Gradual weight loss and cutting added sugar are most effective."},
    {"Uric Acid / Gout", "uric acid,gout,hyperuricemia,purine",
     "Plenty of water, low-fat dairy, fruits (cherries, citrus), vegetables, whole grains.",
     "Organ meats, red meat, seafood/shellfish, excess high-purine dals, alcohol (esp. beer), sugary drinks; limit "
     "spinach/mushroom.",
     "Stay well hydrated to help flush uric acid."},
    {"Anemia (Iron deficiency)", "anemia,anaemia,iron deficiency,low hemoglobin,low haemoglobin,hb",
     "Iron-rich foods (green leafy veg, jaggery, dates, ragi, beans, chana), vitamin-C foods (amla, citrus, guava) WITH "
     "meals, egg/meat/liver (if non-veg).",
     "Tea & coffee WITH meals (reduce iron absorption), excess calcium/dairy with iron-rich meals.",
     "Take vitamin C alongside iron foods to boost absorption."},
    {"Constipation", "constipation,bowel,piles",
     "High-fibre foods (whole grains, fruits with skin, vegetables, oats), plenty of water, flax seeds, papaya, "
     "curd/probiotics.",
     "Refined & processed foods, excess dairy, fried foods, low fluid intake.",
     "Increase fibre gradually with adequate water."},
    {"Acidity / GERD", "acidity,acid reflux,gerd,heartburn,gas,bloating",
     "Banana, cold milk, coconut water, buttermilk, cucumber, oats; small frequent meals.",
     "Spicy & oily food, citrus, caffeine, carbonated drinks, excess tomato, late-night heavy meals.",
     "Avoid lying down right after meals; keep dinner light and early."},
};

// Known condition chips and the keyword each contributes (empty: a known chip without one).
constexpr std::pair<std::string_view, std::string_view> CHIP_KEYWORDS[] = {
    {"Type 2 Diabetes", "t2dm"},
    {"Prediabetes", "blood sugar"},
    {"Hypertension", "hypertension"},
    {"Hypothyroidism", "hypothyroidism"},
    {"PCOS / PCOD", "pcos"},
    {"High Cholesterol", "cholesterol"},
    {"Fatty Liver", "fatty liver"},
    {"Gout", "gout"},
    {"Iron Deficiency Anemia", "iron deficiency"},
    {"Acid Reflux / GERD", "gerd"},
    {"Constipation", "constipation"},
    {"Type 1 Diabetes", ""},
    {"Hyperthyroidism", ""},
    {"Chronic Kidney Disease", ""},
    {"Irritable Bowel Syndrome", ""},
    {"Celiac Disease", ""},
    {"Lactose Intolerance", ""},
    {"Osteoporosis", ""},
};

constexpr std::pair<std::string_view, std::string_view> CONDITION_ALIASES[] = {
    {"prediabet", "blood sugar"},      {"pre-diabet", "blood sugar"},       {"pre diabet", "blood sugar"},
    {"insulin resist", "blood sugar"}, {"impaired glucose", "blood sugar"},
};

struct Guidance {
    std::string_view condition, label, value, source;
};

constexpr Guidance CONDITION_GUIDANCE[] = {
    {"Diabetes (Type 2)", "Carbs", "≈ 45-50% of energy, low-GI, spread across meals", "ADA / ICMR-NIN"},
    {"Diabetes (Type 2)", "Fibre", "25-30 g/day or more", "ADA"},
    {"Diabetes (Type 2)", "Added sugar", "Minimise", "WHO"},
    {"Hypertension (High BP)", "Sodium", "< 2000 mg/day (~5 g salt)", "WHO / DASH"},
    {"Hypertension (High BP)", "Potassium", "Increase (fruits & vegetables)", "DASH"},
    {"High Cholesterol", "Saturated fat", "< 7% of energy", "NCEP / AHA"},
    {"High Cholesterol", "Soluble fibre", "25-30 g/day", "AHA"},
    {"High Cholesterol", "Dietary cholesterol", "< 200 mg/day", "NCEP"},
    {"PCOS / PCOD", "Carbs", "Lower-GI, moderate", "—"},
    {"PCOS / PCOD", "Protein", "Adequate-to-higher aids satiety", "—"},
    {"Fatty Liver (NAFLD)", "Added sugar / fructose", "Minimise", "EASL"},
    {"Fatty Liver (NAFLD)", "Body weight", "5-10% loss target", "EASL"},
    {"Uric Acid / Gout", "Purines", "Limit red/organ meat & seafood", "ACR"},
    {"Uric Acid / Gout", "Fluids", "2.5-3 L water/day", "ACR"},
    {"Anemia (Iron deficiency)", "Iron", "Pair with vitamin-C; avoid tea/coffee with meals", "ICMR-NIN"},
    {"Hypothyroidism", "Iodine / selenium", "Adequate; limit raw goitrogens & excess soy", "ICMR-NIN"},
};

struct Concept {
    std::string_view concept_text;
    std::vector<std::string_view> keywords;
};

const std::vector<Concept>& food_keywords() {
    static const std::vector<Concept> FOOD_KEYWORDS = {
        {"sugar", {"sugar"}},
        {"sweets", {"sugar", "jaggery"}},
        {"jaggery", {"jaggery"}},
        {"honey", {"honey"}},
        {"refined flour", {"refined"}},
        {"maida", {"refined"}},
        {"refined carb", {"refined", "bread, white"}},
        {"white bread", {"bread, white"}},
        {"bakery", {"bread, white"}},
        {"white rice", {"milled"}},
        {"potato", {"potato"}},
        {"mango", {"mango"}},
        {"banana", {"banana"}},
        {"cabbage", {"cabbage"}},
        {"cauliflower", {"cauliflower"}},
        {"broccoli", {"broccoli"}},
        {"spinach", {"spinach"}},
        {"mushroom", {"mushroom"}},
        {"ghee", {"ghee"}},
        {"butter", {"butter"}},
        {"paneer", {"paneer"}},
        {"full-fat", {"milk, whole", "paneer", "cheese", "khoya"}},
        {"red meat", {"mutton", "goat"}},
        {"egg", {"egg"}},
        {"organ", {"liver", "brain", "kidney"}},
        {"seafood", {"fish", "rohu", "prawn", "carp"}},
        {"shellfish", {"prawn"}},
        {"fish", {"fish", "rohu"}},
        {"chicken", {"chicken"}},
        {"coconut", {"coconut"}},
        {"salt", {"salt"}},
        {"tomato", {"tomato"}},
        {"citrus", {"lemon", "orange", "sweet lime"}},
        {"whole grain", {"oats", "brown", "jowar", "bajra", "ragi", "sorghum", "millet"}},
        {"oats", {"oats"}},
        {"brown rice", {"rice, raw, brown"}},
        {"jowar", {"sorghum"}},
        {"bajra", {"pearl millet"}},
        {"ragi", {"finger millet"}},
        {"dals", {"dal", "gram", "lentil"}},
        {"legumes", {"gram", "lentil", "rajmah", "cowpea", "bean", "dal", "soya"}},
        {"chana", {"bengal gram"}},
        {"beans", {"bean", "rajmah", "cowpea"}},
        {"rajma", {"rajmah"}},
        {"vegetables",
         {"spinach", "cauliflower", "cabbage", "brinjal", "ladies finger", "carrot", "peas", "gourd", "beetroot", "pumpkin",
          "cluster", "french bean", "fenugreek", "radish", "cucumber", "drumstick", "colocasia", "capsicum"}},
        {"leafy", {"spinach", "fenugreek", "coriander", "mint", "amaranth"}},
        {"methi", {"fenugreek"}},
        {"fenugreek", {"fenugreek"}},
        {"nuts", {"almond", "cashew", "walnut", "ground nut", "gingelly"}},
        {"almond", {"almond"}},
        {"flax", {"flax", "gingelly"}},
        {"fruits",
         {"apple", "guava", "pear", "papaya", "banana", "orange", "pomegranate", "sapota", "mango", "grapes", "musk melon",
          "water melon", "pineapple"}},
        {"apple", {"apple"}},
        {"guava", {"guava"}},
        {"papaya", {"papaya"}},
        {"dates", {"dates"}},
        {"curd", {"curd"}},
        {"buttermilk", {"buttermilk"}},
        {"milk", {"milk"}},
        {"low-fat dairy", {"buttermilk", "milk, toned", "curd"}},
        {"coconut water", {"coconut water"}},
        {"cucumber", {"cucumber"}},
    };
    return FOOD_KEYWORDS;
}

struct Group {
    std::string name;
    // the names that a food's name, recipe lines or ingredients are matched against
    std::vector<std::string_view> variants;
    // the client's words that name this group (beside its name)
    std::vector<std::string_view> words;
    std::vector<std::string_view> not_phrases;
    std::vector<std::string_view> food_groups;
};

// Dislikes and avoided foods the allergen table does not cover; the allergens come first, so a
// word both know ("milk", "egg") takes the allergen with all that contains it.
const std::vector<Group>& allergy_groups() {
    static const std::vector<Group> GROUPS = [] {
        std::vector<Group> out;
        for (const auto& a : allergens::table())
            out.push_back({std::string(a.label), a.names, a.words, a.not_phrases, a.food_groups});
        const std::pair<std::string_view, std::vector<std::string_view>> dislikes[] = {
            {"brinjal", {"brinjal", "baingan", "baigan", "eggplant", "aubergine", "vangi"}},
            {"bitter gourd", {"bitter gourd", "karela", "karla", "pavakkai"}},
            {"bottle gourd", {"bottle gourd", "lauki", "ghiya", "dudhi"}},
            {"okra", {"okra", "bhindi", "lady finger", "ladyfinger", "ladies finger"}},
            {"onion", {"onion", "pyaz", "pyaaz", "kanda"}},
            {"garlic", {"garlic", "lehsun", "lahsun"}},
            {"chicken", {"chicken", "murgh", "murg"}},
            {"mutton", {"mutton", "gosht", "lamb", "goat", "keema", "kheema"}},
            {"mushroom", {"mushroom", "khumb"}},
            {"cashew", {"cashew", "kaju"}},
            {"almond", {"almond", "badam"}},
            {"walnut", {"walnut", "akhrot"}},
            {"pistachio", {"pistachio", "pista"}},
            {"coconut", {"coconut", "nariyal"}},
            {"mustard", {"mustard", "sarson"}},
            {"tomato", {"tomato", "tamatar"}},
            {"potato", {"potato", "aloo", "alu"}},
            {"cauliflower", {"cauliflower", "gobhi", "gobi"}},
            {"spinach", {"spinach", "palak"}},
            {"paneer", {"paneer", "cottage cheese"}},
            {"curd", {"curd", "dahi", "yogurt", "yoghurt"}},
        };
        for (const auto& [name, variants] : dislikes) out.push_back({std::string(name), variants, variants, {}, {}});
        return out;
    }();
    return GROUPS;
}

// Words that name more than one group.
constexpr std::pair<std::string_view, std::string_view> GROUP_ALIASES[] = {
    {"seafood", "fish"}, {"seafood", "shellfish"}, {"sea food", "fish"}, {"sea food", "shellfish"}, {"meat", "mutton"},
};

constexpr std::string_view EMPTY_ANSWERS[] = {"na",      "no",         "nan",          "nil",          "nka", "nkda",
                                              "none",    "nothing",    "n/a",          "not known",
                                              "no allergy", "no allergies"};

bool is_empty_answer(std::string_view s) {
    return std::find(std::begin(EMPTY_ANSWERS), std::end(EMPTY_ANSWERS), s) != std::end(EMPTY_ANSWERS);
}

std::string lower(std::string_view s) { return form_values::ascii_lower(s); }

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

std::string field_text(const Json& row, const char* key) {
    if (!row.is_object() || !row.contains(key)) return "";
    const Json& v = row[key];
    return v.is_string() ? v.get<std::string>() : std::string();
}

// Escapes only the characters that are syntax in both PCRE2 and JavaScript regular
// expressions, so a pattern we hand to the builder's script means the same there.
std::string escape_regex(std::string_view s) {
    static constexpr std::string_view SPECIAL = "\\^$.*+?()[]{}|/";
    std::string out;
    out.reserve(s.size() * 2);
    for (char c : s) {
        if (SPECIAL.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

std::vector<std::string> split_keywords(const std::string& keywords) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= keywords.size()) {
        auto comma = keywords.find(',', start);
        if (comma == std::string::npos) comma = keywords.size();
        std::string kw = lower(form_values::trim(std::string_view(keywords).substr(start, comma - start)));
        if (!kw.empty()) out.push_back(std::move(kw));
        start = comma + 1;
    }
    return out;
}

// A keyword that is not valid UTF-8 (typed through a raw request) cannot be compiled and so
// matches nothing, rather than failing every page that shows recommendations.
bool keyword_in(const std::string& text, const std::string& keyword) {
    try {
        const regex::Regex re("\\b" + escape_regex(keyword) + "\\b", {.caseless = true});
        return re.search(text);
    } catch (const std::invalid_argument&) {
        return false;
    }
}

Json matches(SQLite::Database& db, const std::string& text) {
    Json out = Json::array();
    if (form_values::trim(text).empty()) return out;
    const std::string low = lower(text);
    for (auto& row : rows::query(db, "SELECT * FROM recommendations ORDER BY condition, id")) {
        for (const auto& kw : split_keywords(field_text(row, "keywords"))) {
            if (keyword_in(low, kw)) {
                out.push_back(std::move(row));
                break;
            }
        }
    }
    return out;
}

std::vector<std::string> chips_of(const Json& client) {
    std::vector<std::string> chips;
    const std::string raw = field_text(client, "medical_conditions_json");
    if (raw.empty()) return chips;
    const Json list = parse_json(raw);
    if (!list.is_array()) return chips;
    for (const auto& item : list)
        if (item.is_string()) chips.push_back(item.get<std::string>());
    return chips;
}

bool chip_present(const std::vector<std::string>& chips, std::string_view name) {
    const std::string want = lower(name);
    return std::any_of(chips.begin(), chips.end(),
                       [&](const std::string& c) { return lower(form_values::trim(c)) == want; });
}

Json row_data(const Json& data) {
    Json out = Json::array();
    for (auto f : FIELDS) {
        const std::string key(f);
        std::string v;
        if (data.is_object() && data.contains(key)) {
            const Json& x = data[key];
            if (x.is_string()) v = x.get<std::string>();
            else if (x.is_array() && !x.empty() && x[0].is_string()) v = x[0].get<std::string>();
            else if (x.is_number() || x.is_boolean()) v = x.dump();
        }
        out.push_back(form_values::trim(v));
    }
    return out;
}

// ---- food rules ---------------------------------------------------------------------------

const regex::Regex& phrase_splitter() {
    static const regex::Regex re("[,\\n\\r;/]+");
    return re;
}

std::vector<std::string> split_by(const regex::Regex& re, const std::string& s) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos <= s.size()) {
        const auto m = re.find(s, pos);
        if (!m || m->end == m->begin) {
            parts.push_back(s.substr(pos));
            break;
        }
        parts.push_back(s.substr(pos, m->begin - pos));
        pos = m->end;
    }
    return parts;
}

std::string strip_ends(std::string s, std::string_view chars) {
    const auto b = s.find_first_not_of(chars);
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(chars);
    return s.substr(b, e - b + 1);
}

const Group* group_named(std::string_view name) {
    for (const auto& g : allergy_groups())
        if (g.name == name) return &g;
    return nullptr;
}

// The groups a client's term names: none (an empty list) for a term with no group; nullopt to
// skip the term.
std::optional<std::vector<std::string>> groups_of(const std::string& term) {
    using Names = std::vector<std::string>;
    if (contains(term, "lactose")) return Names{"milk"};
    if (contains(term, "gluten") || contains(term, "celiac") || contains(term, "coeliac")) return Names{"wheat"};
    if (contains(term, "intoleran")) return std::nullopt;
    std::string singular = term;
    if (singular.size() >= 2 && singular.ends_with("es")) singular.resize(singular.size() - 2);
    else if (!singular.empty() && singular.back() == 's') singular.pop_back();
    for (const std::string& t : {term, singular}) {
        Names aliased;
        for (const auto& [a, g] : GROUP_ALIASES)
            if (a == t) aliased.emplace_back(g);
        if (!aliased.empty()) return aliased;
    }
    // "eggs" loses "es" above; the word itself may end in "e"
    for (const std::string& t : {term, singular, singular + "e"}) {
        if (const auto* a = allergens::by_word(t)) return Names{std::string(a->label)};
        if (group_named(t)) return Names{t};
    }
    for (const auto& g : allergy_groups())
        for (auto w : g.words)
            if (w == term || w == singular) return Names{g.name};
    return Names{};
}

std::string rule_pattern(const std::vector<std::string>& variants, const std::vector<std::string_view>& not_phrases = {}) {
    const auto spaced = [](std::string_view v) {
        std::string piece;
        bool in_space = false;
        for (char c : escape_regex(v)) {
            if (c == ' ') {
                if (!in_space) piece += "\\s+";
                in_space = true;
            } else {
                piece += c;
                in_space = false;
            }
        }
        return piece;
    };
    std::string alt;
    for (const auto& v : variants) {
        if (!alt.empty()) alt += '|';
        // "coconut milk" is not milk: the phrase's first word may not stand before the name.
        for (auto phrase : not_phrases) {
            const auto gap = phrase.rfind(' ');
            if (gap != std::string_view::npos && phrase.substr(gap + 1) == v)
                alt += "(?<!" + escape_regex(phrase.substr(0, gap + 1)) + ")";
        }
        alt += spaced(v);
    }
    return "\\b(?:" + alt + ")(?:es|s)?\\b";
}

struct CompiledRule {
    std::string label;
    regex::Regex re;
    std::vector<std::string> food_groups;
};

// The recipe a dish is made from: its own link, or for an INDB dish the shipped recipe of the
// same name (the INDB computed each dish from that recipe, so its lines are the dish's).
constexpr const char* DISH_RECIPE_SQL =
    "COALESCE(d.recipe_ref, CASE WHEN d.source = 'INDB' THEN (SELECT r.id FROM recipes r "
    "WHERE r.name_key = lower(trim(d.name)) ORDER BY r.id LIMIT 1) END)";

// A recipe line or an ingredient of a dish, with the ingredient's food group when known.
struct FoodPart {
    std::string text;
    std::string group;
};

// Every recipe's lines and every dish's ingredients, read once for a whole catalog pass.
struct FoodParts {
    std::unordered_map<long long, std::vector<FoodPart>> recipe_lines;
    std::unordered_map<long long, std::vector<FoodPart>> dish_ingredients;

    const std::vector<FoodPart>& of_recipe(long long id) const {
        static const std::vector<FoodPart> NONE;
        auto it = recipe_lines.find(id);
        return it == recipe_lines.end() ? NONE : it->second;
    }
    std::vector<FoodPart> of_dish(long long dish_id, std::optional<long long> recipe_id) const {
        std::vector<FoodPart> out;
        if (recipe_id) out = of_recipe(*recipe_id);
        if (auto it = dish_ingredients.find(dish_id); it != dish_ingredients.end())
            out.insert(out.end(), it->second.begin(), it->second.end());
        return out;
    }
};

FoodParts read_food_parts(SQLite::Database& db) {
    FoodParts p;
    {
        SQLite::Statement st(db, "SELECT recipe_id, item FROM recipe_lines WHERE item IS NOT NULL ORDER BY recipe_id, seq, id");
        while (st.executeStep()) p.recipe_lines[st.getColumn(0).getInt64()].push_back({st.getColumn(1).getString(), ""});
    }
    {
        SQLite::Statement st(db,
                             "SELECT ri.dish_id, i.name, COALESCE(i.food_group, '') FROM recipe_items ri "
                             "JOIN ingredients i ON i.id = ri.ingredient_id WHERE i.name IS NOT NULL ORDER BY ri.dish_id, ri.id");
        while (st.executeStep())
            p.dish_ingredients[st.getColumn(0).getInt64()].push_back({st.getColumn(1).getString(), st.getColumn(2).getString()});
    }
    return p;
}

}  // namespace

Json list_recommendations() {
    auto conn = data_store::get_conn();
    return rows::query(*conn, "SELECT * FROM recommendations ORDER BY condition, id");
}

Json get_recommendation(long long rec_id) {
    auto conn = data_store::get_conn();
    return rows::query_one(*conn, "SELECT * FROM recommendations WHERE id = ?", Json::array({rec_id}));
}

long long add_recommendation(const Json& data) {
    auto conn = data_store::get_conn();
    rows::exec(*conn, "INSERT INTO recommendations (condition, keywords, eat, avoid, notes) VALUES (?, ?, ?, ?, ?)",
               row_data(data));
    return conn->getLastInsertRowid();
}

void update_recommendation(long long rec_id, const Json& data) {
    Json params = row_data(data);
    params.push_back(rec_id);
    auto conn = data_store::get_conn();
    rows::exec(*conn, "UPDATE recommendations SET condition = ?, keywords = ?, eat = ?, avoid = ?, notes = ? WHERE id = ?",
               params);
}

void delete_recommendation(long long rec_id) {
    auto conn = data_store::get_conn();
    rows::exec(*conn, "DELETE FROM recommendations WHERE id = ?", Json::array({rec_id}));
}

std::pair<int, int> seed_recommendations() {
    auto conn = data_store::get_conn();
    // Taken up front: a deferred transaction that reads and then writes fails at once with
    // "database is locked" when another write (a double submit) got in between.
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    int added = 0;
    for (const auto& s : SEED) {
        added += rows::exec(*conn,
                            "INSERT INTO recommendations (condition, keywords, eat, avoid, notes) "
                            "SELECT ?, ?, ?, ?, ? WHERE NOT EXISTS (SELECT 1 FROM recommendations WHERE condition = ?)",
                            Json::array({s.condition, s.keywords, s.eat, s.avoid, s.notes, s.condition}));
    }
    const int total = conn->execAndGet("SELECT COUNT(*) FROM recommendations").getInt();
    tx.commit();
    return {added, total};
}

std::string client_condition_text(const Json& client) {
    std::vector<std::string> parts;
    for (const auto& chip : chips_of(client)) {
        const std::string trimmed = form_values::trim(chip);
        if (trimmed.empty()) continue;
        bool known = false;
        for (const auto& [name, kw] : CHIP_KEYWORDS) {
            if (lower(name) == lower(trimmed)) {
                known = true;
                if (!kw.empty()) parts.emplace_back(kw);
                break;
            }
        }
        if (!known) parts.push_back(trimmed);
    }
    for (const char* key : {"medical_condition", "digestive_issues"}) {
        const std::string v = form_values::trim(field_text(client, key));
        if (!v.empty()) parts.push_back(v);
    }
    std::string text;
    for (const auto& p : parts) text += (text.empty() ? "" : ", ") + p;
    const std::string low = lower(text);
    std::set<std::string_view> added;
    for (const auto& [alias, kw] : CONDITION_ALIASES) {
        if (contains(low, alias) && added.insert(kw).second) text += ", " + std::string(kw);
    }
    return text;
}

Json match_for_condition(const std::string& text) {
    auto conn = data_store::get_conn();
    return matches(*conn, text);
}

Json macro_guidance(const std::string& text) {
    Json out = Json::array();
    for (const auto& row : match_for_condition(text)) {
        const std::string cond = field_text(row, "condition");
        Json rows_out = Json::array();
        for (const auto& g : CONDITION_GUIDANCE)
            if (g.condition == cond) rows_out.push_back({{"label", g.label}, {"value", g.value}, {"source", g.source}});
        if (!rows_out.empty()) out.push_back({{"condition", cond}, {"rows", std::move(rows_out)}});
    }
    return out;
}

Json dish_flags_for_client(const std::string& text) {
    Json out = Json::object();
    auto conn = data_store::get_conn();
    const Json matched = matches(*conn, text);
    if (matched.empty()) return out;

    std::set<std::string> avoid, eat;
    for (const auto& row : matched) {
        const std::string a = lower(field_text(row, "avoid"));
        const std::string e = lower(field_text(row, "eat"));
        for (const auto& c : food_keywords()) {
            if (contains(a, c.concept_text)) avoid.insert(c.keywords.begin(), c.keywords.end());
            if (contains(e, c.concept_text)) eat.insert(c.keywords.begin(), c.keywords.end());
        }
    }
    std::vector<std::string> avoid_only, eat_only;
    std::set_difference(avoid.begin(), avoid.end(), eat.begin(), eat.end(), std::back_inserter(avoid_only));
    std::set_difference(eat.begin(), eat.end(), avoid.begin(), avoid.end(), std::back_inserter(eat_only));
    if (avoid_only.empty() && eat_only.empty()) return out;

    const FoodParts parts = read_food_parts(*conn);
    SQLite::Statement stmt(*conn, std::string("SELECT d.id, d.name, ") + DISH_RECIPE_SQL + " FROM dishes d ORDER BY d.id");
    while (stmt.executeStep()) {
        std::string hay = stmt.getColumn(1).getString();
        const auto recipe = stmt.getColumn(2).isNull() ? std::nullopt : std::optional<long long>(stmt.getColumn(2).getInt64());
        for (const auto& part : parts.of_dish(stmt.getColumn(0).getInt64(), recipe)) hay += " " + part.text;
        hay = lower(hay);
        const auto hit = [&](const std::vector<std::string>& kws) {
            return std::any_of(kws.begin(), kws.end(), [&](const std::string& k) { return contains(hay, k); });
        };
        const char* flag = hit(avoid_only) ? "avoid" : hit(eat_only) ? "good" : nullptr;
        if (flag) out[std::to_string(stmt.getColumn(0).getInt64())] = flag;
    }
    return out;
}

std::vector<FoodRule> client_food_rules(const Json& client) {
    std::string raw = field_text(client, "allergies") + " , " + field_text(client, "dislikes") + " , " +
                      field_text(client, "foods_cannot_eat");
    const auto chips = chips_of(client);
    if (chip_present(chips, "Lactose Intolerance")) raw += " , lactose";
    if (chip_present(chips, "Celiac Disease")) raw += " , gluten";

    static const regex::Regex parens("\\([^)]*\\)");
    static const regex::Regex day_rule(
        "\\b(?:(?:mon|tues|wednes|thurs|fri|satur|sun)days?|fasting|vrat)\\b", {.caseless = true});
    static const regex::Regex joiner("\\s+(?:and|or|&)\\s+", {.caseless = true});
    static const regex::Regex qualifier(
        "^(?:allergy to|allergic to|can't eat|cannot eat|strictly|allergic|dislikes|without|allergy|dislike|strict|"
        "severe|avoids|avoid|hates|mild|hate|not|no)\\s+",
        {.caseless = true});
    static const regex::Regex trailing("\\s(?:items?|products?|foods?)$", {.caseless = true});

    std::vector<FoodRule> rules;
    std::unordered_set<std::string> labels;
    for (const auto& part : split_by(phrase_splitter(), raw)) {
        const std::string phrase = lower(form_values::trim(parens.replace_all(part, "")));
        if (phrase.empty() || is_empty_answer(phrase) || day_rule.search(phrase)) continue;
        for (auto term : split_by(joiner, phrase)) {
            term = strip_ends(term, " .-");
            for (;;) {
                const auto m = qualifier.find(term);
                if (!m) break;
                term = form_values::trim(term.substr(m->end));
            }
            term = form_values::trim(trailing.replace_all(term, ""));
            if (form_values::char_count(term) < 3 || is_empty_answer(term)) continue;
            const auto groups = groups_of(term);
            if (!groups) continue;
            if (groups->empty()) {
                if (labels.insert(term).second) rules.push_back({term, rule_pattern({term}), {}});
                continue;
            }
            for (const auto& name : *groups) {
                const Group* g = group_named(name);
                if (!g || !labels.insert(name).second) continue;
                FoodRule rule{name, rule_pattern(std::vector<std::string>(g->variants.begin(), g->variants.end()), g->not_phrases), {}};
                for (auto fg : g->food_groups) rule.food_groups.emplace_back(fg);
                rules.push_back(std::move(rule));
            }
        }
    }
    return rules;
}

Json client_food_rules_json(const Json& client) {
    Json out = Json::array();
    for (const auto& r : client_food_rules(client)) out.push_back({{"label", r.label}, {"pattern", r.pattern}});
    return out;
}

Json dish_allergen_flags(const Json& client, std::optional<long long> recipe_id_base,
                         std::optional<long long> ingredient_id_base) {
    Json out = Json::object();
    std::vector<CompiledRule> rules;
    for (auto& r : client_food_rules(client)) {
        try {
            rules.push_back({r.label, regex::Regex(r.pattern, {.caseless = true}), r.food_groups});
        } catch (const std::invalid_argument&) {
            // A term that is not valid UTF-8 cannot become a pattern; the others still apply.
        }
    }
    if (rules.empty()) return out;

    const auto in_group = [](const CompiledRule& rule, const std::string& group) {
        return !group.empty() && std::find(rule.food_groups.begin(), rule.food_groups.end(), group) != rule.food_groups.end();
    };
    const auto flag_for = [&](const std::string& name, const std::string& group,
                              const std::vector<FoodPart>& parts) -> std::optional<std::string> {
        for (const auto& rule : rules) {
            if (rule.re.search(name) || in_group(rule, group)) return rule.label;
            for (const auto& part : parts)
                if (rule.re.search(part.text) || in_group(rule, part.group))
                    return rule.label + " – " + form_values::cut_chars(form_values::trim(part.text), 40);
        }
        return std::nullopt;
    };

    auto conn = data_store::get_conn();
    const FoodParts parts = read_food_parts(*conn);
    {
        SQLite::Statement st(*conn, std::string("SELECT d.id, d.name, ") + DISH_RECIPE_SQL +
                                        ", COALESCE(i.food_group, '') FROM dishes d "
                                        "LEFT JOIN ingredients i ON i.id = d.ingredient_ref ORDER BY d.id");
        while (st.executeStep()) {
            const long long id = st.getColumn(0).getInt64();
            const auto recipe = st.getColumn(2).isNull() ? std::nullopt : std::optional<long long>(st.getColumn(2).getInt64());
            if (auto f = flag_for(st.getColumn(1).getString(), st.getColumn(3).getString(), parts.of_dish(id, recipe)))
                out[std::to_string(id)] = *f;
        }
    }
    if (recipe_id_base) {
        SQLite::Statement st(*conn,
                             "SELECT r.id, r.name, COALESCE(rc.display_name, '') FROM recipes r "
                             "LEFT JOIN recipe_curation rc ON rc.recipe_id = r.id ORDER BY r.id");
        while (st.executeStep()) {
            const long long id = st.getColumn(0).getInt64();
            const std::string name = st.getColumn(1).getString() + " " + st.getColumn(2).getString();
            if (auto f = flag_for(name, "", parts.of_recipe(id))) out[std::to_string(*recipe_id_base + id)] = *f;
        }
    }
    if (ingredient_id_base) {
        SQLite::Statement st(*conn, "SELECT id, name, COALESCE(food_group, '') FROM ingredients WHERE name IS NOT NULL ORDER BY id");
        static const std::vector<FoodPart> NO_PARTS;
        while (st.executeStep())
            if (auto f = flag_for(st.getColumn(1).getString(), st.getColumn(2).getString(), NO_PARTS))
                out[std::to_string(*ingredient_id_base + st.getColumn(0).getInt64())] = *f;
    }
    return out;
}

}  // namespace recommendations_service
