#include "purify/json_text_edit.hpp"

#include <algorithm>

#include "util/json_dump.hpp"
#include "util/json_record.hpp"

namespace varnel::purify {
namespace {

using util::detail::JsonSpan;

struct Located {
    const JsonSpan* object = nullptr;  // the object that holds the member
    const JsonSpan* member = nullptr;  // the member's value
};

Located locate(const JsonSpan& root, const JsonMemberPath& path) {
    const JsonSpan* object = &root;
    for (std::size_t level = 0; level < path.size(); ++level) {
        auto found = object->members.find(path[level]);
        if (found == object->members.end()) return {};
        if (level + 1 == path.size()) return {object, &found->second};
        object = &found->second;
    }
    return {};
}

// Where a member's key starts: the first quote after the token before it (the object's brace or
// the previous member's value); only white space and a comma lie between.
std::size_t key_start(std::string_view text, std::size_t after_previous) {
    return text.find('"', after_previous);
}

// The edited text read back must be the value edited the same way; otherwise nothing is written.
base::Result<std::string> checked(std::string edited, const nlohmann::json& expected) {
    base::Result<nlohmann::json> reread = util::parse_json_strict(edited);
    if (!reread) return std::move(reread).error();
    if (*reread != expected) return base::tool_failure("JSON text edit did not give the expected value");
    return edited;
}

nlohmann::json::json_pointer pointer_of(const JsonMemberPath& path) {
    nlohmann::json::json_pointer pointer;
    for (const std::string& name : path) pointer /= name;
    return pointer;
}

}  // namespace

base::Result<std::string> erase_json_member(std::string_view text, const JsonMemberPath& path) {
    base::Result<util::JsonDocument> document = util::parse_json_document(text);
    if (!document) return std::move(document).error();
    const JsonSpan* root = document->root().span();
    const Located at = root == nullptr || path.empty() ? Located{} : locate(*root, path);
    if (at.member == nullptr) return std::string(text);

    std::vector<const JsonSpan*> members;
    for (const auto& [name, span] : at.object->members) members.push_back(&span);
    std::sort(members.begin(), members.end(),
              [](const JsonSpan* a, const JsonSpan* b) { return a->begin < b->begin; });
    const std::size_t index =
        static_cast<std::size_t>(std::find(members.begin(), members.end(), at.member) - members.begin());
    const auto end_before = [&](std::size_t i) {
        return i == 0 ? at.object->begin + 1 : members[i - 1]->end;
    };

    std::size_t from = 0;
    std::size_t to = 0;
    if (index + 1 < members.size()) {
        // "key": value, and the space up to the next key
        from = key_start(text, end_before(index));
        to = key_start(text, members[index]->end);
    } else if (index > 0) {
        // the comma after the previous value, through this value
        from = members[index - 1]->end;
        to = members[index]->end;
    } else {
        // the only member: the object becomes {}
        from = at.object->begin + 1;
        to = at.object->end - 1;
    }
    std::string edited(text.substr(0, from));
    edited.append(text.substr(to));

    nlohmann::json expected = document->value();
    const JsonMemberPath parent(path.begin(), path.end() - 1);
    expected[pointer_of(parent)].erase(path.back());
    return checked(std::move(edited), expected);
}

base::Result<std::string> replace_json_member_value(std::string_view text, const JsonMemberPath& path,
                                                    const nlohmann::json& value) {
    base::Result<util::JsonDocument> document = util::parse_json_document(text);
    if (!document) return std::move(document).error();
    const JsonSpan* root = document->root().span();
    const Located at = root == nullptr || path.empty() ? Located{} : locate(*root, path);
    if (at.member == nullptr) return std::string(text);

    std::string edited(text.substr(0, at.member->begin));
    edited.append(util::dump_json_lossy(value));
    edited.append(text.substr(at.member->end));

    nlohmann::json expected = document->value();
    expected[pointer_of(path)] = value;
    return checked(std::move(edited), expected);
}

}  // namespace varnel::purify
