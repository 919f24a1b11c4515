/*
 * Turns a toml++ parse error, with the very text that was parsed, into a problem record and from
 * that into an English message. The error's line and column become a byte offset, and the wording
 * of the description together with the bytes around that offset picks the TOML 1.1 form. Without a
 * match the description is passed on alone. The matching hangs on exact phrases of the parser's
 * messages, so other wording there makes a form fall back to the plain description.
 */
#include "clients/toml_parse_error.hpp"

#include <optional>

#include "util/file_io.hpp"

namespace varnel::clients {
namespace {

// The 1-based line of the text, without its line end, and the offset just past that line end.
std::pair<std::string_view, std::size_t> line_of(std::string_view text, std::size_t number) {
    std::size_t start = 0;
    for (std::size_t seen = 1; seen < number; ++seen) {
        const std::size_t newline = text.find('\n', start);
        // A line number past the end gives an empty line, in which no form that needs characters
        // can match.
        if (newline == std::string_view::npos) return {std::string_view(), text.size()};
        start = newline + 1;
    }
    std::size_t end = text.find('\n', start);
    const std::size_t after = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    if (end > start && text[end - 1] == '\r') --end;
    return {text.substr(start, end - start), after};
}

// The byte offset of a 1-based column counted in code points.
std::size_t byte_of_column(std::string_view text, std::size_t column) {
    std::size_t offset = 0;
    for (std::size_t seen = 1; seen < column && offset < text.size(); ++seen) {
        // Steps over a lead byte, then its continuation bytes (10xxxxxx): in "éa" column 2 is byte
        // 2. A column past the end stops at the text's size, so the result can be passed to
        // substr.
        ++offset;
        while (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) ++offset;
    }
    return offset;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// "HH:MM" ending at `end`, not itself the tail of a longer time.
bool is_hours_and_minutes(std::string_view line, std::size_t end) {
    if (end < 5) return false;
    const std::size_t start = end - 5;
    // In "07:32:00" with `end` at 8 the five characters are "32:00"; the colon before them rules
    // them out.
    if (start > 0 && (is_digit(line[start - 1]) || line[start - 1] == ':')) return false;
    return is_digit(line[start]) && is_digit(line[start + 1]) && line[start + 2] == ':' &&
           is_digit(line[start + 3]) && is_digit(line[start + 4]);
}

// "YYYY-MM-DD" and the separator before the time that starts at `time`.
bool is_date_before(std::string_view line, std::size_t time) {
    // Ten date characters and one separator have to fit: in `d = 1979-05-27T07:32` the time starts
    // at 15 and the date at 4.
    if (time < 11) return false;
    const std::string_view date = line.substr(time - 11, 10);
    const char separator = line[time - 1];
    for (std::size_t i = 0; i < date.size(); ++i) {
        if (i == 4 || i == 7 ? date[i] != '-' : !is_digit(date[i])) return false;
    }
    return separator == 'T' || separator == 't' || separator == ' ';
}

// The TOML 1.1 form the parser stopped at, told by its description and the text where it stopped.
std::optional<TomlParseProblem> toml_1_1_form(std::string_view text, const toml::parse_error& error) {
    // The parser counts columns after a byte-order mark.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    const std::string_view description = error.description();
    const auto form = [&](std::string_view construct, std::string written = {},
                          std::string replacement = {}) {
        // The description is copied, so the problem does not depend on the error's lifetime.
        return TomlParseProblem{std::string(construct), std::move(written), std::move(replacement),
                                std::string(description)};
    };
    const auto [line, after_line] = line_of(text, error.source().begin.line);
    const std::size_t at = byte_of_column(line, error.source().begin.column);
    // Tested before the inline-table branch, so a message holding both phrases is named a trailing
    // comma.
    if (description.find("(dangling comma)") != std::string_view::npos)
        return form(toml_inline_table_trailing_comma);
    if (description.starts_with("Error while parsing inline table")) {
        std::string_view rest = line.substr(at);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        // Without a closing brace anywhere below, the table is never closed, and the parser's own
        // description stands.
        const bool closed_below = text.find('}', after_line) != std::string_view::npos;
        if ((rest.empty() || rest.front() == '#') && after_line < text.size() && closed_below)
            return form(toml_inline_table_line_break);
    }
    // The parser's column has to fall on the letter after the backslash; this also guards the
    // reads of line[at] below.
    const bool escaped = at > 0 && at < line.size() && line[at - 1] == '\\';
    if (escaped && description.find("escape sequence '\\e'") != std::string_view::npos && line[at] == 'e') {
        return form(toml_escape_e, "\\e", "\\u001B");
    }
    if (escaped && description.find("escape sequence '\\x'") != std::string_view::npos && line[at] == 'x' &&
        at + 2 < line.size() && is_hex(line[at + 1]) && is_hex(line[at + 2])) {
        return form(toml_escape_x, "\\x" + std::string(line.substr(at + 1, 2)),
                    std::string("\\u00") + upper(line[at + 1]) + upper(line[at + 2]));
    }
    if (description.starts_with("Error while parsing time") ||
        description.starts_with("Error while parsing date-time")) {
        // `at` has to be just past the minutes: for `t = 07:32` it is 9, the time is cut from 4
        // and the replacement is "07:32:00". The check also ensures that `at - 5` does not wrap
        // below zero.
        if (is_hours_and_minutes(line, at)) {
            const std::string time(line.substr(at - 5, 5));
            return form(
                is_date_before(line, at - 5) ? toml_date_time_without_seconds : toml_time_without_seconds,
                time, time + ":00");
        }
    }
    return std::nullopt;
}

// The form's name and its mend, in the words of the program's English messages.
std::pair<std::string, std::string> english_form_and_mend(const TomlParseProblem& problem) {
    // The last return takes whatever the tests before it leave, so a new form needs a branch of
    // its own here or it is worded as a time without seconds.
    const std::string_view construct = problem.construct;
    if (construct == toml_inline_table_trailing_comma)
        return {"a trailing comma in an inline table", "remove the comma before the closing brace"};
    if (construct == toml_inline_table_line_break)
        return {"a line break inside an inline table",
                "write the inline table on one line, or as a [table] of its own"};
    if (construct == toml_escape_e || construct == toml_escape_x)
        return {"the escape " + problem.written, "write it as " + problem.replacement};
    if (construct == toml_date_time_without_seconds)
        return {"a date-time without seconds", "add the seconds (" + problem.replacement + ")"};
    return {"a time without seconds", "add the seconds (" + problem.replacement + ")"};
}

}  // namespace

TomlParseProblem toml_parse_problem(std::string_view text, const toml::parse_error& error) {
    if (std::optional<TomlParseProblem> form = toml_1_1_form(text, error)) return std::move(*form);
    return TomlParseProblem{{}, {}, {}, std::string(error.description())};
}

std::string describe_toml_parse_problem(std::string_view text, const toml::parse_error& error) {
    const TomlParseProblem problem = toml_parse_problem(text, error);
    // Has to come before the wording, which has no case for an empty construct.
    if (problem.construct.empty()) return problem.description;
    const auto [form, mend] = english_form_and_mend(problem);
    // For `07:32` the message starts with "a time without seconds" and ends with "add the seconds
    // (07:32:00), then try again".
    return form +
           " (TOML 1.1) cannot be edited safely here: Codex reads it, but this program reads TOML 1.0 "
           "only; " +
           mend + ", then try again";
}

std::string describe_toml_parse_error(const std::filesystem::path& path, std::string_view text,
                                      const toml::parse_error& error) {
    return util::shown_path(path) + " line " + std::to_string(error.source().begin.line) + ": " +
           describe_toml_parse_problem(text, error);
}

}  // namespace varnel::clients
