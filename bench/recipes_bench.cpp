// The recipe library on the shipped catalog: the start-up catalog transaction on an unchanged
// catalog (ingredient corrections, vegetarian flags, menu curation), the library page and a
// recipe detail as the server answers them (routing, service, template or JSON).
//
// The same is measured on a library scaled to the size the product is built for (about 9,400
// recipes, 28 MB of correction batches), made from the shipped catalog by copying its recipes.
//
// Run from the repository root (or with QUORVINA_ROOT set) after the catalog is built:
//   build/bench/recipes_bench
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

#include "app/app_factory.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "services/catalog/ingredient_audit_service.hpp"
#include "services/catalog/recipe_curation_service.hpp"
#include "services/catalog/recipes_service.hpp"
#include "web/app.hpp"
#include "shipped_catalog.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int SCALE = 9;  // copies of each shipped recipe in the scaled library

struct Catalog : ShippedCatalog {
    long long detail_id = 0;
    bool ok = false;

    // The scaled library: its database, batch folder and curation manifest.
    fs::path scaled_db;
    fs::path scaled_batches;
    fs::path scaled_manifest;
    long long scaled_recipes = 0;

    Catalog() : ShippedCatalog("recipes_bench") {
        if (!app) return;
        auto conn = data_store::get_conn();
        const Json busiest = rows::query_one(
            *conn, "SELECT recipe_id, COUNT(*) AS n FROM recipe_lines GROUP BY recipe_id ORDER BY n DESC LIMIT 1");
        detail_id = busiest.is_null() ? 1 : busiest["recipe_id"].get<long long>();
        const Json n = rows::query_one(*conn,
                                       "SELECT (SELECT COUNT(*) FROM recipes) AS recipes, "
                                       "(SELECT COUNT(*) FROM recipe_lines) AS lines, "
                                       "(SELECT COUNT(*) FROM recipe_ingredients_master) AS master, "
                                       "(SELECT COUNT(*) FROM recipe_curation) AS curated");
        std::cerr << "recipes_bench: shipped catalog of " << n["recipes"] << " recipes, " << n["lines"] << " lines, "
                  << n["master"] << " master ingredients, " << n["curated"] << " curation rows; detail of recipe "
                  << detail_id << " (" << busiest["n"] << " lines)\n";
        build_scaled(*conn);
        ok = true;
    }

