#include "nutrition/portions.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/errors.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"

namespace portions {

const std::array<PortionDefault, 18> DEFAULT_PORTIONS = {{
    {"1 katori (small)", 150, "g", KATORI_CATEGORIES},
    {"1 katori (medium)", 200, "g", KATORI_CATEGORIES},
    {"1 katori (250 g)", 250, "g", KATORI_CATEGORIES},
    {"1 katori (300 g)", 300, "g", KATORI_CATEGORIES},
    {"1 roti / chapati", 35, "g", "Cereals & Millets,Breads & Rotis"},
    {"1 paratha", 60, "g", "Breads & Rotis"},
    {"1 idli", 40, "g", "South Indian"},
    {"1 dosa", 50, "g", "South Indian"},
    {"1 glass", 200, "ml", "Beverages"},
    {"1 cup (tea)", 150, "ml", "Beverages"},
    {"1 glass (milk)", 200, "g", "Dairy"},
    {"1 egg", 50, "g", "Eggs"},
    {"1 piece (chicken/fish)", 60, "g", "Meat,Poultry,Fish & Seafood"},
    {"1 teaspoon", 5, "g", "Fats & Oils,Spices & Condiments"},
    {"1 tablespoon", 15, "g", "Fats & Oils,Spices & Condiments"},
    {"1 piece (fruit)", 150, "g", "Fruits"},
    {"1 handful", 30, "g", "Nuts & Seeds"},
    {"1 piece (sweet)", 40, "g", "Sweets & Sugars,Sweets & Desserts,Snacks & Starters"},
}};

const std::array<PortionDefault, 6> QUICK_PORTIONS = {{
    {"1 katori (200 g)", 200, "g", KATORI_CATEGORIES},
    {"1 katori (250 g)", 250, "g", KATORI_CATEGORIES},
    {"1 katori (300 g)", 300, "g", KATORI_CATEGORIES},
    {"1 teaspoon", 5, "g", "Fats & Oils,Spices & Condiments"},
    {"1 tablespoon", 15, "g", "Fats & Oils,Spices & Condiments"},
    {"1 serving spoon", std::nullopt, "g", ""},
}};

namespace {

using text::trim;

using text::cut_chars;

using text::char_count;

// Case folding for comparisons: ASCII and the Latin-1 letters, which is what measure labels
// and category names are written in.
std::string fold(const std::string& s) {
    std::string out = s;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        if (c >= 'A' && c <= 'Z') {
            out[i] = static_cast<char>(c + 32);
        } else if (c == 0xC3 && i + 1 < out.size()) {
            const auto d = static_cast<unsigned char>(out[i + 1]);
            if (d >= 0x80 && d <= 0x9E && d != 0x97) out[i + 1] = static_cast<char>(d + 0x20);
            ++i;
        }
    }
    return out;
}

std::string text_of(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
    if (v.is_number_float()) return numbers::shortest_text(v.get<double>());
    return {};
}

std::vector<std::string> split_categories(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        const auto end = comma == std::string::npos ? text.size() : comma;
        out.push_back(text.substr(start, end - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// The parts of a stored applies_to, trimmed, empty ones dropped (no other cleaning: this is
// how the panel and the builder read the stored text).
Json cats_of(const Json& applies_to) {
    Json cats = Json::array();
    if (!applies_to.is_string()) return cats;
    for (const auto& part : split_categories(applies_to.get<std::string>())) {
        auto t = trim(part);
        if (!t.empty()) cats.push_back(std::move(t));
    }
    return cats;
}

bool is_active(const Json& v) {
    if (v.is_null()) return true;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    return true;
}

// An editor row's `active`: absent means active; false, 0, null, "" and the usual words for
// "no" mean inactive.
bool submitted_active(const Json& row) {
    if (!row.contains("active")) return true;
    const Json& v = row["active"];
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) {
        const std::string t = fold(trim(v.get<std::string>()));
        return !(t.empty() || t == "0" || t == "false" || t == "off" || t == "no");
    }
    return !v.empty();
}

using numbers::whole_number;

std::optional<double> number_of(const Json& v) {
    if (v.is_boolean()) return std::nullopt;
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return numbers::parse_double(v.get<std::string>());
    return std::nullopt;
}

std::string quote(const std::string& label) { return "\"" + label + "\""; }

// `first_id` 0 lets SQLite choose the ids.
void insert_defaults(SQLite::Database& conn, long long first_id = 0) {
    SQLite::Statement ins(conn,
                          "INSERT INTO portions (id, label, grams, unit, applies_to, sort_order, active) "
                          "VALUES (?, ?, ?, ?, ?, ?, 1)");
    int position = 0;
    for (const auto& p : DEFAULT_PORTIONS) {
        if (first_id > 0) ins.bind(1, static_cast<std::int64_t>(first_id + position));
        else ins.bind(1);
        ins.bind(2, std::string(p.label));
        ins.bind(3, *p.grams);
        ins.bind(4, std::string(p.unit));
        ins.bind(5, std::string(p.applies_to));
        ins.bind(6, position++);
        ins.exec();
        ins.reset();
    }
}

Json rows_in_order(SQLite::Database& conn, bool include_inactive) {
    std::string sql = "SELECT * FROM portions";
    if (!include_inactive) sql += " WHERE active IS NULL OR active <> 0";
    sql += " ORDER BY sort_order, id";
    return rows::query(conn, sql);
}

Json list_all(SQLite::Database& conn) {
    Json out = rows_in_order(conn, true);
    for (auto& row : out) {
        row["active"] = is_active(row["active"]);
        Json cats = Json::array();
        // A stored list longer than the limit is shown as it is rather than refused on read.
        try {
            cats = clean_categories(row["applies_to"]);
        } catch (const ValidationError&) {
            cats = cats_of(row["applies_to"]);
        }
        row["categories"] = std::move(cats);
    }
    return out;
}

struct CleanRow {
    std::optional<long long> id;
    std::string label;
    double grams;
    std::string unit;
    std::string applies_to;
    int active;
    int sort_order;
};

std::string join_commas(const Json& names) {
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += ',';
        out += n.get<std::string>();
    }
    return out;
}

std::vector<CleanRow> validate_rows(const Json& rows) {
    if (!rows.is_array() || rows.empty()) throw ValidationError("Add at least one food measurement.");
    if (rows.size() > MAX_PORTIONS) throw ValidationError("Food measurements are limited to 100 rows.");
    std::vector<CleanRow> out;
    std::set<std::string> labels_seen;
    std::set<long long> ids_seen;
    int position = 0;
    for (const auto& row : rows) {
        if (!row.is_object()) throw ValidationError("A food measurement row is malformed.");
        CleanRow clean;
        clean.label = cut_chars(trim(text_of(row.value("label", Json()))), LABEL_MAX_CHARS);
        if (char_count(clean.label) < LABEL_MIN_CHARS) throw ValidationError("Enter a name for every food measurement.");
        if (clean.label.size() > LABEL_MAX_BYTES)
            throw ValidationError("The name " + quote(cut_chars(clean.label, 30) + "\u2026") +
                                  " is too long. Please shorten it.");
        if (!labels_seen.insert(fold(clean.label)).second)
            throw ValidationError("Food measurement " + quote(clean.label) + " is duplicated.");

        const auto grams = number_of(row.value("grams", Json()));
        if (!grams) throw ValidationError("Enter a valid equivalent for " + quote(clean.label) + ".");
        if (!std::isfinite(*grams) || *grams <= 0 || *grams > MAX_GRAMS)
            throw ValidationError("Equivalent for " + quote(clean.label) + " must be between 0 and 5000.");
        clean.grams = numbers::round_half_even(*grams, 2);
        // A tiny positive amount would be stored as 0 g, which no measure can mean.
        if (clean.grams <= 0)
            throw ValidationError("Equivalent for " + quote(clean.label) + " must be between 0 and 5000.");

        clean.unit = fold(trim(text_of(row.value("unit", Json()))));
        if (clean.unit.empty()) clean.unit = "g";
        if (std::find(VALID_UNITS.begin(), VALID_UNITS.end(), clean.unit) == VALID_UNITS.end())
            throw ValidationError("Choose g or ml for " + quote(clean.label) + ".");

        if (row.contains("id")) {
            const Json& raw = row["id"];
            const bool empty = raw.is_null() || (raw.is_string() && trim(raw.get<std::string>()).empty());
            if (!empty) {
                const auto id = whole_number(raw);
                if (!id) throw ValidationError("A food measurement ID is invalid.");
                if (*id <= 0 || !ids_seen.insert(*id).second)
                    throw ValidationError("A food measurement ID is invalid or duplicated.");
                clean.id = *id;
            }
        }

        const Json& cats = row.contains("categories") ? row["categories"] : row.value("applies_to", Json());
        clean.applies_to = join_commas(clean_categories(cats));
        clean.active = submitted_active(row) ? 1 : 0;
        clean.sort_order = position++;
        out.push_back(std::move(clean));
    }
    return out;
}

std::set<long long> validate_deleted(const Json& deleted_ids) {
    std::set<long long> out;
    if (deleted_ids.is_null()) return out;
    if (!deleted_ids.is_array()) throw ValidationError("A food measurement ID is invalid.");
    for (const auto& v : deleted_ids) {
        const auto id = whole_number(v);
        if (!id || *id <= 0) throw ValidationError("A food measurement ID is invalid.");
        out.insert(*id);
    }
    return out;
}

}  // namespace

void seed_portions(SQLite::Database& conn) {
    const Json row = rows::query_one(conn, "SELECT COUNT(*) AS n FROM portions");
    if (row["n"].get<long long>() > 0) return;
    insert_defaults(conn);
}

void seed_portions() {
    auto conn = data_store::get_conn();
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    seed_portions(*conn);
    tx.commit();
}

Json list_portions(bool include_inactive) {
    auto conn = data_store::get_conn();
    return rows_in_order(*conn, include_inactive);
}

Json portions_for_js() {
    Json out = Json::array();
    for (const auto& row : list_portions(false)) {
        Json p = {{"label", row["label"]}, {"grams", row["grams"]}, {"unit", row["unit"]}, {"cats", cats_of(row["applies_to"])}};
        // A count measure names its piece, so a food with pieces of its own can set it aside.
        if (const std::string kind = piece_kind(text_of(row["label"])); !kind.empty()) p["piece"] = kind;
        out.push_back(std::move(p));
    }
    return out;
}

namespace {

// Indian count measures and their spellings, each group one kind of piece (the first word).
const std::vector<std::vector<std::string_view>> PIECE_KINDS = {
    {"idli", "idly"},          {"dosa", "dosai"},          {"uttapam", "uthappam"},     {"roti", "chapati", "phulka"},
    {"paratha", "parantha"},   {"poori", "puri"},          {"vada", "wada"},            {"ladoo", "laddu", "laddoo"},
    {"cheela", "chilla"},      {"appam"},                  {"thepla"},                  {"bhakri"},
    {"burfi", "barfi"},        {"samosa"},                 {"kachori"},                 {"cutlet"},
    {"dhokla"},                {"pesarattu"},              {"kulcha"},                  {"naan"},
};

// The kind of a piece word, singular or with a plural "s"; "" when it names no piece.
std::string kind_of_word(std::string word) {
    word = fold(word);
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& group : PIECE_KINDS)
            for (const auto w : group)
                if (word == w) return std::string(group.front());
        if (word.size() > 3 && word.back() == 's') word.pop_back();
        else break;
    }
    return "";
}

