#pragma once

// What the program asks of its memory allocator, in one place. The server links mimalloc:
// glibc's allocator serialised the workers on its arena locks, which capped throughput
// under concurrency, and kept freed memory in per-thread arenas.
namespace memory {

// The allocator's policy; called once at start, before any worker thread runs.
void configure();

// Hands what the calling thread has freed back to the system. Called after answers that
// built megabytes, so resident memory does not stay at every worker's high-water mark.
void release_thread_free();

// Hands back what the calling thread freed but the allocator still holds for reuse. Called
// by a worker once it has been idle for a while, well past the allocator's own delay.
void release_idle_thread();

}  // namespace memory
