/*
 * Changes one member of a JSON text by splicing at byte offsets, so the bytes around it are copied
 * as they stand. The public functions parse the text into a value and a tree of spans, use the
 * spans to find where to cut, and build the new text from the pieces. The same change is then made
 * to the parsed value, and checked compares that with the new text read back. The spans belong to
 * the parsed document, which therefore stays alive until the splice is done.
 */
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

// Gives both pointers or neither: an empty path or a missing name yields an empty Located, which
// the callers take as nothing to edit. For the path a, b the object is the span of a and the
// member the span of b.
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
    // The search has to start past the previous value, or a quote inside that value would be taken
    // for the key.
    return text.find('"', after_previous);
}

// The edited text read back must be the value edited the same way; otherwise nothing is written.
base::Result<std::string> checked(std::string edited, const nlohmann::json& expected) {
    base::Result<nlohmann::json> reread = util::parse_json_strict(edited);
    if (!reread) return std::move(reread).error();
    // Values are compared, not bytes, so a difference in spacing or member order does not fail
    // here.
    if (*reread != expected) return base::tool_failure("JSON text edit did not give the expected value");
    return edited;
}

nlohmann::json::json_pointer pointer_of(const JsonMemberPath& path) {
    nlohmann::json::json_pointer pointer;
    // Appended name by name, a key such as a/b stays one step; in a pointer parsed from joined
    // text the slash would split it.
    for (const std::string& name : path) pointer /= name;
    return pointer;
}

