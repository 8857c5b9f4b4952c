#include "common/json.hpp"

#include <gtest/gtest.h>

#include <string>

// Documents from outside are parsed by our own builder; it must read exactly what the
// library reads, key order and repeated keys included.
TEST(ParseJson, ReadsWhatTheLibraryReads) {
    const char* docs[] = {
        R"({"b": 1, "a": [true, false, null], "c": {"z": "ü", "y": -2.5e3}})",
        R"({"dup": 1, "x": 2, "dup": 3})",
        R"([1, "two", {"three": [3]}, [], {}])",
        R"("just a string")",
        "18446744073709551615",
        "-9223372036854775808",
        R"({"k": "\u003cscript\u003e", "e": ""})",
    };
    for (const char* d : docs) {
        const Json ours = parse_json(d);
        const Json theirs = Json::parse(d);
        EXPECT_EQ(ours.dump(), theirs.dump()) << d;
    }
}

TEST(ParseJson, RefusesWhatIsNotJsonOrTooDeep) {
    for (const char* bad : {"", "{", R"({"a": 1,})", "[1] trailing", R"({"a" 1})", "nul", "{\"a\":\"\x01\"}"})
        EXPECT_TRUE(parse_json(bad).is_null()) << bad;
    EXPECT_TRUE(parse_json(std::string(65, '[') + std::string(65, ']')).is_null());
    EXPECT_EQ(parse_json(std::string(64, '[') + std::string(64, ']')).dump(), Json::parse(std::string(64, '[') + std::string(64, ']')).dump());
}

// An object of very many keys, as a hostile body would send: every key in its place, a
// repeated one taking the last value (the library's builder took minutes for this).
TEST(ParseJson, AnObjectOfManyKeysKeepsEveryKeyInOrder) {
    constexpr int n = 200000;
    std::string text = "{";
    for (int i = 0; i < n; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += "\"k7\":\"again\"}";
    const Json j = parse_json(text);
    ASSERT_TRUE(j.is_object());
    ASSERT_EQ(j.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(j.items().begin().key(), "k0");
    std::string last;
    for (const auto& [k, v] : j.items()) last = k;
    EXPECT_EQ(last, "k" + std::to_string(n - 1));
    EXPECT_EQ(j["k7"], "again");
    EXPECT_EQ(j["k123456"], 123456);
}
