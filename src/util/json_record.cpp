#include "util/json_record.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <system_error>

#include "util/text.hpp"

namespace varnel::util {

namespace detail {
struct ParsedJson {
    std::string text;
    nlohmann::json value;
    JsonSpan span;
};
}  // namespace detail

namespace {

using base::CommandError;
using nlohmann::json;

// Deeper nesting than this is refused, so no reader recurses without bound.
constexpr std::size_t max_depth = 127;

bool is_json_space(char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

std::size_t skip_space(std::string_view text, std::size_t at) {
    while (at < text.size() && is_json_space(text[at])) ++at;
    return at;
}

// Line (from 1) and column of the byte before `offset` (0 at a line's start).
std::string position_text(std::string_view text, std::size_t offset) {
    if (offset > text.size()) offset = text.size();
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

// ---- the parse ---------------------------------------------------------------------------

// Hands the text to the parser one byte at a time and counts what it has taken, which tells where
// each token ends when the parser reports it.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator(const char* at, const char* base, std::size_t* taken)
        : at_(at), base_(base), taken_(taken) {}
    reference operator*() const { return *at_; }
    CountingIterator& operator++() {
        ++at_;
        *taken_ = static_cast<std::size_t>(at_ - base_);
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const CountingIterator& other) const { return at_ == other.at_; }
    bool operator!=(const CountingIterator& other) const { return at_ != other.at_; }

private:
    const char* at_;
    const char* base_;
    std::size_t* taken_;
};

// The parser's own description of a syntax error, in the reader's words.
std::string syntax_error_text(std::string_view text, std::size_t offset, const std::string& parser_text) {
    auto has = [&](const char* part) { return parser_text.find(part) != std::string::npos; };
    std::size_t before = offset > 0 ? offset - 1 : 0;
    while (before > 0 && is_json_space(text[before - 1])) --before;
    bool after_comma = before > 0 && text[before - 1] == ',';
    if (has("number overflow")) return "number out of range";
    if (has("control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
    if (has("ill-formed UTF-8")) return "invalid unicode code point";
    if (has("surrogate")) return "lone leading surrogate in hex escape";
    if (has("missing closing quote")) return "EOF while parsing a string";
    if (has("invalid string")) return "invalid escape";
    if (has("; expected end of input")) return "trailing characters";
    if (has("unexpected end of input")) {
        if (has("parsing object")) return "EOF while parsing an object";
        if (has("parsing array")) return "EOF while parsing a list";
        return "EOF while parsing a value";
    }
    if (has("invalid number")) return "invalid number";
    if (has("invalid literal")) return "expected ident";
    if (has("parsing object separator")) return "expected `:`";
    if (has("parsing object key")) return after_comma ? "trailing comma" : "key must be a string";
    if (has("parsing object")) return "expected `,` or `}`";
    if (has("parsing array")) return "expected `,` or `]`";
    if (after_comma && (has("unexpected ']'") || has("unexpected '}'"))) return "trailing comma";
    return "expected value";
}

// Builds the value and the span tree from the parser's events; refuses repeated keys and nesting
// beyond max_depth.
class SpanBuilder {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    // Without a root span, positions are used only for error texts and no span tree is built.
    SpanBuilder(std::string_view text, const std::size_t* taken, json& root, detail::JsonSpan* root_span)
        : text_(text), taken_(taken), root_(root), root_span_(root_span != nullptr ? root_span : &scratch_) {
        keep_spans_ = root_span != nullptr;
    }

    bool null() { return scalar(nullptr, *taken_); }
    bool boolean(bool value) { return scalar(value, *taken_); }
    bool number_integer(number_integer_t value) {
        std::size_t begin = value_begin();
        // "-0" is the float -0.0, as a strict reader of integers expects.
        if (value == 0 && begin < text_.size() && text_[begin] == '-') return scalar(-0.0, number_end(begin));
        return scalar(value, number_end(begin));
    }
    bool number_unsigned(number_unsigned_t value) { return scalar(value, number_end(value_begin())); }
    bool number_float(number_float_t value, const string_t& raw) {
        return scalar(value, value_begin() + raw.size());
    }
    bool string(string_t& value) { return scalar(std::move(value), *taken_); }
    bool binary(binary_t&) { return false; }

    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& name) {
        auto& [parent, parent_span] = stack_.back();
        std::size_t key_end = *taken_;
        if (parent->contains(name)) {
            error_ = "duplicate field `" + name + "`";
            error_offset_ = skip_space(text_, key_end);
            return false;
        }
        member_ = &(*parent)[name];
        member_span_ = keep_spans_ ? &parent_span->members[name] : &scratch_;
        member_span_->key_end = key_end;
        last_end_ = key_end;
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) {
        std::size_t offset = std::min(position, text_.size());
        error_ = syntax_error_text(text_, offset, error.what());
        error_offset_ = offset;
        return false;
    }

    const std::optional<std::string>& error() const { return error_; }
    std::size_t error_offset() const { return error_offset_; }

private:
    // Between two events lie only white space and one "," or ":".
    std::size_t value_begin() const {
        std::size_t at = skip_space(text_, last_end_);
        if (at < text_.size() && (text_[at] == ',' || text_[at] == ':')) at = skip_space(text_, at + 1);
        return at;
    }

    std::size_t number_end(std::size_t begin) const {
        std::size_t at = begin;
        while (at < text_.size()) {
            char c = text_[at];
            bool number_char =
                (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
            if (!number_char) break;
            ++at;
        }
        return at;
    }

    // Places a new value in its parent and returns it with its span.
    std::pair<json*, detail::JsonSpan*> place(json value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return {&root_, root_span_};
        }
        auto& [parent, parent_span] = stack_.back();
        if (parent->is_array()) {
            parent->push_back(std::move(value));
            if (!keep_spans_) return {&parent->back(), &scratch_};
            parent_span->elements.emplace_back();
            return {&parent->back(), &parent_span->elements.back()};
        }
        *member_ = std::move(value);
        return {member_, member_span_};
    }

    bool scalar(json value, std::size_t end) {
        std::size_t begin = value_begin();
        auto [node, span] = place(std::move(value));
        (void)node;
        span->begin = begin;
        span->end = end;
        last_end_ = end;
        return true;
    }

    bool open(json container) {
        std::size_t begin = *taken_ > 0 ? *taken_ - 1 : 0;
        if (stack_.size() >= max_depth) {
            error_ = "recursion limit exceeded";
            error_offset_ = begin + 1;
            return false;
        }
        auto [node, span] = place(std::move(container));
        span->begin = begin;
        stack_.emplace_back(node, span);
        last_end_ = *taken_;
        return true;
    }

    bool close() {
        stack_.back().second->end = *taken_;
        stack_.pop_back();
        last_end_ = *taken_;
        return true;
    }

    std::string_view text_;
    const std::size_t* taken_;
    json& root_;
    detail::JsonSpan scratch_;
    detail::JsonSpan* root_span_;
    bool keep_spans_ = true;
    std::vector<std::pair<json*, detail::JsonSpan*>> stack_;
    json* member_ = nullptr;
    detail::JsonSpan* member_span_ = nullptr;
    std::size_t last_end_ = 0;
    std::optional<std::string> error_;
    std::size_t error_offset_ = 0;
};

// ---- describing values in error texts ----------------------------------------------------

// Shortest round-trip digits, written as the reader's texts show floats: "1.5", "1.0", "1e20",
// "0.001", "1.8446744073709552e19".
std::string float_text(double value) {
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    char buffer[64];
    auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
    if (ec != std::errc()) return "0.0";
    std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
    std::size_t e_at = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_at))
        if (c != '.') digits.push_back(c);
    int exponent = 0;
    std::string_view exp_text = sci.substr(e_at + 1);
    if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    int length = static_cast<int>(digits.size());
    int k = exponent - (length - 1);  // exponent of the last digit
    int kk = length + k;              // 10^(kk-1) <= value < 10^kk
    std::string out = value < 0 ? "-" : "";
    if (k >= 0 && kk <= 16) {
        out += digits + std::string(static_cast<std::size_t>(kk - length), '0') + ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk)) + "." +
               digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
    } else if (length == 1) {
        out += digits + "e" + std::to_string(kk - 1);
    } else {
        out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
    }
    return out;
}

