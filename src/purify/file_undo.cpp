#include "purify/file_undo.hpp"

#include <algorithm>
#include <sstream>

#include <toml++/toml.h>

#include "clients/member_changes.hpp"
#include "clients/restore_warnings.hpp"
#include "clients/toml_text_edit.hpp"
#include "purify/cc_switch_rows.hpp"
#include "purify/json_member_changes.hpp"
#include "util/crypto.hpp"
#include "util/file_edit.hpp"
#include "util/file_io.hpp"
#include "util/json_record.hpp"

namespace varnel::purify {
namespace {

namespace fs = std::filesystem;

// The member of a file's entry in a manifest's `changes` that holds this record.
constexpr const char* record_key = "file";

enum class Format { bytes, json, toml };

Format format_of(const fs::path& target) {
    if (target.extension() == ".json") return Format::json;
    if (target.extension() == ".toml") return Format::toml;
    return Format::bytes;
}

std::optional<toml::table> parse_toml(std::string_view text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }
}

std::optional<std::string> digest_of(const std::optional<std::string>& bytes) {
    if (!bytes) return std::nullopt;
    return util::sha256_hex(*bytes);
}

// The live file's bytes, none when there is no file; an error when it cannot be read.
base::Result<std::optional<std::string>> live_bytes(const fs::path& target) {
    return util::read_optional_client_file(target);
}

const nlohmann::json* recorded_entry(const clients::BackupManifest& manifest, const std::string& target) {
    if (!manifest.changes || !manifest.changes->is_object()) return nullptr;
    const auto found = manifest.changes->find(target);
    if (found == manifest.changes->end() || !found->is_object()) return nullptr;
    const auto entry = found->find(record_key);
    if (entry == found->end() || !entry->is_object()) return nullptr;
    const auto changed = entry->find("changed");
    if (changed == entry->end() || !changed->is_boolean()) return nullptr;
    return &*entry;
}

// The digest of the bytes the operation read, where its record was written ahead of its write: the
// backup's copy goes back whole only when it is those bytes. None when not recorded so.
std::optional<std::optional<std::string>> recorded_read(const clients::BackupManifest& manifest,
                                                        const std::string& target) {
    const auto found = manifest.changes->find(target);
    const auto was = found->find("was");
    if (was == found->end()) return std::nullopt;
    if (was->is_string()) return std::optional<std::string>(was->get<std::string>());
    return std::optional<std::string>();
}

// The changes still to make: those whose member is as the operation left it. None when a member
// is neither as it left it nor as it was: something came after there.
std::optional<std::vector<MemberChange>> changes_to_make(const nlohmann::json& live,
                                                         const std::vector<MemberChange>& changes) {
    std::vector<MemberChange> needed;
    for (const MemberChange& change : changes) {
        const std::optional<std::string> now = json_member_digest(live, change.path);
        if (now == change.after) {
            needed.push_back(change);
        } else if (now != change.before) {
            return std::nullopt;
        }
    }
    return needed;
}

std::optional<std::string> put_back_json(const std::string& live_text, const std::string& copy_text,
                                         const std::vector<MemberChange>& needed) {
    std::size_t applied = 0;
    base::Result<std::string> edited = put_back_json_members(live_text, copy_text, needed, applied);
    if (!edited || applied != needed.size()) return std::nullopt;
    base::Result<nlohmann::json> result = util::parse_json_strict(*edited);
    if (!result) return std::nullopt;
    for (const MemberChange& change : needed) {
        if (json_member_digest(*result, change.path) != change.before) return std::nullopt;
    }
    return std::move(edited).value();
}

const toml::node* toml_node_at(const toml::table& root, const JsonMemberPath& path) {
    const toml::table* table = &root;
    const toml::node* node = nullptr;
    for (const std::string& name : path) {
        if (table == nullptr) return nullptr;
        node = table->get(name);
        if (node == nullptr) return nullptr;
        table = node->as_table();
    }
    return node;
}

// `wanted` with the member at `path` as the copy has it (`from`), or without it; false when what
// would hold it is no table now.
bool set_toml_member(toml::table& wanted, const JsonMemberPath& path, const toml::node* from) {
    toml::table* parent = &wanted;
    if (path.size() == 2) {
        if (wanted.get(path.front()) == nullptr) wanted.insert(path.front(), toml::table{});
        parent = wanted.get(path.front())->as_table();
        if (parent == nullptr) return false;
    }
    if (from != nullptr) {
        from->visit([&](const auto& value) { parent->insert_or_assign(path.back(), value); });
    } else {
        parent->erase(path.back());
        // As the editor does: a table a removal leaves empty goes with its header.
        if (path.size() == 2 && parent->empty()) wanted.erase(path.front());
    }
    return true;
}

// The edit that gives the table at `path` the copy's value (`from`; none: the table goes). A table
// the live file lacks comes back as the copy's text has it (comments, key order, sub-tables), in its
// place when that is still there.
clients::TomlTextEdits table_edit(const JsonMemberPath& path, const toml::table* from, bool absent_now,
                                  const std::string& copy_text) {
    std::optional<toml::table> replacement;
    std::optional<std::string> source;
    if (from != nullptr) replacement = *from;
    if (from != nullptr && absent_now) source = copy_text;
    return clients::TomlTextEdits{{},
                                  clients::TomlTableEdit{path, std::move(replacement), std::move(source)}};
}

// The changes made through the TOML line editor: a top-level string key or a table of the first
// two levels, each as the copy has it; anything else, or an edit that would rewrite the file, is no
// safe put-back.
std::optional<std::string> put_back_toml(const std::string& live_text, const std::string& copy_text,
                                         const std::vector<MemberChange>& needed) {
    std::optional<toml::table> live = parse_toml(live_text);
    std::optional<toml::table> copy = parse_toml(copy_text);
    if (!live || !copy) return std::nullopt;
    toml::table wanted = *live;
    std::vector<clients::TomlTextEdits> steps;
    for (const MemberChange& change : needed) {
        if (change.path.empty() || change.path.size() > 2) return std::nullopt;
        const toml::node* from = toml_node_at(*copy, change.path);
        const toml::node* now = toml_node_at(*live, change.path);
        if ((from != nullptr) != change.before.has_value()) return std::nullopt;
        const bool table = (from != nullptr && from->is_table()) || (now != nullptr && now->is_table());
        if (table) {
            if (from != nullptr && !from->is_table()) return std::nullopt;
            steps.push_back(table_edit(change.path, from != nullptr ? from->as_table() : nullptr,
                                       now == nullptr, copy_text));
        } else if (change.path.size() == 1 && (from == nullptr || from->is_string())) {
            std::optional<std::string> value;
            if (from != nullptr) value = from->as_string()->get();
            steps.push_back(clients::TomlTextEdits{{clients::TomlRootEdit{change.path.front(), value}}, {}});
        } else {
            return std::nullopt;
        }
        if (!set_toml_member(wanted, change.path, from)) return std::nullopt;
    }
    base::Result<clients::TomlRewrite> rewritten = clients::rewrite_toml_text(live_text, steps, wanted);
    if (!rewritten || rewritten->full_rewrite) return std::nullopt;
    return std::move(rewritten->text);
}

clients::OwnPutBackResult left_out(std::string sentence) {
    return clients::OwnPutBackResult{clients::OwnPutBack::unchanged, {std::move(sentence)}};
}

}  // namespace

