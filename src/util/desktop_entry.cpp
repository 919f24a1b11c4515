#include "util/desktop_entry.hpp"

#include "util/file_io.hpp"
#include "util/text.hpp"

namespace varnel::util {

DesktopEntryValues desktop_entry_values(std::string_view text) {
    DesktopEntryValues values;
    bool in_main_group = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.front() == '[') {
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        const std::size_t equals = line.find('=');
        if (!in_main_group || equals == std::string_view::npos || line.front() == '#') continue;
        values.emplace_back(std::string(trim(line.substr(0, equals))), trimmed(line.substr(equals + 1)));
    }
    return values;
}

std::optional<DesktopEntryValues> read_desktop_entry(const std::filesystem::path& file) {
    base::Result<std::optional<std::string>> text = read_optional_client_file(file);
    if (!text || !text->has_value()) return std::nullopt;
    return desktop_entry_values(**text);
}

}  // namespace varnel::util
