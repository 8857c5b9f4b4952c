#pragma once
#include <nlohmann/json.hpp>

// Ordered so that maps which must emit keys in a fixed order keep it.
using Json = nlohmann::ordered_json;
