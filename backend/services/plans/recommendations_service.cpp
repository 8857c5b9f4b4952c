#include "services/plans/recommendations_service.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/regex.hpp"
#include "db/catalog_cache.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "common/form_values.hpp"
#include "nutrition/allergens.hpp"
#include "services/plans/recommendations_tables.hpp"

namespace recommendations_service {

const std::array<std::string_view, 5> FIELDS = {"condition", "keywords", "eat", "avoid", "notes"};

namespace {

using namespace tables;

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

// The catalog's foods as the flags read them, built once per catalog revision: a builder open
// reads every dish, recipe and ingredient, which was most of its time when it read them each
// time. Each dish carries the food keywords its lowercased name and parts contain.
struct FlagTexts {
    struct Dish {
        long long id = 0;
        std::string name;
        std::string group;  // of the catalog ingredient it is, when it is one
        const std::vector<FoodPart>* recipe_lines = nullptr;
        std::vector<FoodPart> ingredients;
        std::vector<std::uint16_t> keywords;  // indexes into `keywords`
    };
    struct Food {
        long long id = 0;
        std::string name;
        std::string group;
        const std::vector<FoodPart>* lines = nullptr;
    };
    // Dishes and recipes point into `recipe_lines`: moved, the map keeps its nodes; a copy
    // would point into the original.
    FlagTexts() = default;
    FlagTexts(FlagTexts&&) = default;
    FlagTexts(const FlagTexts&) = delete;
    FlagTexts& operator=(const FlagTexts&) = delete;

