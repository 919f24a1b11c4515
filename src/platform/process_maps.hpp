#pragma once

// The files a process has mapped into its memory, read from /proc/<pid>/maps: each map's device
// and inode number as the kernel keeps them, so the mapped files' own file systems are never asked.
// A file mapped and its descriptor closed (a database read through a memory map) is still held.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace varnel::platform {

// Calls `found` with the device and inode number of each map of a file, in the table's order
// (the same file once per map), until it answers true; maps of no file are left out. Nothing is
// called when the table cannot be read. `proc` is an open folder of the process table.
//
// Reading the table takes the process's memory-map lock, which a process stuck on a file system
// that never answers (a fault in a map of it, a writer queued behind) may hold for ever: the table
// is read by a worker, left behind when it has not answered by `deadline`. False then, and nothing
// called: the process may hold anything.
bool for_each_mapped_file(int proc, const std::string& pid, const std::function<bool(dev_t, ino_t)>& found,
                          std::chrono::steady_clock::time_point deadline);

}  // namespace varnel::platform
