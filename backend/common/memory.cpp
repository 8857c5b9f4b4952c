#include "common/memory.hpp"

#include <cstddef>
#include <mutex>

#if QUORVINA_HAVE_MIMALLOC
#include <mimalloc.h>
#else
#include <malloc.h>
#endif

namespace memory {

namespace {
// Past mimalloc's largest block that shares a page with others (128 KiB), and still small.
constexpr std::size_t PAGE_OF_ITS_OWN = 130 * 1024;
}  // namespace

void configure() {
#if !QUORVINA_HAVE_MIMALLOC
    // Without mimalloc (sanitizer builds): a fixed mmap threshold returns the blocks of a
    // large answer at once instead of raising the threshold after the first such free.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

void release_thread_free() {
#if QUORVINA_HAVE_MIMALLOC
    mi_collect(true);
#else
    ::malloc_trim(0);
#endif
}

void release_idle_thread() {
#if QUORVINA_HAVE_MIMALLOC
    // mimalloc gives a freed span back to the system only after a delay, and looks for spans
    // whose delay is over only when the thread next takes a fresh page: a worker that goes
    // idle keeps what it freed last until it serves again. Taking that fresh page from a
    // waiting span would start the delay over, so for this one page the delay is none: a
    // block too large to share a page takes a fresh one, the allocator hands back everything
    // the thread's segment has waiting, and the collect frees that page as well. Other
    // threads freeing meanwhile give back at once too, which costs them nothing that matters.
    static std::mutex one_at_a_time;
    std::lock_guard lock(one_at_a_time);
    const long delay = mi_option_get(mi_option_decommit_delay);
    mi_option_set(mi_option_decommit_delay, 0);
    void* fresh = mi_malloc(PAGE_OF_ITS_OWN);
    mi_free(fresh);
    mi_collect(true);
    mi_option_set(mi_option_decommit_delay, delay);
#else
    ::malloc_trim(0);
#endif
}

}  // namespace memory
