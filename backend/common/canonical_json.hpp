#pragma once
#include <string>

#include "common/json.hpp"

// The one canonical text of a JSON value that the device and the cloud service both hash:
// keys sorted, "," and ":" separators, UTF-8 as is, integers as integers, other numbers in
// their shortest round-trip form.
namespace canonical_json {

std::string dump(const Json& value);

// Nesting depth of a value: a scalar is 0, an empty or flat container 1.
int depth(const Json& value);

}  // namespace canonical_json
