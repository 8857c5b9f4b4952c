// The Debian package as a user gets it: unpacked into a folder of its own, far from the source
// tree, and started from there with a fresh data folder. A file the package lacks fails here.
#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

struct Output {
    int status = -1;
    std::string text;
};

Output run(const std::string& command) {
    Output out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.text.append(buf.data(), n);
    const int rc = pclose(pipe);
    out.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string trimmed(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
}

// The environment of a user's session: nothing that points at the source tree or a database.
void clean_environment(const fs::path& home) {
    for (const char* v : {"QUORVINA_ROOT", "QUORVINA_DATA_DIR", "QUORVINA_BIN", "DIET_DB", "AUTH_FILE",
                          "QUORVINA_UPLOAD_DIR", "PORT", "DISPLAY", "WAYLAND_DISPLAY", "QUORVINA_SECRET_KEY"})
        ::unsetenv(v);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
}

class Package : public ::testing::Test {
protected:
    static inline fs::path deb, scratch, root, home;

    static void SetUpTestSuite() {
        const fs::path dir = env_or_empty("QUORVINA_DEB_DIR");
        const std::string prefix = "quorvina_" + env_or_empty("QUORVINA_VERSION") + "_";
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec))
            if (e.path().extension() == ".deb" && e.path().filename().string().starts_with(prefix)) deb = e.path();
        scratch = fs::temp_directory_path() / ("quorvina-package-" + std::to_string(::getpid()));
        root = scratch / "root";
        home = scratch / "home";
        fs::create_directories(root);
        fs::create_directories(home);
        if (!deb.empty()) run("dpkg-deb -x " + quote(deb) + " " + quote(root));
    }
    static void TearDownTestSuite() { fs::remove_all(scratch); }

    void SetUp() override { ASSERT_FALSE(deb.empty()) << "no quorvina_<version>_*.deb in " << env_or_empty("QUORVINA_DEB_DIR"); }

    static fs::path exe() { return root / "usr" / "bin" / "quorvina"; }
    static fs::path share() { return root / "usr" / "share" / "quorvina"; }

    // Runs the unpacked executable with a user's environment, from a folder of no meaning.
    static Output run_app(const std::string& args) {
        return run("cd " + quote(scratch) + " && env -u QUORVINA_ROOT -u DIET_DB -u QUORVINA_DATA_DIR -u DISPLAY "
                   "-u WAYLAND_DISPLAY HOME=" + quote(home) + " XDG_DATA_HOME=" + quote(home / ".local" / "share") +
                   " " + quote(exe()) + " " + args);
    }
};

