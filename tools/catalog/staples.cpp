#include "staples.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "nutrition/food_categories.hpp"

namespace catalog::detail {

namespace {

const Food* food_for(const Model& m, const StapleLine& l) {
    const auto& table = l.source == "USDA" ? m.usda_by_ndb : m.by_code;
    const auto it = table.find(l.code);
    if (it == table.end() || it->second->source != l.source || it->second->name != l.name) return nullptr;
    return it->second;
}

}  // namespace

const std::vector<Staple>& staples() {
    // The ready weights are those of the dish as served: what the lines weigh plus the water
    // taken up in setting, soaking or kneading, less what cooking drives off.
    static const std::vector<Staple> table = {
        {"Curd (dahi), from whole milk", "1 katori (150 g)", 150,
         {{"IFCT", "L002", "Milk, whole, Cow", 150}},
         "set from whole cow's milk (IFCT L002); setting changes neither the weight nor the values that matter, "
         "so 150 g milk gives 150 g curd"},
        {"Curd (dahi), from toned milk", "1 katori (150 g)", 150,
         {{"USDA", "01116", "Yogurt, plain, whole milk, 8 grams protein per 8 ounce", 150}},
         "USDA 01116, plain yogurt of 3.25 % fat milk, the fat of toned milk (3 %); IFCT has no curd"},
        {"Chaas (buttermilk), plain", "1 glass (200 ml)", 200,
         {{"USDA", "01116", "Yogurt, plain, whole milk, 8 grams protein per 8 ounce", 65},
          {"IFCT", "G025", "Cumin seeds", 0.5}},
         "1 part toned-milk curd (USDA 01116) churned with 2 parts water, with roasted cumin (IFCT G025), unsalted: "
         "65 g curd to a 200 ml glass"},
        {"Toned milk", "1 glass (200 ml)", 200,
         {{"USDA", "01077", "Milk, whole, 3.25% milkfat, with added vitamin D", 200}},
         "USDA 01077, milk of 3.25 % fat, the fat of toned milk (3 %); IFCT has whole cow's and buffalo milk only"},
        {"Roasted chana (bhuna chana)", "1 handful (30 g)", 30,
         {{"IFCT", "B002", "Bengal gram, whole", 32}},
         "whole Bengal gram (IFCT B002, 8.6 % water) dry-roasted to about 2 % water: 32 g gives 30 g"},
        {"Jowar roti (jowar bhakri)", "1 roti (55 g)", 55,
         {{"IFCT", "A005", "Jowar", 40}},
         "40 g jowar flour (IFCT A005) kneaded with 30 g water and roasted on a tawa, which drives off about 15 g: "
         "55 g ready"},
        {"Bajra roti (bajra bhakri)", "1 roti (55 g)", 55,
         {{"IFCT", "A003", "Bajra", 40}},
         "40 g bajra flour (IFCT A003) kneaded with 30 g water and roasted on a tawa, which drives off about 15 g: "
         "55 g ready"},
        {"Paneer bhurji", "1 katori (160 g)", 160,
         {{"IFCT", "L003", "Paneer", 100},
          {"IFCT", "G017", "Onion, big", 40},
          {"IFCT", "D076", "Tomato, ripe, local", 40},
          {"IFCT", "G008", "Chillies, green - all varieties", 3},
          {"IFCT", "G033", "Turmeric powder", 0.5},
          {"IFCT", "G009", "Coriander leaves", 2},
          {"IFCT", "T005", "Groundnut oil", 5}},
         "paneer (IFCT L003) crumbled into onion, tomato and green chilli cooked in 5 g groundnut oil (IFCT G017, "
         "D076, G008, G033, G009, T005): 190 g raw cooks down to about 160 g"},
        {"Moong sprouts (sprouted green gram)", "1 katori (100 g)", 100,
         {{"IFCT", "B011", "Green gram, whole", 40}},
         "whole green gram (IFCT B011) soaked and sprouted takes up water: 40 g dry gives about 100 g sprouts"},
        {"Chana sprouts (sprouted Bengal gram)", "1 katori (100 g)", 100,
         {{"IFCT", "B002", "Bengal gram, whole", 50}},
         "whole Bengal gram (IFCT B002) soaked and sprouted takes up water: 50 g dry gives about 100 g sprouts"},
    };
    return table;
}

Json insert_staples(SQLite::Database& db, const Model& m) {
    Json added = Json::array();
    Json left_out = Json::array();
    SQLite::Statement dish(db,
                           "INSERT INTO dishes (name, veg, meal_type, serving_desc, serving_grams, source, category, verified) "
                           "VALUES (?, 1, 'any', ?, ?, 'Curated', ?, 1)");
    SQLite::Statement find(db, "SELECT MIN(id) FROM ingredients WHERE source = ? AND name = ?");
    SQLite::Statement line(db, "INSERT INTO recipe_items (dish_id, ingredient_id, quantity_g) VALUES (?, ?, ?)");
    for (const auto& s : staples()) {
        std::vector<long long> ids;
        std::string missing;
        for (const auto& l : s.lines) {
            long long id = 0;
            if (food_for(m, l)) {
                find.bind(1, std::string(l.source));
                find.bind(2, std::string(l.name));
                if (find.executeStep() && !find.getColumn(0).isNull()) id = find.getColumn(0).getInt64();
                find.reset();
            }
            if (!id) missing += (missing.empty() ? "" : ", ") + std::string(l.source) + " " + std::string(l.code);
            ids.push_back(id);
        }
        if (!missing.empty()) {
            left_out.push_back(std::string(s.name) + ": no " + missing + " in this build");
            continue;
        }
        dish.bind(1, std::string(s.name));
        dish.bind(2, std::string(s.serving_desc));
        dish.bind(3, s.serving_grams);
        dish.bind(4, std::string(food_categories::classify_dish(s.name, true)));
        dish.exec();
        dish.reset();
        const long long dish_id = db.getLastInsertRowid();
        for (std::size_t i = 0; i < s.lines.size(); ++i) {
            line.bind(1, static_cast<int64_t>(dish_id));
            line.bind(2, static_cast<int64_t>(ids[i]));
            line.bind(3, s.lines[i].grams);
            line.exec();
            line.reset();
        }
        added.push_back(std::string(s.name) + " — " + std::string(s.serving_desc) + ": " + std::string(s.basis));
    }
    return Json{{"added", added}, {"left_out", left_out}};
}

}  // namespace catalog::detail
