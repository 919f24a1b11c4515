#pragma once

// The files a process has mapped into its memory, read from /proc/<pid>/maps: each map's device
// and inode number as the kernel keeps them, so the mapped files' own file systems are never asked.
// A file mapped and its descriptor closed (a database read through a memory map) is still held.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace varnel::platform {

// What one process's table of maps gave: the device and inode number of each map of a file whose
// number is wanted, in the table's order (the same file once per map). `answered` is false when the
// table did not answer: the process may hold anything.
struct MappedFiles {
    bool answered = true;
    std::vector<std::pair<dev_t, ino_t>> files;
};

// The tables of maps of `pids` (folders of `proc_root`), in that order; a table that cannot be
// opened gives nothing. Reading a table takes the process's memory-map lock, which a process stuck
// on a file system that never answers (a fault in a map of it, a writer queued behind) may hold for
// ever: the tables are read one after another by a worker, and one that has read no table for
// `stall_bound` is left behind, its table taken as not answering, and another goes on after it.
std::vector<MappedFiles> read_mapped_files(const std::filesystem::path& proc_root,
                                           const std::vector<std::string>& pids,
                                           std::shared_ptr<const std::unordered_set<ino_t>> wanted,
                                           std::chrono::milliseconds stall_bound);

}  // namespace varnel::platform
