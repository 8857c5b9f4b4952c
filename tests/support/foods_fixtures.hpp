#pragma once
#include <SQLiteCpp/Database.h>

// A small food catalog whose rows each exist to show one rule of the catalog: the 390 kcal
// dish, the ranking ties of a "rice" search, literal-match traps, and unknown-versus-zero
// values in each kind of dish.
namespace test_support {

struct FoodsCatalog {
    // Two ingredients of the 390 kcal dish: 120 and 300 kcal per 100 g. Only `grain` records
    // vitamin C; neither records vitamin D.
    long long grain = 0;    // "Basmati grain", IFCT, Cereals & Millets
    long long ghee = 0;     // "Ghee", IFCT, Fats & Oils

    // A "rice" search: relevance 0, 1, 1, 1, 2, 2 (IFCT before USDA before anything else).
    long long rice = 0;            // "Rice", IFCT
    long long rice_raw_ifct = 0;   // "Rice, raw", IFCT
    long long rice_raw_usda = 0;   // "Rice, raw", USDA
    long long fried_rice = 0;      // "Fried rice", IFCT
    long long brown_rice = 0;      // "Brown rice", USDA
    long long jeera_rice_ing = 0;  // "Jeera rice", Custom ingredient (same name as a dish)

    // Literal-match traps.
    long long choc_50 = 0;     // "50% Dark chocolate"
    long long flour_500 = 0;   // "500 g flour" (an unescaped 50% would match it)
    long long a_b = 0;         // "a_b mix"
    long long axb = 0;         // "axb mix"
    long long backslash = 0;   // "Salt\\pepper" (one backslash)
    long long quoted = 0;      // "Mom's \"best\" pickle"

    // Dishes.
    long long pulao = 0;        // 200 g grain + 50 g ghee = 390 kcal a serving of 250 g; Custom
    long long curd_rice = 0;    // "Curd rice", INDB stored per 100 g, fiber null, vit_d null
    long long jeera_rice = 0;   // "Jeera rice", Custom dish without lines
    long long recipe_dish = 0;  // "Paneer tikka (recipe)", source Recipe, fiber null
    long long unverified = 0;   // "Quick poha", Custom, verified 0
    long long manual = 0;       // "Old khichdi", source null, no lines
    long long wrapper = 0;      // wrapper of `rice` (ingredient_ref), named "Rice"
};

// Inserts the catalog into an empty current-schema database and returns its ids.
FoodsCatalog insert_foods_catalog(SQLite::Database& conn);

}  // namespace test_support
