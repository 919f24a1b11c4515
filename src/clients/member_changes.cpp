/*
 * Reduces two states of a configuration file to the list of members that differ, each kept as a
 * pair of digests. Raw text goes through file_members, which brings JSON and TOML into one JSON
 * shape, then compare_json_members walks both values, and write_member_changes and
 * read_member_changes carry the list to and from a record. json_member_digest uses the same digest
 * function as the comparison, so its answer for a live file can be held directly against a stored
 * `before` or `after`. Whole files are digested over their bytes and members over their dumped
 * value, so the two kinds of digest are not comparable.
 */
#include "clients/member_changes.hpp"

#include <set>
#include <sstream>

#include <toml++/toml.h>

#include "util/crypto.hpp"
#include "util/json_dump.hpp"
#include "util/json_record.hpp"

namespace varnel::clients {
namespace {

// Null, a missing digest and a value of another type read alike as none; read_member_changes is
// strict only about paths.
std::optional<std::string> read_digest(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    return std::nullopt;
}

nlohmann::json digest_json(const std::optional<std::string>& digest) {
    return digest ? nlohmann::json(*digest) : nlohmann::json();
}

// The path is one buffer shared by the whole recursion: each name pushed is popped again before
// the next, and a change keeps its own copy. With copy {"a":{"b":1,"c":2}} and live
// {"a":{"b":1,"c":3,"d":4}} the result is ["a","c"] with both digests and ["a","d"] with only
// `after`.
void compare_into(const nlohmann::json& copy, const nlohmann::json& live, JsonMemberPath& path,
                  std::vector<MemberChange>& changes) {
    // The set visits a name found on both sides once, and in sorted order, so equal inputs give
    // the same list.
    std::set<std::string> names;
    for (const auto& [name, value] : copy.items()) names.insert(name);
    for (const auto& [name, value] : live.items()) names.insert(name);
    for (const std::string& name : names) {
        const auto before = copy.find(name);
        const auto after = live.find(name);
        path.push_back(name);
        const bool in_copy = before != copy.end();
        const bool in_live = after != live.end();
        // Only a pair of objects is entered. An array, or an object that appeared, vanished or
        // replaced another kind of value, is one change at its own path.
        if (in_copy && in_live && before->is_object() && after->is_object()) {
            compare_into(*before, *after, path, changes);
        } else if (!in_copy || !in_live || *before != *after) {
            // A member that holds null still gets a digest; none means that the member is absent.
            changes.push_back(
                MemberChange{path, in_copy ? std::optional(json_value_digest(*before)) : std::nullopt,
                             in_live ? std::optional(json_value_digest(*after)) : std::nullopt});
        }
        path.pop_back();
    }
}

nlohmann::json toml_as_json(const toml::node& node) {
    if (const toml::table* table = node.as_table()) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [key, value] : *table) out[std::string(key.str())] = toml_as_json(value);
        return out;
    }
    if (const toml::array* array = node.as_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const toml::node& value : *array) out.push_back(toml_as_json(value));
        return out;
    }
    if (const auto* text = node.as_string()) return text->get();
    if (const auto* number = node.as_integer()) return number->get();
    if (const auto* number = node.as_floating_point()) return number->get();
    if (const auto* flag = node.as_boolean()) return flag->get();
    // Dates and times, as TOML writes them.
    std::ostringstream out;
    // JSON has no date type, so the text stands in: the TOML date 1979-05-27 and the string
    // "1979-05-27" compare as equal.
    node.visit([&](const auto& value) { out << value; });
    return out.str();
}

// An empty file has a digest too; none is kept for a file that does not exist.
std::optional<std::string> digest_of(const std::optional<std::string>& bytes) {
    if (!bytes) return std::nullopt;
    return util::sha256_hex(*bytes);
}

}  // namespace

// nlohmann::json keeps object members sorted by name, so neither their order in the file nor its
// white space changes the digest.
std::string json_value_digest(const nlohmann::json& value) {
    return util::sha256_hex(util::dump_json_lossy(value));
}