// "4 idli (100 g)" -> (4, "idli"): a leading number, then one word, then nothing but a
// bracketed note. nullopt for anything else ("1 bowl", "2 idli with chutney").
std::optional<std::pair<double, std::string>> count_and_word(std::string_view text) {
    std::string t = trim(text);
    if (const auto open = t.find('('); open != std::string::npos) t = trim(t.substr(0, open));
    std::size_t k = 0;
    while (k < t.size() && ((t[k] >= '0' && t[k] <= '9') || t[k] == '.')) ++k;
    if (k == 0) return std::nullopt;
    const auto n = numbers::parse_double(t.substr(0, k));
    const std::string word = trim(t.substr(k));
    if (!n || !(*n > 0) || word.empty() || word.find_first_of(" \t/,") != std::string::npos) return std::nullopt;
    return std::make_pair(*n, word);
}

}  // namespace

std::optional<PieceMeasure> piece_of_serving(std::string_view serving_desc, std::optional<double> serving_grams) {
    if (!serving_grams || !std::isfinite(*serving_grams) || *serving_grams <= 0) return std::nullopt;
    const auto counted = count_and_word(serving_desc);
    if (!counted) return std::nullopt;
    std::string kind = kind_of_word(counted->second);
    if (kind.empty()) return std::nullopt;
    // The piece in the serving's own word, singular: "2 dosas" is a piece of "1 dosa".
    std::string word = counted->second;
    const auto listed = [](const std::string& w) {
        for (const auto& group : PIECE_KINDS)
            for (const auto x : group)
                if (fold(w) == x) return true;
        return false;
    };
    if (!listed(word) && word.size() > 3 && (word.back() == 's' || word.back() == 'S')) word.pop_back();
    return PieceMeasure{"1 " + word, numbers::round_half_even(*serving_grams / counted->first, 1), std::move(kind)};
}

