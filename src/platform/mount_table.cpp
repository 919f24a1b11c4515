/*
 * Turns mountinfo text into MountEntry records and answers questions from them. read_mount_table
 * gathers the whole file before parse_mount_table cuts it into lines and keeps those parse_line
 * accepts. mount_holding and overlay_layers then work on the records alone, opening nothing.
 */
#include "platform/mount_table.hpp"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>

namespace varnel::platform {

namespace {

// The kernel writes a space, a tab, a line break and a backslash (and, in options, a comma or an
// equals sign) as "\" and three octal digits.
std::string unescaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash with fewer than three characters after it is copied as it is. In "\040",
        // octal 40 is 32, a space; i moves by 3 and the loop itself steps past the fourth
        // character.
        if (text[i] == '\\' && i + 3 < text.size()) {
            const std::string_view digits = text.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string_view::npos) {
                out.push_back(static_cast<char>(std::strtol(std::string(digits).c_str(), nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        // At the last part `end` is npos and substr cuts the length to what is left. The views
        // point into the caller's text.
        parts.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// "major:minor" as the kernel writes it in mountinfo (decimal).
bool parse_device(std::string_view text, dev_t& device) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string high_text(text.substr(0, colon));
    const std::string low_text(text.substr(colon + 1));
    char* end = nullptr;
    const unsigned long high = std::strtoul(high_text.c_str(), &end, 10);
    // strtoul takes an empty text for 0, hence the separate test: "0:32" passes, ":32" does not.
    if (high_text.empty() || *end != '\0') return false;
    const unsigned long low = std::strtoul(low_text.c_str(), &end, 10);
    if (low_text.empty() || *end != '\0') return false;
    device = ::makedev(high, low);
    return true;
}

// One line: "id parent major:minor root mount-point options [optional fields…] - type source
// super-options".
bool parse_line(std::string_view line, MountEntry& entry) {
    const std::vector<std::string_view> fields = split(line, ' ');
    // Six fields precede the optional ones, whose number varies. With one, "shared:1", the dash is
    // field 7, the type 8 and the super options 10; without a dash the index reaches the end and
    // the line is refused.
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 2 >= fields.size()) return false;
    if (!parse_device(fields[2], entry.device)) return false;
    entry.mount_point = unescaped(fields[4]);
    entry.type = unescaped(fields[dash + 1]);
    entry.super_options = dash + 3 < fields.size() ? std::string(fields[dash + 3]) : std::string();
    return true;
}

// The legacy "lowerdir=" list: folders joined by ":" (two for data-only layers), a ":" or "\" in a
// name written "\:" or "\\".
void add_lower_list(std::string_view list, std::vector<std::string>& layers) {
    std::string layer;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i] == '\\' && i + 1 < list.size() && (list[i + 1] == ':' || list[i + 1] == '\\')) {
            layer.push_back(list[++i]);
        } else if (list[i] == ':') {
            if (!layer.empty()) layers.push_back(std::move(layer));
            layer.clear();
        } else {
            layer.push_back(list[i]);
        }
    }
    if (!layer.empty()) layers.push_back(std::move(layer));
}

bool is_under(std::string_view path, std::string_view folder) {
    // "/mnt" covers "/mnt/a" but not "/mnt2". "/" needs its own case: in "/a" no slash follows it.
    if (folder == "/") return path.starts_with('/');
    return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace

std::vector<MountEntry> parse_mount_table(std::string_view text) {
    std::vector<MountEntry> mounts;
    for (std::string_view line : split(text, '\n')) {
        MountEntry entry;
        if (!line.empty() && parse_line(line, entry)) mounts.push_back(std::move(entry));
    }
    return mounts;
}

std::vector<MountEntry> read_mount_table(const std::filesystem::path& mountinfo) {
    const int fd = ::open(mountinfo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return parse_mount_table(text);
}

// The result points into `mounts`, so it holds only while that vector is unchanged; null when no
// mount point covers the path.
const MountEntry* mount_holding(const std::vector<MountEntry>& mounts, std::string_view path) {
    const MountEntry* best = nullptr;
    for (const MountEntry& mount : mounts) {
        if (!is_under(path, mount.mount_point)) continue;
        if (best == nullptr || mount.mount_point.size() >= best->mount_point.size()) best = &mount;
    }
    return best;
}

std::vector<std::string> overlay_layers(const MountEntry& mount) {
    std::vector<std::string> layers;
    if (mount.type != "overlay") return layers;
    std::vector<std::string> lowers;
    for (std::string_view option : split(mount.super_options, ',')) {
        const std::size_t equals = option.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = option.substr(0, equals);
        // Unescaping comes after the split, so a comma written "\054" stays inside its name. A
        // lowerdir of "/a\134:b:/c" becomes "/a\:b:/c" here, which add_lower_list reads as "/a:b"
        // and "/c".
        const std::string value = unescaped(option.substr(equals + 1));
        if (key == "upperdir") {
            layers.push_back(value);
        } else if (key == "lowerdir") {
            add_lower_list(value, lowers);
        } else if (key == "lowerdir+" || key == "datadir+") {
            // Each of these options names one folder, so a colon in it separates nothing.
            lowers.push_back(value);
        }
    }
    // Lower folders wait in their own list so that the upper one leads even where upperdir comes
    // later in the options.
    layers.insert(layers.end(), lowers.begin(), lowers.end());
    return layers;
}

}  // namespace varnel::platform
