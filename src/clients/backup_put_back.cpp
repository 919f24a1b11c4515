#include "clients/backups.hpp"

#include <algorithm>
#include <system_error>

#include "clients/backup_copies.hpp"
#include "clients/backup_parts.hpp"
#include "clients/claude_paths.hpp"
#include "clients/codex_configurator.hpp"
#include "clients/config_service.hpp"
#include "clients/configurator.hpp"
#include "clients/json_files.hpp"
#include "clients/restore_record.hpp"
#include "util/atomic_write.hpp"
#include "util/database.hpp"
#include "util/file_edit.hpp"
#include "util/file_io.hpp"
#include "util/text.hpp"

namespace varnel::clients {
namespace {

// The client files that hold a key once configured.
bool holds_client_secret(const std::filesystem::path& path) {
    const CodexPaths codex = codex_home_paths();
    return path == codex.config || path == codex.auth || path == managed_profile_path();
}

// Removes the companions of the database a path names (beside the file its links end at). The
// restore's safety backup took the database through SQLite, with what they held. What is not a
// regular file there is the user's: it stays, and nothing is removed.
base::Status remove_database_companions(const std::filesystem::path& path) {
    base::Result<util::WriteTarget> target = util::resolve_write_target(path);
    if (!target) return target.error();
    if (base::Status sidecars = util::check_database_sidecars(target->file); !sidecars) return sidecars;
    for (std::string_view ending : util::database_sidecar_endings) {
        std::filesystem::path companion = target->file;
        companion += std::string(ending);
        std::error_code error;
        std::filesystem::remove(companion, error);
        if (error) return util::command_error_naming(error, companion);
    }
    return {};
}

// A backup's copy as it is, read only when it is itself a regular file within the limit: the
// program never writes a link into a backup, so a copy that is one (to ~/.ssh, say) is not ours.
base::Result<std::string> read_backup_copy(const std::filesystem::path& folder, const BackupFile& file) {
    if (base::Status valid = check_backup_file_name(file.backup_name); !valid) return valid.error();
    base::Result<std::optional<std::string>> bytes = util::read_own_copy(folder / file.backup_name);
    if (!bytes) return std::move(bytes).error();
    if (!bytes->has_value()) {
        return base::tool_failure("the backup's copy of " + util::shown_path(file.target) + " is missing");
    }
    if (std::filesystem::path(file.target).extension() == ".toml" && !util::is_valid_utf8(**bytes)) {
        return base::tool_failure("restored Codex config is not UTF-8");
    }
    return std::move(**bytes);
}

// Logs ahead in `record` (none: nothing to log) that the target is to be replaced by `after` or
// removed (none), from what it holds now.
base::Status log_whole_write(RestoreRecord* record, const std::filesystem::path& target,
                             const std::optional<std::string>& after) {
    if (record == nullptr) return {};
    base::Result<std::optional<std::string>> live = util::read_optional_client_file(target);
    // Too large to read (or no longer readable): its undo names it rather than guess what it held.
    if (!live) return record->before_unread_write(target);
    return record->before_whole_write(target, *live, after);
}

// What the safety backup holds of the target: its bytes (none: recorded as absent); nothing known
// when the safety backup does not cover it or its copy cannot be read.
std::optional<std::optional<std::string>> safety_copy_of(const BackupManifest* safety,
                                                         const std::string& target) {
    if (safety == nullptr) return std::nullopt;
    if (std::find(safety->absent_targets.begin(), safety->absent_targets.end(), target) !=
        safety->absent_targets.end())
        return std::optional<std::string>();
    for (const BackupFile& file : safety->files) {
        if (file.target != target || !check_backup_file_name(file.backup_name).ok()) continue;
        base::Result<std::optional<std::string>> copy =
            util::read_own_copy(config_backups_dir() / safety->id / file.backup_name);
        if (copy && copy->has_value()) return std::move(copy).value();
    }
    return std::nullopt;
}

// Writes `bytes` whole over the target only while it holds what the restore set out to replace:
// what the safety backup keeps of it, else what this write reads. True when written; a file another
// program wrote meanwhile is left as it is (false). Each write is logged ahead in `record`.
base::Result<bool> write_whole(const std::filesystem::path& target, const std::string& bytes,
                               std::optional<mode_t> mode, RestoreRecord* record,
                               const BackupManifest* safety) {
    const std::optional<std::optional<std::string>> kept = safety_copy_of(safety, target.native());
    util::GuardedEdit edit;
    edit.edit = [&](const std::optional<std::string>& now) -> base::Result<std::optional<std::string>> {
        if (kept && now != *kept) return std::optional<std::string>();
        return std::optional<std::string>(bytes);
    };
    // A whole copy made again on a newer text would write over that text: one round only.
    edit.rounds = 1;
    edit.mode = mode;
    if (record != nullptr) {
        edit.ahead = [&](const std::optional<std::string>& before, const std::string& after) {
            return record->before_whole_write(target, before, after);
        };
        edit.not_made = [&] { return record->write_not_made(target); };
    }
    base::Result<util::EditResult> written = edit_client_file_making_folders(target, edit);
    if (!written) return written.error();
    // Already what the copy holds: as good as written, with the mode the backup gives it.
    if (written->outcome == util::EditOutcome::unchanged && written->before == bytes) {
        std::error_code error;
        if (mode) std::filesystem::permissions(target, std::filesystem::perms(*mode), error);
        if (error) return util::command_error_naming(error, target);
        return true;
    }
    return written->outcome == util::EditOutcome::written;
}

}  // namespace

// The owner's own refusals of the paths a put-back would write or remove (with `only`, of those).
base::Status check_owner_allows(const BackupManifest& manifest,
                                const std::optional<std::vector<std::string>>& only,
                                const BackupOwner& owner) {
    if (!owner.check_write) return {};
    for (const std::string& path : restore_paths(manifest)) {
        if (only && std::find(only->begin(), only->end(), path) == only->end()) continue;
        if (base::Status allowed = owner.check_write(std::filesystem::path(path)); !allowed) return allowed;
    }
    return {};
}

base::Result<RestoreOutcome> put_back_files(const BackupManifest& manifest,
                                            const std::optional<std::vector<std::string>>& only,
                                            const BackupOwner& owner, const WriteStepObserver& observer,
                                            std::vector<std::string>& touched, RestoreRecord* record,
                                            const BackupManifest* safety) {
    auto wanted = [&](const std::string& path) {
        return !only || std::find(only->begin(), only->end(), path) != only->end();
    };
    auto done = [](std::vector<std::string>& list, const std::string& path) {
        if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
    };
    const std::filesystem::path folder = config_backups_dir() / manifest.id;
    if (base::Status linked = check_no_dangling_links(manifest, only); !linked) return linked.error();
    if (base::Status writable = check_restore_targets(manifest, only); !writable) return writable.error();
    if (base::Status allowed = check_owner_allows(manifest, only, owner); !allowed) return allowed.error();
    RestoreOutcome outcome;
    std::vector<std::string>& restored = outcome.files;
    for (const BackupFile& file : manifest.files) {
        if (!wanted(file.target)) continue;
        const std::filesystem::path target(file.target);
        const std::filesystem::path copy = folder / file.backup_name;
        if (owner.put_back || record != nullptr) {
            if (base::Status valid = check_backup_file_name(file.backup_name); !valid) return valid.error();
            base::Result<OwnPutBackResult> own = record != nullptr ? record->put_back(manifest, file, copy)
                                                                   : owner.put_back(manifest, file, copy);
            if (!own) return std::move(own).error();
            // What the owner left out is named, and a file written with something left out is said
            // to be put back in part: never half of it as all, never a write as none.
            outcome.warnings.insert(outcome.warnings.end(), own->left_out.begin(), own->left_out.end());
            if (own->how == OwnPutBack::written) {
                done(touched, file.target);
                done(restored, file.target);
                if (!own->left_out.empty()) done(outcome.partial_files, file.target);
                report_step(observer, "file restored");
                continue;
            }
            if (own->how == OwnPutBack::unchanged || !own->left_out.empty()) continue;
        }
        // A database and a copy too large to read into memory go back streamed (backup_copies.hpp).
        if (const bool database = is_owner_database(owner, target);
            database || is_streamed_backup_copy(copy, target)) {
            if (base::Status valid = check_backup_file_name(file.backup_name); !valid) return valid.error();
            if (record != nullptr) {
                // A database's copy is never read into memory: the owner says what it holds.
                base::Status logged = database ? record->before_whole_database(target, copy)
                                               : record->before_unread_write(target);
                if (!logged) return logged.error();
            }
            done(touched, file.target);
            if (database) {
                if (base::Status cleared = remove_database_companions(target); !cleared)
                    return cleared.error();
            }
            const std::optional<unsigned> mode = file.mode                     ? file.mode
                                                 : holds_client_secret(target) ? std::optional(0600u)
                                                                               : std::nullopt;
            if (base::Status put = put_back_streamed(copy, target, mode, database); !put) return put.error();
            done(restored, file.target);
            report_step(observer, "file restored");
            continue;
        }
        base::Result<std::string> bytes = read_backup_copy(folder, file);
        if (!bytes) return std::move(bytes).error();
        // Written whole through a temporary file, so a reader never sees half a configuration.
        // The file gets back the mode it had; a backup without modes keeps a file that holds a
        // key the user's alone.
        const std::optional<mode_t> mode = file.mode                     ? std::optional<mode_t>(*file.mode)
                                           : holds_client_secret(target) ? std::optional<mode_t>(0600)
                                                                         : std::nullopt;
        base::Result<bool> written = write_whole(target, *bytes, mode, record, safety);
        if (!written) return std::move(written).error();
        if (!*written) {
            outcome.warnings.push_back(util::kept_changing_message(target));
            continue;
        }
        done(touched, file.target);
        done(restored, file.target);
        report_step(observer, "file restored");
    }
    for (const std::string& absent : manifest.absent_targets) {
        if (!wanted(absent)) continue;
        // A link stays: it is the user's (a dotfile manager's), and the file it names, if any,
        // was not made by a write of ours, which never writes through a link to no file.
        std::error_code error;
        if (std::filesystem::is_symlink(std::filesystem::symlink_status(absent, error))) continue;
        if (owner.keeps_absent) {
            if (std::optional<std::string> kept = owner.keeps_absent(manifest, absent)) {
                outcome.warnings.push_back(std::move(*kept));
                continue;
            }
        }
        // As a whole write: removed only while it holds what `safety` keeps of it.
        if (const std::optional<std::optional<std::string>> kept = safety_copy_of(safety, absent)) {
            base::Result<std::optional<std::string>> live = util::read_optional_client_file(absent);
            if (!live || *live != *kept) {
                outcome.warnings.push_back(util::kept_changing_message(absent));
                continue;
            }
        }
        if (record != nullptr) {
            std::error_code missing;
            const bool there = std::filesystem::exists(std::filesystem::symlink_status(absent, missing));
            base::Status logged = !there ? base::Status{}
                                  : is_owner_database(owner, absent)
                                      ? record->before_unread_write(absent)
                                      : log_whole_write(record, absent, std::nullopt);
            if (!logged) return logged.error();
        }
        if (is_owner_database(owner, absent)) {
            done(touched, absent);
            if (base::Status cleared = remove_database_companions(absent); !cleared) return cleared.error();
        }
        if (std::filesystem::remove(std::filesystem::path(absent), error)) {
            done(touched, absent);
            done(restored, absent);
        }
        if (error) return util::command_error_naming(error, std::filesystem::path(absent));
        report_step(observer, "file removed");
    }
    return outcome;
}

base::Status check_backup_copies(const BackupManifest& manifest, MissingCopies missing) {
    const std::filesystem::path folder = config_backups_dir() / manifest.id;
    for (const BackupFile& file : manifest.files) {
        if (missing == MissingCopies::allowed) {
            if (base::Status valid = check_backup_file_name(file.backup_name); !valid) return valid;
            std::error_code error;
            if (!std::filesystem::exists(std::filesystem::symlink_status(folder / file.backup_name, error)))
                continue;
        }
        // SQLite would read a copy's journal or log with it, and never from anything but a file.
        if (base::Status sidecars = util::check_database_sidecars(folder / file.backup_name); !sidecars)
            return sidecars;
        // Put back streamed, never read into memory (backup_copies.hpp).
        if (is_streamed_backup_copy(folder / file.backup_name, file.target)) continue;
        if (base::Result<std::string> copy = read_backup_copy(folder, file); !copy) return copy.error();
    }
    return {};
}

base::Status check_restore_targets(const BackupManifest& manifest,
                                   const std::optional<std::vector<std::string>>& only) {
    for (const std::string& path : restore_paths(manifest)) {
        if (only && std::find(only->begin(), only->end(), path) == only->end()) continue;
        if (base::Status writable = util::check_writable_target(path); !writable) return writable;
    }
    return {};
}

base::Result<RestoreOutcome> put_back_backup_files(const BackupManifest& manifest,
                                                   const std::optional<std::vector<std::string>>& only,
                                                   const BackupOwner& owner,
                                                   const WriteStepObserver& observer, RestoreRecord* record) {
    std::vector<std::string> touched;
    return put_back_files(manifest, only, owner, observer, touched, record);
}

base::Status check_no_dangling_links(const BackupManifest& manifest,
                                     const std::optional<std::vector<std::string>>& only) {
    for (const BackupFile& file : manifest.files) {
        if (only && std::find(only->begin(), only->end(), file.target) == only->end()) continue;
        if (base::Status linked = check_not_dangling_link(file.target); !linked) return linked;
    }
    return {};
}

}  // namespace varnel::clients
