#pragma once

// The sentences a restore names a file with that it left as it is: the user reads them as
// warnings (the page shows them in its language), and such a file never counts as restored.

#include <filesystem>
#include <string>

namespace varnel::clients {

// The file was changed after the backup where the put-back would write: writing there would undo
// what came after.
std::string left_out_changed_since(const std::filesystem::path& file);

// The file was changed after the backup and can no longer be read as what it was (no TOML, no
// strict JSON, too large), so nothing in it can be put back with certainty.
std::string left_out_unreadable(const std::filesystem::path& file);

// The file was changed after the backup, away from where the put-back would write, but the change
// to undo cannot be written in without rewriting the rest of the file (the user's layout).
std::string left_out_not_line_by_line(const std::filesystem::path& file);

// The file was removed after the backup; the put-back does not create it again.
std::string left_out_deleted(const std::filesystem::path& file);

}  // namespace varnel::clients
