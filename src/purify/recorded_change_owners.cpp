/*
 * Takes the client backup owners and swaps their put-back, record check and absent-file rule for
 * the record-based ones, so recovery follows what an operation logged.
 */
#include "purify/recorded_change_owners.hpp"

#include "purify/file_undo.hpp"

namespace varnel::purify {

clients::BackupOwners recorded_change_owners() {
    clients::BackupOwners owners = clients::client_backup_owners();
    for (clients::BackupOwner& owner : owners) {
        // put_back_recorded_file can also take a write-ahead log; recovery calls it without one.
        owner.put_back = [](const clients::BackupManifest& manifest, const clients::BackupFile& file,
                            const std::filesystem::path& copy) {
            return put_back_recorded_file(manifest, file, copy);
        };
        owner.check_record = check_operation_record;
        owner.keeps_absent = keeps_created_file;
    }
    return owners;
}

}  // namespace varnel::purify