// The object at `path` (the root for an empty path); none when a step is missing or no object.
const JsonSpan* object_at(const JsonSpan& root, const nlohmann::json& value, const JsonMemberPath& path) {
    const JsonSpan* object = &root;
    const nlohmann::json* current = &value;
    for (const std::string& name : path) {
        if (!current->is_object()) return nullptr;
        auto found = object->members.find(name);
        auto member = current->find(name);
        if (found == object->members.end() || member == current->end()) return nullptr;
        object = &found->second;
        current = &*member;
    }
    // The type comes from the value: a string or an array at the path gives nullptr, so
    // insert_json_member does not write a member into one.
    return current->is_object() ? object : nullptr;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The white space just before `position`.
std::string_view blank_before(std::string_view text, std::size_t position) {
    std::size_t start = position;
    while (start > 0 && is_blank(text[start - 1])) --start;
    return text.substr(start, position - start);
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
    // The cut depends on the neighbours in the text, and the map's order need not be that of the
    // file.
    std::sort(members.begin(), members.end(),
              [](const JsonSpan* a, const JsonSpan* b) { return a->begin < b->begin; });
    const std::size_t index =
        static_cast<std::size_t>(std::find(members.begin(), members.end(), at.member) - members.begin());
    // The first member has no value before it, so its key is sought from just after the opening
    // brace.
    const auto end_before = [&](std::size_t i) {
        return i == 0 ? at.object->begin + 1 : members[i - 1]->end;
    };

    std::size_t from = 0;
    std::size_t to = 0;
    if (index + 1 < members.size()) {
        // "key": value, and the space up to the next key
        from = key_start(text, end_before(index));
        // Taking a out of {"a":1,"b":2} gives from 1 and to 7, which leaves {"b":2}; the comma
        // goes with the member.
        to = key_start(text, members[index]->end);
    } else if (index > 0) {
        // the comma after the previous value, through this value
        from = members[index - 1]->end;
        // Taking b out of {"a":1,"b":2} gives from 6 and to 12, which leaves {"a":1}. Blanks
        // before the closing brace stay.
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
    // For a member of the root the parent path is empty, and the pointer then names the whole
    // document.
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
    // If the dumped text does not read back equal to the value, checked turns the edit into a
    // failure.
    edited.append(util::dump_json_lossy(value));
    edited.append(text.substr(at.member->end));

    nlohmann::json expected = document->value();
    expected[pointer_of(path)] = value;
    return checked(std::move(edited), expected);
}

base::Result<std::string> replace_json_member_text(std::string_view text, const JsonMemberPath& path,
                                                   std::string_view value_text) {
    // Parsed on its own first: a text such as 1,"x":2 would fit into an object and bring in a
    // second member, but it is no single JSON value and fails here.
    base::Result<nlohmann::json> value = util::parse_json_strict(value_text);
    if (!value) return std::move(value).error();
    base::Result<util::JsonDocument> document = util::parse_json_document(text);
    if (!document) return std::move(document).error();
    const JsonSpan* root = document->root().span();
    const Located at = root == nullptr || path.empty() ? Located{} : locate(*root, path);
    if (at.member == nullptr) return std::string(text);

    std::string edited(text.substr(0, at.member->begin));
    edited.append(value_text);
    edited.append(text.substr(at.member->end));

    nlohmann::json expected = document->value();
    expected[pointer_of(path)] = *value;
    return checked(std::move(edited), expected);
}

base::Result<std::string> insert_json_member(std::string_view text, const JsonMemberPath& path,
                                             std::string_view value_text, const std::string& before) {
    base::Result<nlohmann::json> value = util::parse_json_strict(value_text);
    if (!value) return std::move(value).error();
    base::Result<util::JsonDocument> document = util::parse_json_document(text);
    if (!document) return std::move(document).error();
    const JsonSpan* root = document->root().span();
    if (root == nullptr || path.empty()) return std::string(text);
    const JsonMemberPath parent(path.begin(), path.end() - 1);
    const JsonSpan* object = object_at(*root, document->value(), parent);
    // A second member of the same name would give a text that the strict reader refuses.
    if (object == nullptr || object->members.count(path.back()) != 0) return std::string(text);

    std::vector<const JsonSpan*> members;
    for (const auto& [name, span] : object->members) members.push_back(&span);
    std::sort(members.begin(), members.end(),
              [](const JsonSpan* a, const JsonSpan* b) { return a->begin < b->begin; });
    const auto end_before = [&](std::size_t i) { return i == 0 ? object->begin + 1 : members[i - 1]->end; };
    // The spacing of the object's members: before a key, and between a key and its value.
    std::string key_gap;
    std::string value_gap = ":";
    if (!members.empty()) {
        // The first member sets the pattern for both gaps. If its key follows a line break and two
        // spaces, key_gap is that break and those spaces; if a colon and a space stand before its
        // value, they become value_gap.
        const std::size_t first_key = text.find('"', end_before(0));
        key_gap = std::string(blank_before(text, first_key));
        value_gap = std::string(text.substr(members[0]->key_end, members[0]->begin - members[0]->key_end));
    }
    // The name is dumped as a JSON string, so quotes and backslashes in it come out escaped.
    const std::string member =
        util::dump_json_lossy(nlohmann::json(path.back())) + value_gap + std::string(value_text);

    std::string edited;
    const auto next = object->members.find(before);
    if (next != object->members.end()) {
        const std::size_t index = static_cast<std::size_t>(
            std::find(members.begin(), members.end(), &next->second) - members.begin());
        // Adding b with value 2 before c in {"a":1,"c":3} gives key 7 and the text
        // {"a":1,"b":2,"c":3}. The new member takes over the spacing in front of c, and a copy of
        // it goes between the new comma and c.
        const std::size_t key = text.find('"', end_before(index));
        edited = std::string(text.substr(0, key)) + member + "," + std::string(blank_before(text, key)) +
                 std::string(text.substr(key));
    } else if (!members.empty()) {
        // The blanks between the last value and the closing brace end up behind the new member, so
        // the brace keeps its place on its own line.
        const std::size_t end = members.back()->end;
        edited = std::string(text.substr(0, end)) + "," + key_gap + member + std::string(text.substr(end));
    } else {
        const std::size_t open = object->begin + 1;
        edited = std::string(text.substr(0, open)) + member + std::string(text.substr(open));
    }

    nlohmann::json expected = document->value();
    // The last step of the pointer does not exist yet; the non-const operator[] creates it.
    expected[pointer_of(path)] = *value;
    return checked(std::move(edited), expected);
}

}  // namespace varnel::purify
