#include "local_bridge/json_text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace varnel::bridge {

namespace {

// Eight bytes at a time: these tell whether any byte of a word is special, so runs of ordinary
// text inside strings are skipped quickly.
constexpr std::uint64_t ones = 0x0101010101010101ULL;
constexpr std::uint64_t high_bits = 0x8080808080808080ULL;

std::uint64_t load_word(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// Non-zero exactly when some byte of `word` is below `bound` (at most 128).
std::uint64_t any_byte_below(std::uint64_t word, std::uint64_t bound) {
    return (word - ones * bound) & ~word & high_bits;
}

std::uint64_t any_byte_equal(std::uint64_t word, char c) {
    return any_byte_below(word ^ (ones * static_cast<unsigned char>(c)), 1);
}

}  // namespace

namespace {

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

}  // namespace

JsonTextKind classify_json_text(std::string_view text) {
    JsonShape shape;
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &shape, nlohmann::json::input_format_t::json,
                                   true)) {
        return JsonTextKind::invalid;
    }
    return shape.top_is_object ? JsonTextKind::object : JsonTextKind::other;
}

std::optional<nlohmann::json> parse_json_text(std::string_view text) {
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
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;  // start of the bytes still to copy unchanged
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.size() - i >= 8) {
            const std::uint64_t word = load_word(text.data() + i);
            if ((any_byte_below(word, 0x20) | any_byte_equal(word, '"') | any_byte_equal(word, '\\')) == 0) {
                i += 7;
                continue;
            }
        }
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (byte) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default:
                out.append("\\u00");
                out.push_back(hex[byte >> 4]);
                out.push_back(hex[byte & 0x0F]);
        }
    }
    out.append(text.data() + run, text.size() - run);
    out.push_back('"');
}

}  // namespace varnel::bridge
