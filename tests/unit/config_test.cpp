#include <gtest/gtest.h>

#include "app/config.hpp"

TEST(ConfigFlags, ParsingFollowsTheOneRule) {
    struct Case { std::optional<std::string> raw; bool fallback; bool expected; };
    const Case cases[] = {
        {std::nullopt, false, false}, {std::nullopt, true, true},
        {"1", false, true}, {"on", false, true}, {"yes", false, true}, {"true", false, true},
        {"  Yes  ", false, true}, {"TRUE", false, true}, {"\tOn\n", false, true},
        {"2", false, false}, {"y", false, false}, {"", true, false}, {"   ", true, false},
        {"0", true, false}, {"off", true, false}, {"yes please", false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(config::parse_flag(c.raw, c.fallback), c.expected) << (c.raw ? "'" + *c.raw + "'" : "<unset>");
}

TEST(ConfigFlags, MapGivesEveryFlagWithItsDefault) {
    auto none = config::flags_from_map({});
    EXPECT_FALSE(none.cloud_mode);
    EXPECT_FALSE(none.record_sync);
    EXPECT_TRUE(none.legacy_blob_sync) << "legacy blob sync is on when unset";
    EXPECT_FALSE(none.desktop_app);

    auto set = config::flags_from_map({{"CLOUD_MODE", " Yes "}, {"RECORD_SYNC_ENABLED", "1"},
                                       {"LEGACY_BLOB_SYNC_ENABLED", ""}, {"QUORVINA_DESKTOP", "true"}});
    EXPECT_TRUE(set.cloud_mode);
    EXPECT_TRUE(set.record_sync);
    EXPECT_FALSE(set.legacy_blob_sync) << "set but empty is off";
    EXPECT_TRUE(set.desktop_app);
}

TEST(ConfigFlags, CloudBaseUrlLosesEveryTrailingSlash) {
    EXPECT_EQ(config::cloud_base_url_from(std::nullopt), "http://127.0.0.1:8099");
    EXPECT_EQ(config::cloud_base_url_from("https://cloud.example//"), "https://cloud.example");
    EXPECT_EQ(config::cloud_base_url_from("https://cloud.example/api/"), "https://cloud.example/api");
}
