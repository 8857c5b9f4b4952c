// Count measures and the dishes' own servings: one rule, a piece weighs what the dish's own
// serving says one piece weighs, and the household measure of that piece is set aside.
#include <gtest/gtest.h>

#include "nutrition/portions.hpp"

namespace {

TEST(PieceMeasures, ACountedServingGivesItsOwnPiece) {
    struct Case {
        const char* serving;
        std::optional<double> grams;
        const char* label;  // "" when the serving is not a count of pieces
        double piece_g;
        const char* kind;
    };
    const std::vector<Case> cases = {
        {"4 idli", 100, "1 idli", 25, "idli"},
        {"2 dosa", 72, "1 dosa", 36, "dosa"},
        {"2 dosas", 120, "1 dosa", 60, "dosa"},
        {"3 parantha", 270, "1 parantha", 90, "paratha"},
        {"1.5 parantha (stuffed)", 150, "1 parantha", 100, "paratha"},
        {"4 chapati", 144, "1 chapati", 36, "roti"},
        {"2 Phulka", 60, "1 Phulka", 30, "roti"},
        {"5 poori", 400, "1 poori", 80, "poori"},
        {"4 ladoo", 140, "1 ladoo", 35, "ladoo"},
        {"3 idli", 100, "1 idli", 33.3, "idli"},
        {"1 bowl", 200, "", 0, ""},                 // a vessel, not a piece
        {"2 idli with chutney", 150, "", 0, ""},    // more than the piece
        {"idli", 40, "", 0, ""},                    // no count
        {"4 idli", std::nullopt, "", 0, ""},        // no weight to share out
        {"4 idli", 0, "", 0, ""},
        {"0 idli", 100, "", 0, ""},
    };
    for (const auto& c : cases) {
        const auto p = portions::piece_of_serving(c.serving, c.grams);
        if (!*c.label) {
            EXPECT_FALSE(p.has_value()) << c.serving;
            continue;
        }
        ASSERT_TRUE(p.has_value()) << c.serving;
        EXPECT_EQ(p->label, c.label) << c.serving;
        EXPECT_DOUBLE_EQ(p->grams, c.piece_g) << c.serving;
        EXPECT_EQ(p->kind, c.kind) << c.serving;
    }
}

TEST(PieceMeasures, HouseholdCountMeasuresNameTheirPiece) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"1 idli", "idli"},     {"1 dosa", "dosa"},           {"1 roti / chapati", "roti"}, {"1 paratha", "paratha"},
        {"1 Puri", "poori"},    {"1 laddu (besan)", "ladoo"}, {"1 katori (small)", ""},    {"1 glass", ""},
        {"2 idli", ""},         {"1 roti / katori", ""},      {"1 piece (sweet)", ""},     {"", ""},
    };
    for (const auto& [label, kind] : cases) EXPECT_EQ(portions::piece_kind(label), kind) << label;
    // A dish's own piece and the household measure of it are the same kind, whatever the spelling.
    EXPECT_EQ(portions::piece_of_serving("3 parantha", 180)->kind, portions::piece_kind("1 paratha"));
}

}  // namespace
