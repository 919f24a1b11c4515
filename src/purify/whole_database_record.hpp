#pragma once

// What an undo records ahead when it writes CC Switch's database whole from a backup's copy (there
// was no live one): the copy's bytes are never read into memory, so its record lists the rows the
// copy brings, each as none before it, and the undo of that takes out only those rows.

#include <filesystem>
#include <vector>

#include "base/errors.hpp"
#include "purify/cc_switch_rows.hpp"

namespace varnel::purify {

// The rows of the tables an undo writes that the copy holds, read through SQLite from a staged copy
// (the backup's copy itself is never opened for writing).
base::Result<std::vector<RowChange>> rows_of_whole_database(const std::filesystem::path& copy);

}  // namespace varnel::purify
