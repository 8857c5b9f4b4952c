#include "common/memory.hpp"

#if QUORVINA_HAVE_MIMALLOC
#include <mimalloc.h>
#else
#include <malloc.h>
#endif

namespace memory {

void configure() {
#if QUORVINA_HAVE_MIMALLOC
    // By default freed memory goes back to the system only some hundred milliseconds later,
    // and then only when the same thread calls on the allocator again: a worker that goes
    // quiet after building large answers kept them resident (about 40 MB after a mixed load
    // at 16 connections). Given back at once, the lists and the forms ran as fast.
    mi_option_set(mi_option_decommit_delay, 0);
    mi_option_set(mi_option_segment_decommit_delay, 0);
    mi_option_set(mi_option_decommit_extend_delay, 0);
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