namespace {

bool is_digest_or_null(const nlohmann::json& entry, const char* name) {
    const auto found = entry.find(name);
    return found == entry.end() || found->is_string() || found->is_null();
}

bool is_readable_file_entry(const nlohmann::json& entry) {
    if (!entry.is_object() || !entry.contains("changed") || !entry["changed"].is_boolean()) return false;
    if (!is_digest_or_null(entry, "left")) return false;
    return !entry.contains("members") || read_member_changes(entry["members"]).ok();
}

// What a database put back whole held (cc_switch_undo.cpp's database_content): its schema's digest
// and a digest per table.
bool is_whole_database_entry(const nlohmann::json& whole) {
    if (!whole.is_object() || !whole.contains("schema") || !whole["schema"].is_string() ||
        !whole.contains("tables") || !whole["tables"].is_object())
        return false;
    const nlohmann::json& tables = whole["tables"];
    return std::all_of(tables.begin(), tables.end(),
                       [](const nlohmann::json& digest) { return digest.is_string(); });
}

bool is_readable_entry(const nlohmann::json& entry) {
    if (!entry.is_object() || !is_digest_or_null(entry, "was")) return false;
    if (entry.contains("whole") && !is_whole_database_entry(entry["whole"])) return false;
    if (entry.contains(record_key) && !is_readable_file_entry(entry[record_key])) return false;
    if (entry.contains("members") && !read_member_changes(entry["members"]).ok()) return false;
    return !entry.contains("rows") || read_row_changes(entry["rows"]).ok();
}

}  // namespace

