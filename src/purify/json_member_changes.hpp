#pragma once

// CC Switch's settings files member by member: what differs between a backup's copy and the live
// file, and the put-back of those members through the text edits that keep every other byte, only
// where they are still as the backed-up operation left them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "purify/json_text_edit.hpp"

namespace varnel::purify {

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

// The digest of the member at the path (through objects only); none when there is no such member.
std::optional<std::string> json_member_digest(const nlohmann::json& root, const JsonMemberPath& path);

// The members that differ, object by object down to the first level where they do.
std::vector<MemberChange> compare_json_members(const nlohmann::json& copy, const nlohmann::json& live);

// The live text with each change put back where the member is still as `after` says: the copy's
// text of the member written in (beside the member that follows it in the copy, when the live
// object has that one too), or the member taken out when the copy has none. `applied` counts them.
base::Result<std::string> put_back_json_members(std::string live_text, std::string_view copy_text,
                                                const std::vector<MemberChange>& changes,
                                                std::size_t& applied);

}  // namespace varnel::purify
