#include "clients/backups.hpp"

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <regex>
#include <system_error>

#include "clients/backup_copies.hpp"
#include "clients/claude_paths.hpp"
#include "clients/client_table.hpp"
#include "clients/codex_configurator.hpp"
#include "clients/config_service.hpp"
#include "clients/json_files.hpp"
#include "clients/restore_record.hpp"
#include "relay/local_store.hpp"
#include "util/atomic_write.hpp"
#include "util/crypto.hpp"
#include "util/database.hpp"
#include "util/file_copy.hpp"
#include "util/file_io.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace varnel::clients {
namespace {

bool has_forbidden_part(std::string_view text) {
    return util::is_blank(text) || text.find("..") != std::string_view::npos ||
           text.find('/') != std::string_view::npos || text.find('\\') != std::string_view::npos;
}

bool backup_allowed(std::string_view client_id, std::string_view reason) {
    if (is_configured_client(client_id)) return true;
    return client_id == "purify" && reason == "restore-safety";
}

constexpr unsigned permission_bits = 0777;
// Write for group or others: a restore never gives a client's file (auth.json holds a key) a
// mode anyone else may write through.
constexpr unsigned shared_write_bits = 0022;

// A mode a manifest may give back: octal permission bits, none for group or others' write and
// nothing that changes who runs or owns the file (set-id, sticky).
std::optional<unsigned> parse_mode_text(const std::string& text) {
    if (text.empty() || text.size() > 4) return std::nullopt;
    unsigned mode = 0;
    for (char c : text) {
        if (c < '0' || c > '7') return std::nullopt;
        mode = mode * 8 + static_cast<unsigned>(c - '0');
    }
    if (mode > permission_bits || (mode & shared_write_bits) != 0) return std::nullopt;
    return mode;
}

base::Result<BackupFile> read_backup_file(const util::JsonNode& node) {
    util::RecordReader r(node, "BackupFile", {{"target"}, {"backupName"}, {"mode"}});
    BackupFile file;
    std::optional<std::string> mode;
    r.required("target", file.target);
    r.required("backupName", file.backup_name);
    r.optional("mode", mode);
    if (!r.ok()) return r.error();
    if (mode) {
        file.mode = parse_mode_text(*mode);
        if (!file.mode) return util::json_read_error("invalid file mode `" + *mode + "`");
    }
    return file;
}

// Every path a restore would write or remove: the saved copies' targets and the absent ones.
// Each once, in the manifest's order, whatever a manifest repeats.
std::vector<std::string> restore_paths(const BackupManifest& manifest) {
    std::vector<std::string> paths;
    auto add = [&](const std::string& path) {
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
    };
    for (const BackupFile& file : manifest.files) add(file.target);
    for (const std::string& path : manifest.absent_targets) add(path);
    return paths;
}

// The client files that hold a key once configured.
bool holds_client_secret(const std::filesystem::path& path) {
    const CodexPaths codex = codex_home_paths();
    return path == codex.config || path == codex.auth || path == managed_profile_path();
}

// Where a backup is built before it is renamed to its id.
std::filesystem::path partial_backup_folder(std::string_view id) {
    return config_backups_dir() / ("." + std::string(id) + std::string(partial_backup_suffix));
}

// A database copied through SQLite's backup API; false when SQLite cannot read `source` as one
// (nothing of `copy` is left then, nor what SQLite kept beside it).
bool copy_database(const std::filesystem::path& source, const std::filesystem::path& copy) {
    bool copied = false;
    base::Result<SQLite::Database> from = util::open_database(source, SQLite::OPEN_READONLY);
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

// The backup of `targets`; the owner's databases among them are copied through SQLite. A
// `pending` one is not listed until its record is complete (BackupManifest::record_pending).
base::Result<BackupManifest> make_backup(std::string_view client_id,
                                         const std::vector<std::filesystem::path>& targets,
                                         std::string_view reason, const BackupOwner* owner,
                                         const WriteStepObserver& observer, bool pending = false) {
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

// Writes the backup's copies over their targets and removes the ones it recorded as absent (see
// put_back_backup_files). `touched` gets each target that was changed in any way, also one whose
// database companions went before its write failed, so that a caller knows what to undo.
base::Result<RestoreOutcome> put_back_files(const BackupManifest& manifest,
                                            const std::optional<std::vector<std::string>>& only,
                                            const BackupOwner& owner, const WriteStepObserver& observer,
                                            std::vector<std::string>& touched,
                                            RestoreRecord* record = nullptr) {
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
        if (base::Status logged = log_whole_write(record, target, *bytes); !logged) return logged.error();
        // Written whole through a temporary file, so a reader never sees half a configuration.
        // The file gets back the mode it had; a backup without modes keeps a file that holds a
        // key the user's alone.
        base::Status written = [&] {
            if (file.mode) return write_file_with_mode(target, *bytes, *file.mode);
            const FileMode mode = holds_client_secret(target) ? FileMode::owner_only : FileMode::keep;
            return write_file_atomically(target, *bytes, mode);
        }();
        if (!written) return written.error();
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

// A failed restore of an owner without a record: its safety backup's copies go back whole, and the
// safety backup is offered. Whether that went through.
bool put_back_whole(const BackupManifest& safety, const std::vector<std::string>& files,
                    const BackupOwner& owner, const std::function<base::Status()>& offer_safety) {
    std::vector<std::string> ignored;
    const bool undone = put_back_files(safety, files, owner, {}, ignored).ok();
    (void)offer_safety();
    return undone;
}

}  // namespace

std::filesystem::path config_backups_dir() {
    return relay::app_data_dir() / "backups";
}

std::string make_backup_id(std::string_view client_id, std::string_view reason) {
    std::string trimmed_reason = util::trimmed(reason);
    if (trimmed_reason.empty()) trimmed_reason = "config";
    return std::string(client_id) + "-" + util::format_compact_utc(util::utc_now()) + "-" +
           util::new_uuid_v4_hex().value_or("") + "-" + trimmed_reason;
}

base::Status check_backup_id(std::string_view id) {
    if (has_forbidden_part(id) || id.front() == '.') return base::tool_failure("backup id is invalid");
    return {};
}

base::Status check_backup_file_name(std::string_view name) {
    if (has_forbidden_part(name)) return base::tool_failure("restore-backup file name is invalid");
    return {};
}

base::Result<unsigned> restorable_mode(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return util::command_error_naming(std::error_code(errno, std::generic_category()), path);
    }
    return static_cast<unsigned>(status.st_mode) & permission_bits & ~shared_write_bits;
}

std::string backup_mode_text(unsigned mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & permission_bits);
    return text;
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

std::string write_backup_manifest(const BackupManifest& manifest) {
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const BackupFile& file : manifest.files) {
        nlohmann::ordered_json entry;
        entry["target"] = file.target;
        entry["backupName"] = file.backup_name;
        if (file.mode) entry["mode"] = backup_mode_text(*file.mode);
        files.push_back(std::move(entry));
    }
    nlohmann::ordered_json out;
    out["target"] = manifest.target;
    out["backupName"] = manifest.backup_name;
    out["id"] = manifest.id;
    out["files"] = std::move(files);
    if (!manifest.absent_targets.empty()) out["absentTargets"] = manifest.absent_targets;
    out["clientId"] = manifest.client_id;
    out["createdAt"] = manifest.created_at;
    out["reason"] = manifest.reason;
    if (manifest.changes) out["changes"] = *manifest.changes;
    if (!manifest.restore_of.empty()) out["restoreOf"] = manifest.restore_of;
    if (manifest.record_pending) out["recordPending"] = true;
    return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

base::Result<BackupManifest> read_backup_manifest(std::string_view text) {
    base::Result<util::JsonDocument> document = util::parse_json_document(text);
    if (!document) return std::move(document).error();
    util::RecordReader r(document->root(), "BackupManifest",
                         {{"target"},
                          {"backupName"},
                          {"id"},
                          {"files"},
                          {"absentTargets"},
                          {"clientId"},
                          {"createdAt"},
                          {"reason"},
                          {"changes"},
                          {"restoreOf"},
                          {"recordPending"}});
    BackupManifest manifest;
    r.required("target", manifest.target);
    r.required("backupName", manifest.backup_name);
    r.required("id", manifest.id);
    r.list("files", manifest.files, read_backup_file);
    r.optional("absentTargets", manifest.absent_targets);
    r.optional("clientId", manifest.client_id);
    r.optional("createdAt", manifest.created_at);
    r.optional("reason", manifest.reason);
    r.optional("changes", manifest.changes);
    r.optional("restoreOf", manifest.restore_of);
    r.optional("recordPending", manifest.record_pending);
    if (!r.ok()) return r.error();
    return manifest;
}

base::Result<BackupManifest> load_config_backup(std::string_view id) {
    if (base::Status valid = check_backup_id(id); !valid) return valid.error();
    const std::filesystem::path path = config_backups_dir() / std::string(id) / "manifest.json";
    base::Result<std::optional<std::string>> text = read_optional_text_file(path);
    if (!text) return std::move(text).error();
    if (!text->has_value()) return base::tool_failure("The configuration backup failed: " + path_text(path));
    base::Result<BackupManifest> manifest = read_backup_manifest(**text);
    if (!manifest) {
        // The reader's text alone says what is wrong but not in which file.
        return base::configuration_error(util::shown_path(path) +
                                         " is not a valid backup manifest: " + manifest.error().message);
    }
    if (manifest->id != id) return base::tool_failure("backup manifest id does not match");
    return manifest;
}

base::Status save_backup_manifest(const BackupManifest& manifest) {
    if (base::Status valid = check_backup_id(manifest.id); !valid) return valid;
    return util::atomic_write_with_mode(config_backups_dir() / manifest.id / "manifest.json",
                                        write_backup_manifest(manifest), 0600);
}

std::vector<BackupSummary> list_config_backup_summaries() {
    std::vector<BackupSummary> summaries;
    std::error_code error;
    std::filesystem::directory_iterator it(config_backups_dir(), error);
    if (error) return summaries;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) break;
        std::error_code kind;
        if (!it->is_directory(kind) || kind) continue;
        base::Result<BackupManifest> manifest =
            load_config_backup(util::utf8_lossy(it->path().filename().native()));
        // Its record is not complete: no undo is offered until the start has completed it.
        if (!manifest || manifest->record_pending) continue;
        summaries.push_back(
            BackupSummary{manifest->id, manifest->client_id.empty() ? manifest->target : manifest->client_id,
                          manifest->created_at, manifest->files.size(), manifest->restore_of});
    }
    std::stable_sort(summaries.begin(), summaries.end(), [](const BackupSummary& a, const BackupSummary& b) {
        return a.created_at > b.created_at;
    });
    return summaries;
}