// The text in double quotes with quotes, backslashes and control characters escaped.
std::string quoted_text(std::string_view text) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        // Parsed texts are valid UTF-8; a stray byte is shown as U+FFFD.
        std::optional<DecodedChar> decoded = decode_utf8_at(text, i);
        char32_t cp = decoded ? decoded->cp : 0xFFFD;
        i += decoded ? decoded->length : 1;
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case 0:
                out += "\\0";
                break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
                    char hex[16];
                    std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(cp));
                    out += hex;
                } else {
                    append_utf8(out, cp);
                }
        }
    }
    out += "\"";
    return out;
}

std::string describe(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer:
            return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case json::value_t::number_unsigned:
            return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case json::value_t::number_float:
            return "floating point `" + float_text(value.get<double>()) + "`";
        case json::value_t::string:
            return "string " + quoted_text(value.get_ref<const std::string&>());
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

// Where a value's error is reported: after a scalar, before a container's opening bracket.
std::string value_position(const JsonNode& node) {
    const detail::JsonSpan* span = node.span();
    if (span == nullptr) return {};
    bool container = node.value().is_array() || node.value().is_object();
    return node.position_suffix(container ? span->begin : span->end);
}

CommandError invalid_value(const JsonNode& node, std::string_view expected) {
    return base::configuration_error("invalid value: " + describe(node.value()) + ", expected " +
                                     std::string(expected) + value_position(node));
}

// A JSON integer inside [min, max]; fractions and texts are refused.
base::Result<std::int64_t> read_signed(const JsonNode& node, std::int64_t min, std::int64_t max,
                                       std::string_view name) {
    const json& v = node.value();
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        std::int64_t n = v.get<std::int64_t>();
        if (n < min || n > max) return invalid_value(node, name);
        return n;
    }
    if (v.is_number_unsigned()) {
        std::uint64_t n = v.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(max)) return invalid_value(node, name);
        return static_cast<std::int64_t>(n);
    }
    return json_invalid_type(node, name);
}

