/*
 * Reads environment assignment text into names and values with the byte range each takes up,
 * writes one assignment back as text, and works out which values hold after several files are read
 * in order. Text goes one character at a time through a state machine that gathers a name and a
 * value and records them when the assignment ends. The byte ranges let a caller cut an assignment
 * out of its file without touching the lines around it. The folder listing fixes the reading
 * order, and the merge relies on it, because a later assignment replaces an earlier one of the
 * same name.
 */
#include "purify/environment_files.hpp"

#include <algorithm>
#include <map>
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

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_line_break(char c) {
    return c == '\n' || c == '\r';
}

// The characters that keep their backslash inside double quotes when they follow one.
bool is_escaped_in_double_quotes(char c) {
    return c == '"' || c == '\\' || c == '`' || c == '$';
}

// The reader's states, one character at a time: a value may run over many lines (in quotes, after
// a backslash), and a comment ending in a backslash takes in the next line as well.
enum class ReadState {
    pre_key,
    key,
    pre_value,
    value,
    value_escape,
    single_quote,
    double_quote,
    double_quote_escape,
    comment,
    comment_escape,
};

// Holds only a view, so the text must outlive the reader. One reader serves one run, since nothing
// resets the position or the collected assignments. Ranges come out in ascending order and never
// overlap, which remove_user_assignments relies on when it copies the text between them.
class AssignmentReader {
public:
    explicit AssignmentReader(std::string_view text) : text_(text) {}

    // Reads the whole text; the state it ends in tells what the last line left open.
    ReadState run() {
        for (pos_ = 0; pos_ < text_.size(); ++pos_) step(text_[pos_]);
        // The text may end without a line break. Once an '=' was seen the assignment still counts,
        // even with a quote left open; a name without '=' or a comment yields nothing.
        if (state_ != ReadState::pre_key && state_ != ReadState::key && state_ != ReadState::comment &&
            state_ != ReadState::comment_escape) {
            push(text_.size());
        }
        return state_;
    }

    std::vector<EnvironmentAssignment> assignments;

private:
    void step(char c) {
        switch (state_) {
            case ReadState::pre_key:
                if (c == '#' || c == ';') {
                    state_ = ReadState::comment;
                } else if (is_line_break(c)) {
                    line_start_ = pos_ + 1;
                } else if (!is_space(c)) {
                    state_ = ReadState::key;
                    // The range starts at the line's beginning, so blanks before the name belong
                    // to it, while comment lines above do not: in "# c\nA=1\n" the range of A is 4
                    // to 8.
                    begin_ = line_start_;
                    key_.assign(1, c);
                    key_kept_ = 1;
                }
                break;
            case ReadState::key:
                if (is_line_break(c)) {
                    end_line();
                } else if (c == '=') {
                    state_ = ReadState::pre_value;
                    value_.clear();
                    value_kept_ = 0;
                } else {
                    key_ += c;
                    // Blanks count only once a further character follows them: "NAME =x" gives
                    // NAME, while "A B=x" keeps the inner blank and is refused as a name.
                    if (!is_space(c)) key_kept_ = key_.size();
                }
                break;
            case ReadState::pre_value:
                if (is_line_break(c)) {
                    push(line_end());
                } else if (c == '\'') {
                    state_ = ReadState::single_quote;
                } else if (c == '"') {
                    state_ = ReadState::double_quote;
                } else if (c == '\\') {
                    state_ = ReadState::value_escape;
                } else if (!is_space(c)) {
                    state_ = ReadState::value;
                    keep(c);
                }
                break;
            case ReadState::value:
                // Blanks at the end of a bare value are dropped, escaped ones are not.
                if (is_line_break(c)) {
                    push(line_end());
                } else if (c == '\\') {
                    state_ = ReadState::value_escape;
                } else {
                    value_ += c;
                    if (!is_space(c)) value_kept_ = value_.size();
                }
                break;
            case ReadState::value_escape:
                state_ = ReadState::value;
                // An escaped line break vanishes and the value goes on in the next line, so "a\"
                // followed by "b" reads as "ab". Any other escaped character is taken literally.
                if (!is_line_break(c)) keep(c);
                break;
            case ReadState::single_quote:
                if (c == '\'') {
                    // Back to before the value, not to its end: another quoted or bare piece may
                    // follow and is joined on, with blanks between them dropped, so 'a' "b" reads
                    // as ab.
                    state_ = ReadState::pre_value;
                } else {
                    keep(c);
                }
                break;
            case ReadState::double_quote:
                if (c == '"') {
                    state_ = ReadState::pre_value;
                } else if (c == '\\') {
                    state_ = ReadState::double_quote_escape;
                } else {
                    keep(c);
                }
                break;
            case ReadState::double_quote_escape:
                state_ = ReadState::double_quote;
                if (is_escaped_in_double_quotes(c)) {
                    keep(c);
                } else if (c != '\n') {
                    // A backslash before an ordinary character stays in the value, so "\n" typed
                    // as two characters remains two. An escaped line feed drops both.
                    keep('\\');
                    keep(c);
                }
                break;
            case ReadState::comment:
                if (c == '\\') {
                    state_ = ReadState::comment_escape;
                } else if (is_line_break(c)) {
                    end_line();
                }
                break;
            case ReadState::comment_escape:
                // The escaped character is passed over whatever it is, so a line feed here does
                // not end the comment.
                state_ = ReadState::comment;
                break;
        }
    }

