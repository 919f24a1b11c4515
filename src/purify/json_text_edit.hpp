#pragma once

// Edits of another program's JSON file that keep every byte they are not about: one member's text
// goes, or one value's text is replaced, and the order of the members, the spacing and each number
// as it was written stay (a value re-written whole would turn 1.50 into 1.5 and 1e3 into 1000.0).

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"

namespace varnel::purify {

// The names that lead from the root object to a member, one per level of nesting.
using JsonMemberPath = std::vector<std::string>;

// The text without the member at `path` (with the comma that joined it to the others); the text as
// it was when there is no such member. Fails with the reader's words when the text is no strict
// JSON (a key twice in an object included).
base::Result<std::string> erase_json_member(std::string_view text, const JsonMemberPath& path);

// The text with the value of the member at `path` written as `value` (compact); the text as it
// was when there is no such member.
base::Result<std::string> replace_json_member_value(std::string_view text, const JsonMemberPath& path,
                                                    const nlohmann::json& value);

// The text with the value of the member at `path` replaced by `value_text`, the exact text of a JSON
// value (taken from another file, so that its layout and numbers stay as written); the text as it
// was when there is no such member.
base::Result<std::string> replace_json_member_text(std::string_view text, const JsonMemberPath& path,
                                                   std::string_view value_text);

// The text with the member at `path` added to its object, valued `value_text` (the exact text of a
// JSON value), written before the member named `before` when the object has one, else after its
// last member, with the spacing its other members have. The text as it was when the object that
// would hold it is not there or already has such a member.
base::Result<std::string> insert_json_member(std::string_view text, const JsonMemberPath& path,
                                             std::string_view value_text, const std::string& before);

}  // namespace varnel::purify
