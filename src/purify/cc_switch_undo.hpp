#pragma once

// The undo of what a purify (or the undo of one) changed in CC Switch's files: CC Switch keeps
// working after a clean-up, so its undo puts back only the rows and members the clean-up changed,
// where they are still as it left them, and whatever CC Switch added or changed since stays. What
// changed is recorded in the backup's manifest, as digests of the rows and members before and after
// (so the manifest holds no secret), keyed by the file, and is what the operation's own statements
// and edits changed: never a comparison of copies taken before and after, which would take another
// program's writes for the operation's.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "clients/backup_owners.hpp"
#include "clients/backups.hpp"
#include "purify/cc_switch_rows.hpp"
#include "purify/json_member_changes.hpp"
#include "purify/write_ahead.hpp"

namespace varnel::purify {

// Whether the path is CC Switch's database, settings.json or live-state.json.
bool is_cc_switch_file(const std::filesystem::path& path);
bool is_cc_switch_database(const std::filesystem::path& path);

// What one run of put-backs learnt in CC Switch's files, for the pointers it puts back after them.
struct CcSwitchPutBacks {
    // Providers the database part left out, or every provider when it left the database alone: a
    // pointer of a settings file is not put back to one of them.
    std::set<std::string> providers_left_out;
    // The backup's providers by id, each with its name: a warning names a provider as the user knows it.
    std::map<std::string, std::string> provider_names;
    bool database_left_alone = false;
    // Whether the database was part of these put-backs (else it is never opened for a pointer).
    bool database_put_back = false;
    // Whether the database's part waits (another program holds it): a pointer waits with it.
    bool database_waits = false;
};

// A file of CC Switch's a killed undo's next start leaves unwritten: the database put back by the
// killed run (`put_back_earlier`: its transaction committed) counts as put back, else it waits.
void note_cc_switch_file_not_written(const std::filesystem::path& target, bool put_back_earlier,
                                     CcSwitchPutBacks& done);

// The entry of a record for CC Switch's database put back whole from the backup's copy (where there
// was none): digests of the copy's schema and of each of its tables' rows, so that the undo of
// that put-back removes the database only while it holds what was put there and nothing else.
// Read from the copy, so it can be recorded before the copy is written.
base::Result<nlohmann::json> whole_database_entry(const std::filesystem::path& copy);

// Before an undo removes CC Switch's database, which its operation put back whole where there was
// none: the sentence naming it when anything was written there since, or the record cannot show
// that nothing was (it stays), none to remove it. None without a record: such an undo removes it.
std::optional<std::string> keeps_created_database(const clients::BackupManifest& manifest,
                                                  const std::filesystem::path& target);

// Whether the backup's record shows that its operation did not change this file of CC Switch's, so
// its undo leaves the file as it is, whatever it holds now (the database not even opened). False
// without a record: such an undo may write every file.
bool undo_leaves_cc_switch_file_alone(const clients::BackupManifest& manifest,
                                      const std::filesystem::path& target);

// Whether the database still holds every recorded row as it was before the change: the statements
// that made the changes were never committed. Opened for writing, so that what a killed transaction
// left beside it is rolled back first, as CC Switch's own next open would; waits a while for CC
// Switch's writes.
base::Result<bool> cc_switch_rows_as_before(const std::filesystem::path& database,
                                            const std::vector<RowChange>& changes);

// Puts one of CC Switch's files back from the backup's copy: the recorded rows inside the live
// database through SQLite, the recorded members of a settings file through text edits; `done` gets
// what that changed, and the result names every part left out (a sentence each, the file then not
// restored). A backup of a purify without a record puts back only
// what a clean-up removes and the live files lack; any other backup without one is declined (the
// copy replaces the file whole). The database's copy replaces it only when the live one is gone; a
// live one SQLite cannot read, or that lacks what the rows need, is left as it is and named. A
// settings file that is gone or no strict JSON is left as it is and named. Any other file is
// declined. Each write is told to `ahead` first: a settings file's bytes before its write, the
// database's rows before its transaction commits.
base::Result<clients::OwnPutBackResult> put_back_cc_switch_file(const clients::BackupManifest& manifest,
                                                                const clients::BackupFile& file,
                                                                const std::filesystem::path& copy,
                                                                CcSwitchPutBacks& done,
                                                                const WriteAhead& ahead = {});

}  // namespace varnel::purify
