#include "common/memory.hpp"

#if QUORVINA_HAVE_MIMALLOC
#include <mimalloc.h>
#else
#include <malloc.h>
#endif

namespace memory {

void configure() {
#if QUORVINA_HAVE_MIMALLOC
    // Every worker thread has a heap of its own, and a heap only hands freed memory back to
    // the system on its next allocation after the delay: a worker that served a burst and then
    // waited kept it, so resident memory grew with the number of workers. Handing it back at
    // once keeps the memory of a mixed load about a third smaller.
    mi_option_set(mi_option_decommit_delay, 0);
#else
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

}  // namespace memory
