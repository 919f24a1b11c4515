#include "purify/json_member_changes.hpp"

#include <algorithm>
#include <set>

#include "util/crypto.hpp"
#include "util/json_dump.hpp"
#include "util/json_record.hpp"

namespace varnel::purify {
namespace {

using util::detail::JsonSpan;

std::optional<std::string> read_digest(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    return std::nullopt;
}

nlohmann::json digest_json(const std::optional<std::string>& digest) {
    return digest ? nlohmann::json(*digest) : nlohmann::json();
}

// The value at the path, through objects only; none when a step is missing.
const nlohmann::json* value_at(const nlohmann::json& root, const JsonMemberPath& path) {
    const nlohmann::json* current = &root;
    for (const std::string& name : path) {
        if (!current->is_object()) return nullptr;
        auto found = current->find(name);
        if (found == current->end()) return nullptr;
        current = &*found;
    }
    return current;
}

std::optional<std::string> digest_at(const nlohmann::json& root, const JsonMemberPath& path) {
    const nlohmann::json* value = value_at(root, path);
    if (value == nullptr) return std::nullopt;
    return json_value_digest(*value);
}

const JsonSpan* span_at(const JsonSpan& root, const JsonMemberPath& path) {
    const JsonSpan* current = &root;
    for (const std::string& name : path) {
        auto found = current->members.find(name);
        if (found == current->members.end()) return nullptr;
        current = &found->second;
    }
    return current;
}

void compare_into(const nlohmann::json& copy, const nlohmann::json& live, JsonMemberPath& path,
                  std::vector<MemberChange>& changes) {
    std::set<std::string> names;
    for (const auto& [name, value] : copy.items()) names.insert(name);
    for (const auto& [name, value] : live.items()) names.insert(name);
    for (const std::string& name : names) {
        const auto before = copy.find(name);
        const auto after = live.find(name);
        path.push_back(name);
        const bool in_copy = before != copy.end();
        const bool in_live = after != live.end();
        if (in_copy && in_live && before->is_object() && after->is_object()) {
            compare_into(*before, *after, path, changes);
        } else if (!in_copy || !in_live || *before != *after) {
            changes.push_back(
                MemberChange{path, in_copy ? std::optional(json_value_digest(*before)) : std::nullopt,
                             in_live ? std::optional(json_value_digest(*after)) : std::nullopt});
        }
        path.pop_back();
    }
}

// The member that follows the changed one in the copy's object and that the live object has too:
// the new member is written before it, where it stood.
std::string following_member(const JsonSpan& copy_root, const nlohmann::json& live,
                             const JsonMemberPath& path) {
    const JsonMemberPath parent(path.begin(), path.end() - 1);
    const JsonSpan* copy_object = span_at(copy_root, parent);
    const nlohmann::json* live_object = value_at(live, parent);
    if (copy_object == nullptr || live_object == nullptr || !live_object->is_object()) return {};
    const auto own = copy_object->members.find(path.back());
    if (own == copy_object->members.end()) return {};
    std::string next;
    std::size_t next_begin = 0;
    for (const auto& [name, span] : copy_object->members) {
        if (span.begin <= own->second.begin || !live_object->contains(name)) continue;
        if (next.empty() || span.begin < next_begin) {
            next = name;
            next_begin = span.begin;
        }
    }
    return next;
}

}  // namespace

std::string json_value_digest(const nlohmann::json& value) {
    return util::sha256_hex(util::dump_json_lossy(value));
}

std::optional<std::string> json_member_digest(const nlohmann::json& root, const JsonMemberPath& path) {
    return digest_at(root, path);
}

nlohmann::json write_member_changes(const std::vector<MemberChange>& changes) {
    nlohmann::json out = nlohmann::json::array();
    for (const MemberChange& change : changes)
        out.push_back({{"path", change.path},
                       {"before", digest_json(change.before)},
                       {"after", digest_json(change.after)}});
    return out;
}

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

base::Result<std::string> put_back_json_members(std::string live_text, std::string_view copy_text,
                                                const std::vector<MemberChange>& changes,
                                                std::size_t& applied) {
    base::Result<util::JsonDocument> copy = util::parse_json_document(copy_text);
    if (!copy) return std::move(copy).error();
    const JsonSpan* copy_root = copy->root().span();
    if (copy_root == nullptr) return live_text;
    for (const MemberChange& change : changes) {
        base::Result<nlohmann::json> live = util::parse_json_strict(live_text);
        if (!live) return std::move(live).error();
        if (digest_at(*live, change.path) != change.after) continue;
        if (digest_at(copy->value(), change.path) != change.before) continue;
        base::Result<std::string> edited = std::string();
        if (change.path.empty()) {
            edited = std::string(copy_text);
        } else if (!change.before) {
            edited = erase_json_member(live_text, change.path);
        } else {
            const JsonSpan* span = span_at(*copy_root, change.path);
            if (span == nullptr) continue;
            const std::string_view value_text = copy_text.substr(span->begin, span->end - span->begin);
            edited = change.after ? replace_json_member_text(live_text, change.path, value_text)
                                  : insert_json_member(live_text, change.path, value_text,
                                                       following_member(*copy_root, *live, change.path));
        }
        if (!edited) return std::move(edited).error();
        if (*edited == live_text) continue;
        live_text = std::move(edited).value();
        ++applied;
    }
    return live_text;
}

}  // namespace varnel::purify
