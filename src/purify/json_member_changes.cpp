/*
 * Restores chosen members of a live JSON text from a backed-up copy, one change at a time.
 * put_back_json_members checks the digests of both texts against those the change recorded, then
 * picks an erase, a replacement or an insertion. The result becomes the live text that the next
 * change works on. The spans of the parsed copy give the exact text of a value and its place among
 * its neighbours.
 */
#include "purify/json_member_changes.hpp"

#include <algorithm>

#include "util/json_record.hpp"

namespace varnel::purify {
namespace {

using util::detail::JsonSpan;

// An empty path gives the root itself. The result points into the parsed document, which has to
// outlive it.
const JsonSpan* span_at(const JsonSpan& root, const JsonMemberPath& path) {
    const JsonSpan* current = &root;
    for (const std::string& name : path) {
        auto found = current->members.find(name);
        if (found == current->members.end()) return nullptr;
        current = &found->second;
    }
    return current;
}

// The member that follows the changed one in the copy's object and that the live object has too:
// the new member is written before it, where it stood.
std::string following_member(const JsonSpan& copy_root, const nlohmann::json& live,
                             const JsonMemberPath& path) {
    // The path must not be empty here; put_back_json_members handles the empty one before it
    // calls.
    const JsonMemberPath parent(path.begin(), path.end() - 1);
    const JsonSpan* copy_object = span_at(copy_root, parent);
    const nlohmann::json* live_object = clients::json_member_at(live, parent);
    if (copy_object == nullptr || live_object == nullptr || !live_object->is_object()) return {};
    const auto own = copy_object->members.find(path.back());
    if (own == copy_object->members.end()) return {};
    std::string next;
    std::size_t next_begin = 0;
    for (const auto& [name, span] : copy_object->members) {
        // Offsets decide, not the order of the map: with {"a":1,"b":2,"c":3} in the copy and b
        // gone from the live object, a (value at 5) lies before b (11), so c (17) is chosen.
        if (span.begin <= own->second.begin || !live_object->contains(name)) continue;
        if (next.empty() || span.begin < next_begin) {
            next = name;
            next_begin = span.begin;
        }
    }
    return next;
}

}  // namespace

base::Result<std::string> put_back_json_members(std::string live_text, std::string_view copy_text,
                                                const std::vector<MemberChange>& changes,
                                                std::size_t& applied) {
    base::Result<util::JsonDocument> copy = util::parse_json_document(copy_text);
    if (!copy) return std::move(copy).error();
    const JsonSpan* copy_root = copy->root().span();
    if (copy_root == nullptr) return live_text;
    for (const MemberChange& change : changes) {
        // Parsed again for each change, since an earlier edit may have altered what the digest is
        // taken from.
        base::Result<nlohmann::json> live = util::parse_json_strict(live_text);
        if (!live) return std::move(live).error();
        if (json_member_digest(*live, change.path) != change.after) continue;
        // The copy has to hold what the change recorded as before, or some other value would be
        // put back.
        if (json_member_digest(copy->value(), change.path) != change.before) continue;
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
        // The edits hand the text back as it was when they find nothing to do; such a change is
        // not counted.
        if (*edited == live_text) continue;
        live_text = std::move(edited).value();
        ++applied;
    }
    return live_text;
}

}  // namespace varnel::purify
