#pragma once

// The record of what a restore changes, for an owner that keeps one: made from the restore's own
// texts (the bytes it reads and writes, the rows its statements change) and saved into its safety
// backup's manifest, still pending, before each write. A safety backup is offered only once its
// record is complete; the start-up completes the one a killed restore left. An owner without such a
// record has its safety backup put back whole.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "clients/backup_owners.hpp"
#include "clients/backups.hpp"

namespace varnel::clients {

class RestoreRecord {
public:
    virtual ~RestoreRecord() = default;

    // The owner's own put-back of one file of `backup`, each of its writes logged here first.
    virtual base::Result<OwnPutBackResult> put_back(const BackupManifest& backup, const BackupFile& file,
                                                    const std::filesystem::path& copy) = 0;
    // Before a target is replaced whole or removed: the bytes read there and those left (none: no file).
    virtual base::Status before_whole_write(const std::filesystem::path& target,
                                            const std::optional<std::string>& before,
                                            const std::optional<std::string>& after) = 0;
    // The write last logged for the target was not made: another program wrote the file first.
    virtual base::Status write_not_made(const std::filesystem::path& target) {
        (void)target;
        return {};
    }
    // Before a file too large to be read is replaced whole or removed: its undo names it and leaves it.
    virtual base::Status before_unread_write(const std::filesystem::path& target) = 0;
    // Before a database is written whole from a copy where there is none: what the copy holds, in
    // the owner's terms (its bytes are never read into memory).
    virtual base::Status before_whole_database(const std::filesystem::path& target,
                                               const std::filesystem::path& copy) = 0;

    // Before this run writes anything: the targets the record a killed run of the restore left shows
    // changed, each as that run's own write of it left it (a database's transaction committed, a
    // file renamed into place).
    virtual std::vector<std::string> changed_by_earlier_run() const = 0;
    // A target this run does not write: put back by a killed run (`put_back_earlier`), or left to
    // wait. Taken note of as its own put-back would be, for what goes back with it.
    virtual void not_written(const std::string& target, bool put_back_earlier) = 0;

    // Completes the record from what was logged (still as read: unchanged; else changed) and saves it,
    // still pending: what a failed restore's own change is, to be put back.
    virtual base::Result<BackupManifest> complete() = 0;
    // Completes the record and settles the safety backup: removed when the record shows no change
    // (false), else offered (true).
    virtual base::Result<bool> settle() = 0;
    // The targets the settled record shows changed, by every run of the restore.
    virtual std::vector<std::string> changed_targets() const = 0;
    // The safety backup's manifest with the record as logged or settled so far.
    virtual const BackupManifest& manifest() const = 0;
};

}  // namespace varnel::clients
