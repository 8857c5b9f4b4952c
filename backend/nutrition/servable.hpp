#pragma once
#include <optional>
#include <string>
#include <string_view>

// Portions a person can serve. A plan scaled to another client's energy target has amounts
// like 1.21 katori or 2.42 roti, and an equal swap for 1½ katori of dal may be 2.3 chilla; each
// is rounded in its own household measure, by this one table (templates and swaps alike):
//
// | the measure (word in its label)                                    | step  | smallest |
// |--------------------------------------------------------------------|-------|----------|
// | a piece counted whole: roti, chapati, phulka, paratha, thepla,     | 1     | 1        |
// |   bhakri, puri, idli, dosa, uttapam, appam, chilla, cheela, vada,  |       |          |
// |   egg, omelette, slice, piece, triangle, ladoo, burfi, biscuit,    |       |          |
// |   cookie, khakhra, samosa, kachori, pakora, cutlet, patty, kabab,  |       |          |
// |   kofta, roll, sandwich, pancake, pastry, tart, fillet, momo,      |       |          |
// |   fruit, banana, apple                                             |       |          |
// | katori, bowl, plate, glass, cup, mug, tsp, tbsp, serving and any   | 0.5   | 0.5      |
// |   other measure                                                    |       |          |
// | weighed: an amount in grams, a food given per 100 g                | 5 g   | 5 g      |
// | where half the measure weighs under 5 g (a teaspoon of oil, ghee   | 5 g   | 5 g      |
// |   or sugar), the amount is weighed instead                         |       |          |
//
// A food served by its own serving rather than a chosen measure is served in that serving's
// measure: "2 idli (80 g)" is 2 of "1 idli" (40 g each), "1 bowl (150 g)" one "1 bowl", "1 tsp
// (5 g)" of oil a weighed 5 g. Ties go to the even step, as every rounding of the product does;
// nothing rounds to nothing.
namespace servable {

// The rounding step and the smallest amount of one household measure, by its label.
struct Step {
    double step;
    double smallest;
};
Step step_for_measure(std::string_view label);

// `quantity` of the measure named `label`, rounded to its step (at least its smallest).
// `grams_each` is the weight of one measure (0 when not known); where half of it is under 5 g
// the amount is weighed to 5 g instead, and the result is still counted in the measure.
double round_measure(std::string_view label, double quantity, double grams_each = 0);

// The same with the measure's step already looked up (callers that round many amounts of one
// measure look it up once).
double round_to_step(Step step, double quantity, double grams_each = 0);

// A weighed amount rounded to 5 g (at least 5 g).
double round_grams(double grams);

// A food's own serving as a household measure: "2 idli (80 g)" is {"1 idli", 2}, "1 bowl" is
// {"1 bowl", 1}, an empty text {"1 serving", 1}. nullopt when the serving is itself a weight
// ("100 g", "250 ml"): the food is weighed.
struct ServingMeasure {
    std::string label;
    double count;
};
std::optional<ServingMeasure> serving_measure(std::string_view serving_desc);

// `servings` of a food served by its own serving (`serving_grams` its weight, 0 when not known),
// rounded by the table in that serving's measure.
double round_servings(std::string_view serving_desc, double serving_grams, double servings);

}  // namespace servable
