#include "local_bridge/json_text.hpp"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "local_bridge/json_scan.hpp"

namespace varnel::bridge {

namespace {

// How many bytes longer each byte gets when written inside a JSON string.
constexpr std::array<std::uint8_t, 256> make_escape_extra() {
    std::array<std::uint8_t, 256> extra{};
    for (int c = 0; c < 0x20; ++c) extra[c] = 5;  // \u00XX
    for (const char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) extra[static_cast<unsigned char>(c)] = 1;
    return extra;
}

constexpr std::array<std::uint8_t, 256> escape_extra = make_escape_extra();

std::size_t nesting_depth(const nlohmann::json& root) {
    // Iterative, since deep nesting is exactly what is being looked for.
    std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&root, 0}};
    std::size_t deepest = 0;
    while (!pending.empty()) {
        const auto [value, depth] = pending.back();
        pending.pop_back();
        if (!value->is_structured()) continue;
        deepest = std::max(deepest, depth + 1);
        for (const auto& child : *value) {
            if (child.is_structured()) pending.emplace_back(&child, depth + 1);
        }
    }
    return deepest;
}

// Follows the parser's events without building anything: nesting depth and the kind of the top value.
class JsonShape : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return top(false); }
    bool boolean(bool) override { return top(false); }
    bool number_integer(number_integer_t) override { return top(false); }
    bool number_unsigned(number_unsigned_t) override { return top(false); }
    bool number_float(number_float_t, const string_t&) override { return top(false); }
    bool string(string_t&) override { return top(false); }
    bool binary(binary_t&) override { return top(false); }
    bool start_object(std::size_t) override { return open(true); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

    bool top_is_object = false;

private:
    bool top(bool is_object) {
        if (depth_ == 0) top_is_object = is_object;
        return true;
    }
    bool open(bool is_object) {
        top(is_object);
        return ++depth_ <= max_json_nesting;
    }
    bool close() {
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;
};

// Builds the value from simdjson's parse: the same value the full parser builds for every text both
// accept, at a fraction of the cost for long texts (a completed answer repeats its whole output).
// False when the value nests deeper than allowed.
bool copy_value(simdjson::dom::element element, nlohmann::json& out, std::size_t depth) {
    using simdjson::dom::element_type;
    switch (element.type()) {
        case element_type::ARRAY: {
            if (depth + 1 > max_json_nesting) return false;
            out = nlohmann::json::array();
            for (simdjson::dom::element child : simdjson::dom::array(element)) {
                out.emplace_back();
                if (!copy_value(child, out.back(), depth + 1)) return false;
            }
            return true;
        }
        case element_type::OBJECT: {
            if (depth + 1 > max_json_nesting) return false;
            out = nlohmann::json::object();
            // A repeated key keeps its last value, as the full parser's does.
            for (simdjson::dom::key_value_pair field : simdjson::dom::object(element)) {
                if (!copy_value(field.value, out[std::string(field.key)], depth + 1)) return false;
            }
            return true;
        }
        case element_type::INT64: {
            // The full parser keeps numbers without a sign as unsigned.
            const std::int64_t number = std::int64_t(element);
            if (number >= 0) {
                out = static_cast<std::uint64_t>(number);
            } else {
                out = number;
            }
            return true;
        }
        case element_type::UINT64:
            out = std::uint64_t(element);
            return true;
        case element_type::DOUBLE:
            out = double(element);
            return true;
        case element_type::STRING:
            out = std::string(std::string_view(element));
            return true;
        case element_type::BOOL:
            out = bool(element);
            return true;
        case element_type::NULL_VALUE:
            out = nullptr;
            return true;
    }
    return false;
}

// None when simdjson refuses the text (the full parser then decides: it also takes integers
// beyond 64 bits and a leading byte-order mark) or the value nests too deeply.
std::optional<nlohmann::json> fast_parse(std::string_view text) {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(text.data(), text.size(), true).get(root)) return std::nullopt;
    nlohmann::json value;
    if (!copy_value(root, value, 0)) return std::nullopt;
    return value;
}

}  // namespace

JsonTextKind classify_json_text(std::string_view text) {
    if (const std::optional<JsonTextKind> quick = quick_json_kind(text)) return *quick;
    JsonShape shape;
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &shape, nlohmann::json::input_format_t::json,
                                   true)) {
        return JsonTextKind::invalid;
    }
    return shape.top_is_object ? JsonTextKind::object : JsonTextKind::other;
}

std::optional<nlohmann::json> parse_json_text(std::string_view text) {
    if (std::optional<nlohmann::json> parsed = fast_parse(text)) return parsed;
    nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded() || nesting_depth(value) > max_json_nesting) return std::nullopt;
    return value;
}

std::optional<std::string> dump_compact(const nlohmann::json& value) {
    try {
        return value.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

void append_json_string(std::string& out, std::string_view text) {
    // The escaped length first, then the text written into place.
    std::size_t extra = 0;
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        if (text.size() - i >= 8 && is_plain_string_word(text.data() + i)) {
            i += 7;
            continue;
        }
        extra += escape_extra[static_cast<unsigned char>(text[i])];
    }

    const std::size_t start = out.size();
    out.resize(start + text.size() + extra + 2);
    char* write = out.data() + start;
    *write++ = '"';
    if (extra == 0) {
        std::memcpy(write, text.data(), text.size());
        write += text.size();
    } else {
        for (const char c : text) {
            const auto byte = static_cast<unsigned char>(c);
            if (escape_extra[byte] == 0) {
                *write++ = c;
                continue;
            }
            *write++ = '\\';
            switch (byte) {
                case '"':
                    *write++ = '"';
                    break;
                case '\\':
                    *write++ = '\\';
                    break;
                case '\b':
                    *write++ = 'b';
                    break;
                case '\f':
                    *write++ = 'f';
                    break;
                case '\n':
                    *write++ = 'n';
                    break;
                case '\r':
                    *write++ = 'r';
                    break;
                case '\t':
                    *write++ = 't';
                    break;
                default:
                    static constexpr char hex[] = "0123456789abcdef";
                    *write++ = 'u';
                    *write++ = '0';
                    *write++ = '0';
                    *write++ = hex[byte >> 4];
                    *write++ = hex[byte & 0x0F];
            }
        }
    }
    *write = '"';
}

}  // namespace varnel::bridge
