#pragma once
#include <filesystem>

#include "builder_model.hpp"
#include "common/json.hpp"

// The reviewed correction batches (backend/data/ingredient_audit/batch_001..015.json) that the
// application applies at start to the ingredient master.
namespace catalog::detail {

// One entry per corrected master row: what the row's linked food said, what replaces it, why,
// and where the new value comes from; sorted by name key.
Json batch_entries(const Model& m);

// Spreads the entries over the fifteen batch files in `dir`/ingredient_audit.
void write_batches(const std::filesystem::path& dir, const Json& entries);

}  // namespace catalog::detail
