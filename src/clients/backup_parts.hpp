#pragma once

// What the files of the backup store (backups.hpp) share among themselves: the manifest's paths,
// the making of a backup and the put-back of its files. Not for callers outside the store.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "clients/backups.hpp"

namespace varnel::clients {

// Every path a restore would write or remove: the saved copies' targets and the absent ones.
// Each once, in the manifest's order, whatever a manifest repeats.
std::vector<std::string> restore_paths(const BackupManifest& manifest);

// The backup of `targets`; the owner's databases among them are copied through SQLite. A
// `pending` one is not listed until its record is complete (BackupManifest::record_pending).
base::Result<BackupManifest> make_backup(std::string_view client_id,
                                         const std::vector<std::filesystem::path>& targets,
                                         std::string_view reason, const BackupOwner* owner,
                                         const WriteStepObserver& observer, bool pending = false);

// The owner's own refusals of the paths a put-back would write or remove (with `only`, of those).
base::Status check_owner_allows(const BackupManifest& manifest,
                                const std::optional<std::vector<std::string>>& only,
                                const BackupOwner& owner);

// Writes the backup's copies over their targets and removes the ones it recorded as absent (see
// put_back_backup_files). `touched` gets each target that was changed in any way, also one whose
// database companions went before its write failed, so that a caller knows what to undo. A file
// written whole replaces only what `safety` (the restore's safety backup, when there is one) holds of
// it, or else what the write read: one another program wrote since is left as it is and named in the
// warnings.
base::Result<RestoreOutcome> put_back_files(const BackupManifest& manifest,
                                            const std::optional<std::vector<std::string>>& only,
                                            const BackupOwner& owner, const WriteStepObserver& observer,
                                            std::vector<std::string>& touched,
                                            RestoreRecord* record = nullptr,
                                            const BackupManifest* safety = nullptr);

}  // namespace varnel::clients
