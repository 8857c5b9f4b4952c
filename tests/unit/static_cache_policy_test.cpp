#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/app_factory.hpp"
#include "web/static_files.hpp"

namespace fs = std::filesystem;

namespace {

struct CachePolicy : ::testing::TestWithParam<bool> {
    fs::path dir = fs::temp_directory_path() / ("quorvina-cache-" + std::to_string(::getpid()));
    std::unique_ptr<web::App> app;
    void SetUp() override {
        fs::create_directories(dir / "static" / "fonts");
        fs::create_directories(dir / "static" / "vendor" / "pdfjs");
        fs::create_directories(dir / "templates");
        std::ofstream(dir / "static" / "style.css") << "body{}";
        std::ofstream(dir / "static" / "fonts" / "inter-400.woff2") << "font";
        app = std::make_unique<web::App>(web::AppConfig{dir / "templates", dir / "static", "k", false});
        app->route("GET", "/", "dashboard", [](web::Request&) { return web::text("home"); });
        app_factory::install_static_cache_policy(*app, GetParam());
    }
    void TearDown() override {
        app.reset();
        fs::remove_all(dir);
    }
    web::Response get(const std::string& path, const std::string& query = "") {
        web::Request r;
        r.method_ = "GET";
        r.path_ = path;
        if (!query.empty()) r.args_.emplace("v", query);
        return app->handle(r);
    }
};

TEST_P(CachePolicy, StaticUrlsCarryTheContentVersionExceptFontsAndFolders) {
    const std::string css = app->url_for("static", {{"filename", "style.css"}});
    const auto v = web::asset_version(dir / "static", "style.css");
    ASSERT_TRUE(v);
    EXPECT_EQ(css, "/static/style.css?v=" + *v);
    EXPECT_EQ(app->url_for("static", {{"filename", "fonts/inter-400.woff2"}}), "/static/fonts/inter-400.woff2");
    EXPECT_EQ(app->url_for("static", {{"filename", "vendor/pdfjs"}}), "/static/vendor/pdfjs");
    EXPECT_EQ(app->url_for("static", {{"filename", "style.css"}, {"v", "mine"}}), "/static/style.css?v=mine");
}

TEST_P(CachePolicy, OnlyCurrentVersionsAndFontsAreImmutable) {
    const std::string immutable = "public, max-age=31536000, immutable";
    const auto v = *web::asset_version(dir / "static", "style.css");
    EXPECT_EQ(get("/static/style.css", v).header("Cache-Control"), immutable);
    EXPECT_EQ(get("/static/fonts/inter-400.woff2").header("Cache-Control"), immutable);
    EXPECT_EQ(get("/static/style.css", "0123456789").header("Cache-Control"), "no-cache");
    EXPECT_EQ(get("/static/style.css").header("Cache-Control"), "no-cache");
    EXPECT_EQ(get("/static/missing.css", v).header("Cache-Control"), "no-cache");
    EXPECT_EQ(get("/static/missing.css").status, 404);
}

TEST_P(CachePolicy, PagesAreNeverStoredByTheDesktopWindow) {
    const auto res = get("/");
    if (GetParam()) EXPECT_EQ(res.header("Cache-Control"), "no-store");
    else EXPECT_FALSE(res.has_header("Cache-Control"));
}

TEST_P(CachePolicy, CatalogResourcesKeepTheirOwnPolicy) {
    // Versioned by content like static files, so the window may keep them.
    app->route("GET", "/catalog-data/x.json", "catalog_data_x", [](web::Request&) {
        web::Response r = web::text("{}");
        r.set_header("Cache-Control", "public, max-age=31536000, immutable");
        return r;
    });
    EXPECT_EQ(get("/catalog-data/x.json").header("Cache-Control"), "public, max-age=31536000, immutable");
}

INSTANTIATE_TEST_SUITE_P(DesktopAndBrowser, CachePolicy, ::testing::Values(true, false));

}  // namespace
