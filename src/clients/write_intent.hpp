#pragma once

// The record of a write to client files that is under way. An apply or a restore writes several
// files one after the other; a process killed half-way would leave a client half configured. So
// before its first write the operation records what it is about to do (which files, and which
// backups hold their earlier state) and clears the record after its last. A record found at the
// next start is an operation that never finished, and the start-up recovery brings the files
// back to one state from the backups (client_write_recovery.hpp).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"

namespace varnel::clients {

// Called after each step of an apply, a restore or a backup, with the step's name. The program
// passes none; a test passes one to stop the process at a chosen step.
using WriteStepObserver = std::function<void(std::string_view step)>;

void report_step(const WriteStepObserver& observer, std::string_view step);

inline constexpr std::string_view apply_operation = "apply";
inline constexpr std::string_view restore_operation = "restore";

struct WriteIntent {
    std::string operation;                // "apply" or "restore"
    std::vector<std::string> backup_ids;  // backups that hold the files' state before the operation
    std::string source;                   // a restore: the backup being put back
    std::vector<std::string> files;       // every path the operation may write or remove
    std::vector<std::string> route_ids;   // an apply: the bridge routes it put into service
    // An apply: what it changes in each file, logged before that file's write from the bytes it read
    // there and those it writes (member_changes.hpp, file_change_record); a file with no entry was
    // never written. Digests only: no value of the files.
    nlohmann::json changes = nlohmann::json::object();
    // The Codex home the files are under; filled in when the intent is recorded. A start with another
    // one leaves the intent for a start with this one.
    std::string codex_home{};
};

// "client-write-intent.json" in the application-data folder.
std::filesystem::path write_intent_path();

// Written atomically and private to the user before the operation's first write; refused while
// the record of an earlier process's operation is still there.
base::Status record_write_intent(const WriteIntent& intent);
// Before an apply writes `target`: its entry from the bytes read there and those it will leave (none:
// no file) is added to the intent, which is written again.
base::Status record_file_ahead(WriteIntent& intent, const std::filesystem::path& target,
                               const std::optional<std::string>& before,
                               const std::optional<std::string>& after);
// A write logged ahead and then not made: the target's entry goes back to `entry` (none: no
// entry), so the record never claims a change another program's file did not get.
base::Status withdraw_file_ahead(WriteIntent& intent, const std::filesystem::path& target,
                                 std::optional<nlohmann::json> entry);
// After the operation's last write (or its rollback).
base::Status clear_write_intent();
// None when no operation is under way; an error when the record is there but cannot be read.
base::Result<std::optional<WriteIntent>> read_write_intent();
// Moves the record aside under a name of its own ("client-write-intent.json.rejected-{time}"),
// for the user to read, when it cannot be acted on; the new path.
base::Result<std::filesystem::path> set_write_intent_aside();

}  // namespace varnel::clients
