#pragma once

// The purify's backup: before a purify changes anything it copies every file it may change into a
// folder of the configuration backup store, and that backup is restored through the store like a
// client's. Its restore writes only where a purify may write, and never puts CC Switch's database
// back under a program that holds it open (nor opens it when the purify did not change it).

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "clients/backup_owners.hpp"

namespace varnel::purify {

// Every file a purify may change, each once, in a fixed order: the library's `_meta.json`, its
// other `.json` files, Codex's config.toml, CC Switch's database and its two settings files.
std::vector<std::filesystem::path> candidate_files();

// The backup a purify made, and the files it could not keep, each with why (the error naming
// the file): nothing that changes one of them may run.
struct PurifyBackup {
    std::string id;
    std::map<std::filesystem::path, std::string> unkept;
};

// Copies every candidate there is into a new backup folder ("purify-" + the UTC time) with its
// mode, whatever its size (streamed; the database through SQLite), records a missing `_meta.json`
// (a purify may create it) as absent, and writes the manifest. A candidate that is not a regular
// file, or whose copy fails (no space), is left out and listed in `unkept`. A config.toml too large
// to be read is left out unlisted: no purify reads it, so none changes it. A backup that would
// hold nothing is not kept (an empty id). Fails only when the folder or the manifest cannot be
// written. With `pending`, the manifest is marked as holding a record still to be written ahead of
// the purify's writes (write_ahead.hpp): the backup is not offered for an undo until it is settled.
enum class RecordAhead { none, pending };
base::Result<PurifyBackup> make_pre_purify_backup(RecordAhead record = RecordAhead::none);

// The purify's row among the backup owners: it may write the library's `.json` files directly in
// its folder, Codex's config.toml and CC Switch's three files, and leaves alone every file its
// record shows unchanged; a restore that would write the database is refused whole while a process
// (found under `proc_root`) holds it open, naming it.
clients::BackupOwner purify_backup_owner(const std::filesystem::path& proc_root = "/proc");

}  // namespace varnel::purify
