// The local auth file: identities that survive sign-out, and damaged files read as empty.
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "cloud/auth_store.hpp"
#include "common/crypto.hpp"

namespace {

class AuthFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("auth-" + crypto::to_hex(crypto::random_bytes(6)));
        std::filesystem::create_directories(dir_);
        setenv("AUTH_FILE", (dir_ / ".auth.json").c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void write(const std::string& text) { std::ofstream(dir_ / ".auth.json") << text; }
    Json file() {
        std::ifstream in(dir_ / ".auth.json");
        return Json::parse(in);
    }
    std::filesystem::path dir_;
};

TEST_F(AuthFile, SessionIdentitiesAndSignOut) {
    EXPECT_FALSE(auth_store::is_logged_in());
    EXPECT_TRUE(auth_store::account().is_null());
    const std::string machine = auth_store::machine_id();
    const std::string device = auth_store::device_id();
    EXPECT_EQ(machine.size(), 32u);
    EXPECT_EQ(machine.find('-'), std::string::npos);
    EXPECT_EQ(device.size(), 36u);
    EXPECT_EQ(device[14], '4');
    EXPECT_EQ(auth_store::machine_id(), machine);
    EXPECT_EQ(auth_store::device_id(), device);

    auth_store::set_session("tok", {{"email", "a@b.org"}});
    auth_store::set_sync_state(3, "abc");
    auth_store::set_device_lease({{"lease_generation", 4}, {"expires_at", "2026-01-01T00:00:00.000000Z"}, {"extra", 1}});
    EXPECT_TRUE(auth_store::is_logged_in());
    EXPECT_EQ(auth_store::account()["email"], "a@b.org");
    EXPECT_EQ(auth_store::sync_state(), std::make_pair(3LL, std::optional<std::string>("abc")));
    EXPECT_EQ(auth_store::device_lease().dump(), R"({"lease_generation":4,"expires_at":"2026-01-01T00:00:00.000000Z"})");
    // Only the user may read the token.
    struct stat st{};
    ASSERT_EQ(stat((dir_ / ".auth.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auth_store::clear();
    Json f = file();
    EXPECT_FALSE(f.contains("token"));
    EXPECT_FALSE(f.contains("device_lease"));
    EXPECT_FALSE(f.contains("sync_version"));
    EXPECT_EQ(f["machine_id"], machine);
    EXPECT_EQ(f["device_id"], device);
    EXPECT_EQ(auth_store::sync_state(), std::make_pair(0LL, std::optional<std::string>()));
}

TEST_F(AuthFile, DamagedValuesAndFiles) {
    write(R"({"device_id": "6ba7b810-9dad-11d1-80b4-00c04fd430c8", "token": "t"})");  // a version-1 UUID
    const std::string fresh = auth_store::device_id();
    EXPECT_NE(fresh, "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    EXPECT_EQ(fresh[14], '4');
    write(R"({"device_id": "A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D"})");
    EXPECT_EQ(auth_store::device_id(), "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d");
    write("{this is not json");
    EXPECT_FALSE(auth_store::is_logged_in());
    EXPECT_TRUE(auth_store::device_lease().is_null());
    write(R"({"device_lease": "soon"})");
    EXPECT_TRUE(auth_store::device_lease().is_null());
}

TEST_F(AuthFile, InvalidLeasesAreRefusedAndTheOldOneKept) {
    auth_store::set_device_lease({{"lease_generation", 2}, {"expires_at", "x"}});
    for (const Json& bad : {Json{{"lease_generation", 0}}, Json{{"expires_at", "x"}}, Json{{"lease_generation", "3"}},
                            Json{{"lease_generation", 1.5}}, Json(5)}) {
        try {
            auth_store::set_device_lease(bad);
            ADD_FAILURE() << "accepted " << bad.dump();
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "invalid device lease");
        }
    }
    EXPECT_EQ(auth_store::device_lease()["lease_generation"], 2);
    auth_store::clear_device_lease();
    EXPECT_TRUE(auth_store::device_lease().is_null());
}

TEST_F(AuthFile, ConcurrentWritersKeepEveryIdentity) {
    const std::string device = auth_store::device_id();
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
        ts.emplace_back([i] {
            for (int j = 0; j < 20; ++j) {
                auth_store::set_sync_state(i * 100 + j, std::nullopt);
                auth_store::set_device_lease({{"lease_generation", j + 1}});
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(auth_store::device_id(), device);
    EXPECT_EQ(file()["device_id"], device);
}

}  // namespace
