#pragma once

// Reading and writing the JSON files of other programs: free-form documents whose keys come out
// in ascending byte order, two-space indentation and no final newline.

#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "util/atomic_write.hpp"
#include "util/file_edit.hpp"

namespace varnel::clients {

// Nothing when the file does not exist; an empty object for a blank file; else its JSON value.
// Every failure names the file: unreadable or not UTF-8 (read_optional_text_file):
// toolOperationFailed; else as parse_json_text.
base::Result<std::optional<nlohmann::json>> read_optional_json_file(const std::filesystem::path& path);

// The JSON value of a file's text already read, as read_optional_json_file takes it.
base::Result<nlohmann::json> json_file_value(const std::filesystem::path& path, const std::string& text);

// The JSON value of a text read from `path`. Failures are configurationError and name the file:
// "{file} is not valid JSON (line L, column C)"; "{file} holds a number too large to read (line L,
// column C)" for a number beyond the range of a double (valid JSON, which no value here can hold);
// nested deeper than util::max_json_nesting.
base::Result<nlohmann::json> parse_json_text(const std::filesystem::path& path, const std::string& text);

// An object (empty when the file is missing), else "JSON target is not an object: {path}".
base::Result<nlohmann::json> read_json_object_file(const std::filesystem::path& path);

std::string to_pretty_json(const nlohmann::json& value);

// How a written file's mode is chosen.
enum class FileMode {
    keep,        // an existing file keeps its mode; a new one is private to the user (0600)
    owner_only,  // 0600 whatever the file had: it holds a secret (its temporary file is 0600 too)
};

// Creates the folder and its missing parents, then replaces the file atomically; `before_replace`
// may still refuse once the new content is on disk beside the file (util::BeforeReplace).
base::Status write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                   FileMode mode = FileMode::keep,
                                   const util::BeforeReplace& before_replace = {});

// util::edit_client_file (the one guarded write of another program's file), the folder and its
// missing parents made first.
base::Result<util::EditResult> edit_client_file_making_folders(const std::filesystem::path& path,
                                                               const util::GuardedEdit& edit);

// As write_file_atomically, but the file ends with exactly `mode` (its permission bits).
base::Status write_file_with_mode(const std::filesystem::path& path, std::string_view content, unsigned mode);

// Another program's file as text (util::read_optional_client_file: a regular file of at most
// 16 MiB, opened without blocking); none when it does not exist. Text that is not UTF-8 fails with
// toolOperationFailed "{file} is not UTF-8 text (line N)".
base::Result<std::optional<std::string>> read_optional_text_file(const std::filesystem::path& path);

}  // namespace varnel::clients