std::string piece_kind(std::string_view measure_label) {
    // "1 roti / chapati": every word after the count must name the same piece.
    std::string t = trim(measure_label);
    if (const auto open = t.find('('); open != std::string::npos) t = trim(t.substr(0, open));
    if (t.rfind("1 ", 0) != 0) return "";
    std::string kind;
    std::string word;
    const std::string rest = t.substr(2) + " ";
    for (const char c : rest) {
        if (c == ' ' || c == '/' || c == ',') {
            if (word.empty()) continue;
            const std::string k = kind_of_word(word);
            if (k.empty() || (!kind.empty() && k != kind)) return "";
            kind = k;
            word.clear();
        } else {
            word += c;
        }
    }
    return kind;
}

Json list_all() {
    auto conn = data_store::get_conn();
    return list_all(*conn);
}

Json clean_categories(const Json& value) {
    std::vector<std::string> items;
    if (value.is_array()) {
        for (const auto& v : value) items.push_back(text_of(v));
    } else if (!value.is_null()) {
        items = split_categories(text_of(value));
    }
    Json out = Json::array();
    std::set<std::string> seen;
    for (const auto& item : items) {
        std::string name = cut_chars(trim(item), CATEGORY_MAX_CHARS);
        if (name.empty()) continue;
        if (!seen.insert(fold(name)).second) continue;
        out.push_back(std::move(name));
    }
    if (out.size() > MAX_CATEGORIES) throw ValidationError("A measurement can apply to at most 30 categories.");
    return out;
}

