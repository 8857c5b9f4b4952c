#include "source_tables.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "common/numbers.hpp"
#include "csv_reader.hpp"
#include "nutrition/nutrients.hpp"

namespace catalog {

namespace fs = std::filesystem;

namespace {

constexpr double KJ_PER_KCAL = 4.184;

const std::unordered_map<std::string_view, std::size_t>& index_map() {
    static const auto map = [] {
        std::unordered_map<std::string_view, std::size_t> m;
        std::size_t i = 0;
        for (const auto key : nutrients::ALL_KEYS) m.emplace(key, i++);
        for (const auto key : EXTRA_KEYS) m.emplace(key, i++);
        return m;
    }();
    return map;
}

[[noreturn]] void bad_number(const CsvReader& csv, std::string_view column, std::string_view text) {
    throw std::runtime_error(csv.name() + " line " + std::to_string(csv.line()) + ": column " +
                             std::string(column) + " holds \"" + std::string(text) + "\", not a number");
}

// A strict number: blank is unknown, anything else must parse.
Value number(const CsvReader& csv, std::string_view column, const std::string& text) {
    if (trim(text).empty()) return std::nullopt;
    const auto v = numbers::parse_double(text);
    if (!v) bad_number(csv, column, text);
    return v;
}

Value scaled(Value v, double factor) {
    if (!v) return v;
    return *v * factor;
}

// Parts of one nutrient that a source splits (vitamin D2 + D3, K1 + K2): the sum of the parts
// it knows, unknown only when it knows none.
Value sum_known(const std::vector<Value>& parts) {
    Value total;
    for (const auto& p : parts)
        if (p) total = total.value_or(0) + *p;
    return total;
}

// IFCT's header cells read "Food Name; name": the column code follows the last "; ".
std::vector<std::string> ifct_codes(const std::vector<std::string>& header) {
    std::vector<std::string> out;
    for (const auto& h : header) {
        const auto cut = h.rfind("; ");
        out.emplace_back(trim(cut == std::string::npos ? std::string_view(h) : std::string_view(h).substr(cut + 2)));
    }
    return out;
}

bool is_ifct_fat_code(std::string_view code) {
    // T001-T014: the oils and fats, analysed for fat and fatty acids only.
    return code.size() == 4 && code[0] == 'T' && code.substr(1) >= "001" && code.substr(1) <= "014";
}

// The INDB dish and UK/US tables share their column names.
void fill_indb_values(Values& values, const std::vector<std::string>& row,
                      const std::unordered_map<std::string, std::size_t>& col) {
    auto get = [&](std::string_view name) -> Value {
        const auto it = col.find(std::string(name));
        if (it == col.end()) return std::nullopt;
        return indb_value(cell(row, it->second));
    };
    Value kcal = get("energy_kcal");
    if (!kcal) kcal = scaled(get("energy_kj"), 1 / KJ_PER_KCAL);
    values["calories"] = kcal;
    values["protein_g"] = get("protein_g");
    values["carbs_g"] = get("carb_g");
    values["fat_g"] = get("fat_g");
    values["fiber_g"] = get("fibre_g");
    values["potassium_mg"] = get("potassium_mg");
    values["sodium_mg"] = get("sodium_mg");
    values["calcium_mg"] = get("calcium_mg");
    values["iron_mg"] = get("iron_mg");
    for (const auto& def : nutrients::BACKFILL) {
        if (!def.indb) continue;
        std::vector<Value> parts;
        for (const auto name : def.indb->columns()) parts.push_back(scaled(get(name), def.indb->factor));
        values[def.key] = parts.size() == 1 ? parts.front() : sum_known(parts);
    }
    values["sugar_g"] = get("freesugar_g");
    values["vitamin_b5_mg"] = get("vitb5_mg");
}

std::unordered_map<std::string, std::size_t> column_map(const CsvReader& csv) {
    std::unordered_map<std::string, std::size_t> out;
    for (std::size_t i = 0; i < csv.header().size(); ++i) out.emplace(csv.header()[i], i);
    return out;
}

// SR28 numbers the nutrients its own way; the nutrient definitions carry FoodData Central's
// numbers for the same nutrients.
constexpr std::pair<std::string_view, std::string_view> FDC_TO_SR[] = {
    {"1258", "606"}, {"1292", "645"}, {"1293", "646"}, {"1253", "601"}, {"1090", "304"},
    {"1091", "305"}, {"1095", "309"}, {"1098", "312"}, {"1101", "315"}, {"1103", "317"},
    {"1106", "320"}, {"1162", "401"}, {"1114", "328"}, {"1109", "323"}, {"1185", "430"},
    {"1165", "404"}, {"1166", "405"}, {"1167", "406"}, {"1175", "415"}, {"1177", "417"},
};

// Value key -> SR28 nutrient number. EPA and DHA are not in the definitions' USDA mapping but
// SR28 reports them (in grams; the unit check converts to mg), and fish needs them.
std::vector<std::pair<std::string_view, std::string_view>> usda_numbers() {
    std::vector<std::pair<std::string_view, std::string_view>> out = {
        {"calories", "208"},     {"protein_g", "203"}, {"carbs_g", "205"},
        {"fat_g", "204"},        {"fiber_g", "291"},   {"potassium_mg", "306"},
        {"sodium_mg", "307"},    {"calcium_mg", "301"}, {"iron_mg", "303"},
    };
    for (const auto& def : nutrients::BACKFILL) {
        if (!def.usda) continue;
        const auto it = std::find_if(std::begin(FDC_TO_SR), std::end(FDC_TO_SR),
                                     [&](const auto& p) { return p.first == *def.usda; });
        if (it == std::end(FDC_TO_SR))
            throw std::runtime_error("No SR28 nutrient number for USDA nutrient " + std::string(*def.usda));
        out.emplace_back(def.key, it->second);
    }
    out.emplace_back("epa_mg", "629");
    out.emplace_back("dha_mg", "621");
    out.emplace_back("sugar_g", "269");
    out.emplace_back("vitamin_b5_mg", "410");
    out.emplace_back("vitamin_b12_ug", "418");
    return out;
}

double mass_in_grams(std::string_view unit) {
    if (unit == "g") return 1;
    if (unit == "mg") return 1e-3;
    if (unit == "\u00b5g" || unit == "\u03bcg" || unit == "ug" || unit == "mcg") return 1e-6;
    return 0;
}

}  // namespace

std::size_t value_index(std::string_view key) {
    const auto& m = index_map();
    const auto it = m.find(key);
    if (it == m.end()) throw std::out_of_range("no value slot for " + std::string(key));
    return it->second;
}

std::string_view value_key(std::size_t i) {
    if (i < nutrients::ALL_KEYS.size()) return nutrients::ALL_KEYS[i];
    return EXTRA_KEYS.at(i - nutrients::ALL_KEYS.size());
}

std::optional<double> unit_factor(std::string_view from, std::string_view to) {
    from = trim(from);
    to = trim(to);
    if (from == to) return 1.0;
    if (from == "kJ" && to == "kcal") return 1 / KJ_PER_KCAL;
    if (from == "kcal" && to == "kJ") return KJ_PER_KCAL;
    const double a = mass_in_grams(from);
    const double b = mass_in_grams(to);
    if (a == 0 || b == 0) return std::nullopt;
    return a / b;
}

std::string_view storage_unit(std::string_view key) {
    if (const auto* def = nutrients::BY_KEY.find(key)) return def->unit;
    if (key.ends_with("_mg")) return "mg";
    if (key.ends_with("_ug")) return "\u00b5g";
    if (key.ends_with("_g")) return "g";
    throw std::out_of_range("no storage unit for " + std::string(key));
}

Value indb_value(std::string_view text) {
    const std::string_view t = trim(text);
    // "Tr" is present but below what the method measures; counting it as 0 is the usual
    // reading of the UK tables. "N" (not known) and "NA" mean the table has no value.
    if (t == "Tr" || t == "tr" || t == "TR") return 0.0;
    if (t.empty() || t == "N" || t == "NA" || t == "na" || t == "-") return std::nullopt;
    return numbers::parse_double(std::string(t));
}

std::vector<Food> read_ifct(const fs::path& path) {
    CsvReader csv(path);
    const auto codes = ifct_codes(csv.header());
    std::unordered_map<std::string, std::size_t> col;
    for (std::size_t i = 0; i < codes.size(); ++i) col.emplace(codes[i], i);
    auto need = [&](std::string_view name) {
        const auto it = col.find(std::string(name));
        if (it == col.end()) throw std::runtime_error(csv.name() + " has no column \"" + std::string(name) + "\"");
        return it->second;
    };
    const auto c_code = need("code"), c_name = need("name"), c_scie = need("scie"), c_grup = need("grup");

    struct Mapped {
        std::string_view key;
        std::size_t column;
        double factor;
    };
    std::vector<Mapped> mapped = {
        {"calories", need("enerc"), 1 / KJ_PER_KCAL},
        {"protein_g", need("protcnt"), 1},
        {"carbs_g", need("choavldf"), 1},
        {"fat_g", need("fatce"), 1},
        {"fiber_g", need("fibtg"), 1},
        {"potassium_mg", need("k"), 1000},
        {"sodium_mg", need("na"), 1000},
        {"calcium_mg", need("ca"), 1000},
        {"iron_mg", need("fe"), 1000},
        {"sugar_g", need("fsugar"), 1},
        {"vitamin_b5_mg", need("pantac"), 1000},
    };
    for (const auto& def : nutrients::BACKFILL) {
        if (!def.ifct || def.key == "vit_a_ug") continue;
        mapped.push_back({def.key, need(def.ifct->column), def.ifct->factor});
    }
    const auto c_retol = need("retol"), c_cartbeq = need("cartbeq");

    std::vector<Food> out;
    std::vector<std::string> row;
    while (csv.next(row)) {
        if (row.size() == 1 && trim(row[0]).empty()) continue;
        Food f;
        f.source = "IFCT";
        f.code = std::string(trim(cell(row, c_code)));
        f.name = std::string(trim(cell(row, c_name)));
        f.scie = std::string(trim(cell(row, c_scie)));
        f.source_group = std::string(trim(cell(row, c_grup)));
        for (const auto& m : mapped)
            f.values[m.key] = scaled(number(csv, codes[m.column], cell(row, m.column)), m.factor);
        // The table's own `vita` adds retinol and beta-carotene equivalents one to one; the
        // product stores retinol activity equivalents.
        const Value retol = number(csv, "retol", cell(row, c_retol));
        const Value cartbeq = number(csv, "cartbeq", cell(row, c_cartbeq));
        if (retol || cartbeq) f.values["vit_a_ug"] = (retol.value_or(0) + cartbeq.value_or(0) / 12) * 1e6;

        if (is_ifct_fat_code(f.code)) {
            // Analysed for fat and fatty acids only; the table's 0 energy is a gap, not a value
            // (the review step computes it from the fat). Protein, carbohydrate, fibre, minerals
            // and water-soluble vitamins are nil in a pure fat, but the fat-soluble vitamins
            // and cholesterol are not, so those become unknown.
            f.values["calories"] = std::nullopt;
            for (const auto key : {"cholesterol_mg", "vit_a_ug", "vit_d_ug", "vit_e_mg", "vit_k_ug"})
                f.values[key] = std::nullopt;
        }
        if (f.source_group == "Milk and Milk Products") {
            // Milk fat carries cholesterol and retinol; the table's 0 only means these foods
            // were not in its cholesterol and retinol analyses.
            f.values["cholesterol_mg"] = std::nullopt;
            f.values["vit_a_ug"] = std::nullopt;
        }
        out.push_back(std::move(f));
    }
    return out;
}

UsdaTables read_usda(const fs::path& dir) {
    UsdaTables out;
    std::vector<std::string> row;

    std::unordered_map<std::string, std::string> group_desc;
    {
        CsvReader csv(dir / "FD_GROUP.csv");
        const auto code = csv.column("FdGrp_Cd"), desc = csv.column("FdGrp_Desc");
        while (csv.next(row)) group_desc[std::string(trim(cell(row, code)))] = std::string(trim(cell(row, desc)));
    }
    std::unordered_map<std::string, std::size_t> food_index;
    {
        CsvReader csv(dir / "FOOD_DES.csv");
        const auto ndb = csv.column("NDB_No"), grp = csv.column("FdGrp_Cd"), desc = csv.column("Long_Desc"),
                   sci = csv.column("SciName");
        while (csv.next(row)) {
            if (row.size() == 1 && trim(row[0]).empty()) continue;
            Food f;
            f.source = "USDA";
            f.code = std::string(trim(cell(row, ndb)));
            f.name = std::string(trim(cell(row, desc)));
            f.scie = std::string(trim(cell(row, sci)));
            const auto g = group_desc.find(std::string(trim(cell(row, grp))));
            if (g != group_desc.end()) f.source_group = g->second;
            food_index.emplace(f.code, out.foods.size());
            out.foods.push_back(std::move(f));
        }
    }
    std::unordered_map<std::string, std::string> units;
    {
        CsvReader csv(dir / "NUTR_DEF.csv");
        const auto no = csv.column("Nutr_No"), unit = csv.column("Units");
        while (csv.next(row)) units[std::string(trim(cell(row, no)))] = std::string(trim(cell(row, unit)));
    }
    struct Target {
        std::size_t slot;
        double factor;
    };
    std::unordered_map<std::string, Target> targets;
    for (const auto& [key, no] : usda_numbers()) {
        const auto u = units.find(std::string(no));
        if (u == units.end()) throw std::runtime_error("NUTR_DEF.csv lacks nutrient " + std::string(no));
        const auto factor = unit_factor(u->second, storage_unit(key));
        if (!factor)
            throw std::runtime_error("USDA nutrient " + std::string(no) + " is in " + u->second +
                                     ", which does not convert to " + std::string(storage_unit(key)));
        targets.emplace(std::string(no), Target{value_index(key), *factor});
    }
    {
        CsvReader csv(dir / "NUT_DATA.csv");
        const auto ndb = csv.column("NDB_No"), no = csv.column("Nutr_No"), val = csv.column("Nutr_Val");
        while (csv.next(row)) {
            const auto t = targets.find(cell(row, no));
            if (t == targets.end()) continue;
            const auto f = food_index.find(cell(row, ndb));
            if (f == food_index.end()) continue;
            const Value v = number(csv, "Nutr_Val", cell(row, val));
            if (v) out.foods[f->second].values.slots[t->second.slot] = *v * t->second.factor;
        }
    }
    if (csv::exists(dir / "WEIGHT.csv")) {
        CsvReader csv(dir / "WEIGHT.csv");
        const auto ndb = csv.column("NDB_No"), amount = csv.column("Amount"), desc = csv.column("Msre_Desc"),
                   grams = csv.column("Gm_Wgt");
        while (csv.next(row)) {
            const Value a = number(csv, "Amount", cell(row, amount));
            const Value g = number(csv, "Gm_Wgt", cell(row, grams));
            if (!a || !g || *a <= 0 || *g <= 0) continue;
            out.measures[std::string(trim(cell(row, ndb)))].push_back({*a, std::string(trim(cell(row, desc))), *g});
        }
    }
    return out;
}

std::vector<Food> read_indb_fct(const fs::path& path, const std::string& source) {
    CsvReader csv(path);
    const auto col = column_map(csv);
    const auto code = csv.column("food_code"), name = csv.column("food_name");
    const auto org = csv.find_column("food_code_org");
    std::vector<Food> out;
    std::vector<std::string> row;
    while (csv.next(row)) {
        if (trim(cell(row, code)).empty()) continue;
        Food f;
        f.source = source;
        f.code = std::string(trim(cell(row, code)));
        if (org) f.original_code = std::string(trim(cell(row, *org)));
        f.name = std::string(trim(cell(row, name)));
        fill_indb_values(f.values, row, col);
        out.push_back(std::move(f));
    }
    return out;
}

std::vector<IndbDish> read_indb_dishes(const fs::path& path) {
    CsvReader csv(path);
    const auto col = column_map(csv);
    const auto code = csv.column("food_code"), name = csv.column("food_name");
    const auto primary = csv.find_column("primarysource");
    const auto unit = csv.find_column("servings_unit");
    std::vector<IndbDish> out;
    std::vector<std::string> row;
    while (csv.next(row)) {
        if (trim(cell(row, code)).empty()) continue;
        IndbDish d;
        d.code = std::string(trim(cell(row, code)));
        d.name = std::string(trim(cell(row, name)));
        if (primary) d.primary_source = std::string(trim(cell(row, *primary)));
        fill_indb_values(d.values, row, col);
        if (unit) d.servings_unit = std::string(trim(cell(row, *unit)));
        // The table gives each value per 100 g and per serving unit; their ratio is the
        // weight of one unit. The first nutrient the dish has is enough: all give the same.
        for (const auto name100 : {"energy_kj", "energy_kcal", "protein_g", "carb_g", "fat_g", "sodium_mg"}) {
            const auto a = col.find(name100);
            const auto b = col.find(std::string("unit_serving_") + name100);
            if (a == col.end() || b == col.end()) continue;
            const Value per100 = indb_value(cell(row, a->second));
            const Value per_unit = indb_value(cell(row, b->second));
            if (per100 && per_unit && *per100 > 0 && *per_unit > 0) {
                d.unit_serving_grams = *per_unit / *per100 * 100;
                break;
            }
        }
        out.push_back(std::move(d));
    }
    return out;
}

std::map<std::string, ServingSize, std::less<>> read_serving_sizes(const fs::path& path) {
    CsvReader csv(path);
    const auto code = csv.column("recipe_code"), n = csv.column("no_of_servings"),
               size = csv.column("size_of_servings"), unit = csv.column("servings_unit");
    std::map<std::string, ServingSize, std::less<>> out;
    std::vector<std::string> row;
    while (csv.next(row)) {
        const std::string key(trim(cell(row, code)));
        if (key.empty()) continue;
        out[key] = {indb_value(cell(row, n)), indb_value(cell(row, size)), std::string(trim(cell(row, unit)))};
    }
    return out;
}

std::vector<IndbLine> read_recipe_lines(const fs::path& path) {
    CsvReader csv(path);
    const auto rc = csv.column("recipe_code"), rn = csv.column("recipe_name"), ing = csv.column("ingredient_name_org"),
               fc = csv.column("food_code"), fn = csv.column("food_name"), amount = csv.column("amount"),
               unit = csv.column("unit"), amount_org = csv.column("amount_org"), unit_org = csv.column("unit_org");
    std::vector<IndbLine> out;
    std::vector<std::string> row;
    while (csv.next(row)) {
        if (trim(cell(row, rc)).empty()) continue;
        IndbLine l;
        l.recipe_code = std::string(trim(cell(row, rc)));
        l.recipe_name = std::string(trim(cell(row, rn)));
        l.ingredient_name = std::string(trim(cell(row, ing)));
        l.food_code = std::string(trim(cell(row, fc)));
        l.food_name = std::string(trim(cell(row, fn)));
        l.amount = numbers::parse_double(cell(row, amount));
        l.unit = std::string(trim(cell(row, unit)));
        l.amount_org = std::string(trim(cell(row, amount_org)));
        l.unit_org = std::string(trim(cell(row, unit_org)));
        out.push_back(std::move(l));
    }
    return out;
}

std::map<std::string, std::string, std::less<>> read_recipe_names(const fs::path& path) {
    CsvReader csv(path);
    const auto code = csv.column("recipe_code"), name = csv.column("recipe_name");
    std::map<std::string, std::string, std::less<>> out;
    std::vector<std::string> row;
    while (csv.next(row)) {
        const std::string key(trim(cell(row, code)));
        if (!key.empty()) out[key] = std::string(trim(cell(row, name)));
    }
    return out;
}

}  // namespace catalog
