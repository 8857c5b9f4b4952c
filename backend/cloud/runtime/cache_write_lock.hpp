#pragma once
#include <chrono>
#include <mutex>

// One write cycle at a time against the local cache: clone, route, commit, apply. Two cycles
// built from the same cache would both send stale versions, and the ids the clone handed out
// could collide once applied. Re-entrant, so a cycle may pull changes while it holds the lock.
// Lock order: this lock first, then the lease runtime's; whoever holds the runtime's lock only
// ever tries this one.
namespace cache_write_lock {

inline constexpr std::chrono::seconds WAIT_SECONDS{90};

std::recursive_timed_mutex& lock();

}  // namespace cache_write_lock
