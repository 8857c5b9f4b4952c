#pragma once
#include <filesystem>
#include <optional>
#include <string>

// Whether a newer Quorvina is out: the cloud service announces its newest release, and the
// settings page shows it when it is newer than this build. Checked at most once a day, in the
// background, and only where a cloud service is configured.
namespace app_update {

// Dotted versions compared number by number (1.10 is newer than 1.9; 1.2 equals 1.2.0):
// -1, 0 or 1, or nullopt when either is not such a version.
std::optional<int> compare_versions(const std::string& a, const std::string& b);

struct Release {
    std::string version, download_url, sha256;
};

// The release last heard of, when it is newer than `current`; never blocks.
std::optional<Release> newer_than(const std::string& current);

// Asks the service now unless the state file says it was asked less than a day ago, and keeps
// the answer there. Returns once done; never throws.
void check(const std::filesystem::path& state_file);

// check() on a thread of its own, so that start never waits on the network.
void check_in_background(const std::filesystem::path& state_file);

}  // namespace app_update
