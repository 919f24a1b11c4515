#pragma once

// The C allocator's settings for a long-running process whose work comes in bursts on worker
// threads that come and go.

namespace varnel::util {

// One heap ("arena") for all threads: without a limit, every new worker thread may get a heap of
// its own, and what a burst of requests allocated there stays with the process long after the
// burst (the release below gives back the free top of the main heap only). Threads keep small
// blocks in caches of their own, so they seldom wait for each other. Call once, first thing in
// main, before any thread starts.
void limit_allocator_arenas();

// For a burst of work: what it frees stays with the process for its next allocations instead of
// going back to the system a block at a time, to come back as fresh pages that fault one by one
// (which costs a stream more than converting it). Until release_free_memory().
void keep_freed_memory();

// Gives the heaps' free pages back to the system, and lets the allocator give freed blocks back
// as it goes again; for the end of a burst of work.
void release_free_memory();

}  // namespace varnel::util