base::Result<std::uint64_t> read_unsigned(const JsonNode& node, std::uint64_t max, std::string_view name) {
    const json& v = node.value();
    if (v.is_number_unsigned()) {
        std::uint64_t n = v.get<std::uint64_t>();
        if (n > max) return invalid_value(node, name);
        return n;
    }
    if (v.is_number_integer()) {
        // Values built in code hold small positive numbers as signed integers.
        std::int64_t n = v.get<std::int64_t>();
        if (n < 0 || static_cast<std::uint64_t>(n) > max) return invalid_value(node, name);
        return static_cast<std::uint64_t>(n);
    }
    return json_invalid_type(node, name);
}

}  // namespace

// ---- nodes and documents -----------------------------------------------------------------

std::optional<JsonNode> JsonNode::member(std::string_view name) const {
    if (!value_->is_object()) return std::nullopt;
    auto found = value_->find(name);
    if (found == value_->end()) return std::nullopt;
    const detail::JsonSpan* child = nullptr;
    if (span_ != nullptr) {
        auto it = span_->members.find(name);
        if (it != span_->members.end()) child = &it->second;
    }
    return JsonNode(*found, child, child != nullptr ? text_ : nullptr);
}

JsonNode JsonNode::element(std::size_t index) const {
    const detail::JsonSpan* child = nullptr;
    if (span_ != nullptr && index < span_->elements.size()) child = &span_->elements[index];
    return JsonNode((*value_)[index], child, child != nullptr ? text_ : nullptr);
}

std::string JsonNode::position_suffix(std::size_t offset) const {
    if (text_ == nullptr) return {};
    return position_text(*text_, offset);
}

