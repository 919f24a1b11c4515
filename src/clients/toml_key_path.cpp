/*
 * Walks one line from left to right with a single offset, `at`, which the reading helpers move on:
 * opening brackets, keys separated by dots, closing brackets, then what trails them. Bare and
 * single-quoted keys are cut straight from the text, while double-quoted ones go through toml++.
 * The first step that does not fit ends the walk with no header.
 */
#include "clients/toml_key_path.hpp"

#include <toml++/toml.h>

namespace varnel::clients {
namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool is_bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::size_t skip_blanks(std::string_view text, std::size_t at) {
    while (at < text.size() && is_blank(text[at])) ++at;
    return at;
}

// The parser decodes the escapes itself, so the key reads exactly as the document's key does.
std::optional<std::string> decode_basic_string(std::string_view quoted) {
    try {
        // The quotes are still on, so this is a complete document of one pair.
        const toml::table parsed = toml::parse("k = " + std::string(quoted));
        if (std::optional<std::string> value = parsed["k"].value<std::string>()) return value;
    } catch (const toml::parse_error&) {
        // Not a string the parser takes: no key.
    }
    return std::nullopt;
}

// One key starting at `at`, which moves past it.
std::optional<std::string> read_key(std::string_view text, std::size_t& at) {
    if (at >= text.size()) return std::nullopt;
    if (text[at] == '\'') {
        const std::size_t close = text.find('\'', at + 1);
        if (close == std::string_view::npos) return std::nullopt;
        std::string key(text.substr(at + 1, close - at - 1));
        at = close + 1;
        return key;
    }
    if (text[at] == '"') {
        // A backslash takes the next character along, so `\"` does not close the key. One that
        // ends the line can push `close` past the size, hence the >= below.
        std::size_t close = at + 1;
        while (close < text.size() && text[close] != '"') close += text[close] == '\\' ? 2 : 1;
        if (close >= text.size()) return std::nullopt;
        std::optional<std::string> key = decode_basic_string(text.substr(at, close + 1 - at));
        at = close + 1;
        return key;
    }
    std::size_t end = at;
    while (end < text.size() && is_bare_key_char(text[end])) ++end;
    // No key character at all, as in `[]` or `[a..b]`.
    if (end == at) return std::nullopt;
    std::string key(text.substr(at, end - at));
    at = end;
    return key;
}

}  // namespace

std::optional<TomlHeaderLine> read_toml_header_line(std::string_view line) {
    std::size_t at = skip_blanks(line, 0);
    if (at >= line.size() || line[at] != '[') return std::nullopt;
    TomlHeaderLine header;
    // The two brackets must touch: in `[ [a]]` the second is read as the start of a key, which
    // fails.
    header.is_array = at + 1 < line.size() && line[at + 1] == '[';
    at += header.is_array ? 2 : 1;
    while (true) {
        at = skip_blanks(line, at);
        std::optional<std::string> key = read_key(line, at);
        if (!key) return std::nullopt;
        header.path.push_back(std::move(*key));
        at = skip_blanks(line, at);
        if (at >= line.size() || line[at] != '.') break;
        ++at;
    }
    const std::string_view closing = header.is_array ? "]]" : "]";
    // `at` is at most the line's size, so substr cannot throw; a line cut short gives a shorter
    // piece that does not match.
    if (line.substr(at, closing.size()) != closing) return std::nullopt;
    at = skip_blanks(line, at + closing.size());
    if (at < line.size() && line[at] != '#') return std::nullopt;
    return header;
}

}  // namespace varnel::clients