    std::vector<std::string> keywords;  // every food keyword, sorted, once
    std::unordered_map<long long, std::vector<FoodPart>> recipe_lines;
    std::vector<Dish> dishes;       // by id
    std::vector<Food> recipes;      // by id; name and display name
    std::vector<Food> ingredients;  // by id
};

const std::vector<FoodPart> NO_PARTS;

FlagTexts read_flag_texts(SQLite::Database& db) {
    FlagTexts t;
    for (const auto& c : food_keywords())
        for (auto k : c.keywords) t.keywords.emplace_back(k);
    std::sort(t.keywords.begin(), t.keywords.end());
    t.keywords.erase(std::unique(t.keywords.begin(), t.keywords.end()), t.keywords.end());
    {
        SQLite::Statement st(db, "SELECT recipe_id, item FROM recipe_lines WHERE item IS NOT NULL ORDER BY recipe_id, seq, id");
        while (st.executeStep()) t.recipe_lines[st.getColumn(0).getInt64()].push_back({st.getColumn(1).getString(), ""});
    }
    const auto lines_of = [&t](std::optional<long long> recipe) -> const std::vector<FoodPart>* {
        if (!recipe) return &NO_PARTS;
        const auto it = t.recipe_lines.find(*recipe);
        return it == t.recipe_lines.end() ? &NO_PARTS : &it->second;
    };
    std::unordered_map<long long, std::vector<FoodPart>> dish_ingredients;
    {
        SQLite::Statement st(db,
                             "SELECT ri.dish_id, i.name, COALESCE(i.food_group, '') FROM recipe_items ri "
                             "JOIN ingredients i ON i.id = ri.ingredient_id WHERE i.name IS NOT NULL ORDER BY ri.dish_id, ri.id");
        while (st.executeStep())
            dish_ingredients[st.getColumn(0).getInt64()].push_back({st.getColumn(1).getString(), st.getColumn(2).getString()});
    }
    {
        SQLite::Statement st(db, std::string("SELECT d.id, d.name, ") + DISH_RECIPE_SQL +
                                     ", COALESCE(i.food_group, '') FROM dishes d "
                                     "LEFT JOIN ingredients i ON i.id = d.ingredient_ref ORDER BY d.id");
        while (st.executeStep()) {
            FlagTexts::Dish d;
            d.id = st.getColumn(0).getInt64();
            d.name = st.getColumn(1).getString();
            d.recipe_lines = lines_of(st.getColumn(2).isNull() ? std::nullopt : std::optional<long long>(st.getColumn(2).getInt64()));
            d.group = st.getColumn(3).getString();
            if (auto it = dish_ingredients.find(d.id); it != dish_ingredients.end()) d.ingredients = std::move(it->second);
            std::string hay = d.name;
            for (const std::vector<FoodPart>* parts : {d.recipe_lines, static_cast<const std::vector<FoodPart>*>(&d.ingredients)})
                for (const auto& part : *parts) hay += " " + part.text;
            hay = lower(hay);
            for (std::size_t k = 0; k < t.keywords.size(); ++k)
                if (contains(hay, t.keywords[k])) d.keywords.push_back(static_cast<std::uint16_t>(k));
            t.dishes.push_back(std::move(d));
        }
    }
    {
        SQLite::Statement st(db,
                             "SELECT r.id, r.name, COALESCE(rc.display_name, '') FROM recipes r "
                             "LEFT JOIN recipe_curation rc ON rc.recipe_id = r.id ORDER BY r.id");
        while (st.executeStep()) {
            const long long id = st.getColumn(0).getInt64();
            t.recipes.push_back({id, st.getColumn(1).getString() + " " + st.getColumn(2).getString(), "", lines_of(id)});
        }
    }
    {
        SQLite::Statement st(db, "SELECT id, name, COALESCE(food_group, '') FROM ingredients WHERE name IS NOT NULL ORDER BY id");
        while (st.executeStep())
            t.ingredients.push_back({st.getColumn(0).getInt64(), st.getColumn(1).getString(), st.getColumn(2).getString(), &NO_PARTS});
    }
    return t;
}

std::shared_ptr<const FlagTexts> flag_texts() {
    return catalog_cache::get<FlagTexts>("recommendations.flag_texts", read_flag_texts);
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

    const auto texts = flag_texts();
    const auto marks = [&texts](const std::vector<std::string>& kws) {
        std::vector<bool> on(texts->keywords.size(), false);
        for (const auto& k : kws)
            if (auto it = std::lower_bound(texts->keywords.begin(), texts->keywords.end(), k);
                it != texts->keywords.end() && *it == k)
                on[it - texts->keywords.begin()] = true;
        return on;
    };
    const auto avoid_on = marks(avoid_only);
    const auto eat_on = marks(eat_only);
    for (const auto& d : texts->dishes) {
        const auto hit = [&d](const std::vector<bool>& on) {
            return std::any_of(d.keywords.begin(), d.keywords.end(), [&on](std::uint16_t k) { return on[k]; });
        };
        const char* flag = hit(avoid_on) ? "avoid" : hit(eat_on) ? "good" : nullptr;
        if (flag) json_append_new_key(out, std::to_string(d.id), flag);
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
    const auto flag_for = [&](const std::string& name, const std::string& group, const std::vector<FoodPart>& lines,
                              const std::vector<FoodPart>& ingredients) -> std::optional<std::string> {
        for (const auto& rule : rules) {
            if (rule.re.search(name) || in_group(rule, group)) return rule.label;
            for (const auto* parts : {&lines, &ingredients})
                for (const auto& part : *parts)
                    if (rule.re.search(part.text) || in_group(rule, part.group))
                        return rule.label + " – " + form_values::cut_chars(form_values::trim(part.text), 40);
        }
        return std::nullopt;
    };

    const auto texts = flag_texts();
    for (const auto& d : texts->dishes)
        if (auto f = flag_for(d.name, d.group, *d.recipe_lines, d.ingredients)) json_append_new_key(out, std::to_string(d.id), *f);
    if (recipe_id_base)
        for (const auto& r : texts->recipes)
            if (auto f = flag_for(r.name, r.group, *r.lines, NO_PARTS)) json_append_new_key(out, std::to_string(*recipe_id_base + r.id), *f);
    if (ingredient_id_base)
        for (const auto& i : texts->ingredients)
            if (auto f = flag_for(i.name, i.group, NO_PARTS, NO_PARTS))
                json_append_new_key(out, std::to_string(*ingredient_id_base + i.id), *f);
    return out;
}

}  // namespace recommendations_service
