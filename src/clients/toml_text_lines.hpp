#pragma once

// A TOML file's text line by line, as its line editor reads and writes it: the lines with their
// ends, the table headers among them, the lines that only continue a value, and a table written
// as lines of its own.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

namespace varnel::clients::toml_lines {

struct Line {
    std::string text;
    std::string end;  // "\n", "\r\n", or empty for a last line without one
};

// A `[a.b]` or `[[a.b]]` line: where it stands and the table it opens.
struct Header {
    std::size_t line;
    std::vector<std::string> path;
    bool is_array = false;
};

std::vector<Line> split_lines(std::string_view text);

// Without the blanks and tabs at either end.
std::string_view trim(std::string_view text);

bool is_blank_or_comment(const Line& line);

// A key as a TOML file writes it: bare where it can be, else quoted.
std::string key_text(std::string_view key);

// Marks in `inside` (a flag per line of the text the node was parsed from) the lines inside a value
// that spans several (a multi-line string, array or inline table): they may look like headers or
// comments and are neither. Tables (and arrays of them) that stand under headers are made of lines
// of their own and are walked, not marked.
void mark_continuations(const toml::node& node, std::vector<bool>& inside);

// The header a line holds; none when the line is not a header.
std::optional<Header> read_header(std::size_t index, const Line& line);

bool starts_with_path(const std::vector<std::string>& path, const std::vector<std::string>& prefix);

// The byte offset of a 1-based column counted in code points.
std::size_t byte_of_column(const std::string& text, std::size_t column);

// The table under its header with its sub-tables under theirs; none when a value is one the editor
// does not write (a float, a date, an array, an inline table).
std::optional<std::vector<std::string>> table_lines(std::vector<std::string> path, const toml::table& table);

}  // namespace varnel::clients::toml_lines
