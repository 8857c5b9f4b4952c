#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "common/paths.hpp"
#include "catalog_builder.hpp"

namespace {

void usage() {
    std::cerr << "usage: quorvina-catalog [--root DIR] [--sources DIR] [--ifct FILE] [--schema FILE]\n"
                 "                        [--out FILE] [--data-dir DIR] [--report FILE] [--allow-partial]\n"
                 "Builds seed/diet-base-production.db, backend/data/recipe_curation.json,\n"
                 "backend/data/ingredient_audit/batch_001..015.json and seed/catalog-report.txt.\n"
                 "The sources are DIR/usda_sr28 and DIR/indb (default: the tree's data/catalog-sources,\n"
                 "or QUORVINA_CATALOG_SOURCES) and IFCT 2017 from node_modules. A missing source stops\n"
                 "the build unless --allow-partial asks for a smaller catalog from the sources present.\n";
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    fs::path root = paths::install_dir();
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string_view(argv[i]) == "--root") root = argv[i + 1];
    catalog::BuildOptions options = catalog::default_options(root);
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        }
        if (arg == "--allow-partial") {
            options.allow_partial = true;
            continue;
        }
        if (i + 1 >= argc) {
            usage();
            return 2;
        }
        const fs::path value = argv[++i];
        if (arg == "--root") continue;
        else if (arg == "--sources") options.sources_dir = value;
        else if (arg == "--ifct") options.ifct_csv = value;
        else if (arg == "--schema") options.schema = value;
        else if (arg == "--out") options.out_db = value;
        else if (arg == "--data-dir") options.data_dir = value;
        else if (arg == "--report") options.report = value;
        else {
            usage();
            return 2;
        }
    }
    try {
        const auto start = std::chrono::steady_clock::now();
        const auto summary = catalog::build(options, std::cout);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const auto& c = summary.counts;
        std::cout << "Catalog written: " << options.out_db.string() << " (" << fs::file_size(options.out_db) / 1024
                  << " KiB) in " << static_cast<int>(seconds * 10) / 10.0 << " s\n";
        for (const auto& [source, info] : c.at("ingredients").items())
            std::cout << "  ingredients " << source << ": " << info.at("rows") << "\n";
        std::cout << "  dishes: " << c.at("dishes").at("rows") << "\n"
                  << "  recipes: " << c.at("recipes").at("rows") << " (" << c.at("recipes").at("lines") << " lines, "
                  << c.at("recipes").at("lines_not_weighed") << " not weighed)\n"
                  << "  ingredient master: " << c.at("recipes").at("master_rows") << "\n"
                  << "  corrections: " << c.at("corrections").at("batch_entries") << " batch entries, "
                  << c.at("corrections").at("relinked_lines") << " lines relinked\n"
                  << "  local names: " << c.at("aliases").at("rows") << " aliases of " << c.at("aliases").at("foods")
                  << " IFCT foods\n"
                  << "  curation: " << c.at("curation").at("visible") << " shown, " << c.at("curation").at("hidden")
                  << " hidden\n"
                  << "Report: " << options.report.string() << "\n";
        if (!summary.sources_missing.empty())
            std::cout << "NOTE: built without " << summary.sources_missing.size()
                      << " source(s); see the list above. The catalog is smaller than a full build.\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "quorvina-catalog: " << e.what() << "\n";
        return 1;
    }
}
