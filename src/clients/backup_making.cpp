#include "clients/backups.hpp"

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <cerrno>
#include <system_error>

#include "clients/backup_parts.hpp"
#include "clients/client_table.hpp"
#include "clients/configurator.hpp"
#include "clients/json_files.hpp"
#include "util/atomic_write.hpp"
#include "util/database.hpp"
#include "util/file_copy.hpp"
#include "util/file_io.hpp"
#include "util/time.hpp"

namespace varnel::clients {
namespace {

bool backup_allowed(std::string_view client_id, std::string_view reason) {
    if (is_configured_client(client_id)) return true;
    return client_id == "purify" && reason == "restore-safety";
}

// Where a backup is built before it is renamed to its id.
std::filesystem::path partial_backup_folder(std::string_view id) {
    return config_backups_dir() / ("." + std::string(id) + std::string(partial_backup_suffix));
}

// A database copied through SQLite's backup API; false when SQLite cannot read `source` as one
// (nothing of `copy` is left then, nor what SQLite kept beside it).
bool copy_database(const std::filesystem::path& source, const std::filesystem::path& copy) {
    bool copied = false;
    base::Result<SQLite::Database> from = util::open_database_to_read(source);
    if (from) {
        base::Result<SQLite::Database> to =
            util::open_database(copy, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        try {
            if (to) {
                SQLite::Backup backup(*to, *from);
                copied = backup.executeStep() == SQLITE_DONE;
            }
        } catch (const std::exception&) {
            copied = false;
        }
    }
    if (!copied) util::remove_database_copy(copy);
    return copied;
}

}  // namespace

// The backup of `targets`; the owner's databases among them are copied through SQLite. A
// `pending` one is not listed until its record is complete (BackupManifest::record_pending).
base::Result<BackupManifest> make_backup(std::string_view client_id,
                                         const std::vector<std::filesystem::path>& targets,
                                         std::string_view reason, const BackupOwner* owner,
                                         const WriteStepObserver& observer, bool pending) {
    if (!backup_allowed(client_id, reason)) {
        return base::tool_failure("backup target is not a supported client configuration");
    }
    BackupManifest manifest;
    manifest.id = make_backup_id(client_id, reason);
    if (base::Status valid = check_backup_id(manifest.id); !valid) return valid.error();
    // Built under a name of its own and renamed into place only when whole: a backup that a
    // failure or a killed process interrupts is never taken for one.
    const std::filesystem::path folder = partial_backup_folder(manifest.id);
    // The copies hold API keys: the folders are the user's alone.
    if (base::Status made = util::create_private_dir(folder); !made) return made.error();
    auto fail = [&](base::CommandError error) -> base::Result<BackupManifest> {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        return error;
    };

    for (std::size_t position = 0; position < targets.size(); ++position) {
        const std::filesystem::path& target = targets[position];
        std::error_code error;
        if (!std::filesystem::exists(target, error)) {
            if (error) return fail(util::command_error_naming(error, target));
            manifest.absent_targets.push_back(path_text(target));
            continue;
        }
        const std::string file_name =
            target.has_filename() ? path_text(target.filename()) : "file-" + std::to_string(position);
        const std::string copy_name = std::to_string(position) + "-" + file_name;
        if (base::Status valid = check_backup_file_name(copy_name); !valid) return fail(valid.error());
        base::Result<unsigned> mode = restorable_mode(target);
        if (!mode) return fail(mode.error());
        const bool database = owner != nullptr && is_owner_database(*owner, target);
        base::Status copied = copy_into_backup(target, folder / copy_name, database);
        if (!copied) return fail(copied.error());
        manifest.files.push_back(BackupFile{path_text(target), copy_name, *mode});
        report_step(observer, "backup copy");
    }
    manifest.target = std::string(client_id);
    manifest.backup_name = manifest.id;
    manifest.client_id = std::string(client_id);
    manifest.created_at = util::format_rfc3339_utc(util::utc_now());
    manifest.reason = std::string(reason);
    manifest.record_pending = pending;
    if (base::Status written =
            util::atomic_write_with_mode(folder / "manifest.json", write_backup_manifest(manifest), 0600);
        !written) {
        return fail(written.error());
    }
    report_step(observer, "backup manifest");
    std::error_code error;
    std::filesystem::rename(folder, config_backups_dir() / manifest.id, error);
    if (error) return fail(base::command_error_from_io(error));
    if (base::Status synced = util::sync_folder(config_backups_dir()); !synced) return synced.error();
    report_step(observer, "backup complete");
    return manifest;
}

base::Status copy_into_backup(const std::filesystem::path& source, const std::filesystem::path& copy,
                              bool database) {
    // Streamed, whatever the size: what a backup leaves out, its restore cannot bring back.
    // Only a regular file is taken, and SQLite never opens anything else (a FIFO would block it).
    base::Result<bool> regular = util::has_regular_client_file(source);
    if (!regular) return regular.error();
    if (database && *regular) {
        // What SQLite keeps beside a database would be read with it: neither copied nor left out.
        if (base::Status sidecars = util::check_database_sidecars(source); !sidecars) return sidecars;
        if (copy_database(source, copy)) {
            if (::chmod(copy.c_str(), 0600) != 0)
                return util::command_error_naming(std::error_code(errno, std::generic_category()), copy);
            return {};
        }
    }
    return util::copy_file_to_new(source, copy, 0600, util::SourceLinks::follow);
}

base::Result<BackupManifest> create_config_backup(std::string_view client_id,
                                                  const std::vector<std::filesystem::path>& targets,
                                                  std::string_view reason,
                                                  const WriteStepObserver& observer) {
    return make_backup(client_id, targets, reason, nullptr, observer);
}

base::Result<BackupManifest> create_pending_config_backup(std::string_view client_id,
                                                          const std::vector<std::filesystem::path>& targets,
                                                          std::string_view reason,
                                                          const WriteStepObserver& observer) {
    return make_backup(client_id, targets, reason, nullptr, observer, /*pending=*/true);
}

}  // namespace varnel::clients
