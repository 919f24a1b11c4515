#include "clients/backups.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <system_error>

#include "clients/backup_parts.hpp"
#include "clients/client_table.hpp"
#include "clients/configurator.hpp"
#include "clients/restore_record.hpp"
#include "util/file_io.hpp"

namespace varnel::clients {
namespace {

// The first path the restore would write or remove that the owner may not.
std::optional<std::string> path_outside(const BackupManifest& manifest, const BackupOwner& owner) {
    for (const std::string& path : restore_paths(manifest)) {
        if (!owner.may_write || !owner.may_write(std::filesystem::path(path))) return path;
    }
    return std::nullopt;
}

// The paths a restore of the backup would write or remove, less those the owner leaves alone.
std::vector<std::string> paths_to_restore(const BackupManifest& manifest, const BackupOwner& owner) {
    std::vector<std::string> paths = restore_paths(manifest);
    if (!owner.restore_leaves_alone) return paths;
    std::erase_if(paths, [&](const std::string& path) {
        return owner.restore_leaves_alone(manifest, std::filesystem::path(path));
    });
    return paths;
}

// A backup with no copy whose absent files are all still absent: a restore has nothing to do. (A
// link where a file was absent stays, as put_back_files leaves it.)
bool restores_nothing(const BackupManifest& manifest) {
    if (!manifest.files.empty()) return false;
    return std::none_of(
        manifest.absent_targets.begin(), manifest.absent_targets.end(), [](const std::string& path) {
            std::error_code error;
            const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
            return std::filesystem::exists(status) && !std::filesystem::is_symlink(status);
        });
}

// A failed restore's own change put back through the owner, by the record logged ahead of its writes:
// never the safety copy over what another program wrote meanwhile. The safety backup is then
// settled: removed when nothing of the change is left, else offered. Whether all of it went back.
bool put_back_own_change(RestoreRecord& record, const BackupOwner& owner,
                         const std::vector<std::string>& files) {
    base::Result<BackupManifest> completed = record.complete();
    bool undone = false;
    if (completed) {
        std::vector<std::string> paths = paths_to_restore(*completed, owner);
        std::erase_if(paths, [&](const std::string& path) {
            return std::find(files.begin(), files.end(), path) == files.end();
        });
        std::vector<std::string> ignored;
        base::Result<RestoreOutcome> back = put_back_files(*completed, paths, owner, {}, ignored);
        undone = back && back->warnings.empty();
    }
    // All of it went back: nothing of the restore is left to undo.
    if (undone) {
        discard_config_backup(record.manifest().id);
        return true;
    }
    (void)record.settle();
    return false;
}

// A failed restore of an owner without a record: each file it wrote goes back from its safety
// backup only while it still holds what the restore put there (`restored`), so that what another
// program wrote since stays; the safety backup is offered. The files not taken back.
std::vector<std::string> put_back_written(const BackupManifest& safety, const BackupManifest& restored,
                                          const std::vector<std::string>& written, const BackupOwner& owner,
                                          const std::function<base::Status()>& offer_safety) {
    std::vector<std::string> ignored;
    base::Result<RestoreOutcome> back =
        put_back_files(safety, written, owner, {}, ignored, nullptr, &restored);
    std::vector<std::string> left;
    for (const std::string& file : written) {
        if (!back || std::find(back->files.begin(), back->files.end(), file) == back->files.end())
            left.push_back(file);
    }
    (void)offer_safety();
    return left;
}

// What a failed restore tells of its way back: undone, or the files to check and the safety backup.
std::string taken_back_note(const std::vector<std::string>& left, const std::string& safety_id) {
    if (left.empty()) return "已撤销本批写入";
    std::string note = "请核对配置备份：";
    for (const std::string& file : left) note += util::shown_path(file) + ", ";
    return note + safety_id;
}

}  // namespace

std::optional<std::string> foreign_restore_target(const BackupManifest& manifest,
                                                  const BackupOwners& owners) {
    if (const BackupOwner* owner = find_backup_owner(owners, manifest.target))
        return path_outside(manifest, *owner);
    const std::vector<std::string> paths = restore_paths(manifest);
    return paths.empty() ? std::nullopt : std::optional(paths.front());
}

base::Result<RestoreOutcome> restore_config_backup(std::string_view id,
                                                   const std::optional<std::string>& client_id,
                                                   const BackupOwners& owners,
                                                   const WriteStepObserver& observer) {
    base::Result<BackupManifest> manifest = load_config_backup(id);
    if (!manifest) return std::move(manifest).error();
    if (manifest->record_pending) return base::tool_failure("backup is not complete yet: " + std::string(id));
    const BackupOwner* owner = find_backup_owner(owners, manifest->target);
    if (owner == nullptr) return base::configuration_error("client is not supported: " + manifest->target);
    if (client_id && *client_id != manifest->target && !share_config_group(*client_id, manifest->target)) {
        return base::tool_failure("backup does not belong to the selected configuration group");
    }
    // All checked before the safety backup and before any copy: a manifest never chooses where we
    // write, and a restore never stops half-way on what could be known at its start.
    if (std::optional<std::string> outside = path_outside(*manifest, *owner)) {
        return base::tool_failure("backup target is not a supported client configuration: " + *outside);
    }
    if (owner->check_record) {
        if (base::Status readable = owner->check_record(*manifest); !readable) return readable.error();
    }
    // A backup that holds nothing puts nothing back, and has nothing to keep a safety backup of.
    if (restores_nothing(*manifest)) return RestoreOutcome{};
    // A file the owner leaves alone is neither checked, kept in the safety backup, named in the
    // intent nor written: what another program writes there meanwhile is never taken for ours.
    const std::vector<std::string> paths = paths_to_restore(*manifest, *owner);
    if (paths.empty()) return RestoreOutcome{};
    if (base::Status copies = check_backup_copies(*manifest); !copies) return copies.error();
    if (base::Status linked = check_no_dangling_links(*manifest, paths); !linked) return linked.error();
    if (base::Status writable = check_restore_targets(*manifest, paths); !writable) return writable.error();
    if (base::Status allowed = check_owner_allows(*manifest, paths, *owner); !allowed) return allowed.error();
    std::vector<std::filesystem::path> targets(paths.begin(), paths.end());
    base::Result<BackupManifest> safety =
        make_backup(manifest->target, targets, "restore-safety", owner, observer, /*pending=*/true);
    if (!safety) return std::move(safety).error();
    // Only the list's label: a safety backup without it is still whole, so the restore goes on.
    safety->restore_of = std::string(id);
    (void)save_backup_manifest(*safety);
    // A safety backup is offered once what the restore did is recorded, or as the way back from
    // a restore that failed half-way.
    auto offer_safety = [&] {
        safety->record_pending = false;
        return save_backup_manifest(*safety);
    };

    // The record of what this restore writes, logged before each write, for an owner that keeps one.
    std::unique_ptr<RestoreRecord> record =
        owner->record_ahead ? owner->record_ahead(*safety, observer) : nullptr;
    const WriteIntent intent{std::string(restore_operation), {safety->id}, std::string(id), paths, {}};
    if (base::Status recorded = record_write_intent(intent); !recorded) {
        discard_config_backup(safety->id);
        return recorded.error();
    }
    report_step(observer, "intent recorded");
    std::vector<std::string> touched;
    base::Result<RestoreOutcome> restored =
        put_back_files(*manifest, paths, *owner, observer, touched, record.get(), &*safety);
    if (!restored) {
        if (touched.empty()) {
            (void)clear_write_intent();
            discard_config_backup(safety->id);
            return base::tool_failure(restored.error().message + "；本批未写入任何文件");
        }
        // Half a restore is no state of the client's: what was written goes back as it was.
        std::vector<std::string> left;
        if (record) {
            if (!put_back_own_change(*record, *owner, intent.files)) left = intent.files;
        } else {
            left = put_back_written(*safety, *manifest, touched, *owner, offer_safety);
        }
        (void)clear_write_intent();
        return base::tool_failure(restored.error().message + "；" + taken_back_note(left, safety->id));
    }
    // Every file left as it was (named in the warnings): there is nothing for a safety backup to keep.
    if (touched.empty()) {
        (void)clear_write_intent();
        discard_config_backup(safety->id);
        return std::move(restored).value();
    }
    // Offered with its record complete, or removed when the record shows that nothing changed.
    bool kept = true;
    if (record) {
        base::Result<bool> settled = record->settle();
        if (!settled) return std::move(settled).error();
        kept = *settled;
    } else if (base::Status offered = offer_safety(); !offered) {
        return offered.error();
    }
    if (base::Status cleared = clear_write_intent(); !cleared) return cleared.error();
    report_step(observer, "intent cleared");
    if (kept) restored->safety = record ? record->manifest() : std::move(safety).value();
    return std::move(restored).value();
}

base::Result<std::vector<std::string>> restore_config_backup_files(
    std::string_view id, const std::optional<std::string>& client_id, const BackupOwners& owners,
    const WriteStepObserver& observer) {
    base::Result<RestoreOutcome> outcome = restore_config_backup(id, client_id, owners, observer);
    if (!outcome) return std::move(outcome).error();
    return std::move(outcome->files);
}

base::Result<std::vector<std::string>> restore_config_backup_files(
    std::string_view id, const std::optional<std::string>& client_id, const WriteStepObserver& observer) {
    return restore_config_backup_files(id, client_id, client_backup_owners(), observer);
}

}  // namespace varnel::clients
