#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nutrition/allergens.hpp"

// The reviewed tables behind the recommendations: the default rows, the condition chips and
// aliases, numeric guidance, the food keywords each phrase of the prose stands for, and the
// allergy and dislike groups with their regional names. Read by recommendations_service only.
namespace recommendations_service::tables {

struct SeedRow {
    std::string_view condition, keywords, eat, avoid, notes;
};

inline constexpr SeedRow SEED[] = {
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
inline constexpr std::pair<std::string_view, std::string_view> CHIP_KEYWORDS[] = {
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

inline constexpr std::pair<std::string_view, std::string_view> CONDITION_ALIASES[] = {
    {"prediabet", "blood sugar"},      {"pre-diabet", "blood sugar"},       {"pre diabet", "blood sugar"},
    {"insulin resist", "blood sugar"}, {"impaired glucose", "blood sugar"},
};

struct Guidance {
    std::string_view condition, label, value, source;
};

inline constexpr Guidance CONDITION_GUIDANCE[] = {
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

inline const std::vector<Concept>& food_keywords() {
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
inline const std::vector<Group>& allergy_groups() {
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
inline constexpr std::pair<std::string_view, std::string_view> GROUP_ALIASES[] = {
    {"seafood", "fish"}, {"seafood", "shellfish"}, {"sea food", "fish"}, {"sea food", "shellfish"}, {"meat", "mutton"},
};

inline constexpr std::string_view EMPTY_ANSWERS[] = {"na",      "no",         "nan",          "nil",          "nka", "nkda",
                                              "none",    "nothing",    "n/a",          "not known",
                                              "no allergy", "no allergies"};

}  // namespace recommendations_service::tables
