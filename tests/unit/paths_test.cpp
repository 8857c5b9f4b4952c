#include "common/paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

struct Tree {
    fs::path dir = fs::temp_directory_path() / ("quorvina-paths-" + std::to_string(::getpid()));
    Tree() { fs::create_directories(dir); }
    ~Tree() { fs::remove_all(dir); }
    void schema_in(const fs::path& root) const {
        fs::create_directories(dir / root / "backend");
        std::ofstream(dir / root / "backend" / "schema.sql") << "";
    }
};

TEST(Paths, InstallFolderIsFoundFromTheExecutable) {
    struct Case {
        const char* name;
        std::vector<const char*> schemas;  // folders of the tree that hold backend/schema.sql
        const char* exe;
        const char* expected;  // "" when nothing is found
    };
    const Case cases[] = {
        {"installed", {"usr/share/quorvina"}, "usr/bin/quorvina", "usr/share/quorvina"},
        {"build tree", {"src"}, "src/build/quorvina", "src"},
        {"tool in a nested build folder", {"src"}, "src/build/bench/pdf_bench", "src"},
        // A package unpacked inside a source tree still uses its own files.
        {"unpacked under a source tree", {"src", "src/build/root/usr/share/quorvina"}, "src/build/root/usr/bin/quorvina",
         "src/build/root/usr/share/quorvina"},
        {"neither", {}, "opt/bin/quorvina", ""},
    };
    for (const auto& c : cases) {
        Tree t;
        for (const auto* s : c.schemas) t.schema_in(s);
        const fs::path want = *c.expected ? t.dir / c.expected : fs::path();
        EXPECT_EQ(paths::install_dir_for(t.dir / c.exe), want) << c.name;
    }
}

}  // namespace
