#pragma once

// Environment assignment files as desktop sessions read them ($XDG_CONFIG_HOME/environment.d/*.conf,
// /etc/environment), by the session manager's rules: "NAME=value" lines, '#' or ';' comments,
// blank lines, values in single or double quotes (only at the start of a value or right after a
// closing quote) or bare with backslash escapes; a backslash at the end of a line continues it, a
// comment's too (newer session managers end such a comment at its line break); "\r" ends a line
// as "\n" does; a line whose name is not valid is skipped once its value has been read, however
// many lines that takes. References to other variables ("$OTHER") are kept as written.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"

namespace varnel::purify {

struct EnvironmentAssignment {
    std::string name;
    std::string value;
    // The bytes of the whole assignment in the file, its line break included.
    std::size_t begin = 0;
    std::size_t end = 0;
};

std::vector<EnvironmentAssignment> parse_environment_assignments(std::string_view text);

// `NAME="value"` with the characters that are special inside double quotes escaped, and a line break.
std::string format_environment_assignment(std::string_view name, std::string_view value);

// The "*.conf" files of a folder in the order they are read (by file name); none when it cannot be listed.
std::vector<std::filesystem::path> environment_conf_files(const std::filesystem::path& folder);

// Every name with the value in force after reading these files in order (a later assignment wins).
std::map<std::string, std::string> assignments_in_force(const std::vector<std::filesystem::path>& files);

// The value in force for `name` in these files read in order.
std::optional<std::string> effective_value(const std::vector<std::filesystem::path>& files,
                                           std::string_view name);
// The same from assignments already read with assignments_in_force().
std::optional<std::string> effective_value(const std::map<std::string, std::string>& in_force,
                                           std::string_view name);

}  // namespace varnel::purify
