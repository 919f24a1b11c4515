#include "purify/environment_files.hpp"

#include <algorithm>
#include <system_error>

#include "util/file_io.hpp"

namespace varnel::purify {
namespace {

bool is_name_start(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool is_name_char(char c) {
    return is_name_start(c) || (c >= '0' && c <= '9');
}

bool is_valid_name(std::string_view name) {
    return !name.empty() && is_name_start(name.front()) &&
           std::all_of(name.begin(), name.end(), is_name_char);
}

bool is_blank_char(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

std::size_t end_of_line(std::string_view text, std::size_t pos) {
    const std::size_t newline = text.find('\n', pos);
    return newline == std::string_view::npos ? text.size() : newline + 1;
}

// Reads the value starting at `pos`; returns the position after the assignment's line break.
std::size_t read_value(std::string_view text, std::size_t pos, std::string& value) {
    enum class Quote { none, single, dual } quote = Quote::none;
    // Trailing blanks of a bare value are dropped, but never quoted or escaped ones.
    std::size_t kept = 0;
    while (pos < text.size()) {
        const char c = text[pos];
        if (quote == Quote::none && c == '\n') {
            value.resize(kept);
            return pos + 1;
        }
        if (quote == Quote::single) {
            if (c == '\'') {
                quote = Quote::none;
            } else {
                value += c;
            }
            kept = value.size();
            ++pos;
            continue;
        }
        if (c == '\\' && pos + 1 < text.size()) {
            const char next = text[pos + 1];
            pos += 2;
            if (next == '\n') continue;
            if (quote == Quote::dual && next != '"' && next != '\\' && next != '`' && next != '$')
                value += '\\';
            value += next;
            kept = value.size();
            continue;
        }
        if (c == '"') {
            quote = quote == Quote::dual ? Quote::none : Quote::dual;
            kept = value.size();
        } else if (c == '\'' && quote == Quote::none) {
            quote = Quote::single;
        } else {
            value += c;
            if (quote != Quote::none || !is_blank_char(c)) kept = value.size();
        }
        ++pos;
    }
    value.resize(kept);
    return pos;
}

}  // namespace

std::vector<EnvironmentAssignment> parse_environment_assignments(std::string_view text) {
    std::vector<EnvironmentAssignment> assignments;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t begin = pos;
        while (pos < text.size() && is_blank_char(text[pos])) ++pos;
        if (pos >= text.size()) break;
        if (text[pos] == '\n' || text[pos] == '#' || text[pos] == ';') {
            pos = end_of_line(text, pos);
            continue;
        }
        const std::size_t line_end = end_of_line(text, pos);
        const std::size_t equals = text.find('=', pos);
        if (equals == std::string_view::npos || equals >= line_end) {
            pos = line_end;
            continue;
        }
        std::string_view name = text.substr(pos, equals - pos);
        while (!name.empty() && is_blank_char(name.back())) name.remove_suffix(1);
        if (!is_valid_name(name)) {
            pos = line_end;
            continue;
        }
        pos = equals + 1;
        while (pos < text.size() && is_blank_char(text[pos])) ++pos;
        EnvironmentAssignment assignment;
        assignment.name = std::string(name);
        assignment.begin = begin;
        pos = read_value(text, pos, assignment.value);
        assignment.end = pos;
        assignments.push_back(std::move(assignment));
    }
    return assignments;
}

std::string format_environment_assignment(std::string_view name, std::string_view value) {
    std::string line(name);
    line += "=\"";
    for (const char c : value) {
        if (c == '"' || c == '\\' || c == '`' || c == '$') line += '\\';
        line += c;
    }
    line += "\"\n";
    return line;
}

std::vector<std::filesystem::path> environment_conf_files(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (it->path().extension() != ".conf") continue;
        std::error_code kind;
        if (!std::filesystem::is_regular_file(it->path(), kind) || kind) continue;
        files.push_back(it->path());
    }
    std::sort(files.begin(), files.end(), [](const std::filesystem::path& a, const std::filesystem::path& b) {
        return a.filename().native() < b.filename().native();
    });
    return files;
}

std::optional<std::string> effective_value(const std::vector<std::filesystem::path>& files,
                                           std::string_view name) {
    std::optional<std::string> value;
    for (const std::filesystem::path& file : files) {
        base::Result<std::string> text = util::read_file(file);
        if (!text) continue;
        for (EnvironmentAssignment& assignment : parse_environment_assignments(*text)) {
            if (assignment.name == name) value = std::move(assignment.value);
        }
    }
    return value;
}

}  // namespace varnel::purify