base::Status check_operation_record(const clients::BackupManifest& manifest) {
    if (!manifest.changes) return {};
    if (!manifest.changes->is_object())
        return base::tool_failure("invalid record of the backup " + manifest.id);
    for (const auto& [target, entry] : manifest.changes->items()) {
        if (!is_readable_entry(entry))
            return base::tool_failure("invalid record of a backed-up file: " + util::shown_path(target));
    }
    return {};
}

bool recorded_as_unchanged(const clients::BackupManifest& manifest, const fs::path& target) {
    const nlohmann::json* entry = recorded_entry(manifest, target.native());
    return entry != nullptr && !(*entry)["changed"].get<bool>();
}

std::optional<std::string> keeps_created_file(const clients::BackupManifest& manifest,
                                              const fs::path& target) {
    const nlohmann::json* entry = recorded_entry(manifest, target.native());
    if (entry == nullptr || !(*entry)["changed"].get<bool>()) return std::nullopt;
    const nlohmann::json left = entry->value("left", nlohmann::json());
    base::Result<std::optional<std::string>> live = live_bytes(target);
    if (!live) return clients::left_out_unreadable(target);
    if (!live->has_value()) return std::nullopt;
    if (left.is_string() && digest_of(*live) == left.get<std::string>()) return std::nullopt;
    return clients::left_out_changed_since(target);
}

bool recorded_members_as_before(const fs::path& target, const nlohmann::json& members) {
    base::Result<std::vector<MemberChange>> changes = read_member_changes(members);
    if (!changes || changes->empty()) return false;
    base::Result<std::optional<std::string>> live = live_bytes(target);
    if (!live || !live->has_value()) return false;
    const std::optional<nlohmann::json> now = clients::file_members(target, **live);
    if (!now) return false;
    return std::all_of(changes->begin(), changes->end(), [&](const MemberChange& change) {
        return json_member_digest(*now, change.path) == change.before;
    });
}

nlohmann::json file_record_from_texts(const fs::path& target, const FileTexts& texts) {
    return clients::file_change_record(target, texts.before, texts.after);
}

