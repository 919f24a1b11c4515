#pragma once

// Edits of a TOML file made on its text, so that every line the edit does not need to touch
// stays as the user wrote it (comments, blank lines, quoting, order). Edited in place: a top-level
// `key = value`, and a table under its own `[a.b]` header; a removal also takes a table written
// with dotted keys (`a.b.key = ...` lines, wherever they stand) or as a `key = { ... }` of its own.
// Anything else (a table inside an inline table, a dotted-key table to replace, a dotted key where
// a value is set) makes the edit refuse, and the file is written anew.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "base/errors.hpp"

namespace varnel::clients {

// One top-level key set to a text, or removed when `value` is none.
struct TomlRootEdit {
    std::string key;
    std::optional<std::string> value;
};

// A table at a path (for example {"model_providers", "morvale"}): replaced whole by `table`,
// appended at the end of the file when absent, or removed when `table` is none. Its sub-tables go
// with it, wherever in the file they stand.
struct TomlTableEdit {
    std::vector<std::string> path;
    std::optional<toml::table> table;
    // Another text of the file that holds the absent table as `table` (a backup's copy): the table
    // is written as that text has it (its lines, comments and key order), between the same
    // neighbouring tables when they still stand together, else at the end.
    std::optional<std::string> from_text = std::nullopt;
};

struct TomlTextEdits {
    std::vector<TomlRootEdit> root;  // new keys are added in this order
    std::optional<TomlTableEdit> table;
};

// The text with the edits made; none when one of them cannot be made line by line. Keys that
// already hold the wanted value, and a table equal to the wanted one, are left untouched. A parent
// table left empty by a removal loses its own empty `[header]`. A byte-order mark stays in front.
std::optional<std::string> edit_toml_text(std::string_view text, const TomlTextEdits& edits);

// A TOML file's new text, and whether the user's layout was lost in making it.
struct TomlRewrite {
    std::string text;
    bool full_rewrite = false;
};

// The user's text with the edits made step after step (each on the text the step before left),
// when parsing the result gives exactly `wanted`; otherwise `wanted` written anew and flagged.
base::Result<TomlRewrite> rewrite_toml_text(std::string_view text, const std::vector<TomlTextEdits>& steps,
                                            const toml::table& wanted);

// The whole document written anew, with double quotes and no indentation.
base::Result<std::string> serialize_toml(const toml::table& document);

// A TOML basic string: double quotes, with the escapes the format requires.
std::string toml_quoted(std::string_view text);

}  // namespace varnel::clients
