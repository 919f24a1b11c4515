/*
 * Builds the ownership rows that limit a client's restore to its configurator's target files, and
 * looks rows up by id. A client without a configurator gets no row, so a lookup of its id returns
 * null.
 */
#include "clients/backup_owners.hpp"

#include <algorithm>

#include "clients/client_table.hpp"

namespace varnel::clients {

BackupOwners client_backup_owners() {
    BackupOwners owners;
    for (const std::string& client : configured_client_ids()) {
        base::Result<const DesktopConfigurator*> configurator = configurator_for_client(client);
        if (!configurator) continue;
        const DesktopConfigurator* own = *configurator;
        BackupOwner owner;
        owner.id = client;
        // The lambdas keep only the pointer, so the configurator must outlive the rows; the file
        // list is asked for anew on each call.
        owner.files = [own] { return own->target_files(); };
        owner.may_write = [own](const std::filesystem::path& path) {
            const std::vector<std::filesystem::path> known = own->target_files();
            return std::find(known.begin(), known.end(), path) != known.end();
        };
        owners.push_back(std::move(owner));
    }
    return owners;
}

const BackupOwner* find_backup_owner(const BackupOwners& owners, std::string_view id) {
    for (const BackupOwner& owner : owners) {
        // Points into `owners`, so it is valid only while that vector stays unchanged.
        if (owner.id == id) return &owner;
    }
    return nullptr;
}

bool is_owner_database(const BackupOwner& owner, const std::filesystem::path& path) {
    return owner.is_database && owner.is_database(path);
}

}  // namespace varnel::clients
