#pragma once

// What an operation changed in a configuration file, member by member, as digests: made from the
// texts it read and wrote, so that its undo can later tell, for each member, whether it is still as
// the operation left it. The record holds no value, only digests: it never holds a secret.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"

namespace varnel::clients {

// The names that lead from the root object to a member, one per level of nesting.
using JsonMemberPath = std::vector<std::string>;

// One member as it was (`before`) and as the operation left it (`after`): each a digest of its
// value, none when there was no such member. An empty path is the file's whole value (one that is
// no object).
struct MemberChange {
    JsonMemberPath path;
    std::optional<std::string> before;
    std::optional<std::string> after;
};

nlohmann::json write_member_changes(const std::vector<MemberChange>& changes);
base::Result<std::vector<MemberChange>> read_member_changes(const nlohmann::json& value);

// The digest a change keeps of a value.
std::string json_value_digest(const nlohmann::json& value);

// The member at the path, through objects only; none when a step is missing.
const nlohmann::json* json_member_at(const nlohmann::json& root, const JsonMemberPath& path);

// The digest of the member at the path (through objects only); none when there is no such member.
std::optional<std::string> json_member_digest(const nlohmann::json& root, const JsonMemberPath& path);

// The members that differ, object by object down to the first level where they do.
std::vector<MemberChange> compare_json_members(const nlohmann::json& copy, const nlohmann::json& live);

// A `.json` or `.toml` file's text as a JSON value to compare member by member (TOML dates and times
// as TOML writes them); none for another kind of file or a text that is not of its kind.
std::optional<nlohmann::json> file_members(const std::filesystem::path& target, std::string_view text);

// The record of one file's change (the member `file` of its entry) from the bytes the operation read
// there and those it left (none: no file): whether it changed, the digest of what it left and, when
// both texts read as their kind, the members it changed.
nlohmann::json file_change_entry(const std::filesystem::path& target,
                                 const std::optional<std::string>& before,
                                 const std::optional<std::string>& after);

// A file's whole entry in a record: its change, and the digest of what was read (`was`).
nlohmann::json file_change_record(const std::filesystem::path& target,
                                  const std::optional<std::string>& before,
                                  const std::optional<std::string>& after);

}  // namespace varnel::clients
