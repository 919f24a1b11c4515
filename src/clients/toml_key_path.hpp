#pragma once

// Reading the keys of a TOML table header on its own line, the way the parser reads them, so that
// a line editor can tell which table a `[header]` opens.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::clients {

// The path of a `[a.b]` or `[[a.b]]` line.
struct TomlHeaderLine {
    std::vector<std::string> path;
    bool is_array = false;
};

// The header a line holds: keys bare, in double quotes (escapes decoded) or in single quotes,
// blanks around the brackets and the dots, and an optional comment after it. None when the line
// is not such a header.
std::optional<TomlHeaderLine> read_toml_header_line(std::string_view line);

}  // namespace varnel::clients