    // Copies every shipped recipe SCALE - 1 more times (new name keys), writes 15 batch files
    // of about 28 MB with one entry per master row (values as stored, so nothing changes) and
    // bulky review fields, and a manifest that shows the originals and hides the copies.
    void build_scaled(SQLite::Database& shipped) {
        scaled_db = dir / "scaled.db";
        {
            SQLite::Statement backup(shipped, "VACUUM INTO ?");
            backup.bind(1, scaled_db.string());
            backup.exec();
        }
        auto db = data_store::open_db(scaled_db.string());
        {
            SQLite::Transaction tx(*db);
            const Json originals = rows::query(*db, "SELECT id, name_key FROM recipes WHERE source IS NULL");
            for (int copy = 1; copy < SCALE; ++copy) {
                for (const auto& r : originals) {
                    rows::exec(*db,
                               "INSERT INTO recipes (name, name_key, category, veg, servings, prep_time, cook_time, "
                               "yield_factor, total_raw_weight_g, estimated_cooked_weight_g, energy_kcal, protein_g, "
                               "carbs_g, fat_g, fiber_g, energy_kcal_100g, protein_g_100g, carbs_g_100g, fat_g_100g, "
                               "fiber_g_100g, instructions) SELECT name || ' (' || ? || ')', name_key || ' #' || ?, "
                               "category, veg, servings, prep_time, cook_time, yield_factor, total_raw_weight_g, "
                               "estimated_cooked_weight_g, energy_kcal, protein_g, carbs_g, fat_g, fiber_g, "
                               "energy_kcal_100g, protein_g_100g, carbs_g_100g, fat_g_100g, fiber_g_100g, instructions "
                               "FROM recipes WHERE id = ?",
                               {copy + 1, copy, r["id"]});
                    const long long id = db->getLastInsertRowid();
                    rows::exec(*db,
                               "INSERT INTO recipe_lines (recipe_id, seq, item, qty, unit, weight_g) SELECT ?, seq, "
                               "item, qty, unit, weight_g FROM recipe_lines WHERE recipe_id = ?",
                               {id, r["id"]});
                }
            }
            tx.commit();
        }
        scaled_recipes = rows::query_one(*db, "SELECT COUNT(*) AS n FROM recipes")["n"].get<long long>();

        scaled_batches = dir / "scaled_audit";
        fs::create_directories(scaled_batches);
        const Json master = rows::query(*db, "SELECT * FROM recipe_ingredients_master WHERE source IS NULL");
        const std::string review(1900, 'r');
        const std::size_t per_file = master.size() * 20 / 15 + 1;
        std::size_t written = 0;
        for (int b = 1; b <= ingredient_audit_service::BATCH_COUNT; ++b) {
            Json entries = Json::array();
            for (std::size_t i = 0; i < per_file; ++i, ++written) {
                const std::size_t k = written % master.size();
                const Json& row = master[k];
                Json values = Json::object();
                for (const char* col : {"energy_kcal", "protein_g", "carbs_g", "fat_g", "fiber_g", "iron_mg"})
                    values[col] = row[col];
                // Most entries name keys no row has; the real rows come once each.
                const std::string key = written < master.size() ? row["name_key"].get<std::string>()
                                                                : "reviewed food " + std::to_string(written);
                entries.push_back({{"name_key", key},
                                   {"name", row["name"]},
                                   {"values", values},
                                   {"previous", values},
                                   {"food", {{"table", "IFCT"}, {"code", "A" + std::to_string(k)}, {"name", row["name"]}}},
                                   {"reason", review},
                                   {"source", {{"table", "USDA SR28"}, {"note", review}}}});
            }
            char name[32];
            std::snprintf(name, sizeof name, "batch_%03d.json", b);
            std::ofstream(scaled_batches / name) << Json{{"batch_id", "x"}, {"entries", entries}}.dump(2);
        }
        std::uintmax_t bytes = 0;
        for (const auto& f : fs::directory_iterator(scaled_batches)) bytes += f.file_size();

        Json manifest = recipe_curation_service::load_manifest();
        if (manifest.is_null()) manifest = Json::object();
        Json hidden = manifest.value("hidden", Json::array());
        for (const auto& r : rows::query(*db, "SELECT name_key FROM recipes WHERE name_key LIKE '% #%'"))
            hidden.push_back(r["name_key"]);
        manifest["hidden"] = hidden;
        scaled_manifest = dir / "scaled_curation.json";
        std::ofstream(scaled_manifest) << manifest.dump();

        run_scaled_transaction(*db, true);
        std::cerr << "recipes_bench: scaled library of " << scaled_recipes << " recipes, "
                  << written << " correction entries in " << bytes / (1024 * 1024) << " MB of batches\n";
    }

    void run_scaled_transaction(SQLite::Database& db, bool commit) const {
        SQLite::Transaction tx(db);
        ingredient_audit_service::apply_catalog(db, ingredient_audit_service::manifest(scaled_batches));
        recipes_service::fix_catalog_veg_flags(db);
        recipe_curation_service::apply(db, recipe_curation_service::load_manifest(scaled_manifest));
        if (commit) tx.commit();
    }

};

Catalog& catalog() {
    static Catalog c;
    return c;
}

web::Response get(web::App& app, const std::string& path, const std::string& query = "") {
    web::Request req;
    req.method_ = "GET";
    req.path_ = path;
    req.query_string_ = query;
    std::size_t pos = 0;
    while (pos < query.size()) {
        auto amp = query.find('&', pos);
        if (amp == std::string::npos) amp = query.size();
        const std::string part = query.substr(pos, amp - pos);
        const auto eq = part.find('=');
        req.args_.emplace(part.substr(0, eq), eq == std::string::npos ? "" : part.substr(eq + 1));
        pos = amp + 1;
    }
    if (path.rfind("/recipes/", 0) == 0) req.headers_.emplace("accept", "application/json");
    return app.handle(req);
}

void BM_StartupCatalogTransaction(benchmark::State& state) {
    auto& c = catalog();
    if (!c.ok) return state.SkipWithError("no catalog");
    for (auto _ : state) {
        auto conn = data_store::get_conn();
        SQLite::Transaction tx(*conn);
        const Json audit = ingredient_audit_service::apply_catalog(*conn);
        const int veg = recipes_service::fix_catalog_veg_flags(*conn);
        const Json curation = recipe_curation_service::apply(*conn);
        // The manifest's veg entries undo the automatic correction's false positives, so those
        // few recipes flip twice inside the transaction; anything else would be a change.
        if (!audit["ingredients_changed"].empty() || !audit["catalog_recipes_changed"].empty() ||
            curation.value("rows_changed", 0) != 0 || curation.value("rows_removed", 0) != 0 ||
            curation.value("veg_changed", 0) != veg)
            return state.SkipWithError("the catalog was not unchanged");
        state.counters["veg_flips"] = veg;
        tx.commit();
    }
}
BENCHMARK(BM_StartupCatalogTransaction)->Unit(benchmark::kMillisecond);

