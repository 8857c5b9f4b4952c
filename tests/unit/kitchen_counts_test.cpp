// Recipe amounts a cook counts: the catalog's weight per piece turned into a count.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "nutrition/kitchen_counts.hpp"

TEST(KitchenCounts, CountsWhatACookCountsAndLeavesTheRestToGrams) {
    const struct {
        const char* item;
        double grams;
        std::optional<std::string> expected;
    } cases[] = {
        {"Chillies, green - all varieties", 6.67, "2 green chillies"},  // the catalog's two chillies
        {"green chillies", 5.0, "1\u20132 green chillies"},             // between two counts: both
        {"  Green Chilli ", 3.4, "1 green chilli"},                     // case and blanks ignored
        {"Chillies, green - all varieties", 1.67, "1/2 green chilli"},
        {"Chillies, green - all varieties", 2.8, "1 green chilli"},     // just under one piece
        {"Egg, poultry, whole, raw", 100, "2 eggs"},
        {"Garlic, small clove", 2.5, "4 garlic cloves"},
        {"Tomato, ripe, hybrid", 75, "1\u20132 medium tomatoes"},
        {"Chillies, green - all varieties", 0.5, std::nullopt},         // a trace: grams read better
        {"Almond", 50, std::nullopt},                                   // 45 almonds: weigh them
        {"Ginger", 3.3, std::nullopt},                                  // no count in the catalog
        {"Egg, poultry, whole, raw", 0, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(kitchen_counts::counted(c.item, c.grams), c.expected) << c.item << " " << c.grams;
}
