#pragma once
#include <string>
#include <string_view>
#include <vector>

// What a dietitian types against what the catalog calls a food, shared by every food search
// (the Food Database list, the builder's picker, the dashboard): one table of Indian food words
// with their spellings and English names, and one rule for how well a name answers a query.
// Pure functions over text; nothing here reads the database.
namespace food_search_terms {

// One alternative of a query word: the word itself, a synonym or spelling of it, a plural stem,
// or a related food ("lassi" for "buttermilk") that is found but never outranks the word's own
// matches.
struct Term {
    std::string text;  // lower-case letters, digits and single spaces
    bool related = false;
    bool typed = false;  // the query's own word or phrase
    bool operator==(const Term&) const = default;
};

// The alternatives of one word or two-word phrase of a query, sorted by text.
using Group = std::vector<Term>;

// The groups of a query: case-folded, split at every run of characters other than a-z and 0-9,
// words shorter than two characters dropped. Two words that form a phrase of the table are one
// group; otherwise a word brings its synonyms and, for a plural, its stems (without a final
// "es" when longer than 4 characters, without a final "s" when longer than 3) with theirs.
// A name answers the groups when it holds an alternative of every group.
std::vector<Group> query_groups(std::string_view query);

// True when the query is words only (letters, digits and blanks, every word at least two
// characters), so that answering it by its groups finds everything a literal match finds.
bool plain_words(std::string_view query);

// A phrase to rank names by: one alternative of each group, in the query's order.
struct Phrase {
    std::string text;
    bool related = false;
};

// Every combination of the groups' alternatives (at most 64, the query's own words first).
std::vector<Phrase> phrases(const std::vector<Group>& groups);

// How well a name answers a phrase, smaller is better:
//   0 the whole name ("Rice"; "Plain dosa" for "dosa", since "plain" names no other food),
//   1 the name's head, before its first comma, bracket or slash ("Rice, raw, milled"),
//   2 the last word(s) of the head, the food's own noun ("Fried rice", "Sweet potato"),
//   3 another whole part of the name ("Milk, buttermilk, fluid"),
//   4 a whole word elsewhere, typically a modifier of another food ("Rice bran oil"),
//   5 the start of a word ("Chanam" for "chana"), 6 inside a word ("Classic" for "lassi"),
//   NO_MATCH otherwise. Plural endings "s" and "es" count as the word. A related phrase ranks
// no better than 4. `name` must be folded as fold() does (the list's own folding also
// qualifies: it lowers ASCII the same way).
inline constexpr int NO_MATCH = 7;
int name_tier(std::string_view name, std::string_view phrase);
int best_tier(std::string_view name, const std::vector<Phrase>& phrases);

// The tiers a search ranks by before the food's table: a name that is the food asked for, by
// its head or by its own noun ("Rice, raw, milled", "Jeera rice"), is one band, so that the
// Indian tables' and the practice's foods of that band come before the international tables'
// many variants; within a band the tier decides.
int band(int tier);

// The number of words before a name's first comma, bracket or slash: among equally good
// matches the plainer food ("Chickpeas curry") comes before the compound ("Chickpea flour
// cookies").
int head_words(std::string_view name);

// ASCII capitals lowered.
std::string fold(std::string_view text);

// Packaged, brand and restaurant foods of the international tables (USDA, USFCT, UKFCT): a name
// (as stored, case matters) that begins with a category word such as "Snacks" or "Fast foods",
// or holds a word of three or more capitals (a brand, "KELLOGG'S"). Generic foods come first.
bool is_processed(std::string_view source, std::string_view name);

// The table itself, for tests and for the picker's spelling out of its groups.
const std::vector<std::vector<std::string_view>>& synonym_table();

}  // namespace food_search_terms
