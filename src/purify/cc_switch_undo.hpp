#pragma once

// The undo of what a purify (or the undo of one) changed in CC Switch's files: CC Switch keeps
// working after a clean-up, so its undo puts back only the rows and members the clean-up changed,
// where they are still as it left them, and whatever CC Switch added or changed since stays. What
// changed is recorded in the backup's manifest right after the operation, as digests of the rows
// and members before and after it (so the manifest holds no secret), keyed by the file.

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "clients/backup_owners.hpp"
#include "clients/backups.hpp"

namespace varnel::purify {

// Whether the path is CC Switch's database, settings.json or live-state.json.
bool is_cc_switch_file(const std::filesystem::path& path);

// What differs between the backup's copies of CC Switch's files and the live files, as the record
// its undo reads; for a purify's own backup only what a clean-up does (rows and members it
// removes or hides), so that nothing CC Switch wrote meanwhile is taken for the clean-up's. None
// when a file could not be compared (its undo then falls back as for a backup without a record).
std::optional<nlohmann::json> record_cc_switch_changes(const clients::BackupManifest& manifest);

// Whether the backup's record shows that its operation did not change this file of CC Switch's, so
// its undo leaves the file as it is, whatever it holds now (the database not even opened). False
// without a record: such an undo may write every file.
bool undo_leaves_cc_switch_file_alone(const clients::BackupManifest& manifest,
                                      const std::filesystem::path& target);

// Puts one of CC Switch's files back from the backup's copy: the recorded rows inside the live
// database through SQLite, the recorded members of a settings file through text edits. A backup of
// a purify without a record puts back only what a clean-up removes and the live files lack; any
// other backup without one, and a live database that is gone or that SQLite cannot read as CC
// Switch's, is declined: the copy then replaces the file whole. A settings file that is gone or no
// strict JSON is left as it is. Any other file is declined.
base::Result<clients::OwnPutBackResult> put_back_cc_switch_file(const clients::BackupManifest& manifest,
                                                                const clients::BackupFile& file,
                                                                const std::filesystem::path& copy);

}  // namespace varnel::purify
