/*
 * Removes chosen configurations from a library folder, their JSON files first and their entries in
 * _meta.json last. clean_config_library reads the list to learn which files belong to which entry,
 * then deletes the files of the named entries and the chosen files that no remaining entry
 * registers. The list is edited on the text it holds at that later moment. Removals and the edit
 * are told to the write-ahead. The returned vector mixes paths of changed files with sentences
 * about the list. A separate lookup finds the entry that carries CC Switch's name.
 */
#include "purify/library_cleanup.hpp"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "clients/claude_paths.hpp"
#include "clients/config_service.hpp"
#include "clients/json_files.hpp"
#include "purify/cc_switch_names.hpp"
#include "purify/findings.hpp"
#include "purify/purify_execution.hpp"
#include "purify/purify_scan.hpp"
#include "util/file_edit.hpp"
#include "util/file_io.hpp"

namespace varnel::purify {
namespace {

namespace fs = std::filesystem;

// A link to a regular file counts too, since the status is that of its target; an error counts as
// no file.
bool is_existing_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error) && !error;
}

// A missing member, one that is no string and an empty one all come back as the empty string, so
// callers test for that alone.
std::string text_member(const nlohmann::json& object, const char* name) {
    if (!object.is_object()) return {};
    auto found = object.find(name);
    if (found == object.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

base::Status remove_file(const fs::path& path) {
    std::error_code error;
    // A file already gone is no error: fs::remove returns false and leaves the error clear.
    fs::remove(path, error);
    if (error) return base::command_error_from_io(error);
    return {};
}

}  // namespace

std::optional<std::string> cc_switch_library_entry(const fs::path& library) {
    base::Result<nlohmann::json> read_meta = read_library_meta(library);
    if (!read_meta) return std::nullopt;
    const nlohmann::json& meta = *read_meta;
    if (!meta.is_object() || !meta.contains("entries") || !meta["entries"].is_array()) return std::nullopt;
    for (const nlohmann::json& entry : meta["entries"]) {
        if (entry.is_object() && text_member(entry, "name") == cc_switch::library_entry_name) {
            const std::string id = text_member(entry, "id");
            if (!id.empty()) return id;
            // The first entry of that name decides: if it has no id the search ends, and later
            // entries are not looked at.
            return std::nullopt;
        }
    }
    return std::nullopt;
}

namespace {

// An entry without an id is never named, and neither is the program's own profile, even when its
// id is in the set.
bool names_entry(const nlohmann::json& entry, const std::set<std::string>& entry_ids) {
    const std::string id = text_member(entry, "id");
    return !id.empty() && entry_ids.count(id) != 0 && id != clients::managed_profile_id;
}

// The edit of `_meta.json`'s document: the entries named dropped, `appliedId` pointed at the
// program's own profile (or dropped) when it named one gone. What it did goes to `said`.
void drop_entries(nlohmann::json& document, const std::set<std::string>& entry_ids,
                  std::vector<std::string>& said) {
    if (!document.is_object()) return;
    nlohmann::json kept = nlohmann::json::array();
    if (document.contains("entries") && document["entries"].is_array()) {
        for (const nlohmann::json& entry : document["entries"]) {
            if (names_entry(entry, entry_ids)) {
                said.push_back("Configuration " + text_member(entry, "id") +
                               " taken off the library's list (_meta.json)");
            } else {
                kept.push_back(entry);
            }
        }
    }
    // Set even when nothing was dropped, so an empty document gains an empty list.
    document["entries"] = kept;
    const std::string applied = text_member(document, "appliedId");
    // Tested against the entries kept, not those dropped. With entries x and y, x named and
    // appliedId x, only y is kept, so appliedId changes; had it been y, it would stay. One that
    // named no listed entry before changes as well.
    const bool applied_kept = std::any_of(kept.begin(), kept.end(), [&](const nlohmann::json& entry) {
        return text_member(entry, "id") == applied;
    });
    if (!applied_kept) {
        // Without the profile's file, appliedId would point at a configuration that is not there.
        if (is_existing_file(clients::managed_profile_path())) {
            document["appliedId"] = clients::managed_profile_id;
            said.emplace_back(
                "The library's configuration in use is now VarnelAI's own (appliedId in _meta.json)");
        } else {
            document.erase("appliedId");
            said.emplace_back("The library names no configuration in use any more (appliedId in _meta.json)");
        }
    }
}

}  // namespace

base::Result<std::vector<std::string>> clean_config_library(const fs::path& library,
                                                            const std::set<std::string>& entry_ids,
                                                            const std::set<std::string>& orphan_stems,
                                                            std::vector<std::string>& warnings,
                                                            const WriteAhead& ahead) {
    std::vector<std::string> changed;
    const fs::path meta_path = library / "_meta.json";
    // Read first for the entries whose files go; `_meta.json` itself is edited at the end as it is then.
    base::Result<std::optional<std::string>> meta_before = util::read_optional_client_file(meta_path);
    if (!meta_before) return std::move(meta_before).error();
    // A missing _meta.json counts as an empty object: no entry is registered, and the files in
    // orphan_stems can still go.
    base::Result<nlohmann::json> read_meta = meta_before->has_value()
                                                 ? clients::json_file_value(meta_path, **meta_before)
                                                 : nlohmann::json::object();
    if (!read_meta) return std::move(read_meta).error();
    const nlohmann::json document = std::move(read_meta).value();
    // Removes a file of the library, told ahead with the bytes it held.
    auto remove_library_file = [&](const fs::path& file) -> base::Status {
        // The bytes have to be read before the removal, for the record. A file that cannot be read
        // is recorded as an unread removal, and when the record itself fails the file stays.
        base::Result<std::optional<std::string>> held = util::read_optional_client_file(file);
        base::Status logged = held ? write_ahead_file(ahead, file, *held, std::nullopt)
                                   : write_ahead_unread_removal(ahead, file);
        if (!logged) return logged;
        return remove_file(file);
    };
    std::vector<std::string> registered;
    if (document.is_object() && document.contains("entries") && document["entries"].is_array()) {
        for (const nlohmann::json& entry : document["entries"]) {
            const std::string id = text_member(entry, "id");
            if (!names_entry(entry, entry_ids)) {
                // Entries that stay, the program's own among them, are collected so that their
                // files do not count as unregistered below.
                if (!id.empty()) registered.push_back(id);
                continue;
            }
            // The id is text out of _meta.json and becomes part of a path, so it has to pass as a
            // plain file name. An entry whose id does not is still dropped from the list later,
            // but no file is removed for it.
            if (is_plain_file_name(id)) {
                const fs::path file = library / (id + ".json");
                if (is_existing_file(file)) {
                    if (base::Status removed = remove_library_file(file); !removed) return removed.error();
                    changed.push_back(clients::path_text(file));
                }
            }
        }
    }
    for (const fs::path& file : unregistered_library_files(library, registered)) {
        // An unregistered file whose stem the caller did not choose stays.
        if (orphan_stems.count(clients::path_text(file.stem())) == 0) continue;
        if (base::Status removed = remove_library_file(file); !removed) return removed.error();
        changed.push_back(clients::path_text(file));
    }
    // Claude Desktop may write `_meta.json` meanwhile: the edit is made on what is there when it is written.
    std::vector<std::string> said;
    const util::GuardedEdit edit = guarded_edit(
        ahead, meta_path,
        [&](const std::optional<std::string>& text) -> base::Result<std::optional<std::string>> {
            // Cleared at the start, since the edit can run again on newer text and would otherwise
            // report the same drop twice.
            said.clear();
            base::Result<nlohmann::json> now =
                text ? clients::json_file_value(meta_path, *text) : nlohmann::json::object();
            if (!now) return std::move(now).error();
            drop_entries(*now, entry_ids, said);
            return std::optional<std::string>(write_pretty_json(*now));
        },
        0644);
    base::Result<util::EditResult> written = util::edit_client_file(meta_path, edit);
    if (!written) return std::move(written).error();
    // The files are already gone by now, so their paths are still returned; the sentences in said
    // are left out because the list was not rewritten.
    if (written->outcome == util::EditOutcome::kept_changing) {
        warnings.push_back(util::kept_changing_message(meta_path));
        return changed;
    }
    changed.insert(changed.end(), said.begin(), said.end());
    if (written->outcome == util::EditOutcome::written) changed.push_back(clients::path_text(meta_path));
    return changed;
}

}  // namespace varnel::purify
