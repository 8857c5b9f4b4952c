#pragma once
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

// Paths of the catalog fixtures and a self-removing temp folder, for the catalog tests.
namespace catalog_test {

inline std::filesystem::path repo_root() {
    if (const char* root = std::getenv("QUORVINA_ROOT"); root && *root) return root;
    return std::filesystem::current_path();
}

inline std::filesystem::path fixtures() { return repo_root() / "tests" / "unit" / "catalog" / "fixtures"; }
inline std::filesystem::path fixture_sources() { return fixtures() / "sources"; }
inline std::filesystem::path fixture_ifct() { return fixtures() / "ifct" / "index.csv"; }

class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() / ("quorvina-catalog-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace catalog_test
