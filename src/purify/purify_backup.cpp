#include "purify/purify_backup.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include "clients/backups.hpp"
#include "clients/claude_paths.hpp"
#include "clients/codex_configurator.hpp"
#include "clients/config_service.hpp"
#include "purify/cc_switch_holders.hpp"
#include "purify/cc_switch_names.hpp"
#include "purify/cc_switch_undo.hpp"
#include "purify/file_undo.hpp"
#include "purify/findings.hpp"
#include "purify/purify_cleanup.hpp"
#include "purify/purify_execution.hpp"
#include "purify/undo_record.hpp"
#include "util/atomic_write.hpp"
#include "util/database.hpp"
#include "util/file_io.hpp"
#include "util/time.hpp"

namespace varnel::purify {
namespace {

namespace fs = std::filesystem;

// Over what the purify's readers take: such a config.toml is never read, so never changed.
bool is_beyond_read_limit(const fs::path& path) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    return !error && size > util::max_client_file_bytes;
}

// Not even a link: a file the purify would create there.
bool is_nothing_at(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() == fs::file_type::not_found;
}

// A file of the library folder itself; the comparison is by components, so no `..` passes.
bool is_library_file(const fs::path& path) {
    return path.parent_path() == clients::claude_config_library_dir() && path.extension() == ".json" &&
           is_plain_file_name(clients::path_text(path.filename()));
}

// A folder of its own for each backup: two purifies within one second must not share one.
base::Result<std::pair<std::string, fs::path>> new_backup_folder() {
    const std::string base_id = "purify-" + util::format_compact_utc(util::utc_now());
    if (base::Status made = util::create_private_dir(clients::config_backups_dir()); !made)
        return made.error();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string id = attempt == 0 ? base_id : base_id + "-" + std::to_string(attempt);
        const fs::path folder = clients::config_backups_dir() / id;
        if (::mkdir(folder.c_str(), 0700) == 0) return std::make_pair(id, folder);
        if (errno != EEXIST)
            return base::command_error_from_io(std::error_code(errno, std::generic_category()));
    }
    return base::command_error_from_io(std::make_error_code(std::errc::file_exists));
}

bool undo_leaves_alone(const clients::BackupManifest& manifest, const fs::path& path) {
    return undo_leaves_cc_switch_file_alone(manifest, path) || recorded_as_unchanged(manifest, path);
}

// A copy of CC Switch's database that SQLite cannot read is found before anything is written, and
// named: found in the middle of an undo, it would stop it with other files already put back. A copy
// that is missing or no regular file is the copies' check's to name.
base::Status check_database_copies(const clients::BackupManifest& manifest) {
    for (const clients::BackupFile& file : manifest.files) {
        if (!is_cc_switch_database(file.target) || undo_leaves_alone(manifest, file.target)) continue;
        if (base::Status valid = clients::check_backup_file_name(file.backup_name); !valid) return valid;
        const fs::path copy = clients::config_backups_dir() / manifest.id / file.backup_name;
        struct stat info {};
        if (::lstat(copy.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        // What lies beside the copy is named as the copies' check names it.
        if (base::Status sidecars = util::check_database_sidecars(copy); !sidecars) return sidecars;
        std::string why;
        // Immutable: SQLite never writes into the backup's copy, nor leaves anything beside it.
        base::Result<SQLite::Database> opened =
            util::open_database(copy, SQLite::OPEN_READONLY, 0, "immutable=1");
        if (!opened) {
            why = opened.error().message;
        } else {
            try {
                SQLite::Statement check(*opened, "PRAGMA main.quick_check");
                const std::string verdict =
                    check.executeStep() ? check.getColumn(0).getString() : "no answer";
                if (verdict != "ok") why = verdict;
            } catch (const SQLite::Exception& error) {
                why = error.what();
            }
        }
        if (!why.empty())
            return base::tool_failure("the backup's copy of " + util::shown_path(file.target) +
                                      " is not a database SQLite can read (" + why + ")");
    }
    return {};
}

}  // namespace

std::vector<fs::path> candidate_files() {
    std::vector<fs::path> candidates;
    if (const std::optional<fs::path> library = purify_config_library_dir()) {
        const fs::path meta = *library / "_meta.json";
        candidates.push_back(meta);
        std::error_code error;
        fs::directory_iterator it(*library, error);
        for (; !error && it != fs::directory_iterator(); it.increment(error)) {
            if (it->path().extension() == ".json" && it->path() != meta) candidates.push_back(it->path());
        }
    }
    candidates.push_back(clients::codex_home_paths().config);
    if (const std::optional<fs::path> folder = cc_switch_dir()) {
        for (std::string_view name :
             {cc_switch::database_file, cc_switch::settings_file, cc_switch::live_state_file})
            candidates.push_back(*folder / std::string(name));
    }
    return candidates;
}

base::Result<PurifyBackup> make_pre_purify_backup(RecordAhead record) {
    base::Result<std::pair<std::string, fs::path>> made = new_backup_folder();
    if (!made) return std::move(made).error();
    const auto& [id, folder] = *made;
    const std::vector<fs::path> candidates = candidate_files();
    PurifyBackup backup;
    clients::BackupManifest manifest;
    manifest.target = "purify";
    manifest.client_id = "purify";
    // The backup store lists a backup by its `backupName`.
    manifest.backup_name = id;
    manifest.id = id;
    manifest.reason = "pre-purify";
    for (std::size_t index = 0; index < candidates.size(); ++index) {
        const fs::path& source = candidates[index];
        base::Result<bool> present = util::has_regular_client_file(source);
        if (!present) {
            backup.unkept.emplace(source, present.error().message);
            continue;
        }
        if (!*present) {
            // The one file a purify may create; its undo removes it again.
            if (index == 0 && source.filename() == "_meta.json" && is_nothing_at(source))
                manifest.absent_targets.push_back(clients::path_text(source));
            continue;
        }
        if (source.extension() == ".toml" && is_beyond_read_limit(source)) continue;
        const std::string name =
            source.has_filename() ? clients::path_text(source.filename()) : "file-" + std::to_string(index);
        const std::string copy_name = std::to_string(index) + "-" + name;
        base::Result<unsigned> mode = clients::restorable_mode(source);
        base::Status copied =
            mode ? clients::copy_into_backup(source, folder / copy_name, is_cc_switch_database(source))
                 : base::Status(mode.error());
        if (!copied) {
            backup.unkept.emplace(source, copied.error().message);
            continue;
        }
        manifest.files.push_back(clients::BackupFile{clients::path_text(source), copy_name, *mode});
    }
    if (manifest.files.empty() && manifest.absent_targets.empty()) {
        // Nothing could be kept, so nothing will be changed: no backup to undo.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        return backup;
    }
    manifest.created_at = util::format_rfc3339_utc(util::utc_now());
    manifest.record_pending = record == RecordAhead::pending;
    if (base::Status written =
            util::atomic_write(folder / "manifest.json", clients::write_backup_manifest(manifest));
        !written) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        return written.error();
    }
    backup.id = id;
    return backup;
}

