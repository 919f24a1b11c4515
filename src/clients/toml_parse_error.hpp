#pragma once

// What a user needs to find and mend a TOML file the parser refused. Codex reads some forms of
// TOML 1.1 that the parser (TOML 1.0) does not; such a file cannot be edited here, and the
// message names the form so that the user can write it the 1.0 way.

#include <filesystem>
#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace varnel::clients {

// The TOML 1.1 forms the parser refuses and Codex reads, by the names the program's answers use.
inline constexpr std::string_view toml_inline_table_trailing_comma = "inline-table-trailing-comma";
inline constexpr std::string_view toml_inline_table_line_break = "inline-table-line-break";
inline constexpr std::string_view toml_escape_e = "escape-e";
inline constexpr std::string_view toml_escape_x = "escape-x";
inline constexpr std::string_view toml_time_without_seconds = "time-without-seconds";
inline constexpr std::string_view toml_date_time_without_seconds = "date-time-without-seconds";

// What is wrong on the failing line as parts, for a reader that words it in its own language: the
// TOML 1.1 form (one of the names above; empty when the line shows none), the form as the file
// writes it and what to write instead where they vary ("\\x1b" and "\\u001B", "07:32" and
// "07:32:00"), and the parser's own description.
struct TomlParseProblem {
    std::string construct;
    std::string written;
    std::string replacement;
    std::string description;
};

TomlParseProblem toml_parse_problem(std::string_view text, const toml::parse_error& error);

// What is wrong on the failing line, without the file and line: the TOML 1.1 form found there and
// how to write it instead, or the parser's own description.
std::string describe_toml_parse_problem(std::string_view text, const toml::parse_error& error);

// "~/.codex/config.toml line 4: " followed by the TOML 1.1 form found on the failing line and
// how to write it instead, or by the parser's own description when the line shows no such form.
std::string describe_toml_parse_error(const std::filesystem::path& path, std::string_view text,
                                      const toml::parse_error& error);

}  // namespace varnel::clients
