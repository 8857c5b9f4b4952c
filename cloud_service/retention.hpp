#pragma once
#include <cstdint>

// Keeping the change log from growing for ever: changes superseded by a newer change of the same
// record, older than the retention, are swept in the background a few at a time.
namespace cloud {

class Service;

struct PruneReport {
    std::int64_t accounts = 0;  // accounts whose floor rose
    std::int64_t deleted = 0;   // change rows removed
};

// One pass over every account. A device whose cursor is below the new floor is told to
// bootstrap; feeds and snapshots from the floor on stay complete. `batch` bounds the cursors
// one transaction sweeps. Does nothing while another replica runs a pass.
PruneReport prune_changes(Service& s, int retention_days, std::int64_t batch = 500);

constexpr int MIN_RETENTION_DAYS = 180;

}  // namespace cloud
