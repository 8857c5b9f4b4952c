#pragma once
#include <string_view>

// Portions a person can serve. A plan scaled to another client's energy target has amounts
// like 1.21 katori or 2.42 roti; each is rounded in its own household measure, by this table:
//
// | the measure (word in its label)                                    | step  | smallest |
// |--------------------------------------------------------------------|-------|----------|
// | a piece counted whole: roti, chapati, phulka, paratha, thepla,     | 1     | 1        |
// |   bhakri, puri, idli, dosa, uttapam, appam, chilla, cheela, vada,  |       |          |
// |   egg, slice, piece, ladoo, biscuit, khakhra, fruit, banana, apple |       |          |
// | katori, bowl, plate                                                | 0.5   | 0.5      |
// | glass, cup, mug                                                    | 0.5   | 0.5      |
// | tsp, teaspoon, tbsp, tablespoon, spoon                             | 0.5   | 0.5      |
// | any other measure                                                  | 0.5   | 0.5      |
// | no measure (an amount in grams), oils and sugars included          | 5 g   | 5 g      |
//
// A 5 g step serves oil, ghee and sugar (a teaspoon) as well as everything weighed. Ties go to
// the even step, as every rounding of the product does; nothing rounds to nothing.
namespace servable {

// The rounding step and the smallest amount of one household measure, by its label.
struct Step {
    double step;
    double smallest;
};
Step step_for_measure(std::string_view label);

// `quantity` of the measure named `label`, rounded to its step (at least its smallest).
double round_measure(std::string_view label, double quantity);

// A weighed amount rounded to 5 g (at least 5 g).
double round_grams(double grams);

}  // namespace servable
