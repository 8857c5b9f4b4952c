#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "app/launcher.hpp"
#include "db/data_store.hpp"
#include "services/practice/database_setup.hpp"

namespace fs = std::filesystem;

namespace {

struct Scratch {
    fs::path dir = fs::temp_directory_path() / ("quorvina-launch-" + std::to_string(::getpid()) + "-" + std::to_string(rand()));
    Scratch() { fs::create_directories(dir); }
    ~Scratch() { fs::remove_all(dir); }
};

fs::path make_seed(const fs::path& dir) {
    const fs::path seed = dir / "seed.db";
    auto conn = data_store::open_db(seed.string());
    data_store::run_schema(*conn);
    database_setup::migrate(*conn);
    return seed;
}

// A listening socket on 127.0.0.1:port, closed when the object goes away.
struct Listener {
    int fd = -1;
    explicit Listener(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Listener() { if (fd >= 0) ::close(fd); }
};

}  // namespace

TEST(FirstRunCopy, CopiesOnceAndMarksTheInstallFresh) {
    Scratch s;
    const fs::path seed = make_seed(s.dir);
    const fs::path db = s.dir / "data" / "diet.db";
    fs::create_directories(db.parent_path());
    launcher::first_run_copy(seed, db);
    {
        SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE);
        SQLite::Statement q(conn, "SELECT data_mode, last_cursor FROM cloud_sync_state WHERE id = 1");
        ASSERT_TRUE(q.executeStep());
        EXPECT_EQ(q.getColumn(0).getString(), "fresh");
        EXPECT_EQ(q.getColumn(1).getInt(), 0);
        conn.exec("UPDATE cloud_sync_state SET data_mode = 'records', last_cursor = 9");
    }
    launcher::first_run_copy(seed, db);  // a second start copies nothing
    SQLite::Database conn(db.string());
    EXPECT_EQ(conn.execAndGet("SELECT data_mode FROM cloud_sync_state").getString(), "records");
}

TEST(FirstRunCopy, AnEmptyDatabaseFileCountsAsMissing) {
    Scratch s;
    const fs::path seed = make_seed(s.dir);
    const fs::path db = s.dir / "diet.db";
    std::ofstream(db).close();
    launcher::first_run_copy(seed, db);
    EXPECT_EQ(fs::file_size(db), fs::file_size(seed));
    SQLite::Database conn(db.string());
    EXPECT_EQ(conn.execAndGet("SELECT data_mode FROM cloud_sync_state").getString(), "fresh");
}

TEST(FirstRunCopy, MissingSeedFailsAndCreatesNoDatabase) {
    Scratch s;
    const fs::path db = s.dir / "diet.db";
    try {
        launcher::first_run_copy(s.dir / "nope.db", db);
        FAIL() << "expected a start-up failure";
    } catch (const launcher::StartupError& e) {
        EXPECT_STREQ(e.what(), "The Quorvina catalog is missing. Reinstall Quorvina.");
    }
    EXPECT_FALSE(fs::exists(db));
    fs::create_directories(s.dir / "folder.db");
    EXPECT_THROW(launcher::first_run_copy(s.dir / "folder.db", db), launcher::StartupError) << "a folder is no seed";
}

// Twenty consecutive ports below the ephemeral range that can all be bound right now, held
// open; the same logic as the 5000 range without depending on what else runs there.
std::vector<std::unique_ptr<Listener>> take_block(int& start) {
    for (start = 21000; start < 32000; start += 25) {
        std::vector<std::unique_ptr<Listener>> block;
        for (int p = start; p < start + 20; ++p) {
            block.push_back(std::make_unique<Listener>(p));
            if (block.back()->fd < 0) break;
        }
        if (block.size() == 20 && block.back()->fd >= 0) return block;
    }
    return {};
}

TEST(FindFreePort, SkipsTakenPortsAndFailsWhenAllAreTaken) {
    int start = 0;
    auto taken = take_block(start);
    ASSERT_EQ(taken.size(), 20u) << "no free block of ports to test with";
    try {
        launcher::find_free_port(start, 20);
        FAIL() << "expected no free port";
    } catch (const launcher::StartupError& e) {
        EXPECT_STREQ(e.what(), "No free local port found for Quorvina.");
    }
    taken.resize(5);  // ports start+5 onwards are free again
    EXPECT_EQ(launcher::find_free_port(start, 20), start + 5);
}