std::string_view JsonNode::text() const {
    return text_ != nullptr ? std::string_view(*text_) : std::string_view();
}

JsonDocument::JsonDocument(std::unique_ptr<detail::ParsedJson> parsed) : parsed_(std::move(parsed)) {}
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;
JsonDocument::~JsonDocument() = default;

JsonNode JsonDocument::root() const {
    return JsonNode(parsed_->value, &parsed_->span, &parsed_->text);
}

const nlohmann::json& JsonDocument::value() const {
    return parsed_->value;
}

nlohmann::json JsonDocument::take_value() {
    return std::move(parsed_->value);
}

namespace {

// Parses `source` into `value` (and `span`, when given); fails with the error text.
base::TextStatus parse_into(std::string_view source, json& value, detail::JsonSpan* span) {
    // A byte order mark is not JSON.
    if (source.size() >= 3 && source.substr(0, 3) == "\xEF\xBB\xBF")
        return "expected value" + position_text(source, 1);

    std::size_t taken = 0;
    SpanBuilder builder(source, &taken, value, span);
    CountingIterator first(source.data(), source.data(), &taken);
    CountingIterator last(source.data() + source.size(), source.data(), &taken);
    bool accepted = false;
    try {
        accepted = json::sax_parse(first, last, &builder, json::input_format_t::json, true, false);
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
    // The parser takes a NUL byte for the end of the text, so whatever follows one would go unread.
    const std::size_t nul = source.find('\0');
    bool failed = !accepted || builder.error();
    if (nul != std::string_view::npos && (!failed || builder.error_offset() > nul))
        return "NUL byte" + position_text(source, nul + 1);
    if (failed) {
        std::string message = builder.error().value_or("expected value");
        return message + position_text(source, builder.error_offset());
    }
    return {};
}

}  // namespace

base::Result<JsonDocument> parse_json_document(std::string_view text) {
    auto parsed = std::make_unique<detail::ParsedJson>();
    parsed->text.assign(text);
    if (base::TextStatus read = parse_into(parsed->text, parsed->value, &parsed->span); !read)
        return base::configuration_error(std::move(read).error());
    return JsonDocument(std::move(parsed));
}

base::Result<nlohmann::json> parse_json_strict(std::string_view text) {
    json value;
    if (base::TextStatus read = parse_into(text, value, nullptr); !read)
        return base::configuration_error(std::move(read).error());
    return value;
}

// ---- single values -----------------------------------------------------------------------

base::CommandError json_invalid_type(const JsonNode& node, std::string_view expected) {
    return base::configuration_error("invalid type: " + describe(node.value()) + ", expected " +
                                     std::string(expected) + value_position(node));
}

base::CommandError json_read_error(std::string message) {
    return base::configuration_error(std::move(message));
}

base::Result<std::string> read_string(const JsonNode& node) {
    if (!node.value().is_string()) return json_invalid_type(node, "a string");
    return node.value().get<std::string>();
}

base::Result<bool> read_bool(const JsonNode& node) {
    if (!node.value().is_boolean()) return json_invalid_type(node, "a boolean");
    return node.value().get<bool>();
}

base::Result<std::int64_t> read_i64(const JsonNode& node) {
    return read_signed(node, std::numeric_limits<std::int64_t>::min(),
                       std::numeric_limits<std::int64_t>::max(), "i64");
}

base::Result<std::uint64_t> read_u64(const JsonNode& node) {
    return read_unsigned(node, std::numeric_limits<std::uint64_t>::max(), "u64");
}

base::Result<std::int32_t> read_i32(const JsonNode& node) {
    auto n = read_signed(node, std::numeric_limits<std::int32_t>::min(),
                         std::numeric_limits<std::int32_t>::max(), "i32");
    if (!n) return std::move(n).error();
    return static_cast<std::int32_t>(*n);
}

base::Result<std::uint32_t> read_u32(const JsonNode& node) {
    auto n = read_unsigned(node, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!n) return std::move(n).error();
    return static_cast<std::uint32_t>(*n);
}

base::Result<std::uint16_t> read_u16(const JsonNode& node) {
    auto n = read_unsigned(node, std::numeric_limits<std::uint16_t>::max(), "u16");
    if (!n) return std::move(n).error();
    return static_cast<std::uint16_t>(*n);
}

base::Result<std::uint8_t> read_u8(const JsonNode& node) {
    auto n = read_unsigned(node, std::numeric_limits<std::uint8_t>::max(), "u8");
    if (!n) return std::move(n).error();
    return static_cast<std::uint8_t>(*n);
}

base::Result<double> read_f64(const JsonNode& node) {
    if (!node.value().is_number()) return json_invalid_type(node, "f64");
    return node.value().get<double>();
}

base::Result<std::vector<std::string>> read_string_list(const JsonNode& node) {
    return read_list<std::string>(node, read_string);
}

base::Result<std::vector<std::int64_t>> read_i64_list(const JsonNode& node) {
    return read_list<std::int64_t>(node, read_i64);
}

base::Result<std::map<std::string, std::string>> read_string_map(const JsonNode& node) {
    if (!node.value().is_object()) return json_invalid_type(node, "a map");
    // Report the member that comes first in the text.
    std::optional<CommandError> first;
    std::size_t first_at = std::numeric_limits<std::size_t>::max();
    std::map<std::string, std::string> out;
    std::size_t rank = 0;
    for (const auto& [name, value] : node.value().items()) {
        JsonNode member = *node.member(name);
        base::Result<std::string> text = read_string(member);
        std::size_t at = member.span() != nullptr ? member.span()->begin : rank;
        ++rank;
        if (!text) {
            if (at < first_at) {
                first = text.error();
                first_at = at;
            }
            continue;
        }
        out.emplace(name, std::move(text).value());
    }
    if (first) return *first;
    return out;
}

base::Result<std::string> read_variant(const JsonNode& node, const std::vector<std::string_view>& variants) {
    base::Result<std::string> text = read_string(node);
    if (!text) return json_invalid_type(node, "a string");
    for (std::string_view variant : variants)
        if (*text == variant) return text;
    std::string expected;
    if (variants.empty()) {
        expected = "there are no variants";
    } else if (variants.size() == 1) {
        expected = "expected `" + std::string(variants[0]) + "`";
    } else if (variants.size() == 2) {
        expected = "expected `" + std::string(variants[0]) + "` or `" + std::string(variants[1]) + "`";
    } else {
        expected = "expected one of ";
        for (std::size_t i = 0; i < variants.size(); ++i) {
            if (i > 0) expected += ", ";
            expected += "`" + std::string(variants[i]) + "`";
        }
    }
    return base::configuration_error("unknown variant `" + *text + "`, " + expected + value_position(node));
}

// ---- records -----------------------------------------------------------------------------

namespace {
// Orders of errors without positions: members by name rank, then missing fields, then the
// record's own length check.
constexpr std::size_t missing_order = std::numeric_limits<std::size_t>::max() / 2;
constexpr std::size_t length_order = missing_order + 1;

std::size_t member_rank(const json& object, std::string_view name) {
    std::size_t rank = 0;
    for (auto it = object.begin(); it != object.end(); ++it, ++rank)
        if (it.key() == name) return rank;
    return rank;
}
}  // namespace

RecordReader::RecordReader(const JsonNode& node, std::string_view record_name, std::vector<JsonField> fields,
                           ArrayForm array_form)
    : node_(node), record_name_("struct " + std::string(record_name)), fields_(std::move(fields)) {
    const json& value = node_.value();
    if (value.is_array() && array_form == ArrayForm::accepted) {
        array_form_ = true;
        if (value.size() > fields_.size()) {
            if (node_.has_positions()) {
                std::size_t at = node_.span()->elements[fields_.size()].begin;
                record(base::configuration_error("trailing characters" + node_.position_suffix(at + 1)), at);
            } else {
                record(base::configuration_error("invalid length " + std::to_string(value.size()) +
                                                 ", expected fewer elements in array"),
                       length_order);
            }
        }
        return;
    }
    if (!value.is_object()) {
        record(json_invalid_type(node_, record_name_), 0);
        return;
    }
    for (const JsonField& field : fields_) {
        if (field.alias.empty()) continue;
        std::optional<JsonNode> first = node_.member(field.name);
        std::optional<JsonNode> second = node_.member(field.alias);
        if (!first || !second) continue;
        std::string message = "duplicate field `" + std::string(field.name) + "`";
        if (node_.has_positions()) {
            std::size_t key_end = std::max(first->span()->key_end, second->span()->key_end);
            std::size_t at = skip_space(node_.text(), key_end);
            record(base::configuration_error(message + node_.position_suffix(at)), key_end);
        } else {
            std::size_t rank = std::max(member_rank(value, field.name), member_rank(value, field.alias));
            record(base::configuration_error(message), rank);
        }
    }
}

const JsonField* RecordReader::find_field(std::string_view name) const {
    for (const JsonField& field : fields_)
        if (field.name == name) return &field;
    return nullptr;
}

void RecordReader::record(base::CommandError error, std::size_t order) {
    if (error_ && error_->order <= order) return;
    error_ = PendingError{std::move(error), order};
}

std::size_t RecordReader::order_of(const JsonNode& where) const {
    if (where.span() != nullptr) return where.span()->begin;
    // Without positions: the member's rank by name, or the element's index.
    const json& value = node_.value();
    if (value.is_object()) {
        std::size_t rank = 0;
        for (auto it = value.begin(); it != value.end(); ++it, ++rank)
            if (&*it == &where.value()) return rank;
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i)
            if (&value[i] == &where.value()) return i;
    }
    return 0;
}