std::optional<std::string> foreign_restore_target(const BackupManifest& manifest,
                                                  const BackupOwners& owners) {
    if (const BackupOwner* owner = find_backup_owner(owners, manifest.target))
        return path_outside(manifest, *owner);
    const std::vector<std::string> paths = restore_paths(manifest);
    return paths.empty() ? std::nullopt : std::optional(paths.front());
}

void discard_config_backup(std::string_view id) {
    if (!check_backup_id(id)) return;
    std::error_code ignored;
    std::filesystem::remove_all(config_backups_dir() / std::string(id), ignored);
    (void)util::sync_folder(config_backups_dir());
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
        put_back_files(*manifest, paths, *owner, observer, touched, record.get());
    if (!restored) {
        if (touched.empty()) {
            (void)clear_write_intent();
            discard_config_backup(safety->id);
            return base::tool_failure(restored.error().message + "；本批未写入任何文件");
        }
        // Half a restore is no state of the client's: what was written goes back as it was.
        const bool undone = record ? put_back_own_change(*record, *owner, intent.files)
                                   : put_back_whole(*safety, intent.files, *owner, offer_safety);
        (void)clear_write_intent();
        return base::tool_failure(restored.error().message + "；" +
                                  (undone ? std::string("已撤销本批写入") : "请核对配置备份：" + safety->id));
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

bool is_backup_folder_name(std::string_view name) {
    static const std::regex client_backup(
        R"((claude-desktop|codex-desktop|purify)-[0-9]{14}-[0-9a-f]{32}-.+)");
    static const std::regex purify_backup(R"(purify-[0-9]{14}(-[0-9]+)?)");
    const std::string text(name);
    return std::regex_match(text, client_backup) || std::regex_match(text, purify_backup);
}

std::vector<std::string> remove_half_made_backups() {
    std::vector<std::string> removed;
    std::error_code error;
    std::filesystem::directory_iterator it(config_backups_dir(), error);
    if (error) return removed;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) break;
        std::error_code kind;
        if (it->symlink_status(kind).type() != std::filesystem::file_type::directory || kind) continue;
        const std::string name = util::utf8_lossy(it->path().filename().native());
        const bool partial = name.starts_with(".") && name.ends_with(partial_backup_suffix) &&
                             is_backup_folder_name(std::string_view(name).substr(
                                 1, name.size() - 1 - partial_backup_suffix.size()));
        std::error_code no_manifest;
        const bool unfinished = is_backup_folder_name(name) &&
                                !std::filesystem::exists(it->path() / "manifest.json", no_manifest);
        // A manifest rewritten in place (its record) leaves its temporary file when killed.
        if (is_backup_folder_name(name) && !unfinished)
            util::remove_interrupted_writes_of({it->path() / "manifest.json"});
        if (!partial && !unfinished) continue;
        std::error_code ignored;
        if (std::filesystem::remove_all(it->path(), ignored) > 0) removed.push_back(name);
    }
    return removed;
}

nlohmann::ordered_json write_backup_summaries(const std::vector<BackupSummary>& summaries) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const BackupSummary& summary : summaries) {
        if (summary.client_id != "purify" && !is_configured_client(summary.client_id)) {
            continue;
        }
        nlohmann::ordered_json entry;
        entry["id"] = summary.id;
        entry["clientId"] = summary.client_id;
        entry["createdAt"] = summary.created_at;
        entry["fileCount"] = summary.file_count;
        if (!summary.restore_of.empty()) entry["restoreOf"] = summary.restore_of;
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace varnel::clients