void BM_StartupCatalogTransactionScaled(benchmark::State& state) {
    auto& c = catalog();
    if (!c.ok) return state.SkipWithError("no catalog");
    auto db = data_store::open_db(c.scaled_db.string());
    for (auto _ : state) c.run_scaled_transaction(*db, false);
}
BENCHMARK(BM_StartupCatalogTransactionScaled)->Unit(benchmark::kMillisecond);

// The scaled transaction's parts, to see where its time goes.
void BM_ScaledPartReadBatches(benchmark::State& state) {
    auto& c = catalog();
    if (!c.ok) return state.SkipWithError("no catalog");
    for (auto _ : state) benchmark::DoNotOptimize(ingredient_audit_service::manifest(c.scaled_batches));
}
void BM_ScaledPartApplyCorrections(benchmark::State& state) {
    auto& c = catalog();
    if (!c.ok) return state.SkipWithError("no catalog");
    auto db = data_store::open_db(c.scaled_db.string());
    const Json manifest = ingredient_audit_service::manifest(c.scaled_batches);
    for (auto _ : state) {
        SQLite::Transaction tx(*db);
        benchmark::DoNotOptimize(ingredient_audit_service::apply_catalog(*db, manifest));
    }
}
void BM_ScaledPartVegFlags(benchmark::State& state) {
    auto& c = catalog();
    if (!c.ok) return state.SkipWithError("no catalog");
    auto db = data_store::open_db(c.scaled_db.string());
    for (auto _ : state) {
        SQLite::Transaction tx(*db);
        benchmark::DoNotOptimize(recipes_service::fix_catalog_veg_flags(*db));
    }
}
void BM_ScaledPartCuration(benchmark::State& state) {
    auto& c = catalog();
    if (!c.ok) return state.SkipWithError("no catalog");
    auto db = data_store::open_db(c.scaled_db.string());
    for (auto _ : state) {
        SQLite::Transaction tx(*db);
        benchmark::DoNotOptimize(recipe_curation_service::apply(*db, recipe_curation_service::load_manifest(c.scaled_manifest)));
    }
}
BENCHMARK(BM_ScaledPartReadBatches)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScaledPartApplyCorrections)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScaledPartVegFlags)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScaledPartCuration)->Unit(benchmark::kMillisecond);

void recipes_page(benchmark::State& state, const std::string& query, bool scaled) {
    auto& c = catalog();
    if (!c.ok) return state.SkipWithError("no catalog");
    std::optional<data_store::OverrideToken> token;
    if (scaled) token = data_store::set_request_db(c.scaled_db.string());
    for (auto _ : state) {
        const web::Response res = get(*c.app, "/recipes", query);
        if (res.status != 200) {
            state.SkipWithError(("status " + std::to_string(res.status)).c_str());
            break;
        }
        benchmark::DoNotOptimize(res.body.data());
    }
    if (token) data_store::reset_request_db(*token);
}

void BM_RecipesListPage(benchmark::State& state) { recipes_page(state, "", false); }
void BM_RecipesListPageCategorySorted(benchmark::State& state) {
    recipes_page(state, "category=Sweets%20%26%20Desserts&sort=protein&page=2", false);
}
void BM_RecipesListPageSearchAll(benchmark::State& state) { recipes_page(state, "q=dal&all=1", false); }
void BM_RecipesListPageScaled(benchmark::State& state) { recipes_page(state, "", true); }
void BM_RecipesListPageScaledSearchAll(benchmark::State& state) { recipes_page(state, "q=dal&all=1&sort=kcal_high", true); }
BENCHMARK(BM_RecipesListPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecipesListPageCategorySorted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecipesListPageSearchAll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecipesListPageScaled)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecipesListPageScaledSearchAll)->Unit(benchmark::kMillisecond);

void BM_RecipeDetail(benchmark::State& state) {
    auto& c = catalog();
    if (!c.ok) return state.SkipWithError("no catalog");
    const std::string path = "/recipes/" + std::to_string(c.detail_id);
    for (auto _ : state) {
        const web::Response res = get(*c.app, path);
        if (res.status != 200) {
            state.SkipWithError(("status " + std::to_string(res.status)).c_str());
            break;
        }
        benchmark::DoNotOptimize(res.body.data());
    }
}
BENCHMARK(BM_RecipeDetail)->Unit(benchmark::kMillisecond);

}  // namespace