void RecordReader::missing(const JsonField& field) {
    std::size_t end = node_.span() != nullptr ? node_.span()->end : 0;
    if (array_form_) {
        std::string message = "invalid length " + std::to_string(node_.value().size()) + ", expected " +
                              record_name_ + " with " + std::to_string(fields_.size()) + " elements";
        record(base::configuration_error(message + node_.position_suffix(end)),
               node_.has_positions() ? end : length_order);
        return;
    }
    record(base::configuration_error("missing field `" + std::string(field.name) + "`" +
                                     node_.position_suffix(end)),
           node_.has_positions() ? end : missing_order);
}

std::optional<JsonNode> RecordReader::node(std::string_view name) {
    const json& value = node_.value();
    const JsonField* field = find_field(name);
    if (field == nullptr) {
        record(base::configuration_error("field `" + std::string(name) + "` is not declared for " +
                                         record_name_),
               0);
        return std::nullopt;
    }
    if (array_form_) {
        std::size_t index = static_cast<std::size_t>(field - fields_.data());
        if (index >= value.size()) return std::nullopt;
        return node_.element(index);
    }
    if (!value.is_object()) return std::nullopt;
    if (std::optional<JsonNode> found = node_.member(field->name)) return found;
    if (!field->alias.empty()) return node_.member(field->alias);
    return std::nullopt;
}

