#pragma once
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "common/json.hpp"

// Local-language names of catalog ingredients (table `food_aliases`, written by the catalog
// build): "Akki" (Kannada) and "Chawal" (Hindi) are rice. The food searches use them to find a
// food by the name a client says, and the detail panel lists them. Catalog data only: the
// dietitian's own foods have none, and nothing here writes.
//
// Every read opens its own connection unless one is passed as the last argument, in which case
// it is used and left open.
namespace food_aliases_service {

// How an alias matched a search, ranked as the food search ranks a name match: the folded
// alias equals the folded search, starts with it, or contains it.
enum class MatchKind { exact = 0, prefix = 1, contains = 2 };

struct AliasMatch {
    long long ingredient_id = 0;
    std::string language;  // "Tamil"
    std::string alias;     // as the source writes it, "Arisi"
    MatchKind kind = MatchKind::contains;
};

// The folded form aliases are stored and compared under: ASCII and Latin-1 capitals lowered,
// blank runs made one space, the ends trimmed (the same folding the food listing ranks by).
std::string search_key(std::string_view text);

// The best alias of each ingredient whose folded alias contains the folded `query`: the best
// kind first, then the shorter alias, then language and alias text, so the alias shown is the
// closest one. Ordered by ingredient id. A query that folds to nothing matches nothing.
std::vector<AliasMatch> match(std::string_view query);
std::vector<AliasMatch> match(std::string_view query, SQLite::Database& conn);

// The local names of one ingredient grouped by language:
// [{"language": "Hindi", "names": ["Chawal"]}, ...], languages in alphabetical order and names
// in the order the source gives them. [] when it has none.
Json local_names(long long ingredient_id);
Json local_names(long long ingredient_id, SQLite::Database& conn);

// The local names of several ingredients in one read: ingredient id (as text) -> the list
// local_names gives; ingredients without names are left out.
Json local_names_of(const std::vector<long long>& ingredient_ids, SQLite::Database& conn);

// The text shown beside a food found through an alias: "Tamil: Arisi".
std::string match_label(const AliasMatch& m);

}  // namespace food_aliases_service
