#pragma once

// The start's way back from an apply that a killed process interrupted: only the apply's own change
// is taken back, by the record it logged in its write intent ahead of each file's write. A file the
// apply never came to write, or whose write never landed (it is still the bytes the apply read),
// is left alone, whatever another program wrote there since. A file still byte for byte as the apply
// left it comes back whole from the pre-apply backup, once the file as it stands is in a safety
// backup; one changed since gets back only the apply's members, through the owner's own put-back
// (BackupOwner::put_back), where each is still as the apply left it. Every file whose change cannot
// be taken back so is left as it is and named.

#include <filesystem>
#include <string>
#include <vector>

#include "clients/backup_owners.hpp"
#include "clients/backups.hpp"
#include "clients/write_intent.hpp"
#include "clients/write_recovery.hpp"

namespace varnel::clients {

// Takes back the intent's change from `backups` (those it names that could be read), filling the
// recovery's files, failed files, warnings, safety backup and outcome ("rolledBack" or "incomplete").
void take_back_apply(const WriteIntent& intent, const std::vector<BackupManifest>& backups,
                     const BackupOwners& owners, WriteRecovery& recovery);

// The sentence naming a file whose state before the apply no backup holds.
std::string left_out_without_backup(const std::filesystem::path& file);
// The sentence naming a file an apply that recorded nothing of its change may have written.
std::string left_out_unrecorded(const std::filesystem::path& file);
// The sentence naming a file whose change could not be taken back, and why.
std::string left_out_not_taken_back(const std::filesystem::path& file, const std::string& error);

}  // namespace varnel::clients