std::optional<JsonNode> RecordReader::required_node(std::string_view name) {
    bool shape_ok = array_form_ || node_.value().is_object();
    std::optional<JsonNode> found = node(name);
    if (!found && shape_ok) {
        if (const JsonField* field = find_field(name)) missing(*field);
    }
    return found;
}

std::optional<JsonNode> RecordReader::node_or_null(std::string_view name) {
    std::optional<JsonNode> found = node(name);
    if (found && found->value().is_null()) return std::nullopt;
    return found;
}

void RecordReader::fail(base::CommandError error, const JsonNode& where) {
    record(std::move(error), order_of(where));
}

base::Status RecordReader::status() const {
    if (error_) return error_->error;
    return {};
}

namespace {

base::Result<json> read_any(const JsonNode& node) {
    return node.value();
}

base::Result<std::vector<std::string>> read_strings(const JsonNode& node) {
    return read_string_list(node);
}

base::Result<std::vector<std::int64_t>> read_i64s(const JsonNode& node) {
    return read_i64_list(node);
}

}  // namespace

// clang-format off
void RecordReader::required(std::string_view name, std::string& out) { read_into(required_node(name), out, read_string); }
void RecordReader::required(std::string_view name, bool& out) { read_into(required_node(name), out, read_bool); }
void RecordReader::required(std::string_view name, std::int64_t& out) { read_into(required_node(name), out, read_i64); }
void RecordReader::required(std::string_view name, std::uint64_t& out) { read_into(required_node(name), out, read_u64); }
void RecordReader::required(std::string_view name, std::int32_t& out) { read_into(required_node(name), out, read_i32); }
void RecordReader::required(std::string_view name, std::uint32_t& out) { read_into(required_node(name), out, read_u32); }
void RecordReader::required(std::string_view name, std::uint16_t& out) { read_into(required_node(name), out, read_u16); }
void RecordReader::required(std::string_view name, double& out) { read_into(required_node(name), out, read_f64); }
void RecordReader::required(std::string_view name, json& out) { read_into(required_node(name), out, read_any); }
void RecordReader::required(std::string_view name, std::vector<std::string>& out) { read_into(required_node(name), out, read_strings); }
void RecordReader::required(std::string_view name, std::vector<std::int64_t>& out) { read_into(required_node(name), out, read_i64s); }