clients::BackupOwner purify_backup_owner(const fs::path& proc_root) {
    clients::BackupOwner owner;
    owner.id = "purify";
    owner.may_write = [](const fs::path& path) {
        return path == clients::codex_home_paths().config || is_cc_switch_file(path) || is_library_file(path);
    };
    owner.files = candidate_files;
    owner.is_database = is_cc_switch_database;
    // What one run of this owner's put-backs did in CC Switch's files: a pointer goes back only
    // with its provider. An undo's own run keeps its own (undo_record.hpp).
    auto done = std::make_shared<CcSwitchPutBacks>();
    owner.put_back = [done](const clients::BackupManifest& manifest, const clients::BackupFile& file,
                            const fs::path& copy) {
        if (is_cc_switch_file(file.target)) return put_back_cc_switch_file(manifest, file, copy, *done);
        return put_back_recorded_file(manifest, file, copy);
    };
    // Every undo's record is written ahead of its writes, as the clean-up's is.
    owner.record_ahead = start_undo_record;
    owner.check_record = [](const clients::BackupManifest& manifest) -> base::Status {
        if (base::Status record = check_operation_record(manifest); !record) return record;
        return check_database_copies(manifest);
    };
    owner.keeps_absent = [](const clients::BackupManifest& manifest,
                            const fs::path& target) -> std::optional<std::string> {
        return is_cc_switch_database(target) ? keeps_created_database(manifest, target)
                                             : keeps_created_file(manifest, target);
    };
    owner.restore_leaves_alone = undo_leaves_alone;
    owner.waits = [proc_root](const fs::path& path) -> std::optional<std::string> {
        if (!is_cc_switch_database(path)) return std::nullopt;
        if (const std::optional<platform::FileHolder> holder = cc_switch_database_holder(proc_root))
            return cc_switch_database_held_undo_waits(*holder);
        return std::nullopt;
    };
    owner.check_write = [proc_root](const fs::path& path) -> base::Status {
        // As the purify does: CC Switch's database is left alone while a program has it open. A
        // restore that leaves the database alone is not asked.
        if (!is_cc_switch_database(path)) return {};
        if (const std::optional<platform::FileHolder> holder = cc_switch_database_holder(proc_root))
            return base::tool_failure(cc_switch_database_held_restore_refusal(*holder));
        return {};
    };
    return owner;
}

}  // namespace varnel::purify
