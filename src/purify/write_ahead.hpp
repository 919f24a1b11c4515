#pragma once

// The record of what an operation changes, made from its own texts and on the disk before each of
// its writes. The operation tells, before it writes a file, the bytes it read there and the bytes it
// will leave, and before its database transaction commits, the rows its statements changed; each is
// added to the record in its backup's manifest, which is saved (still marked pending) before the
// write goes ahead. Once the operation is over, or at the next start after a kill, the record is
// completed from what was logged: a file still as the operation read it was not changed, one in any
// other state keeps its entry (whole when still as the operation left it, member by member when
// changed since); rows still as they were were never committed. A backup whose completed record
// shows no change is removed; no other is listed before its record is complete.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "clients/backups.hpp"
#include "clients/write_intent.hpp"
#include "purify/cc_switch_rows.hpp"
#include "util/file_edit.hpp"

namespace varnel::purify {

// Told before each write of an operation; a failure stops the write. Empty members: nothing is told.
struct WriteAhead {
    // Before `target` is written: the bytes read there (none: no file) and those left (none: removed).
    std::function<base::Status(const std::filesystem::path& target, const std::optional<std::string>& before,
                               const std::optional<std::string>& after)>
        file;
    // Before a file too large to be read is removed: its state before is the backup's copy alone.
    std::function<base::Status(const std::filesystem::path& target)> unread_removal;
    // Before a transaction of the database at `target` commits: the rows its statements changed.
    std::function<base::Status(const std::filesystem::path& target, const std::vector<RowChange>& rows)> rows;
    // The write last told through `file` for `target` was not made: another program wrote the file
    // first (util::edit_client_file). What was told of it is taken back.
    std::function<base::Status(const std::filesystem::path& target)> file_not_written;
};

base::Status write_ahead_file(const WriteAhead& ahead, const std::filesystem::path& target,
                              const std::optional<std::string>& before,
                              const std::optional<std::string>& after);
base::Status write_ahead_file_not_written(const WriteAhead& ahead, const std::filesystem::path& target);
base::Status write_ahead_unread_removal(const WriteAhead& ahead, const std::filesystem::path& target);
base::Status write_ahead_rows(const WriteAhead& ahead, const std::filesystem::path& target,
                              const std::vector<RowChange>& rows);

// The guarded write of another program's file (util/file_edit.hpp) whose every round is told ahead
// to `ahead`, and taken back from it when another program wrote the file first.
util::GuardedEdit guarded_edit(const WriteAhead& ahead, const std::filesystem::path& target,
                               util::FileEdit edit, mode_t new_file_mode = 0600);

// The record of one operation, kept in its backup's manifest (which must be marked pending).
class OperationRecord {
public:
    OperationRecord(clients::BackupManifest manifest, clients::WriteStepObserver observer);
    OperationRecord(const OperationRecord&) = delete;
    OperationRecord& operator=(const OperationRecord&) = delete;

    // Callbacks that add to this record; they refer to it and must not outlive it.
    WriteAhead ahead();
    clients::BackupManifest& manifest() { return manifest_; }
    const clients::BackupManifest& manifest() const { return manifest_; }
    // Adds `value` as `member` to the target's entry before its write, beside what is logged there.
    base::Status note(const std::string& target, const std::string& member, nlohmann::json value);

private:
    base::Status log(const std::string& target, nlohmann::json entry);

    clients::BackupManifest manifest_;
    clients::WriteStepObserver observer_;
};

// The targets a completed record shows changed.
std::vector<std::string> changed_record_targets(const clients::BackupManifest& manifest);

// Completes a pending record (see above) in place; whether it shows any change.
bool complete_operation_record(clients::BackupManifest& manifest);

// Completes a pending record (see above) and settles its backup: removed when nothing was changed
// (false), else saved with its record complete (true).
base::Result<bool> settle_operation_record(clients::BackupManifest& manifest);

// At start: every backup a killed operation left with its record pending, but those named in
// `waiting` (an intent still waits on them), is settled so when its owner records ahead
// (`records_ahead`); any other is offered as it is: a restore's safety backup may hold the only
// copy of the files it replaced, and there is no record to complete.
void settle_interrupted_records(const std::function<bool(const clients::BackupManifest&)>& records_ahead,
                                const std::vector<std::string>& waiting);

}  // namespace varnel::purify