Json category_options() {
    auto conn = data_store::get_conn();
    std::set<std::string> names;
    const Json found = rows::query(*conn,
                                   "SELECT TRIM(food_group) AS name FROM ingredients WHERE TRIM(food_group) <> '' "
                                   "UNION SELECT TRIM(category) FROM dishes WHERE TRIM(category) <> ''");
    for (const auto& row : found)
        if (row["name"].is_string()) names.insert(row["name"].get<std::string>());
    for (const auto& p : DEFAULT_PORTIONS)
        for (const auto& part : split_categories(std::string(p.applies_to))) {
            auto t = trim(part);
            if (!t.empty()) names.insert(std::move(t));
        }
    std::vector<std::string> sorted(names.begin(), names.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const std::string& a, const std::string& b) { return fold(a) < fold(b); });
    return Json(sorted);
}

Json quick_portions_json() {
    Json out = Json::array();
    for (const auto& p : QUICK_PORTIONS) {
        out.push_back({{"label", p.label},
                       {"grams", p.grams ? Json(*p.grams) : Json()},
                       {"unit", p.unit},
                       {"applies_to", p.applies_to},
                       {"categories", clean_categories(std::string(p.applies_to))}});
    }
    return out;
}

Json save_all(const Json& rows_in, const Json& deleted_ids) {
    const auto rows = validate_rows(rows_in);
    const auto deleted = validate_deleted(deleted_ids);

    auto conn = data_store::get_conn();
    // Immediate, so no other writer slips in between the id check and the writes.
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    std::set<long long> current;
    for (const auto& r : rows::query(*conn, "SELECT id FROM portions")) current.insert(r["id"].get<long long>());

    std::set<long long> covered = deleted;
    bool overlap = false;
    for (const auto& r : rows)
        if (r.id && !covered.insert(*r.id).second) overlap = true;
    if (overlap || covered != current)
        throw ConflictError("Food measurements changed elsewhere. Refresh and try again.");

    for (const long long id : deleted) rows::exec(*conn, "DELETE FROM portions WHERE id = ?", {id});
    for (const auto& r : rows) {
        if (r.id) {
            const int changed = rows::exec(*conn,
                                           "UPDATE portions SET label = ?, grams = ?, unit = ?, applies_to = ?, "
                                           "active = ?, sort_order = ? WHERE id = ?",
                                           {r.label, r.grams, r.unit, r.applies_to, r.active, r.sort_order, *r.id});
            if (changed == 0) throw ConflictError("A food measurement no longer exists. Refresh and try again.");
        } else {
            rows::exec(*conn,
                       "INSERT INTO portions (label, grams, unit, applies_to, active, sort_order) "
                       "VALUES (?, ?, ?, ?, ?, ?)",
                       {r.label, r.grams, r.unit, r.applies_to, r.active, r.sort_order});
        }
    }
    tx.commit();
    return list_all(*conn);
}

Json restore_defaults() {
    auto conn = data_store::get_conn();
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    // Ids continue after the highest one ever handed out: SQLite would reuse them once the
    // table is empty, and an editor still open elsewhere could then pass the id check with
    // ids that now name different measures.
    const Json top = rows::query_one(*conn, "SELECT COALESCE(MAX(id), 0) AS m FROM portions");
    conn->exec("DELETE FROM portions");
    insert_defaults(*conn, top["m"].get<long long>() + 1);
    tx.commit();
    return list_all(*conn);
}

}  // namespace portions
