#pragma once
#include <string>
#include <string_view>

#include "common/csv_reader.hpp"

// The catalog builder reads its source tables with the shared CSV reader.
namespace catalog {

using csv::cell;
using csv::CsvReader;

// Surrounding blanks removed.
std::string_view trim(std::string_view s);
// ASCII lower case.
std::string lower(std::string_view s);

}  // namespace catalog