TEST_F(Package, CarriesOneVersionAndDeclaresItsRuntimeDependencies) {
    const std::string version = env_or_empty("QUORVINA_VERSION");
    ASSERT_FALSE(version.empty());
    const auto arch = trimmed(run("dpkg-deb -f " + quote(deb) + " Architecture").text);
    EXPECT_EQ(deb.filename().string(), "quorvina_" + version + "_" + arch + ".deb");
    EXPECT_EQ(trimmed(run("dpkg-deb -f " + quote(deb) + " Version").text), version);
    const auto shown = run_app("--version");
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(trimmed(shown.text), "quorvina " + version);

    const std::string depends = run("dpkg-deb -f " + quote(deb) + " Depends").text;
    for (const char* p : {"fonts-urw-base35", "fonts-noto-core", "libwebkit2gtk-4.1-0", "libgtk-3-0", "libpango-1.0-0",
                          "libcairo2", "libsqlite3-0", "libcpp-httplib0.11", "libssl3"})
        EXPECT_NE(depends.find(p), std::string::npos) << p << " missing from: " << depends;

    const auto help = run_app("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.text.find("--no-window"), std::string::npos) << help.text;
    EXPECT_NE(help.text.find(share().lexically_normal().string()), std::string::npos)
        << "--help names the shipped files it found: " << help.text;
    EXPECT_EQ(run_app("--no-such-option").status, 2);
}

TEST_F(Package, HoldsEveryShippedFileTheDesktopEntryTheManualPageAndTheLicences) {
    const fs::path source = env_or_empty("QUORVINA_ROOT");
    ASSERT_TRUE(fs::is_regular_file(source / "backend" / "schema.sql")) << source;
    std::vector<fs::path> shipped = {"backend/schema.sql", "seed/diet-base-production.db"};
    for (const char* dir : {"backend/data", "frontend/templates", "frontend/static"})
        for (const auto& e : fs::recursive_directory_iterator(source / dir))
            if (e.is_regular_file()) shipped.push_back(fs::relative(e.path(), source));
    ASSERT_GT(shipped.size(), 40u);
    for (const auto& rel : shipped) {
        const fs::path got = share() / rel;
        ASSERT_TRUE(fs::is_regular_file(got)) << rel << " is not in the package";
        EXPECT_EQ(fs::file_size(got), fs::file_size(source / rel)) << rel;
    }

    const std::string entry = read(root / "usr/share/applications/quorvina.desktop");
    for (const char* line : {"[Desktop Entry]", "\nType=Application\n", "\nName=Quorvina\n", "\nExec=quorvina\n",
                             "\nIcon=quorvina\n", "\nTerminal=false\n", "\nCategories="})
        EXPECT_NE(entry.find(line), std::string::npos) << line << " missing from the desktop entry:\n" << entry;
    for (const char* icon : {"16x16/apps/quorvina.png", "48x48/apps/quorvina.png", "256x256/apps/quorvina.png",
                             "scalable/apps/quorvina.svg"})
        EXPECT_TRUE(fs::is_regular_file(root / "usr/share/icons/hicolor" / icon)) << icon;
    if (run("command -v desktop-file-validate").status == 0) {
        const auto v = run("desktop-file-validate " + quote(root / "usr/share/applications/quorvina.desktop"));
        EXPECT_EQ(v.status, 0) << v.text;
    }

    // The bundled fonts and scripts travel with their licences.
    const std::string copyright = read(root / "usr/share/doc/quorvina/copyright");
    for (const char* notice : {"SIL Open Font License", "Permission is hereby granted", "Apache License 2.0"})
        EXPECT_NE(copyright.find(notice), std::string::npos) << notice;

    const auto man = run("gzip -dc " + quote(root / "usr/share/man/man1/quorvina.1.gz"));
    EXPECT_EQ(man.status, 0);
    EXPECT_NE(man.text.find(".SH NAME"), std::string::npos);
    EXPECT_NE(man.text.find("Quorvina " + env_or_empty("QUORVINA_VERSION")), std::string::npos);
}

TEST_F(Package, UnpackedAppServesItsPagesFromAFreshDataFolder) {
    const fs::path log = scratch / "launcher.txt";
    const pid_t pid = fork();
    if (pid == 0) {
        clean_environment(home);
        if (::chdir(scratch.c_str()) != 0) _exit(126);
        FILE* out = std::fopen(log.c_str(), "w");
        dup2(fileno(out), 1);
        dup2(fileno(out), 2);
        FILE* in = std::fopen("/dev/null", "r");
        dup2(fileno(in), 0);
        execl(exe().c_str(), exe().c_str(), "--no-window", "--no-browser", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string out;
    int port = 0;
    std::string key;
    for (int i = 0; i < 400 && key.empty(); ++i) {
        usleep(50 * 1000);
        out = read(log);
        if (auto at = out.find("http://127.0.0.1:"); at != std::string::npos) {
            port = std::atoi(out.c_str() + at + 17);
            const auto k = out.find("/?key=", at);
            const auto end = out.find('\n', at);
            if (k != std::string::npos && end != std::string::npos) key = out.substr(k + 6, end - k - 6);
        }
        if (waitpid(pid, nullptr, WNOHANG) == pid) break;
    }
    struct Stop {
        pid_t pid;
        int status = 0;
        ~Stop() {
            kill(pid, SIGTERM);
            waitpid(pid, &status, 0);
        }
    } stop{pid};
    ASSERT_GT(port, 0) << out;

    ASSERT_FALSE(key.empty()) << out;

    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(20, 0);
    // The printed address with its key lets this client in, by the cookie it answers with.
    auto entry = client.Get("/?key=" + key);
    ASSERT_TRUE(entry);
    ASSERT_EQ(entry->status, 303);
    const std::string set_cookie = entry->get_header_value("Set-Cookie");
    client.set_default_headers({{"Cookie", set_cookie.substr(0, set_cookie.find(';'))}});
    auto home_page = client.Get("/");
    ASSERT_TRUE(home_page);
    EXPECT_EQ(home_page->status, 200);
    // Every script, style and image the page asks for is served from the package.
    std::set<std::string> assets;
    static const std::regex asset_re(R"re(/static/[^"'?#\s)]+)re");
    for (auto it = std::sregex_iterator(home_page->body.begin(), home_page->body.end(), asset_re);
         it != std::sregex_iterator(); ++it)
        assets.insert(it->str());
    EXPECT_GE(assets.size(), 2u) << home_page->body.substr(0, 2000);
    for (const auto& a : assets) {
        auto res = client.Get(a);
        ASSERT_TRUE(res) << a;
        EXPECT_EQ(res->status, 200) << a;
    }

    auto search = client.Get("/foods?q=rice");
    ASSERT_TRUE(search);
    EXPECT_EQ(search->status, 200);
    EXPECT_NE(search->body.find("Rice"), std::string::npos) << "the shipped catalog answers a food search";

    const fs::path data = home / ".local" / "share" / "Quorvina";
    EXPECT_TRUE(fs::is_regular_file(data / "diet.db"));
    EXPECT_TRUE(fs::is_directory(data / "uploads"));
    EXPECT_FALSE(fs::exists(scratch / "diet.db")) << "nothing is written to the working directory";

    const fs::path pdf = scratch / "demo.pdf";
    const auto demo = run_app("pdf-demo " + quote(pdf));
    ASSERT_EQ(demo.status, 0) << demo.text;
    EXPECT_EQ(read(pdf).substr(0, 5), "%PDF-");
    if (run("command -v pdffonts").status == 0) {
        const auto fonts = run("pdffonts " + quote(pdf)).text;
        EXPECT_NE(fonts.find("NimbusSans"), std::string::npos) << fonts;
    }
}

}  // namespace