base::Result<clients::OwnPutBackResult> put_back_recorded_file(const clients::BackupManifest& manifest,
                                                               const clients::BackupFile& file,
                                                               const fs::path& copy,
                                                               const WriteAhead& ahead) {
    const fs::path target(file.target);
    const nlohmann::json* entry = recorded_entry(manifest, file.target);
    // Replaced whole by the copy.
    if (entry == nullptr) return clients::OwnPutBackResult{};
    if (!(*entry)["changed"].get<bool>())
        return clients::OwnPutBackResult{clients::OwnPutBack::unchanged, {}};
    const nlohmann::json left = entry->value("left", nlohmann::json());
    if (!left.is_null() && !left.is_string()) return base::tool_failure("invalid record of a backed-up file");
    const std::optional<std::string> then =
        left.is_string() ? std::optional(left.get<std::string>()) : std::nullopt;
    std::optional<std::string> copy_text;
    auto read_copy = [&]() -> base::Status {
        if (copy_text) return {};
        base::Result<std::optional<std::string>> saved = util::read_own_copy(copy);
        if (!saved) return saved.error();
        if (!saved->has_value())
            return base::tool_failure("the backup's copy of " + util::shown_path(target) + " is missing");
        copy_text = std::move(**saved);
        return {};
    };
    if (base::Result<std::optional<std::string>> live = live_bytes(target); !live)
        return left_out(clients::left_out_unreadable(target));

    // What the put-back makes of the file as it finds it; made again on the new text when another
    // program writes the file meanwhile. Anything but `edited` leaves the file as it is.
    std::optional<clients::OwnPutBackResult> decided;
    const util::FileEdit put_back =
        [&](const std::optional<std::string>& live) -> base::Result<std::optional<std::string>> {
        decided.reset();
        auto decide = [&](clients::OwnPutBackResult result) -> base::Result<std::optional<std::string>> {
            decided = std::move(result);
            return std::optional<std::string>();
        };
        const std::optional<std::string> now = digest_of(live);
        // Still as the operation left it: the copy goes back whole, unless another program wrote the
        // file between the copy and the operation's read (then only the operation's members go back).
        if (now == then) {
            const std::optional<std::optional<std::string>> read = recorded_read(manifest, file.target);
            if (!read) return decide(clients::OwnPutBackResult{});
            if (base::Status copied = read_copy(); !copied) return copied.error();
            if (*read == digest_of(copy_text)) return decide(clients::OwnPutBackResult{});
        }
        if (!live) return decide(left_out(clients::left_out_deleted(target)));
        if (!then || !entry->contains("members"))
            return decide(left_out(clients::left_out_changed_since(target)));

        base::Result<std::vector<MemberChange>> changes = read_member_changes((*entry)["members"]);
        if (!changes) return std::move(changes).error();
        if (base::Status copied = read_copy(); !copied) return copied.error();
        const Format format = format_of(target);
        const std::optional<nlohmann::json> members = clients::file_members(target, *live);
        if (!members) return decide(left_out(clients::left_out_unreadable(target)));
        const std::optional<std::vector<MemberChange>> needed = changes_to_make(*members, *changes);
        if (!needed) return decide(left_out(clients::left_out_changed_since(target)));
        if (needed->empty()) return decide(clients::OwnPutBackResult{clients::OwnPutBack::unchanged, {}});
        // Each member to undo is still as the operation left it: what stops a TOML put-back now is only
        // that it cannot be made line by line.
        const std::optional<std::string> edited = format == Format::toml
                                                      ? put_back_toml(*live, *copy_text, *needed)
                                                      : put_back_json(*live, *copy_text, *needed);
        if (!edited && format == Format::toml)
            return decide(left_out(clients::left_out_not_line_by_line(target)));
        if (!edited) return decide(left_out(clients::left_out_changed_since(target)));
        if (*edited == *live) return decide(clients::OwnPutBackResult{clients::OwnPutBack::unchanged, {}});
        return edited;
    };
    base::Result<util::EditResult> written =
        util::edit_client_file(target, guarded_edit(ahead, target, put_back));
    if (!written) return std::move(written).error();
    switch (written->outcome) {
        case util::EditOutcome::written:
            return clients::OwnPutBackResult{clients::OwnPutBack::written, {}};
        case util::EditOutcome::kept_changing:
            return left_out(util::kept_changing_message(target));
        case util::EditOutcome::unchanged:
            break;
    }
    return decided.value_or(clients::OwnPutBackResult{clients::OwnPutBack::unchanged, {}});
}

}  // namespace varnel::purify
