#pragma once
#include <iosfwd>
#include <string>

#include "cloud_service/config.hpp"

// Commands an operator runs against the service's database and storage.
namespace cloud {

// Ends a migration that was never verified, discarding what it staged; returns the exit code
// and says what happened on standard output or error. A verified one can only be committed, since devices
// may already hold its records.
int abort_migration_command(const Config& cfg, const std::string& migration_id);

}  // namespace cloud