void RecordReader::optional(std::string_view name, std::string& out) { read_into(node(name), out, read_string); }
void RecordReader::optional(std::string_view name, bool& out) { read_into(node(name), out, read_bool); }
void RecordReader::optional(std::string_view name, std::int64_t& out) { read_into(node(name), out, read_i64); }
void RecordReader::optional(std::string_view name, std::uint64_t& out) { read_into(node(name), out, read_u64); }
void RecordReader::optional(std::string_view name, std::int32_t& out) { read_into(node(name), out, read_i32); }
void RecordReader::optional(std::string_view name, std::uint32_t& out) { read_into(node(name), out, read_u32); }
void RecordReader::optional(std::string_view name, std::uint16_t& out) { read_into(node(name), out, read_u16); }
void RecordReader::optional(std::string_view name, double& out) { read_into(node(name), out, read_f64); }
void RecordReader::optional(std::string_view name, json& out) { read_into(node(name), out, read_any); }
void RecordReader::optional(std::string_view name, std::vector<std::string>& out) { read_into(node(name), out, read_strings); }
void RecordReader::optional(std::string_view name, std::vector<std::int64_t>& out) { read_into(node(name), out, read_i64s); }

void RecordReader::optional(std::string_view name, std::optional<std::string>& out) { out.reset(); read_into(node_or_null(name), out, read_string); }
void RecordReader::optional(std::string_view name, std::optional<bool>& out) { out.reset(); read_into(node_or_null(name), out, read_bool); }
void RecordReader::optional(std::string_view name, std::optional<std::int64_t>& out) { out.reset(); read_into(node_or_null(name), out, read_i64); }
void RecordReader::optional(std::string_view name, std::optional<std::uint64_t>& out) { out.reset(); read_into(node_or_null(name), out, read_u64); }
void RecordReader::optional(std::string_view name, std::optional<std::int32_t>& out) { out.reset(); read_into(node_or_null(name), out, read_i32); }
void RecordReader::optional(std::string_view name, std::optional<std::uint32_t>& out) { out.reset(); read_into(node_or_null(name), out, read_u32); }
void RecordReader::optional(std::string_view name, std::optional<double>& out) { out.reset(); read_into(node_or_null(name), out, read_f64); }
void RecordReader::optional(std::string_view name, std::optional<json>& out) { out.reset(); read_into(node_or_null(name), out, read_any); }
void RecordReader::optional(std::string_view name, std::optional<std::vector<std::string>>& out) { out.reset(); read_into(node_or_null(name), out, read_strings); }
void RecordReader::optional(std::string_view name, std::optional<std::vector<std::int64_t>>& out) { out.reset(); read_into(node_or_null(name), out, read_i64s); }
// clang-format on

}  // namespace varnel::util
