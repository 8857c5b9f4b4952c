#pragma once
// Heavy headers shared by most of the product's translation units.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <nlohmann/json.hpp>
#include <SQLiteCpp/SQLiteCpp.h>
#include "common/json.hpp"
