#pragma once

// The files a process has mapped into its memory, read from /proc/<pid>/maps: each map's device
// and inode number as the kernel keeps them, so the mapped files' own file systems are never asked.
// A file mapped and its descriptor closed (a database read through a memory map) is still held.

#include <sys/types.h>

#include <functional>
#include <string>

namespace varnel::platform {

// Calls `found` with the device and inode number of each map of a file, in the table's order
// (the same file once per map), until it answers true; maps of no file are left out. Nothing is
// called when the table cannot be read. `proc` is an open folder of the process table.
void for_each_mapped_file(int proc, const std::string& pid, const std::function<bool(dev_t, ino_t)>& found);

}  // namespace varnel::platform