TEST(EnvironmentTable, ProfilesDifferOnlyInTheCloudSwitches) {
    auto cloud = launcher::environment_table("/d", launcher::Profile::Cloud);
    auto local = launcher::environment_table("/d", launcher::Profile::Local);
    EXPECT_EQ(cloud["DIET_DB"], "/d/diet.db");
    EXPECT_EQ(cloud["AUTH_FILE"], "/d/.auth.json");
    EXPECT_EQ(cloud["QUORVINA_UPLOAD_DIR"], "/d/uploads");
    EXPECT_EQ(cloud["QUORVINA_DESKTOP"], "1");
    for (const char* k : {"CLOUD_MODE", "RECORD_SYNC_ENABLED", "DEVICE_LOCK_ENABLED", "CLOUD_DOCUMENTS_ENABLED"}) {
        EXPECT_EQ(cloud[k], "1") << k;
        EXPECT_EQ(local[k], "0") << k;
    }
    EXPECT_EQ(cloud["LEGACY_BLOB_SYNC_ENABLED"], "0");
    EXPECT_EQ(local["LEGACY_BLOB_SYNC_ENABLED"], "0");
    EXPECT_EQ(cloud.size(), local.size());
}

TEST(SessionSecret, GeneratedOncePerDataFolderAndPrivate) {
    Scratch s;
    ::unsetenv("QUORVINA_SECRET_KEY");
    const std::string a = launcher::session_secret(s.dir);
    const std::string b = launcher::session_secret(s.dir);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a, b);
    struct stat st{};
    ASSERT_EQ(::stat((s.dir / ".secret_key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    ::setenv("QUORVINA_SECRET_KEY", "from-the-environment", 1);
    EXPECT_EQ(launcher::session_secret(s.dir), "from-the-environment");
    ::unsetenv("QUORVINA_SECRET_KEY");
}

TEST(DataDir, SettingWinsThenXdgThenHome) {
    ::setenv("QUORVINA_DATA_DIR", "/x/q", 1);
    EXPECT_EQ(launcher::data_dir(), fs::path("/x/q"));
    ::setenv("QUORVINA_DATA_DIR", "", 1);
    ::setenv("XDG_DATA_HOME", "/x/share", 1);
    EXPECT_EQ(launcher::data_dir(), fs::path("/x/share/Quorvina"));
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", "/home/u", 1);
    EXPECT_EQ(launcher::data_dir(), fs::path("/home/u/.local/share/Quorvina"));
    ::unsetenv("QUORVINA_DATA_DIR");
}

TEST(DataFolderLock, OneHolderAtATimeAndItsAnnouncementIsReadBack) {
    Scratch s;
    auto first = launcher::DataFolderLock::try_acquire(s.dir);
    ASSERT_TRUE(first);
    EXPECT_FALSE(launcher::DataFolderLock::try_acquire(s.dir));
    EXPECT_EQ(launcher::running_app(s.dir).pid, 0);  // held, but not announced yet
    first->announce({4242, "http://127.0.0.1:5003/?key=abc", true, true, ""});
    const auto seen = launcher::running_app(s.dir);
    EXPECT_EQ(seen.pid, 4242);
    EXPECT_EQ(seen.url, "http://127.0.0.1:5003/?key=abc");
    EXPECT_TRUE(seen.window);
    EXPECT_TRUE(seen.opens_browser);
    // The message names the address without its key.
    EXPECT_EQ(launcher::folder_in_use_message(seen),
              "Quorvina is running on this data folder (http://127.0.0.1:5003/). Close it first, or use Backup and "
              "restore on its Settings page.");
    struct stat st{};
    ASSERT_EQ(::stat((s.dir / "quorvina.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    first.reset();
    EXPECT_EQ(launcher::running_app(s.dir).pid, 0);
    EXPECT_TRUE(launcher::DataFolderLock::try_acquire(s.dir));
}
