#pragma once
#include <span>
#include <string_view>
#include <vector>

// The reviewed table of food allergens: for each, the words a client's record uses for it, the
// names (English and Indian) of the foods and ingredients that contain it, and the catalog's
// food groups made of it. A food is checked by its name, its recipe lines and its ingredients'
// names, so a milk allergy flags paneer and curd rice, not only a food called "milk".
namespace allergens {

struct Allergen {
    // shown on warnings ("Allergy: milk – Paneer")
    std::string_view label;
    // what a client's record says when it means this allergen ("dairy", "groundnuts", "gluten")
    std::vector<std::string_view> words;
    // what contains it, matched as whole words with an optional plural; lower case, a space
    // stands for any run of white space
    std::vector<std::string_view> names;
    // two-word phrases whose last word is one of the names but that are not the allergen
    // ("coconut milk", "peanut butter" for milk)
    std::vector<std::string_view> not_phrases;
    // the catalog's ingredient food groups that consist of it
    std::vector<std::string_view> food_groups;
};

std::span<const Allergen> table();

// The allergen a client's word names (case-insensitive, exact), or null.
const Allergen* by_word(std::string_view word);

}  // namespace allergens
