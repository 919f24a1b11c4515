#pragma once

// The purify's backup: before a purify changes anything it copies every file it may change into a
// folder of the configuration backup store, and that backup is restored through the store like a
// client's. Its restore writes only where a purify may write, and never puts CC Switch's database
// back under a running CC Switch.

#include <filesystem>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "clients/backup_owners.hpp"

namespace varnel::purify {

// Every file a purify may change, in a fixed order (`_meta.json` comes twice when it exists: first
// by name, then with the library's listing): the library's `.json` files, Codex's config.toml,
// CC Switch's database and its two settings files.
std::vector<std::filesystem::path> candidate_files();

// Copies the candidates that are regular files into a new backup folder ("purify-" + the UTC
// time) with their modes, records a missing `_meta.json` (a purify may create it) as absent, and
// writes the manifest. The backup id.
base::Result<std::string> make_pre_purify_backup();

// The purify's row among the backup owners: it may write the library's `.json` files directly in
// its folder, Codex's config.toml and CC Switch's three files; the database is refused while a
// process named cc-switch runs (found under `proc_root`) with the purify's own "CC Switch 正在运行".
clients::BackupOwner purify_backup_owner(const std::filesystem::path& proc_root = "/proc");

}  // namespace varnel::purify
