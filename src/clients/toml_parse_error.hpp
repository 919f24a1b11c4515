#pragma once

// What a user needs to find and mend a TOML file the parser refused. Codex reads some forms of
// TOML 1.1 that the parser (TOML 1.0) does not; such a file cannot be edited here, and the
// message names the form so that the user can write it the 1.0 way.

#include <filesystem>
#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace varnel::clients {

// What is wrong on the failing line, without the file and line: the TOML 1.1 form found there and
// how to write it instead, or the parser's own description.
std::string describe_toml_parse_problem(std::string_view text, const toml::parse_error& error);

// "~/.codex/config.toml line 4: " followed by the TOML 1.1 form found on the failing line and
// how to write it instead, or by the parser's own description when the line shows no such form.
std::string describe_toml_parse_error(const std::filesystem::path& path, std::string_view text,
                                      const toml::parse_error& error);

}  // namespace varnel::clients
