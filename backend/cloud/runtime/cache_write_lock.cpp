#include "cloud/runtime/cache_write_lock.hpp"

namespace cache_write_lock {

std::recursive_timed_mutex& lock() {
    static std::recursive_timed_mutex m;
    return m;
}

}  // namespace cache_write_lock
