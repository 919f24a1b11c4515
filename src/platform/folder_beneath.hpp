#pragma once

// A folder below another opened one step at a time, no link followed at any step: a folder the
// user moved elsewhere with a link left in its place is never gone through, so nothing it names (a
// file outside, another file system, one that never answers) is written or waited on.

#include <filesystem>

#include "util/file_open.hpp"

namespace varnel::platform {

struct FolderBeneath {
    util::OpenFile folder;       // an O_PATH descriptor of the folder, for the *at() calls; -1 on failure
    int error = 0;               // the errno of the step that failed: ELOOP for a link on the way
    std::filesystem::path link;  // with ELOOP, the link met, relative to the root
};

// Opens `relative` (no "..", not absolute; empty for the root itself) below the folder open as
// `root`. With `create`, folders that are missing are made (mode 0700). No step follows a link:
// one on the way fails with ELOOP naming it.
FolderBeneath open_folder_beneath(int root, const std::filesystem::path& relative, bool create = false);

}  // namespace varnel::platform
