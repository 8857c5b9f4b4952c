#pragma once
// What the benchmarks over the shipped catalog share: a copy of it in a folder of their own,
// the environment pointed at that copy, and the application created as at start-up (which
// runs the start-up transaction once, so the timed runs see an unchanged catalog).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>

#include "app/app_factory.hpp"
#include "web/app.hpp"

struct ShippedCatalog {
    std::filesystem::path dir;
    std::unique_ptr<web::App> app;  // null when the catalog has not been built

    // `name` is the benchmark's, for its folder and its message.
    explicit ShippedCatalog(const std::string& name) {
        namespace fs = std::filesystem;
        const char* root_env = std::getenv("QUORVINA_ROOT");
        const fs::path root = root_env && *root_env ? fs::path(root_env) : fs::current_path();
        const fs::path seed = root / "seed" / "diet-base-production.db";
        if (!fs::exists(seed)) {
            std::cerr << name << ": " << seed << " is missing; build the catalog first\n";
            return;
        }
        dir = fs::temp_directory_path() / ("quorvina-" + name + "-" + std::to_string(::getpid()));
        fs::create_directories(dir / "uploads");
        fs::copy_file(seed, dir / "diet.db", fs::copy_options::overwrite_existing);
        ::setenv("DIET_DB", (dir / "diet.db").c_str(), 1);
        ::setenv("AUTH_FILE", (dir / ".auth.json").c_str(), 1);
        ::setenv("QUORVINA_UPLOAD_DIR", (dir / "uploads").c_str(), 1);
        app = app_factory::create_app({"bench-secret-key-of-thirty-two-bytes", false, 2});
    }
    ~ShippedCatalog() {
        app.reset();
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    ShippedCatalog(const ShippedCatalog&) = delete;
    ShippedCatalog& operator=(const ShippedCatalog&) = delete;
};
