#include "common/memory.hpp"

#if QUORVINA_HAVE_MIMALLOC
#include <mimalloc.h>
#else
#include <malloc.h>
#endif

namespace memory {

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

}  // namespace memory
