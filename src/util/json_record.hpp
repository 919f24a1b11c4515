#pragma once

// Strict reading of JSON records: relay replies, command arguments and settings files.
//
// Rules every reader here follows:
// - The text is parsed strictly (RFC 8259, one value, white space around it allowed); a key given
//   twice in any object refuses the whole text ("duplicate field `k` at line L column C").
// - A record's fields are matched by exact name; a field may have a second spelling (camelCase and
//   snake_case): both spellings present refuse the record as a duplicate of the first name.
// - Unknown members are ignored. Null is accepted only by optional fields read into std::optional.
// - Integers come only from JSON integers inside the target type's range (no fraction, no exponent,
//   no text); texts only from JSON strings, taken as received.
// - A record may also be read from a JSON array, by position in declared field order, where its
//   caller allows it (ArrayForm::accepted).
// - Error texts are the reader's own and stable, e.g.
//     missing field `id`
//     duplicate field `accessToken`
//     invalid type: string "12", expected i64
//     invalid type: floating point `1.5`, expected i64
//     invalid value: integer `9223372036854775808`, expected i64
//     invalid type: null, expected a string
//     invalid type: sequence, expected struct UserSummary
//     invalid length 1, expected struct WorkspaceKeyInfo with 4 elements
//     unknown variant `x`, expected `a` or `b`
//   followed by " at line L column C" when the value was parsed from text by parse_json_document
//   (a JsonNode made from a plain nlohmann::json has no positions, so its texts carry none).
// Every failure is a CommandError with code "configurationError" and that text as message
// (what command_error_from_json gives); callers that need another code or message map it.
//
// Example:
//
//     base::Result<auth::TokenBundle> read_token_bundle(const util::JsonNode& node) {
//         util::RecordReader r(node, "TokenBundle",
//                              {{"accessToken", "access_token"}, {"refreshToken", "refresh_token"},
//                               {"expiresIn", "expires_in"}, {"tokenType", "token_type"}, {"scope"}},
//                              util::ArrayForm::accepted);
//         auth::TokenBundle t;
//         r.required("accessToken", t.access_token);
//         r.required("refreshToken", t.refresh_token);
//         r.optional("expiresIn", t.expires_in);  // missing: keeps 0; null refused
//         r.optional("tokenType", t.token_type);  // missing: keeps "Bearer"
//         r.optional("scope", t.scope);           // std::optional: missing or null is absent
//         if (!r.ok()) return r.error();
//         return t;
//     }
//
//     auto doc = util::parse_json_document(text);      // a settings file, a reply body
//     if (!doc) return doc.error();
//     auto bundle = read_token_bundle(doc->root());    // texts with "at line L column C"
//     auto again = read_token_bundle(util::JsonNode(some_nlohmann_value));  // texts without
//
// Nested records and lists of records use their own read functions:
//
//     r.optional("user", out.user, read_user_summary);     // std::optional<UserSummary>
//     r.required("token", out.token, read_token_bundle);  // TokenBundle
//     r.list("items", out.items, read_key_record);         // std::vector<KeyRecord>, required
//
// A JsonNode only points into the document (or the nlohmann::json) it was made from; keep that
// alive while reading.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"

namespace varnel::util {

namespace detail {
// Where one value lies in its source text (byte offsets).
struct JsonSpan {
    std::size_t begin = 0;    // first byte of the value
    std::size_t end = 0;      // one past its last byte
    std::size_t key_end = 0;  // object members: one past the key's closing quote
    std::vector<JsonSpan> elements;
    std::map<std::string, JsonSpan, std::less<>> members;
};
struct ParsedJson;
}  // namespace detail

// A JSON value being read, with the positions of its tokens when it was parsed from text.
class JsonNode {
public:
    // A value without positions: error texts carry no line and column.
    JsonNode(const nlohmann::json& value) : value_(&value) {}

    const nlohmann::json& value() const { return *value_; }
    bool has_positions() const { return text_ != nullptr; }

    // The member of an object (nullopt when this is not an object or the member is missing) and the
    // element of an array (the caller checks the index), with positions when this node has them.
    std::optional<JsonNode> member(std::string_view name) const;
    JsonNode element(std::size_t index) const;

    // " at line L column C" for a byte offset of the source text; empty without positions.
    std::string position_suffix(std::size_t offset) const;
    const detail::JsonSpan* span() const { return span_; }
    std::string_view text() const;

private:
    friend class JsonDocument;
    JsonNode(const nlohmann::json& value, const detail::JsonSpan* span, const std::string* text)
        : value_(&value), span_(span), text_(text) {}

