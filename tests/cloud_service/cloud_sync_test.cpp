// The legacy whole-archive sync.
#include "cloud_fixture.hpp"
#include "common/crypto.hpp"

using namespace cloud_test;
namespace cc = cloud_client;

namespace {

// A stored (uncompressed) ZIP holding one file; enough for the archive check.
std::string zip_with(const std::string& name, const std::string& content) {
    auto u16 = [](std::string& s, unsigned v) { s.push_back(char(v & 0xff)), s.push_back(char(v >> 8)); };
    auto u32 = [&](std::string& s, unsigned v) { u16(s, v & 0xffff), u16(s, v >> 16); };
    std::string z;
    u32(z, 0x04034b50), u16(z, 20), u16(z, 0), u16(z, 0), u16(z, 0), u16(z, 0), u32(z, 0), u32(z, content.size()),
        u32(z, content.size()), u16(z, name.size()), u16(z, 0);
    z += name + content;
    const unsigned cd = z.size();
    u32(z, 0x02014b50), u16(z, 20), u16(z, 20), u16(z, 0), u16(z, 0), u16(z, 0), u16(z, 0), u32(z, 0), u32(z, content.size()),
        u32(z, content.size()), u16(z, name.size()), u16(z, 0), u16(z, 0), u16(z, 0), u16(z, 0), u32(z, 0), u32(z, 0);
    z += name;
    const unsigned cd_size = z.size() - cd;
    u32(z, 0x06054b50), u16(z, 0), u16(z, 0), u16(z, 1), u16(z, 1), u32(z, cd_size), u32(z, cd), u16(z, 0);
    return z;
}

TEST(Sync, UploadVersionsStatusAndDownload) {
    running();
    Session s = new_account();
    auto empty = cc::sync_status(s.token);
    EXPECT_EQ(empty.data["has_data"], false);
    EXPECT_EQ(empty.data["version"], 0);
    EXPECT_TRUE(empty.data["checksum"].is_null());
    EXPECT_EQ(cc::sync_download(s.token).status, 404);
    EXPECT_EQ(error_of(cc::sync_download(s.token)), "no_archive");

    const std::string one = zip_with("data.json", "{\"clients\":[]}");
    auto up = cc::sync_upload(s.token, one, std::string(32, 'c'));
    ASSERT_EQ(up.status, 200) << up.data.dump();
    EXPECT_EQ(up.data["version"], 1);
    EXPECT_EQ(up.data["checksum"], crypto::sha256_hex(one));
    EXPECT_EQ(cc::sync_upload(s.token, one).data["version"], 1);  // the same bytes make no new version
    const std::string two = zip_with("data.json", "{\"clients\":[1]}");
    EXPECT_EQ(cc::sync_upload(s.token, two).data["version"], 2);
    auto st = cc::sync_status(s.token);
    EXPECT_EQ(st.data["has_data"], true);
    EXPECT_EQ(st.data["version"], 2);
    EXPECT_EQ(st.data["checksum"], crypto::sha256_hex(two));
    EXPECT_EQ(st.data["size_bytes"], two.size());
    auto down = cc::sync_download(s.token);
    ASSERT_EQ(down.status, 200);
    EXPECT_TRUE(down.raw);
    EXPECT_EQ(down.data.get<std::string>(), two);
    EXPECT_EQ(down.headers["content-type"], "application/zip");
    EXPECT_EQ(down.headers["x-sync-version"], "2");

    for (const std::string& bad : {std::string("not a zip"), zip_with("other.json", "{}"), std::string()}) {
        auto r = cc::sync_upload(s.token, bad);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(error_of(r), "invalid_archive");
    }
    EXPECT_EQ(cc::sync_upload(s.token, std::string((64 << 20) + 10, 'x')).status, 413);
    EXPECT_EQ(cc::sync_status(s.token).data["version"], 2);
    // Another account sees none of it.
    EXPECT_EQ(cc::sync_status(new_account().token).data["has_data"], false);
}

}  // namespace