// The result points into `root` and lasts only as long as that value stays alive and unchanged. An
// empty path gives the root itself.
const nlohmann::json* json_member_at(const nlohmann::json& root, const JsonMemberPath& path) {
    const nlohmann::json* current = &root;
    for (const std::string& name : path) {
        if (!current->is_object()) return nullptr;
        auto found = current->find(name);
        if (found == current->end()) return nullptr;
        current = &*found;
    }
    return current;
}

std::optional<std::string> json_member_digest(const nlohmann::json& root, const JsonMemberPath& path) {
    const nlohmann::json* value = json_member_at(root, path);
    if (value == nullptr) return std::nullopt;
    return json_value_digest(*value);
}

nlohmann::json write_member_changes(const std::vector<MemberChange>& changes) {
    nlohmann::json out = nlohmann::json::array();
    for (const MemberChange& change : changes)
        out.push_back({{"path", change.path},
                       {"before", digest_json(change.before)},
                       {"after", digest_json(change.after)}});
    return out;
}

// One bad path refuses the whole record, so a caller never gets a partial list.
base::Result<std::vector<MemberChange>> read_member_changes(const nlohmann::json& value) {
    if (!value.is_array()) return base::tool_failure("invalid record of CC Switch settings");
    std::vector<MemberChange> changes;
    for (const nlohmann::json& entry : value) {
        if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_array())
            return base::tool_failure("invalid record of CC Switch settings");
        MemberChange change;
        for (const nlohmann::json& name : entry["path"]) {
            if (!name.is_string()) return base::tool_failure("invalid record of CC Switch settings");
            change.path.push_back(name.get<std::string>());
        }
        change.before = read_digest(entry.value("before", nlohmann::json()));
        change.after = read_digest(entry.value("after", nlohmann::json()));
        changes.push_back(std::move(change));
    }
    return changes;
}

// Unless both sides are objects there are no members to pair, so a difference becomes one change
// with an empty path: [1] against {"a":1} gives a single entry with both digests.
std::vector<MemberChange> compare_json_members(const nlohmann::json& copy, const nlohmann::json& live) {
    std::vector<MemberChange> changes;
    if (!copy.is_object() || !live.is_object()) {
        if (copy != live)
            changes.push_back(MemberChange{{}, json_value_digest(copy), json_value_digest(live)});
        return changes;
    }
    JsonMemberPath path;
    compare_into(copy, live, path, changes);
    return changes;
}

// The extension is matched exactly, so "settings.JSON" gives none.
std::optional<nlohmann::json> file_members(const std::filesystem::path& target, std::string_view text) {
    if (target.extension() == ".json") {
        base::Result<nlohmann::json> value = util::parse_json_strict(text);
        if (!value) return std::nullopt;
        return std::move(value).value();
    }
    if (target.extension() == ".toml") {
        try {
            return toml_as_json(toml::parse(text));
        } catch (const toml::parse_error&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

nlohmann::json file_change_entry(const std::filesystem::path& target,
                                 const std::optional<std::string>& before,
                                 const std::optional<std::string>& after) {
    // Two missing files count as unchanged, while a missing file and an empty one differ.
    if (before == after) return {{"changed", false}};
    nlohmann::json entry = {{"changed", true}};
    entry["left"] = digest_json(digest_of(after));
    // `members` is left out when a side is missing or does not parse. An empty list says something
    // else: going from {"a":1} to { "a": 1 } changes the bytes but no member.
    if (before && after) {
        std::optional<nlohmann::json> was = file_members(target, *before);
        std::optional<nlohmann::json> is = file_members(target, *after);
        if (was && is) entry["members"] = write_member_changes(compare_json_members(*was, *is));
    }
    return entry;
}

nlohmann::json file_change_record(const std::filesystem::path& target,
                                  const std::optional<std::string>& before,
                                  const std::optional<std::string>& after) {
    return {{"file", file_change_entry(target, before, after)}, {"was", digest_json(digest_of(before))}};
}

}  // namespace varnel::clients