    const nlohmann::json* value_;
    const detail::JsonSpan* span_ = nullptr;
    const std::string* text_ = nullptr;
};

// A text parsed by the strict rules, remembering where each value lies. Move-only; nodes made
// from it stay valid while it lives, moves included.
class JsonDocument {
public:
    JsonDocument(JsonDocument&&) noexcept;
    JsonDocument& operator=(JsonDocument&&) noexcept;
    ~JsonDocument();

    JsonNode root() const;
    const nlohmann::json& value() const;
    nlohmann::json take_value();  // the value moved out; root() must not be used afterwards

private:
    friend base::Result<JsonDocument> parse_json_document(std::string_view text);
    explicit JsonDocument(std::unique_ptr<detail::ParsedJson> parsed);
    std::unique_ptr<detail::ParsedJson> parsed_;
};

// One JSON value with optional white space around it; nothing else may follow. Failures:
// "configurationError" with the reader's text naming the line and column.
base::Result<JsonDocument> parse_json_document(std::string_view text);

// The same rules, when only the value is wanted.
base::Result<nlohmann::json> parse_json_strict(std::string_view text);

// ---- single values -------------------------------------------------------------------------

base::Result<std::string> read_string(const JsonNode& node);
base::Result<bool> read_bool(const JsonNode& node);
base::Result<std::int64_t> read_i64(const JsonNode& node);
base::Result<std::uint64_t> read_u64(const JsonNode& node);
base::Result<std::int32_t> read_i32(const JsonNode& node);
base::Result<std::uint32_t> read_u32(const JsonNode& node);
base::Result<std::uint16_t> read_u16(const JsonNode& node);
base::Result<std::uint8_t> read_u8(const JsonNode& node);
base::Result<double> read_f64(const JsonNode& node);  // any JSON number
base::Result<std::vector<std::string>> read_string_list(const JsonNode& node);
base::Result<std::vector<std::int64_t>> read_i64_list(const JsonNode& node);
// An object of texts; keys are unique by the parse rules.
base::Result<std::map<std::string, std::string>> read_string_map(const JsonNode& node);
// A text that must be one of `variants` ("unknown variant `x`, expected one of `a`, `b`, `c`").
base::Result<std::string> read_variant(const JsonNode& node, const std::vector<std::string_view>& variants);

// A list whose elements are read by `read` (errors name the failing element's position).
template <typename T>
base::Result<std::vector<T>> read_list(const JsonNode& node, base::Result<T> (*read)(const JsonNode&));

// A record member from an optional value: the value, or null when there is none.
template <class T>
nlohmann::ordered_json json_or_null(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
}

// The error texts, for readers of special shapes (untagged forms, maps of records).
// "invalid type: {what node holds}, expected {expected}" with the node's position.
base::CommandError json_invalid_type(const JsonNode& node, std::string_view expected);
// The text as a reader error, without position.
base::CommandError json_read_error(std::string message);

// ---- records -------------------------------------------------------------------------------

// One field of a record: the name the error texts use and, where the record accepts it, the
// field's second spelling.
struct JsonField {
    std::string_view name;
    std::string_view alias = {};
};

enum class ArrayForm { refused, accepted };

// Reads one record. The constructor checks the shape (an object, or an array where accepted) and
// the spellings; each getter then reads one field (call them in the table's order). After all
// getters, error() is the failure that comes first in the text; without positions, the first in
// member-name order, missing fields last. Outputs of failed fields are left unchanged.
//
//   required(name, out)              missing: "missing field `name`"; null refused
//   optional(name, out)              missing: `out` keeps its value; null refused
//   optional(name, std::optional&)   missing or null: nullopt
// In the array form, element i is field i of the table; a missing element is missing, extra
// elements refuse the record.
class RecordReader {
public:
    RecordReader(const JsonNode& node, std::string_view record_name, std::vector<JsonField> fields,
                 ArrayForm array_form = ArrayForm::refused);

    void required(std::string_view name, std::string& out);
    void required(std::string_view name, bool& out);
    void required(std::string_view name, std::int64_t& out);
    void required(std::string_view name, std::uint64_t& out);
    void required(std::string_view name, std::int32_t& out);
    void required(std::string_view name, std::uint32_t& out);
    void required(std::string_view name, std::uint16_t& out);
    void required(std::string_view name, double& out);
    void required(std::string_view name, nlohmann::json& out);  // any JSON value, null included
    void required(std::string_view name, std::vector<std::string>& out);
    void required(std::string_view name, std::vector<std::int64_t>& out);

    void optional(std::string_view name, std::string& out);
    void optional(std::string_view name, bool& out);
    void optional(std::string_view name, std::int64_t& out);
    void optional(std::string_view name, std::uint64_t& out);
    void optional(std::string_view name, std::int32_t& out);
    void optional(std::string_view name, std::uint32_t& out);
    void optional(std::string_view name, std::uint16_t& out);
    void optional(std::string_view name, double& out);
    void optional(std::string_view name, nlohmann::json& out);  // null is kept as null
    void optional(std::string_view name, std::vector<std::string>& out);
    void optional(std::string_view name, std::vector<std::int64_t>& out);

