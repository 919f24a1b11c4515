#pragma once

// Which processes of the user's own hold a file open or mapped into memory, found by the file
// itself: the device and inode of what each descriptor opens and each map maps, read from /proc,
// whatever path, link or mount the process reached it by (an overlay mount is seen through to the
// folders it is made of). The held files' own file systems are never asked (a hung network or FUSE
// mount cannot make the search wait), but for the cached attributes of a descriptor whose inode
// number is one of the watched files'.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace varnel::platform {

// What to look for. Each file is the file its path finally names (links followed); a process that
// holds it by another name (a link, a hard link, a bind mount, another mount namespace) matches.
// Any regular file below one of `folders` matches too, without the folder being listed. Below a
// folder no link is followed and no folder where another file system is mounted is entered (see
// walk_folder_tree): what such a link or mount leads to is not watched.
struct WatchedFiles {
    std::vector<std::filesystem::path> files;
    std::vector<std::filesystem::path> folders;
};

struct FileHolder {
    std::string program;  // the process's command name
    std::int64_t pid = 0;
    // The file held, as the caller named it: one of `files`, or a folder of `folders` joined with
    // the held file's place below it; never the name the process used.
    std::filesystem::path file;
    // The process did not say in time what it has mapped (it waits on a file system that does not
    // answer, say): it may hold any watched file, and `file` is the first folder or file watched.
    bool unanswered = false;
};

// The processes with the same user id as this one (this program's own left out: this process, and
// the program and its other workers when it is a worker, this_programs_processes) that hold one of the
// watched files open or mapped, by process id, each with the first such file found. A watched path that does
// not exist matches nothing; a process that ends while being looked at, or whose folders cannot
// be read, is skipped. A watched file or folder whose file system does not answer within
// file_system_answer_bound is not looked for; a process whose table of maps does not answer by
// then is a holder that may hold anything (see FileHolder::unanswered). `proc_root` is "/proc"
// except in tests.
// The watched places whose file system did not answer are added to `not_answering` (when given):
// what they hold was not looked for, so "no holder" does not tell that none holds them.
std::vector<FileHolder> find_file_holders(const WatchedFiles& watched,
                                          const std::filesystem::path& proc_root = "/proc",
                                          std::vector<std::filesystem::path>* not_answering = nullptr);

}  // namespace varnel::platform
