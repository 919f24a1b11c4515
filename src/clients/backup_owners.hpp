#pragma once

// Whose a backup is decides where its restore may write: a client's backups write only that
// client's own files, the environment purify's only the files a purify changes. A manifest is a
// file anyone can edit, so a restore never takes its targets on trust: every one is held against
// its owner's row before anything is written, by the restore command and the start-up recovery
// alike. The clients' rows live here; the application adds the purify's, which this layer does
// not know.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "clients/write_intent.hpp"

namespace varnel::clients {

struct BackupManifest;
struct BackupFile;
class RestoreRecord;

// How an owner put one file of its backup back.
enum class OwnPutBack {
    // Not its own way: the backup's copy replaces the file whole.
    declined,
    // Nothing of the file was to be put back.
    unchanged,
    written,
};

// What an owner's put-back of one file did, and what of the file it left out: each a sentence
// naming the file and why, shown to the user as a warning. A file with anything left out never
// counts as restored, whatever was written of it; nor is it then replaced whole (`declined` with
// something left out is taken as `unchanged`).
struct OwnPutBackResult {
    OwnPutBack how = OwnPutBack::declined;
    std::vector<std::string> left_out;
};

struct BackupOwner {
    // A manifest's `target`: a client id, or "purify".
    std::string id;
    // Whether a restore of this owner's backups may write or remove the path, spelt as the
    // manifest spells it (compared component by component, so a `..` never reaches elsewhere).
    std::function<bool(const std::filesystem::path&)> may_write;
    // The owner's files as they are now: where the start looks for our interrupted writes.
    std::function<std::vector<std::filesystem::path>()> files;
    // SQLite databases among them: their backup copies are taken through SQLite, so a copy holds
    // what a log beside the file held, and such a log is not left to be replayed over a file put
    // back. Empty: the owner has none.
    std::function<bool(const std::filesystem::path&)> is_database;
    // Whether a restore of the backup leaves the file as it is, whatever it holds now: the backup's
    // record shows that the backed-up operation did not change it. Such a file is not asked about,
    // not copied into the safety backup and not written, so a program holding it open is no
    // reason to refuse. Empty: a restore may write every file.
    std::function<bool(const BackupManifest&, const std::filesystem::path&)> restore_leaves_alone;
    // Asked for every path a restore would write or remove, before the first write; a refusal
    // stops the restore whole. Empty: nothing to ask.
    std::function<base::Status(const std::filesystem::path&)> check_write;
    // Puts one file of a backup back the owner's own way, given the backup's copy of it: only the
    // values the backed-up operation changed, inside the live file, where they are still as it left
    // them. Empty: every file is replaced whole.
    std::function<base::Result<OwnPutBackResult>(const BackupManifest&, const BackupFile&,
                                                 const std::filesystem::path& copy)>
        put_back;
    // Asked before a restore removes a file the backup recorded as absent: the sentence naming it
    // when the owner leaves it (something came after the backed-up operation there), none to
    // remove it. Empty: every such file is removed.
    std::function<std::optional<std::string>(const BackupManifest&, const std::filesystem::path&)>
        keeps_absent;
    // Refuses a backup whose record the owner cannot read, before a restore or the recovery writes
    // anything. Empty: every record is taken.
    std::function<base::Status(const BackupManifest&)> check_record;
    // Starts the record of a restore's own writes in its safety backup (restore_record.hpp), or takes
    // up the one a killed restore left there. Empty: the owner keeps no such record, and its safety
    // backup is put back whole.
    std::function<std::unique_ptr<RestoreRecord>(const BackupManifest& safety, const WriteStepObserver&)>
        record_ahead;
    // At the start, for a file a killed restore of an owner that records ahead has still to put back:
    // the sentence naming the file and why it waits (another program holds it now), none to put it
    // back now. Empty: no file waits.
    std::function<std::optional<std::string>(const std::filesystem::path&)> waits;
};

using BackupOwners = std::vector<BackupOwner>;

// One row per configured client, writing exactly its configurator's target files.
BackupOwners client_backup_owners();

// The row of the id, compared exactly; none for an id no row has.
const BackupOwner* find_backup_owner(const BackupOwners& owners, std::string_view id);

// Whether the owner counts the path as one of its databases.
bool is_owner_database(const BackupOwner& owner, const std::filesystem::path& path);

}  // namespace varnel::clients