    void optional(std::string_view name, std::optional<std::string>& out);
    void optional(std::string_view name, std::optional<bool>& out);
    void optional(std::string_view name, std::optional<std::int64_t>& out);
    void optional(std::string_view name, std::optional<std::uint64_t>& out);
    void optional(std::string_view name, std::optional<std::int32_t>& out);
    void optional(std::string_view name, std::optional<std::uint32_t>& out);
    void optional(std::string_view name, std::optional<double>& out);
    void optional(std::string_view name, std::optional<nlohmann::json>& out);  // null is absent
    void optional(std::string_view name, std::optional<std::vector<std::string>>& out);
    void optional(std::string_view name, std::optional<std::vector<std::int64_t>>& out);

    // Nested records and lists, read by their own functions.
    template <typename T>
    void required(std::string_view name, T& out, base::Result<T> (*read)(const JsonNode&));
    template <typename T>
    void optional(std::string_view name, T& out, base::Result<T> (*read)(const JsonNode&));
    template <typename T>
    void optional(std::string_view name, std::optional<T>& out, base::Result<T> (*read)(const JsonNode&));
    template <typename T>
    void list(std::string_view name, std::vector<T>& out, base::Result<T> (*read)(const JsonNode&));
    template <typename T>
    void optional_list(std::string_view name, std::vector<T>& out, base::Result<T> (*read)(const JsonNode&));

    // The field's node for hand-written reading: nullopt when missing (a required field then
    // records "missing field"), or, for node_or_null, when missing or null.
    std::optional<JsonNode> required_node(std::string_view name);
    std::optional<JsonNode> node(std::string_view name);          // missing: nullopt; null is a node
    std::optional<JsonNode> node_or_null(std::string_view name);  // missing or null: nullopt
    // Records the failure of a hand-written read of `where` (a node of this record).
    void fail(base::CommandError error, const JsonNode& where);

    bool ok() const { return !error_.has_value(); }
    const base::CommandError& error() const { return error_->error; }
    base::Status status() const;

private:
    // Reads a present node with `read` into `out`, or records the failure.
    template <typename Out, typename Read>
    void read_into(const std::optional<JsonNode>& n, Out& out, Read read);

    struct PendingError {
        base::CommandError error;
        std::size_t order;  // where in the text (or in getter order) it arose
    };
    const JsonField* find_field(std::string_view name) const;
    void record(base::CommandError error, std::size_t order);
    void missing(const JsonField& field);
    std::size_t order_of(const JsonNode& node) const;

    JsonNode node_;
    std::string record_name_;
    std::vector<JsonField> fields_;
    bool array_form_ = false;  // the node is an array read by position
    std::optional<PendingError> error_;
};

// ---- template definitions ----------------------------------------------------------------

template <typename T>
base::Result<std::vector<T>> read_list(const JsonNode& node, base::Result<T> (*read)(const JsonNode&)) {
    if (!node.value().is_array()) return json_invalid_type(node, "a sequence");
    std::vector<T> out;
    out.reserve(node.value().size());
    for (std::size_t i = 0; i < node.value().size(); ++i) {
        base::Result<T> item = read(node.element(i));
        if (!item) return std::move(item).error();
        out.push_back(std::move(item).value());
    }
    return out;
}

template <typename Out, typename Read>
void RecordReader::read_into(const std::optional<JsonNode>& n, Out& out, Read read) {
    if (!n) return;
    auto value = read(*n);
    if (value)
        out = std::move(value).value();
    else
        fail(std::move(value).error(), *n);
}

template <typename T>
void RecordReader::required(std::string_view name, T& out, base::Result<T> (*read)(const JsonNode&)) {
    read_into(required_node(name), out, read);
}

template <typename T>
void RecordReader::optional(std::string_view name, T& out, base::Result<T> (*read)(const JsonNode&)) {
    read_into(node(name), out, read);
}

template <typename T>
void RecordReader::optional(std::string_view name, std::optional<T>& out,
                            base::Result<T> (*read)(const JsonNode&)) {
    out.reset();
    read_into(node_or_null(name), out, read);
}

template <typename T>
void RecordReader::list(std::string_view name, std::vector<T>& out,
                        base::Result<T> (*read)(const JsonNode&)) {
    read_into(required_node(name), out, [read](const JsonNode& n) { return read_list(n, read); });
}

template <typename T>
void RecordReader::optional_list(std::string_view name, std::vector<T>& out,
                                 base::Result<T> (*read)(const JsonNode&)) {
    read_into(node(name), out, [read](const JsonNode& n) { return read_list(n, read); });
}

}  // namespace varnel::util
