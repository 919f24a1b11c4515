/*
 * Turns a backup's record into JSON and back, and guards the names that lead to it on disk. Saving
 * checks the id, serialises the manifest and writes it atomically into the folder named by that
 * id. Loading runs the other way: id check, link check, read, UTF-8 check, parse, then a
 * comparison of the stored id with the requested one. Modes travel as octal text, and the mask
 * applied when one is taken from a file matches what the parser accepts.
 */
#include "clients/backups.hpp"

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "clients/backup_parts.hpp"
#include "clients/configurator.hpp"
#include "clients/json_files.hpp"
#include "relay/local_store.hpp"
#include "util/atomic_write.hpp"
#include "util/crypto.hpp"
#include "util/file_io.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace varnel::clients {
namespace {

// Keeps an id or a copy's name to a single path component below the backup store. The test for two
// dots matches anywhere, so `a..b` is refused as well as `..`. Backslashes are refused on every
// platform.
bool has_forbidden_part(std::string_view text) {
    return util::is_blank(text) || text.find("..") != std::string_view::npos ||
           text.find('/') != std::string_view::npos || text.find('\\') != std::string_view::npos;
}

constexpr unsigned permission_bits = 0777;
// Write for group or others: a restore never gives a client's file (auth.json holds a key) a
// mode anyone else may write through.
constexpr unsigned shared_write_bits = 0022;

// A mode a manifest may give back: octal permission bits, none for group or others' write and
// nothing that changes who runs or owns the file (set-id, sticky).
std::optional<unsigned> parse_mode_text(const std::string& text) {
    // Four digits leave room for the leading zero of `0600`, and the cap also keeps the sum below
    // from overflowing.
    if (text.empty() || text.size() > 4) return std::nullopt;
    unsigned mode = 0;
    for (char c : text) {
        if (c < '0' || c > '7') return std::nullopt;
        // `0644` builds up as 0, 6, 52, 420, which is octal 644.
        mode = mode * 8 + static_cast<unsigned>(c - '0');
    }
    // `4755` fails the first test because it exceeds 0777; `0664` fails the second because of the
    // group's write bit.
    if (mode > permission_bits || (mode & shared_write_bits) != 0) return std::nullopt;
    return mode;
}

// A missing mode is accepted and leaves `file.mode` empty, so the put-back picks one itself. A
// mode that is present but unacceptable fails the entry rather than being dropped, which would
// hide a damaged record.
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

}  // namespace

// Every path a restore would write or remove: the saved copies' targets and the absent ones.
// Each once, in the manifest's order, whatever a manifest repeats.
std::vector<std::string> restore_paths(const BackupManifest& manifest) {
    std::vector<std::string> paths;
    auto add = [&](const std::string& path) {
        // A linear search instead of a set, because the order of first appearance must survive:
        // targets a, b, a with absent b give a, b.
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
    };
    for (const BackupFile& file : manifest.files) add(file.target);
    for (const std::string& path : manifest.absent_targets) add(path);
    return paths;
}

std::filesystem::path config_backups_dir() {
    return relay::app_data_dir() / "backups";
}

std::string make_backup_id(std::string_view client_id, std::string_view reason) {
    std::string trimmed_reason = util::trimmed(reason);
    if (trimmed_reason.empty()) trimmed_reason = "config";
    // When no UUID can be made, its part stays empty and the id then rests on client, time and
    // reason alone. The reason goes in unchanged apart from trimming, so one containing a slash is
    // stopped later, when the manifest is saved.
    return std::string(client_id) + "-" + util::format_compact_utc(util::utc_now()) + "-" +
           util::new_uuid_v4_hex().value_or("") + "-" + trimmed_reason;
}

base::Status check_backup_id(std::string_view id) {
    // The blank test comes first, so `front()` is not asked of an empty id. The leading dot needs
    // its own test: a lone `.` passes the others and would name the backups folder itself.
    if (has_forbidden_part(id) || id.front() == '.') return base::tool_failure("backup id is invalid");
    return {};
}

