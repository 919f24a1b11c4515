#pragma once

// A desktop entry file (".desktop") as the freedesktop.org format lays it out: the keys of its
// "[Desktop Entry]" group, read the one way every client search and version look-up reads them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel::util {

// The "[Desktop Entry]" group's "key=value" lines in file order, each key and value trimmed; lines
// of other groups, comments and lines without "=" left out.
using DesktopEntryValues = std::vector<std::pair<std::string, std::string>>;

DesktopEntryValues desktop_entry_values(std::string_view text);

// The same of the file: none when it is absent or no regular file (anyone can put a FIFO or a link
// into /dev among the desktop entries), or cannot be read.
std::optional<DesktopEntryValues> read_desktop_entry(const std::filesystem::path& file);

}  // namespace varnel::util
