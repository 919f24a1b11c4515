#pragma once

// The one opener of every file the program writes, locks or appends to outside the atomic writer
// (lock files, logs, probes, its own temporary and safety files). Such a path may hold a link to
// a user's file, a FIFO or a device; none of them is ever opened for writing, waited on or
// written through.

#include <sys/types.h>

#include <filesystem>

#include "base/errors.hpp"

namespace varnel::util {

// An open file descriptor, closed with the handle.
class OpenFile {
public:
    OpenFile() = default;
    explicit OpenFile(int fd) : fd_(fd) {}
    ~OpenFile();
    OpenFile(OpenFile&& other) noexcept : fd_(other.release()) {}
    OpenFile& operator=(OpenFile&& other) noexcept;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    int get() const { return fd_; }
    // Hands the descriptor to the caller, who closes it.
    int release();

private:
    int fd_ = -1;
};

enum class FileOpening {
    read_write,       // reading and writing (a lock), the file created when absent
    append,           // writing at the end (a log), the file created when absent
    append_existing,  // writing at the end of a file that must be there already
    create_new,       // writing a file this open creates: nothing may be at the path yet
};

// Opens the file at `path` when it is a regular file, or creates it with `mode` (the umask
// applies) where the opening allows. A link at the path is never followed, whatever it names (a
// link among the folders on the way is the caller's business); nothing blocks, and a descriptor
// handed back blocks on writes as usual. Every failure names the file (home as "~"), all
// toolOperationFailed: "... is a link, not a file", "... is a folder, not a file",
// "... is not a regular file" (a FIFO, a device, a socket), "File exists: ..." for create_new,
// "Permission denied: ...".
base::Result<OpenFile> open_regular_file(const std::filesystem::path& path, FileOpening opening,
                                         mode_t mode = 0600);

}  // namespace varnel::util
