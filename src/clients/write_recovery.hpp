#pragma once

// What the start-up does about client files that an earlier process left behind: an apply or a
// restore that a killed process interrupted (its write intent is still recorded) is finished or
// rolled back from its backups, so that every client's files are again all from one state; the
// temporary files of our interrupted writes in the clients' folders and half-made backups are
// removed. The page learns what was done from the report kept until it asks for it. The caller
// holds the client write lock (client_write_lock.hpp), so the intent is never a live writer's.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "clients/backup_owners.hpp"

namespace varnel::clients {

struct WriteRecovery {
    std::string operation;  // "apply" or "restore"; empty when the intent could not be read
    // "rolledBack", "finished", "incomplete", or, with nothing written, "refused" (the intent or a
    // backup it names points at a file that is not a client's configuration), "unreadable", or
    // "notChecked" (the start could not look at the client files; the operation of an intent that
    // waits, if one does), or "waits" (its files are under another Codex home, named in `reason`:
    // the intent stays for a start with that home).
    std::string outcome;
    // Files written (put back or removed): for "finished" they now hold the restored backup, for
    // the others the state before the interrupted operation.
    std::vector<std::string> files;
    // Files left as the interrupted operation left them (see the backups); for a "finished" restore
    // of an owner that records ahead, those that wait (named in the warnings).
    std::vector<std::string> failed;
    // "finished": what the restore left out of a file, named as the restore itself names it, and
    // each file that waits, with why.
    std::vector<std::string> warnings;
    std::string reason;        // "refused", "unreadable", "notChecked" and "waits": why
    std::string refused_path;  // "refused": the path no restore may write
    std::string kept_aside;    // "refused" and "unreadable": where the intent was moved for the user
    // The backup that holds the files as they stood before a restore the recovery set aside or that
    // waits, or as they stood when an apply's change was taken back whole: offered in the list.
    std::string safety_backup;
};

// An interrupted apply has its own change taken back by the record it logged ahead
// (apply_take_back.hpp), from the backups its intent names (and the bridge routes it activated are
// removed once all of it is back); an interrupted restore is finished, or rolled back from its
// restore-safety backup when it cannot be. A restore whose owner records ahead
// (BackupOwner::record_ahead) is never rolled back whole: it is finished file by file, each file
// getting only the restore's own change, a file the owner waits on (BackupOwner::waits) left as it
// is and named unless the record shows the killed run's write of it done, and its safety backup
// offered with the record both runs logged. A file named as not put back in whole is never listed as
// put back. Every target is checked
// against its backup's owner among `owners`, as the restore checks it, before anything is written. The
// report is saved (save_write_recovery_report) before the intent is cleared, or moved aside when it is
// refused or unreadable; then `observer` is told "intent cleared". None when no operation was interrupted.
std::optional<WriteRecovery> recover_interrupted_client_write(const BackupOwners& owners,
                                                              const WriteStepObserver& observer = {});

// Removes the temporary files of our interrupted writes of the owners' files (only those of the
// files we write, never another of the client's) and half-made backup folders.
void remove_stray_client_files(const BackupOwners& owners);

nlohmann::ordered_json write_recovery_json(const WriteRecovery& recovery);

// "client-write-recovery.json" in the application-data folder: the last recovery, until the page
// has taken it.
std::filesystem::path write_recovery_report_path();
base::Status save_write_recovery_report(const WriteRecovery& recovery);
// The saved report, removed once read; none when there is none.
std::optional<nlohmann::json> take_write_recovery_report();

// A "notChecked" report, given before a saved one by take_write_recovery_report. Kept by this
// process only: the next start looks at the client files again, and a report kept on disk would
// outlive the mount that did not answer.
void keep_unchecked_start_report(const WriteRecovery& recovery);

}  // namespace varnel::clients
