// The Food Database on the full shipped catalog: the list page as the server answers it
// (routing, service and template), and the catalog reads the plan builder and the page use.
//
// Run from the repository root (or with QUORVINA_ROOT set) after the catalog is built:
//   build/bench/foods_bench
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "app/app_factory.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "services/catalog/food_aliases_service.hpp"
#include "services/catalog/foods_service.hpp"
#include "web/app.hpp"
#include "shipped_catalog.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

namespace {

namespace fs = std::filesystem;

// One copy of the shipped catalog for the whole run, brought up to the current schema by the
// application factory exactly as at start-up.
struct Catalog : ShippedCatalog {
    bool ok = false;

    Catalog() : ShippedCatalog("foods_bench") {
        if (!app) return;
        auto conn = data_store::get_conn();
        // FOODS_BENCH_INDEXES=1 measures with the listing indexes proposed for schema.sql.
        if (const char* flag = std::getenv("FOODS_BENCH_INDEXES"); flag && std::string(flag) == "1") {
            conn->exec("CREATE INDEX IF NOT EXISTS idx_ingredients_listing ON ingredients(source, food_group, name)");
            conn->exec("CREATE INDEX IF NOT EXISTS idx_dishes_listing ON dishes(ingredient_ref, source, category, verified, name)");
            std::cerr << "foods_bench: with the listing indexes\n";
        }
        const Json n = rows::query_one(*conn,
                                       "SELECT (SELECT COUNT(*) FROM ingredients) AS ingredients, "
                                       "(SELECT COUNT(*) FROM dishes) AS dishes, "
                                       "(SELECT COUNT(*) FROM recipe_items) AS lines");
        std::cerr << "foods_bench: catalog of " << n["ingredients"] << " ingredients, " << n["dishes"] << " dishes, "
                  << n["lines"] << " recipe lines\n";
        ok = true;
    }
};

Catalog& catalog() {
    static Catalog c;
    return c;
}

void foods_page(benchmark::State& state, const std::string& query) {
    auto& c = catalog();
    if (!c.ok) {
        state.SkipWithError("no catalog");
        return;
    }
    for (auto _ : state) {
        web::Request req;
        req.method_ = "GET";
        req.path_ = "/foods";
        req.query_string_ = query;
        const auto amp = [&](const std::string& q) {
            std::size_t start = 0;
            while (start < q.size()) {
                auto end = q.find('&', start);
                if (end == std::string::npos) end = q.size();
                const std::string pair = q.substr(start, end - start);
                const auto eq = pair.find('=');
                req.args_.emplace(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
                start = end + 1;
            }
        };
        amp(query);
        auto res = c.app->handle(req);
        if (res.status != 200) state.SkipWithError(("status " + std::to_string(res.status)).c_str());
        benchmark::DoNotOptimize(res.body.data());
    }
}

void all_dishes(benchmark::State& state) {
    if (!catalog().ok) {
        state.SkipWithError("no catalog");
        return;
    }
    std::size_t n = 0;
    for (auto _ : state) {
        auto list = foods_service::all_dishes_full_nutrition();
        n = list.size();
        benchmark::DoNotOptimize(list);
    }
    state.counters["dishes"] = static_cast<double>(n);
}

// The shipped catalog's dishes carry stored values; a practice's own dishes are recipes of
// ingredients. This adds 1000 such dishes of 6 lines each (and leaves them for the benchmarks
// registered after it).
void all_dishes_with_lines(benchmark::State& state) {
    if (!catalog().ok) {
        state.SkipWithError("no catalog");
        return;
    }
    static bool added = false;
    if (!added) {
        auto conn = data_store::get_conn();
        SQLite::Transaction tx(*conn);
        const Json ids = rows::query(*conn, "SELECT id FROM ingredients ORDER BY id LIMIT 3000");
        for (int d = 0; d < 1000; ++d) {
            rows::exec(*conn, "INSERT INTO dishes (name, veg, meal_type, serving_desc, serving_grams, category, source) "
                              "VALUES (?, 1, 'any', '1 serving', 250, 'Other', 'Custom')",
                       Json::array({"Bench dish " + std::to_string(d)}));
            const long long dish = conn->getLastInsertRowid();
            for (int l = 0; l < 6; ++l)
                rows::exec(*conn, "INSERT INTO recipe_items (dish_id, ingredient_id, quantity_g) VALUES (?, ?, ?)",
                           Json::array({dish, ids[(d * 7 + l * 13) % ids.size()]["id"], 20.0 + l * 10}));
        }
        tx.commit();
        added = true;
    }
    std::size_t n = 0;
    for (auto _ : state) {
        auto list = foods_service::all_dishes_full_nutrition();
        n = list.size();
        benchmark::DoNotOptimize(list);
    }
    state.counters["dishes"] = static_cast<double>(n);
}

void facets(benchmark::State& state) {
    if (!catalog().ok) {
        state.SkipWithError("no catalog");
        return;
    }
    for (auto _ : state) {
        auto f = foods_service::food_facets();
        benchmark::DoNotOptimize(f);
    }
}

void search_by_nutrient(benchmark::State& state) {
    if (!catalog().ok) {
        state.SkipWithError("no catalog");
        return;
    }
    for (auto _ : state) {
        auto top = foods_service::search_by_nutrient("protein_g", 10);
        benchmark::DoNotOptimize(top);
    }
}

// The local-name lookup every food search adds: one pass over the alias table.
void alias_match(benchmark::State& state, const std::string& query) {
    if (!catalog().ok) {
        state.SkipWithError("no catalog");
        return;
    }
    std::size_t n = 0;
    for (auto _ : state) {
        auto hits = food_aliases_service::match(query);
        n = hits.size();
        benchmark::DoNotOptimize(hits);
    }
    state.counters["foods"] = static_cast<double>(n);
}

}  // namespace

BENCHMARK_CAPTURE(alias_match, akki, std::string("akki"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(alias_match, a, std::string("a"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(foods_page, all, std::string(""))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(foods_page, search_rice, std::string("q=rice"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(foods_page, search_a, std::string("q=a"))->Unit(benchmark::kMillisecond);
// Words with many spellings and synonyms, each found and ranked.
BENCHMARK_CAPTURE(foods_page, search_chana, std::string("q=chana"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(foods_page, search_jowar_roti, std::string("q=jowar roti"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(foods_page, page_200, std::string("page=200"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(foods_page, source_IFCT, std::string("source=IFCT"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(foods_page, source_USDA, std::string("source=USDA"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(foods_page, source_INDB, std::string("source=INDB"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(foods_page, source_Custom, std::string("source=Custom"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(foods_page, source_Manual, std::string("source=Manual"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(foods_page, category_Vegetables, std::string("category=Vegetables"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(foods_page, category_RiceDishes, std::string("category=Rice Dishes"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(foods_page, all_filters, std::string("q=rice&source=USDA&category=Cereals & Millets"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(all_dishes)->Unit(benchmark::kMillisecond);
BENCHMARK(facets)->Unit(benchmark::kMillisecond);
BENCHMARK(search_by_nutrient)->Unit(benchmark::kMillisecond);
BENCHMARK(all_dishes_with_lines)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(foods_page, all_with_custom_dishes, std::string(""))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(foods_page, source_Custom_with_custom_dishes, std::string("source=Custom"))
    ->Unit(benchmark::kMillisecond);
