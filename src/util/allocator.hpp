#pragma once

// The C allocator's settings for a long-running process whose work comes in bursts on worker
// threads that come and go.

namespace varnel::util {

// At most two heaps ("arenas") for all threads: without a limit, every new worker thread may get
// a heap of its own, and what a burst of requests allocated there stays with the process long
// after the burst. Call once, first thing in main, before any thread starts.
void limit_allocator_arenas();

// Gives the heaps' free pages back to the system; for the end of a burst of work.
void release_free_memory();

}  // namespace varnel::util
