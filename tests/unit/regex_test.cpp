#include "common/regex.hpp"

#include <gtest/gtest.h>

TEST(Regex, LookBehindWordBoundariesAndCase) {
    const regex::Regex re(R"((?<!\bsoy )\bkeema\b)", {.caseless = true});
    EXPECT_TRUE(re.search("Mutton KEEMA pav"));
    EXPECT_FALSE(re.search("soy keema"));
    EXPECT_TRUE(re.search("nonsoy keema"));
    EXPECT_FALSE(re.search("keemas"));
    // Unicode letters are word characters: an accented letter is no word boundary.
    EXPECT_FALSE(regex::Regex(R"(\bpur\b)").search("pur\u00e9e"));
}

TEST(Regex, FindReplaceAndBadInput) {
    const regex::Regex re(R"((\d+) g)");
    const auto m = re.find("rice 120 g, dal 40 g", 10);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->begin, 16u);
    EXPECT_EQ(m->groups[1], "40");
    EXPECT_FALSE(re.find("no weights"));
    EXPECT_EQ(regex::Regex(R"(\beggless\b)", {.caseless = true}).replace_all("Eggless eggless cake", ""), "  cake");
    EXPECT_EQ(regex::Regex("x*").replace_all("ab", "-"), "-a-b-");
    // Invalid UTF-8 in a subject is tolerated, not an error.
    EXPECT_TRUE(regex::Regex("fish").search("\xff\xfe fish"));
    EXPECT_THROW(regex::Regex("(unclosed"), std::invalid_argument);
}
