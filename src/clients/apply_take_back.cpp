#include "clients/apply_take_back.hpp"

#include <algorithm>
#include <map>

#include "clients/backup_parts.hpp"
#include "clients/configurator.hpp"
#include "clients/restore_warnings.hpp"
#include "util/crypto.hpp"
#include "util/file_io.hpp"

namespace varnel::clients {
namespace {

std::optional<std::string> digest_of(const std::optional<std::string>& bytes) {
    if (!bytes) return std::nullopt;
    return util::sha256_hex(*bytes);
}

// What a file's entry says: the digests of what the apply read there and of what it left (none: no
// file), and whether its write changed anything.
struct LoggedFile {
    std::optional<std::string> was;
    std::optional<std::string> left;
    bool changed = false;
};

bool is_digest_or_null(const nlohmann::json& value) {
    return value.is_string() || value.is_null();
}

std::optional<std::string> digest_in(const nlohmann::json& value) {
    return value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt;
}

// None when the entry is not one the apply writes (edited by hand, say).
std::optional<LoggedFile> read_logged_file(const nlohmann::json& entry) {
    if (!entry.is_object() || !entry.contains("was") || !is_digest_or_null(entry["was"])) return std::nullopt;
    const auto file = entry.find("file");
    if (file == entry.end() || !file->is_object()) return std::nullopt;
    const auto changed = file->find("changed");
    if (changed == file->end() || !changed->is_boolean()) return std::nullopt;
    LoggedFile logged{digest_in(entry["was"]), std::nullopt, changed->get<bool>()};
    if (!logged.changed) return logged;
    const auto left = file->find("left");
    if (left == file->end() || !is_digest_or_null(*left)) return std::nullopt;
    logged.left = digest_in(*left);
    return logged;
}

bool is_covered(const BackupManifest& manifest, const std::string& file) {
    return std::any_of(manifest.files.begin(), manifest.files.end(),
                       [&](const BackupFile& saved) { return saved.target == file; }) ||
           std::find(manifest.absent_targets.begin(), manifest.absent_targets.end(), file) !=
               manifest.absent_targets.end();
}

// Whether the backup holds the file as the apply read it: its copy is those bytes, or it records
// the file as absent where the apply found none. Only then may the file go back whole.
bool holds_what_was_read(const BackupManifest& manifest, const std::string& file, const LoggedFile& logged) {
    const auto saved = std::find_if(manifest.files.begin(), manifest.files.end(),
                                    [&](const BackupFile& copy) { return copy.target == file; });
    if (saved == manifest.files.end()) return !logged.was.has_value();
    if (check_backup_file_name(saved->backup_name).ok() == false) return false;
    base::Result<std::optional<std::string>> copy =
        util::read_own_copy(config_backups_dir() / manifest.id / saved->backup_name);
    return copy && copy->has_value() && digest_of(*copy) == logged.was;
}

// A file whose change was to be taken back and is not, with the sentence that says why.
void name_failed(WriteRecovery& recovery, const std::string& file, std::string why) {
    recovery.failed.push_back(file);
    recovery.warnings.push_back(std::move(why));
}

// The file's change taken back from one backup, through its owner.
void take_back_file(const BackupManifest& record, const std::string& file, const LoggedFile& logged,
                    bool as_left, const BackupOwner& owner, const BackupManifest* kept,
                    WriteRecovery& recovery) {
    // An owner without a put-back of its own writes the copy whole: only over the apply's own bytes.
    if (!owner.put_back && (!as_left || !holds_what_was_read(record, file, logged))) {
        name_failed(recovery, file, left_out_changed_since(file));
        return;
    }
    // A whole copy goes only over what the backup just made keeps of the file.
    std::vector<std::string> touched;
    base::Result<RestoreOutcome> put =
        put_back_files(record, std::vector<std::string>{file}, owner, {}, touched, nullptr, kept);
    if (!put) {
        name_failed(recovery, file, left_out_not_taken_back(file, put.error().message));
        return;
    }
    if (!put->warnings.empty()) {
        recovery.failed.push_back(file);
        recovery.warnings.insert(recovery.warnings.end(), put->warnings.begin(), put->warnings.end());
        return;
    }
    if (!put->files.empty()) recovery.files.push_back(file);
}

}  // namespace

std::string left_out_without_backup(const std::filesystem::path& file) {
    return "未撤回 " + util::shown_path(file) + "：没有备份保存它在这次应用之前的状态，已保持现状。";
}

std::string left_out_unrecorded(const std::filesystem::path& file) {
    return "未撤回 " + util::shown_path(file) +
           "：这次应用没有记下它改动了什么，已保持现状，请对照备份核对。";
}

std::string left_out_not_taken_back(const std::filesystem::path& file, const std::string& error) {
    return "未撤回 " + util::shown_path(file) + "：" + error;
}

void take_back_apply(const WriteIntent& intent, const std::vector<BackupManifest>& backups,
                     const BackupOwners& owners, WriteRecovery& recovery) {
    recovery.files.clear();
    recovery.failed.clear();
    recovery.warnings.clear();
    // The files the apply wrote, each with its entry and whether it is still as the apply left it.
    std::vector<std::string> written;
    std::map<std::string, std::pair<LoggedFile, bool>> state;
    // An earlier version's intent (it names no Codex home) logged nothing ahead: what it wrote is unknown.
    if (intent.codex_home.empty()) {
        for (const std::string& file : intent.files) name_failed(recovery, file, left_out_unrecorded(file));
        recovery.outcome = recovery.failed.empty() ? "rolledBack" : "incomplete";
        return;
    }
    for (const std::string& file : intent.files) {
        const auto found = intent.changes.find(file);
        // Logged before every write: a file without an entry was never written.
        if (found == intent.changes.end()) continue;
        const std::optional<LoggedFile> logged = read_logged_file(*found);
        if (!logged) {
            name_failed(recovery, file, left_out_not_taken_back(file, "invalid record of the apply"));
            continue;
        }
        base::Result<std::optional<std::string>> live = util::read_optional_client_file(file);
        if (!live) {
            name_failed(recovery, file, left_out_unreadable(file));
            continue;
        }
        const std::optional<std::string> now = digest_of(*live);
        // Still what the apply read: its write never landed (or changed nothing).
        if (!logged->changed || now == logged->was) continue;
        written.push_back(file);
        state[file] = {*logged, now == logged->left};
    }
    for (const BackupManifest& manifest : backups) {
        std::vector<std::string> files;
        for (const std::string& file : written)
            if (is_covered(manifest, file)) files.push_back(file);
        if (files.empty()) continue;
        std::erase_if(written, [&](const std::string& file) {
            return std::find(files.begin(), files.end(), file) != files.end();
        });
        const BackupOwner* owner = find_backup_owner(owners, manifest.target);
        // The backup with the apply's record of these files, as the owner's put-back reads a record.
        BackupManifest record = manifest;
        record.changes = nlohmann::json::object();
        for (const std::string& file : files) (*record.changes)[file] = intent.changes.at(file);
        base::Status readable =
            owner == nullptr
                ? base::Status(base::configuration_error("client is not supported: " + manifest.target))
            : owner->check_record ? owner->check_record(record)
                                  : base::Status{};
        if (!readable) {
            for (const std::string& file : files)
                name_failed(recovery, file, left_out_not_taken_back(file, readable.error().message));
            continue;
        }
        // What goes back whole is first kept as it stands: the apply's own bytes, to apply again.
        std::vector<std::filesystem::path> as_left;
        for (const std::string& file : files)
            if (state[file].second) as_left.emplace_back(file);
        std::optional<BackupManifest> kept;
        if (!as_left.empty()) {
            base::Result<BackupManifest> safety =
                create_config_backup(manifest.target, as_left, "restore-safety");
            if (!safety) {
                for (const std::filesystem::path& file : as_left)
                    name_failed(recovery, path_text(file),
                                left_out_not_taken_back(file, safety.error().message));
                std::erase_if(files, [&](const std::string& file) { return state[file].second; });
            } else {
                // Only the list's label: the backup is whole without it.
                safety->restore_of = manifest.id;
                (void)save_backup_manifest(*safety);
                recovery.safety_backup = safety->id;
                kept = std::move(safety).value();
            }
        }
        for (const std::string& file : files)
            take_back_file(record, file, state[file].first, state[file].second, *owner,
                           kept ? &*kept : nullptr, recovery);
    }
    for (const std::string& file : written) name_failed(recovery, file, left_out_without_backup(file));
    recovery.outcome = recovery.failed.empty() ? "rolledBack" : "incomplete";
}

}  // namespace varnel::clients
