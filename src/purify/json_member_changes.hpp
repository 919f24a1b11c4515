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
#include "clients/member_changes.hpp"
#include "purify/json_text_edit.hpp"

namespace varnel::purify {

using clients::compare_json_members;
using clients::json_member_digest;
using clients::json_value_digest;
using clients::MemberChange;
using clients::read_member_changes;
using clients::write_member_changes;

// The live text with each change put back where the member is still as `after` says: the copy's
// text of the member written in (beside the member that follows it in the copy, when the live
// object has that one too), or the member taken out when the copy has none. `applied` counts them.
base::Result<std::string> put_back_json_members(std::string live_text, std::string_view copy_text,
                                                const std::vector<MemberChange>& changes,
                                                std::size_t& applied);

}  // namespace varnel::purify