base::Status check_backup_file_name(std::string_view name) {
    if (has_forbidden_part(name)) return base::tool_failure("restore-backup file name is invalid");
    return {};
}

// The mode to record for a file about to be backed up. `stat` follows links, so a linked
// configuration yields the mode of the file behind it. A file at 0664 gives 0644, since a manifest
// holding the group's write bit would be refused on reading.
base::Result<unsigned> restorable_mode(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return util::command_error_naming(std::error_code(errno, std::generic_category()), path);
    }
    return static_cast<unsigned>(status.st_mode) & permission_bits & ~shared_write_bits;
}

std::string backup_mode_text(unsigned mode) {
    char text[8];
    // Padded to four digits, so 0600 becomes `0600`, a form `parse_mode_text` takes back.
    std::snprintf(text, sizeof text, "%04o", mode & permission_bits);
    return text;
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
    // Left out when empty, like the other conditional keys here; the reader treats each of them as
    // optional, so absence leaves the field at its default.
    if (!manifest.absent_targets.empty()) out["absentTargets"] = manifest.absent_targets;
    out["clientId"] = manifest.client_id;
    out["createdAt"] = manifest.created_at;
    out["reason"] = manifest.reason;
    if (manifest.changes) out["changes"] = *manifest.changes;
    if (!manifest.restore_of.empty()) out["restoreOf"] = manifest.restore_of;
    if (manifest.record_pending) out["recordPending"] = true;
    // With `replace`, bytes that are not UTF-8 become the replacement character; the default
    // handler would throw out of this function.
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
    // One check covers all the reads above, so a partly filled manifest is never returned.
    if (!r.ok()) return r.error();
    return manifest;
}

base::Result<BackupManifest> load_config_backup(std::string_view id) {
    if (base::Status valid = check_backup_id(id); !valid) return valid.error();
    const std::filesystem::path path = config_backups_dir() / std::string(id) / "manifest.json";
    // The program never writes a link into its backups: a manifest (or a backup folder) that is one
    // is not ours, and what it names is never read as a backup's record.
    struct stat folder {};
    // `lstat` looks at the folder entry itself, where `stat` would follow the link and hide it. If
    // the call fails, for instance because the folder is missing, the read below settles the
    // outcome.
    if (::lstat(path.parent_path().c_str(), &folder) == 0 && S_ISLNK(folder.st_mode))
        return util::not_regular_file_error(path.parent_path(), folder.st_mode);
    base::Result<std::optional<std::string>> text = util::read_own_copy(path);
    if (!text) return std::move(text).error();
    if (text->has_value() && !util::is_valid_utf8(**text))
        return base::configuration_error(util::shown_path(path) + " is not valid UTF-8");
    if (!text->has_value()) return base::tool_failure("The configuration backup failed: " + path_text(path));
    base::Result<BackupManifest> manifest = read_backup_manifest(**text);
    if (!manifest) {
        // The reader's text alone says what is wrong but not in which file.
        return base::configuration_error(util::shown_path(path) +
                                         " is not a valid backup manifest: " + manifest.error().message);
    }
    // The put-back finds the copies through `manifest.id`, not through the id asked for. A folder
    // copied under a new name would otherwise restore files from the folder its manifest still
    // names.
    if (manifest->id != id) return base::tool_failure("backup manifest id does not match");
    return manifest;
}

base::Status save_backup_manifest(const BackupManifest& manifest) {
    // The id becomes a folder name in the next statement, so it has to pass before the path is
    // built.
    if (base::Status valid = check_backup_id(manifest.id); !valid) return valid;
    return util::atomic_write_with_mode(config_backups_dir() / manifest.id / "manifest.json",
                                        write_backup_manifest(manifest), 0600);
}

}  // namespace varnel::clients
