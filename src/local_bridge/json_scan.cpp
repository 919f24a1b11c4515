#include "local_bridge/json_scan.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

#include "util/text.hpp"

namespace varnel::bridge {

namespace {

// Integer parts longer than this could overflow a double; the parser decides those.
constexpr std::size_t max_quick_digits = 300;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

class Scanner {
public:
    explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    std::optional<JsonTextKind> run() {
        skip_space();
        if (p_ == end_) return std::nullopt;
        const bool top_is_object = *p_ == '{';
        if (!value()) return std::nullopt;
        skip_space();
        if (p_ != end_) return std::nullopt;
        return top_is_object ? JsonTextKind::object : JsonTextKind::other;
    }

private:
    // One value, iteratively: `open_` holds the containers entered and not yet left.
    bool value() {
        for (;;) {
            skip_space();
            if (p_ == end_) return false;
            const char c = *p_;
            if (c == '{' || c == '[') {
                if (open_.size() >= max_json_nesting) return false;
                open_.push_back(c);
                ++p_;
                skip_space();
                if (p_ < end_ && *p_ == (c == '{' ? '}' : ']')) {
                    ++p_;
                    open_.pop_back();
                } else if (c == '{') {
                    if (!member_key()) return false;
                    continue;
                } else {
                    continue;
                }
            } else if (c == '"') {
                if (!string()) return false;
            } else if (c == '-' || is_digit(c)) {
                if (!number()) return false;
            } else if (!literal()) {
                return false;
            }
            // After a value: close containers or move to the next element.
            for (;;) {
                if (open_.empty()) return true;
                skip_space();
                if (p_ == end_) return false;
                const char container = open_.back();
                if (*p_ == ',') {
                    ++p_;
                    if (container == '{' && !member_key()) return false;
                    break;
                }
                if (*p_ != (container == '{' ? '}' : ']')) return false;
                ++p_;
                open_.pop_back();
            }
        }
    }

    bool member_key() {
        skip_space();
        if (p_ == end_ || *p_ != '"' || !string()) return false;
        skip_space();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        return true;
    }

    bool string() {
        ++p_;  // opening quote
        while (p_ < end_) {
            if (end_ - p_ >= 8 && is_plain_string_word(p_)) {
                p_ += 8;
                continue;
            }
            const auto c = static_cast<unsigned char>(*p_++);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c == '\\') {
                if (p_ == end_) return false;
                const char escaped = *p_++;
                if (std::strchr("\"\\/bfnrt", escaped) == nullptr || escaped == '\0') return false;
            }
        }
        return false;
    }

    bool number() {
        if (*p_ == '-') ++p_;
        if (p_ == end_ || !is_digit(*p_)) return false;
        const char* digits = p_;
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ < end_ && is_digit(*p_)) ++p_;
        }
        if (static_cast<std::size_t>(p_ - digits) > max_quick_digits) return false;
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (p_ == end_ || !is_digit(*p_)) return false;
            while (p_ < end_ && is_digit(*p_)) ++p_;
        }
        return p_ == end_ || (*p_ != 'e' && *p_ != 'E');
    }

    bool literal() {
        for (const std::string_view word : {"true", "false", "null"}) {
            if (static_cast<std::size_t>(end_ - p_) >= word.size() &&
                std::memcmp(p_, word.data(), word.size()) == 0) {
                p_ += word.size();
                return true;
            }
        }
        return false;
    }

    void skip_space() {
        while (p_ < end_ && is_space(*p_)) ++p_;
    }

    const char* p_;
    const char* end_;
    std::vector<char> open_;
};

}  // namespace

std::optional<JsonTextKind> quick_json_kind(std::string_view text) {
    // Strings may hold any well-formed UTF-8; checking it all at once keeps the scanner byte-simple.
    if (!util::is_valid_utf8(text)) return std::nullopt;
    return Scanner(text).run();
}

}  // namespace varnel::bridge
