#pragma once

// Finishing the turn index shifts a run that died left owed (thread_index_journal.hpp).

#include <filesystem>
#include <string>
#include <vector>

namespace varnel::codex_sync {

// Whether a run that died left records of shifts behind.
bool has_interrupted_index_shifts(const std::filesystem::path& codex_home);

// With the sync lock held, before an interrupted run is finished: for each recorded shift whose
// file was renamed, moves each row that still holds the offset it held before the shift, then
// removes every journal (and every single-conversation record an older version left). A row Codex
// wrote since, and every row it added, is left as Codex wrote it. Answers what failed.
std::vector<std::string> finish_interrupted_index_shifts(const std::filesystem::path& codex_home);

}  // namespace varnel::codex_sync
