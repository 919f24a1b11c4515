#pragma once

// The undo of what an operation changed in a file of ours to back up (Codex's config.toml and
// auth.json, Claude Desktop's configuration library), when the file is no database of another
// program's. From the texts the operation read and wrote (never a later comparison of copies), its
// backup records, for each file, whether the operation changed it, the digest of what it read and
// of what it left there and, for a TOML or JSON file both before and after readable, what it
// changed member by member (digests only: the record holds no secret). The undo
// then writes only what the operation changed: a file it did not change is left alone; one still
// byte for byte as it left it comes back whole; one changed since gets back only the operation's
// own members where each is still as it left it, and where that cannot be done safely the file
// stays as it is and is named as not put back.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "clients/backup_owners.hpp"
#include "clients/backups.hpp"
#include "clients/member_changes.hpp"
#include "purify/write_ahead.hpp"

namespace varnel::purify {

// A file's entry in a record (the member `file` of its target's entry) from the bytes an operation
// read there and those it left (none: no file).
using clients::file_change_entry;

// The bytes a put-back found in a file and those it left there (none: no file).
struct FileTexts {
    std::optional<std::string> before;
    std::optional<std::string> after;
};

// Whether every member the record's change list (`members`) names is in the live file as it was
// before the operation: none of the operation's change is there. False when there is no such list,
// or the file cannot be read as its format.
bool recorded_members_as_before(const std::filesystem::path& target, const nlohmann::json& members);

// A file's whole entry in a record from those texts: its change, and the digest of what was read
// (`was`), so that its undo puts the backup's copy back whole only when the copy is those bytes.
nlohmann::json file_record_from_texts(const std::filesystem::path& target, const FileTexts& texts);

// Refuses a record any part of which is not of the types its undo reads (`"changed": "yes"`, a
// table a clean-up does not write), naming the file it is about: read as no record, it would have
// its file put back whole.
base::Status check_operation_record(const clients::BackupManifest& manifest);

// Whether the backup's record shows that its operation left the file as it was: its undo then
// leaves it alone, whatever it holds now. False without such a record.
bool recorded_as_unchanged(const clients::BackupManifest& manifest, const std::filesystem::path& target);

// Before an undo removes a file the operation created: the sentence naming it when it changed
// since (it stays), none to remove it.
std::optional<std::string> keeps_created_file(const clients::BackupManifest& manifest,
                                              const std::filesystem::path& target);

// Puts one file back by its record (see above); declined (the copy replaces the file whole) when
// the file has no record or is still as the operation left it. A file left as it is because it
// changed since, was removed since or can no longer be read is named in `left_out`. Its own write
// is told to `ahead` first, with the bytes it found and those it leaves.
base::Result<clients::OwnPutBackResult> put_back_recorded_file(const clients::BackupManifest& manifest,
                                                               const clients::BackupFile& file,
                                                               const std::filesystem::path& copy,
                                                               const WriteAhead& ahead = {});

}  // namespace varnel::purify