    // Marks everything gathered so far as part of the value, so quoted or escaped blanks at its
    // end survive the trimming in push().
    void keep(char c) {
        value_ += c;
        value_kept_ = value_.size();
    }

    // One past the line break at pos_, a "\r\n" pair taken whole.
    std::size_t line_end() {
        if (text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') ++pos_;
        return pos_ + 1;
    }

    void end_line() {
        state_ = ReadState::pre_key;
        line_start_ = line_end();
    }

    // A name the reader refuses still had its value read, however many lines it took.
    void push(std::size_t end) {
        state_ = ReadState::pre_key;
        line_start_ = end;
        // The loop in run() adds one next, so reading resumes exactly at `end`.
        if (end > 0) pos_ = end - 1;
        // Cuts the trailing blanks that were appended but never confirmed by a later character.
        key_.resize(key_kept_);
        value_.resize(value_kept_);
        if (!is_valid_name(key_)) return;
        assignments.push_back(EnvironmentAssignment{key_, value_, begin_, end});
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    ReadState state_ = ReadState::pre_key;
    std::size_t line_start_ = 0;
    std::size_t begin_ = 0;
    std::string key_;
    std::size_t key_kept_ = 0;
    std::string value_;
    std::size_t value_kept_ = 0;
};

}  // namespace

std::vector<EnvironmentAssignment> parse_environment_assignments(std::string_view text) {
    AssignmentReader reader(text);
    reader.run();
    // A member is not moved by a plain return, so without std::move the whole list would be
    // copied.
    return std::move(reader.assignments);
}

// Escapes the same four characters the reader unescapes in double quotes, so a value reads back
// unchanged: a$b is written as "a\$b". Line breaks need no escape, as quotes may span lines. The
// name is not checked; the reader would skip a line with an invalid one.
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
        // Only the last extension counts, so "x.conf.before-varnelai" and temporary names ending
        // in ".tmp-" and digits are left out.
        if (it->path().extension() != ".conf") continue;
        std::error_code kind;
        if (!std::filesystem::is_regular_file(it->path(), kind) || kind) continue;
        files.push_back(it->path());
    }
    // The directory is listed in no particular order, yet order decides which value wins. Names
    // compare byte by byte, not as numbers: "10-a.conf" comes before "9-b.conf" and so loses to
    // it.
    std::sort(files.begin(), files.end(), [](const std::filesystem::path& a, const std::filesystem::path& b) {
        return a.filename().native() < b.filename().native();
    });
    return files;
}

std::map<std::string, std::string> assignments_in_force(const std::vector<std::filesystem::path>& files) {
    std::map<std::string, std::string> in_force;
    for (const std::filesystem::path& file : files) {
        base::Result<std::string> text = util::read_file(file);
        // An unreadable file adds nothing and is not reported; callers that must know read the
        // file themselves, as remove_user_assignments does.
        if (!text) continue;
        for (EnvironmentAssignment& assignment : parse_environment_assignments(*text))
            in_force[std::move(assignment.name)] = std::move(assignment.value);
    }
    return in_force;
}

// Reads and parses all the files on each call; for several names, build the map once and use the
// other overload.
std::optional<std::string> effective_value(const std::vector<std::filesystem::path>& files,
                                           std::string_view name) {
    return effective_value(assignments_in_force(files), name);
}

std::optional<std::string> effective_value(const std::map<std::string, std::string>& in_force,
                                           std::string_view name) {
    const auto found = in_force.find(std::string(name));
    // An assignment of nothing ("NAME=") is found and gives an empty string; only a name no file
    // assigns gives none.
    if (found == in_force.end()) return std::nullopt;
    return found->second;
}

}  // namespace varnel::purify
