/*
 * Turns TOML text into lines and tables back into lines, so that an edit can touch single lines
 * and leave the rest byte for byte. Splitting keeps each line's own ending beside its content, and
 * the parsed tree's source positions then tell which lines merely continue a value. Header reading
 * looks at one line alone, so those marks are needed to tell a real header from text inside a
 * multi-line value. In the other direction a table is written recursively, and one value of an
 * unsupported kind gives up the whole table.
 */
#include "clients/toml_text_lines.hpp"

#include <algorithm>

#include "clients/toml_key_path.hpp"
#include "clients/toml_text_edit.hpp"

namespace varnel::clients::toml_lines {
namespace {

// An empty key is not bare, so it comes out quoted. A dot is not bare either: "a.b" left unquoted
// would read as two keys.
bool is_bare_key(std::string_view key) {
    if (key.empty()) return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-';
    });
}

// An empty array has no element to stand under a header, so it counts as a plain value. The first
// element decides for the rest.
bool is_array_of_header_tables(const toml::array& array) {
    if (!array.is_array_of_tables() || array.empty()) return false;
    return !array.front().as_table()->is_inline();
}

std::optional<std::string> value_text(const toml::node& value) {
    if (const auto* text = value.as_string()) return toml_quoted(text->get());
    if (const auto* flag = value.as_boolean()) return std::string(flag->get() ? "true" : "false");
    if (const auto* number = value.as_integer()) return std::to_string(number->get());
    return std::nullopt;
}

std::string header_text(const std::vector<std::string>& path) {
    std::string header = "[";
    for (std::size_t i = 0; i < path.size(); ++i) header += (i > 0 ? "." : "") + key_text(path[i]);
    return header + "]";
}

// The table under its header, then each of its sub-tables under its own, set apart by a blank line.
// A table that holds only sub-tables needs no header of its own.
bool add_table_lines(std::vector<std::string>& lines, std::vector<std::string>& path,
                     const toml::table& table) {
    // all_of is true for an empty table, hence the separate check: without it an empty table would
    // get no header and vanish from the text.
    const bool only_tables =
        !table.empty() && std::all_of(table.begin(), table.end(), [](const auto& member) {
            return member.second.is_table() && !member.second.as_table()->is_inline();
        });
    if (!only_tables) lines.push_back(header_text(path));
    // Held back until the table's own keys are written: a key line after a sub-table's header
    // would belong to that sub-table.
    std::vector<std::pair<std::string, const toml::table*>> sub_tables;
    for (auto&& [key, value] : table) {
        if (const toml::table* sub = value.as_table(); sub != nullptr && !sub->is_inline()) {
            sub_tables.emplace_back(std::string(key.str()), sub);
            continue;
        }
        std::optional<std::string> text = value_text(value);
        if (!text) return false;
        lines.push_back(key_text(key.str()) + " = " + *text);
    }
    for (const auto& [key, sub] : sub_tables) {
        if (!lines.empty()) lines.emplace_back();
        path.push_back(key);
        const bool added = add_table_lines(lines, path, *sub);
        // Popped before the result is looked at, so the shared path is restored on failure too.
        path.pop_back();
        if (!added) return false;
    }
    return true;
}

}  // namespace

// Joining every text and end gives the input back. "a\r\nb" becomes {"a", "\r\n"} and {"b", ""}; a
// final newline adds no empty line after it.
std::vector<Line> split_lines(std::string_view text) {
    std::vector<Line> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t newline = text.find('\n', start);
        if (newline == std::string_view::npos) {
            lines.push_back(Line{std::string(text.substr(start)), ""});
            break;
        }
        std::size_t content_end = newline;
        if (content_end > start && text[content_end - 1] == '\r') --content_end;
        lines.push_back(Line{std::string(text.substr(start, content_end - start)),
                             std::string(text.substr(content_end, newline + 1 - content_end))});
        start = newline + 1;
    }
    return lines;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool is_blank_or_comment(const Line& line) {
    const std::string_view text = trim(line.text);
    return text.empty() || text.front() == '#';
}

std::string key_text(std::string_view key) {
    return is_bare_key(key) ? std::string(key) : toml_quoted(key);
}

void mark_continuations(const toml::node& node, std::vector<bool>& inside) {
    if (const toml::table* table = node.as_table(); table && !table->is_inline()) {
        for (auto&& [key, value] : *table) mark_continuations(value, inside);
        return;
    }
    if (const toml::array* array = node.as_array(); array && is_array_of_header_tables(*array)) {
        for (const toml::node& element : *array) mark_continuations(element, inside);
        return;
    }
    const toml::source_region& where = node.source();
    for (std::size_t line = where.begin.line + 1; line <= where.end.line && line <= inside.size(); ++line) {
        inside[line - 1] = true;
    }
}

std::optional<Header> read_header(std::size_t index, const Line& line) {
    std::optional<TomlHeaderLine> read = read_toml_header_line(line.text);
    if (!read) return std::nullopt;
    return Header{index, std::move(read->path), read->is_array};
}

// Equal paths match, as does an empty prefix. The size check comes first because std::equal would
// otherwise read past a shorter path.
bool starts_with_path(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
    return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

std::size_t byte_of_column(const std::string& text, std::size_t column) {
    std::size_t offset = 0;
    // Each step passes one lead byte and its UTF-8 continuation bytes: in "é=1", column 2 is byte
    // 2. A column past the end gives the text's size.
    for (std::size_t seen = 1; seen < column && offset < text.size(); ++seen) {
        ++offset;
        while (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) ++offset;
    }
    return offset;
}

std::optional<std::vector<std::string>> table_lines(std::vector<std::string> path, const toml::table& table) {
    std::vector<std::string> lines;
    // Lines gathered before a failure are dropped, so no partly written table gets out.
    if (!add_table_lines(lines, path, table)) return std::nullopt;
    return lines;
}

}  // namespace varnel::clients::toml_lines
