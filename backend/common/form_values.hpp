#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

// Reading the forms the client services take, and the small text rules they share.
//
// A form is a Json object from field name to text; a field sent several times holds the list
// of its texts. Numbers and booleans are accepted as their text, so callers that build forms
// in code need not stringify.
namespace form_values {

// True when the form has the field at all (even empty).
bool has(const Json& form, std::string_view name);

// The field's text (the first one when repeated); nullopt when the field is absent or null.
std::optional<std::string> text(const Json& form, std::string_view name);

// Every text of the field in order: none, one, or the repeated values.
std::vector<std::string> texts(const Json& form, std::string_view name);

// The field's text trimmed; nullopt when absent or blank.
std::optional<std::string> trimmed(const Json& form, std::string_view name);

// Trims white space (ASCII and the no-break space) at both ends.
std::string trim(std::string_view s);

// Characters (Unicode code points) of UTF-8 text; a stray byte counts as one character.
std::size_t char_count(std::string_view s);

// The first `n` characters of UTF-8 text.
std::string cut_chars(std::string_view s, std::size_t n);

// ASCII letters lower-cased; other bytes unchanged.
std::string ascii_lower(std::string_view s);

// Full case folding for comparing texts ignoring case ("Straße" and "STRASSE" fold alike).
std::string casefold(std::string_view s);

// True for exactly four digits, a hyphen, two digits, a hyphen and two digits naming a real
// calendar date.
bool is_iso_date(std::string_view s);

// Days since 1970-01-01 of a date YYYY-MM-DD (see is_iso_date); nullopt for anything else.
std::optional<long long> day_index(std::string_view iso);

// The date YYYY-MM-DD of a day index.
std::string date_of_day_index(long long days);

// A Json value read as a number: numbers as they are, numeric text parsed; nullopt otherwise.
std::optional<double> as_number(const Json& v);

}  // namespace form_values
