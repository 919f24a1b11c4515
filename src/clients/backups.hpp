#pragma once

// Configuration backups: a folder per backup under the application-data `backups` folder with a
// copy of each saved file and a `manifest.json` naming where each copy belongs. A restore first
// backs up the current state of the same files ("restore-safety"), so it can itself be undone.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "clients/backup_owners.hpp"
#include "clients/write_intent.hpp"

namespace varnel::clients {

inline constexpr std::uintmax_t max_backup_file_bytes = 16 * 1024 * 1024;

// A backup is built in the folder "." + its id + this suffix and renamed to its id when whole.
inline constexpr std::string_view partial_backup_suffix = ".partial";

struct BackupFile {
    std::string target;
    std::string backup_name;
    // The permission bits the file had, given back at a restore; none in backups of earlier
    // versions, whose restore keeps the mode a file has (0600 for a file that holds our key).
    // In the manifest as octal text ("0644"). Never write for group or others, set-id or sticky:
    // a manifest giving one is unreadable (see restorable_mode).
    std::optional<unsigned> mode;
};

struct BackupManifest {
    std::string target;
    std::string backup_name;
    std::string id;
    std::vector<BackupFile> files;
    // Targets that did not exist when the backup was taken; a restore removes them again, so a
    // file a later write created (an auth.json holding a key) does not outlive the undo.
    std::vector<std::string> absent_targets;
    std::string client_id;
    std::string created_at;
    std::string reason;
    // What the backed-up operation changed in the owner's files, as the owner records it ahead of
    // each write (restore_record.hpp); none in backups that hold no such record.
    std::optional<nlohmann::json> changes;
    // For a restore's safety backup: the backup that restore put back, so the list can say so.
    std::string restore_of;
    // The record is being written ahead of the operation's writes and is not complete: such a
    // backup is neither listed nor restored, and the next start completes or removes it.
    bool record_pending = false;
};

struct BackupSummary {
    std::string id;
    std::string client_id;
    std::string created_at;
    std::size_t file_count = 0;
    std::string restore_of;
};

std::filesystem::path config_backups_dir();

// "{client}-{%Y%m%d%H%M%S}-{32 hex digits}-{reason or "config"}".
std::string make_backup_id(std::string_view client_id, std::string_view reason);

base::Status check_backup_id(std::string_view id);
base::Status check_backup_file_name(std::string_view name);

// The mode a backup records for a file: its permission bits without write for group or others,
// so that no restore makes a client's file (auth.json holds a key) writable by anyone else.
base::Result<unsigned> restorable_mode(const std::filesystem::path& path);
// "0644": a mode as a manifest spells it.
std::string backup_mode_text(unsigned mode);

// Copies another program's file into a backup, private to the user (0600) and on the disk before
// the backup counts as made. A `database` is copied through SQLite's backup API, so the copy is
// one consistent state even while its program has it open; one SQLite cannot read is copied as
// its bytes. Any size is copied (streamed, never read whole); only a regular file is taken, and
// anything else at the source is refused naming it ("~/.codex/config.toml is not a regular file").
base::Status copy_into_backup(const std::filesystem::path& source, const std::filesystem::path& copy,
                              bool database);

// Copies the existing targets (missing ones are recorded as absent, their positions used up),
// private to the user, and writes the manifest, all in a folder of a temporary name that is
// renamed to the id only when the backup is whole. A failure removes what was made.
base::Result<BackupManifest> create_config_backup(std::string_view client_id,
                                                  const std::vector<std::filesystem::path>& targets,
                                                  std::string_view reason,
                                                  const WriteStepObserver& observer = {});

// The same, for an operation that writes its record ahead of its writes: the backup is not listed
// until that record is complete (BackupManifest::record_pending).
base::Result<BackupManifest> create_pending_config_backup(std::string_view client_id,
                                                          const std::vector<std::filesystem::path>& targets,
                                                          std::string_view reason,
                                                          const WriteStepObserver& observer = {});

base::Result<BackupManifest> load_config_backup(std::string_view id);
// Writes the manifest of an existing backup anew (private to the user).
base::Status save_backup_manifest(const BackupManifest& manifest);
base::Result<BackupManifest> read_backup_manifest(std::string_view text);
std::string write_backup_manifest(const BackupManifest& manifest);

// Newest first; never fails (unreadable backups are skipped).
std::vector<BackupSummary> list_config_backup_summaries();

// The first path a restore of the manifest would write or remove that its owner (the row of its
// `target`) may not write; none when all are its own. A manifest no row owns names its first path.
std::optional<std::string> foreign_restore_target(const BackupManifest& manifest, const BackupOwners& owners);

// Removes a backup that holds nothing worth keeping (an apply that wrote nothing).
void discard_config_backup(std::string_view id);

// What a restore did: the paths it restored and removed (each once), what of them it could not put
// back (each a sentence naming the file and why; such a file is not among `files`), and the safety
// backup that holds them as they were; none when the backup held no file, so nothing was put back.
struct RestoreOutcome {
    // Every path written or removed, whole or in part.
    std::vector<std::string> files;
    // Those of `files` put back only in part; the warnings say what was left out.
    std::vector<std::string> partial_files;
    std::vector<std::string> warnings;
    std::optional<BackupManifest> safety;
};

// The restore: loads the manifest once, finds its owner among `owners` (none: configurationError
// "client is not supported: {target}"), checks the selected client's group, then every target
// against the owner's row, every copy (there, a regular file within the limit, a .toml one UTF-8)
// and the owner's own refusals, all before anything is written; then makes the "restore-safety"
// backup, copies the backup back and removes the targets it recorded as absent. The copying is
// recorded as a write intent, so that a restore a killed process interrupted is finished at the
// next start; a failure half-way puts back what was copied, and its message ends with what is
// left: "；本批未写入任何文件", "；已撤销本批写入" or "；请核对配置备份：{safety id}". For an owner that
// records ahead (BackupOwner::record_ahead), the safety backup's record is logged before each write,
// and a failure puts back only the restore's own change, through the owner, by that record. A backup
// that holds no file restores nothing and makes no safety backup; nor is one kept when the owner
// left every file as it was. The files the owner leaves alone (restore_leaves_alone) take no part in
// any of it.
base::Result<RestoreOutcome> restore_config_backup(std::string_view id,
                                                   const std::optional<std::string>& client_id,
                                                   const BackupOwners& owners,
                                                   const WriteStepObserver& observer = {});

// restore_config_backup's paths alone.
base::Result<std::vector<std::string>> restore_config_backup_files(
    std::string_view id, const std::optional<std::string>& client_id, const BackupOwners& owners,
    const WriteStepObserver& observer = {});

// The same for a client's backup (client_backup_owners()).
base::Result<std::vector<std::string>> restore_config_backup_files(
    std::string_view id, const std::optional<std::string>& client_id, const WriteStepObserver& observer = {});

// Writes the backup's copies over their targets, each with its recorded mode, and removes the
// targets it recorded as absent; with `only`, just the paths listed there. A target that is a
// link is written through and never removed; one whose link names no file, one that is no regular
// file, or one the owner refuses now, refuses the put-back before anything is written. The restored and
// removed paths, and the warnings of what the owner left out (no safety backup). With a `record`,
// each write is logged in it first and the owner's put-backs go through it.
base::Result<RestoreOutcome> put_back_backup_files(const BackupManifest& manifest,
                                                   const std::optional<std::vector<std::string>>& only,
                                                   const BackupOwner& owner,
                                                   const WriteStepObserver& observer = {},
                                                   RestoreRecord* record = nullptr);

// Every copy of the backup is there and is itself a regular file within the limit (never read
// through a link), and a .toml one is UTF-8; else the error names the copy or says that the
// backup's copy of a file is missing. A restore and the start-up recovery refuse a backup whole on
// it; the recovery lets a copy be missing (only its file stays as it is, failed).
enum class MissingCopies { refused, allowed };
base::Status check_backup_copies(const BackupManifest& manifest,
                                 MissingCopies missing = MissingCopies::refused);

// Every path a put-back (with `only`, of just those paths) would write or remove is a regular file
// or nothing, links followed (util::check_writable_target).
base::Status check_restore_targets(const BackupManifest& manifest,
                                   const std::optional<std::vector<std::string>>& only);

// Refuses a put-back (with `only`, of just those paths) that would write through a link that
// names no file: that would create a file wherever the link points.
base::Status check_no_dangling_links(const BackupManifest& manifest,
                                     const std::optional<std::vector<std::string>>& only);

// Whether a folder name is one of ours in the backups folder: a backup id, or the name of the
// environment purify's own backups.
bool is_backup_folder_name(std::string_view name);

// Removes what interrupted backups left in the backups folder: folders still under their
// temporary name, folders of our naming without a manifest (left by earlier versions, which
// wrote the manifest last into the final folder), and a manifest's temporary file left inside a
// backup by a rewrite of it. The names removed.
std::vector<std::string> remove_half_made_backups();

nlohmann::ordered_json write_backup_summaries(const std::vector<BackupSummary>& summaries);

}  // namespace varnel::clients
