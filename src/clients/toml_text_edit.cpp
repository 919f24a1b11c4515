#include "clients/toml_text_edit.hpp"

#include <algorithm>
#include <sstream>

#include <nlohmann/json.hpp>

#include "clients/toml_text_lines.hpp"

namespace varnel::clients {
namespace {

using toml_lines::byte_of_column;
using toml_lines::Header;
using toml_lines::is_blank_or_comment;
using toml_lines::key_text;
using toml_lines::Line;
using toml_lines::mark_continuations;
using toml_lines::read_header;
using toml_lines::split_lines;
using toml_lines::starts_with_path;
using toml_lines::table_lines;
using toml_lines::trim;

// Lines [start, stop) of the original replaced by `lines`; an insertion has start == stop.
struct LineEdit {
    std::size_t start;
    std::size_t stop;
    std::vector<std::string> lines;
};

// A table's own lines in another text of the file, and where they stood there.
struct TableSource {
    std::vector<std::string> lines;         // from its first header to the end of its last section
    std::optional<Header> above;            // the header above its first one; none at the top
    std::optional<Header> below;            // the first header below its lines; none at the end
    std::vector<std::string> lines_before;  // the blank and comment lines that led to its first header
    std::vector<std::string> lines_after;   // the blank and comment lines between its lines and `below`
};

// Where a table goes back: `at`, and whether that is the place it had (else the end of the file).
struct TablePlace {
    std::size_t at = 0;
    bool kept = false;
};

class TextEditor {
public:
    TextEditor(std::string_view text, toml::table document)
        : lines_(split_lines(text)), document_(std::move(document)), inside_(lines_.size(), false) {
        for (const Line& line : lines_) {
            if (!line.end.empty()) {
                newline_ = line.end;
                break;
            }
        }
        mark_continuations(document_, inside_);
    }

    bool read_headers() {
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            if (inside_[i] || !trim(lines_[i].text).starts_with("[")) continue;
            std::optional<Header> header = read_header(i, lines_[i]);
            if (!header) return false;
            headers_.push_back(std::move(*header));
        }
        return true;
    }

    bool edit_root(const std::vector<TomlRootEdit>& edits) {
        std::vector<std::string> added;
        for (const TomlRootEdit& edit : edits) {
            const toml::key* key = nullptr;
            const toml::node* value = nullptr;
            for (auto&& [name, node] : document_) {
                if (name.str() == edit.key) {
                    key = &name;
                    value = &node;
                }
            }
            if (value == nullptr) {
                if (edit.value) added.push_back(key_text(edit.key) + " = " + toml_quoted(*edit.value));
                continue;
            }
            if (value->is_table() || value->is_array_of_tables()) return false;
            if (!edit_root_value(*key, *value, edit.value)) return false;
        }
        if (!added.empty()) insert_root_keys(std::move(added));
        return true;
    }

    bool edit_table(const TomlTableEdit& edit) {
        const toml::table* parent = &document_;
        for (std::size_t i = 0; i + 1 < edit.path.size(); ++i) {
            const toml::node* next = parent->get(edit.path[i]);
            if (next == nullptr) return edit.table ? append_table(edit) : true;
            parent = next->as_table();
            if (parent == nullptr || parent->is_inline()) return false;
        }
        const toml::node* current = parent->get(edit.path.back());
        if (current == nullptr) return edit.table ? append_table(edit) : true;
        const toml::table* table = current->as_table();
        if (table == nullptr) return false;
        if (edit.table && *table == *edit.table) return true;
        if (!edit.table) {
            if (!remove_table(*parent, edit.path)) return false;
            if (parent != &document_ && parent->size() == 1) remove_empty_header(edit.path);
            return true;
        }
        if (table->is_inline()) return false;
        auto header = std::find_if(headers_.begin(), headers_.end(),
                                   [&](const Header& h) { return !h.is_array && h.path == edit.path; });
        if (header == headers_.end()) return false;
        const std::size_t stop = section_end(header, edit.path);
        std::optional<std::vector<std::string>> lines = table_lines(edit.path, *edit.table);
        if (!lines) return false;
        edits_.push_back(LineEdit{header->line, stop, std::move(*lines)});
        remove_later_sub_tables(header, stop, edit.path);
        return true;
    }

    std::string text() const {
        // Bottom up, so that the indices of the edits still to come hold. At one index a
        // replacement goes before the insertions, and of two insertions the later one goes first,
        // so the one made first ends above it.
        std::vector<const LineEdit*> ordered;
        for (auto edit = edits_.rbegin(); edit != edits_.rend(); ++edit) ordered.push_back(&*edit);
        std::stable_sort(ordered.begin(), ordered.end(), [](const LineEdit* a, const LineEdit* b) {
            if (a->start != b->start) return a->start > b->start;
            return (a->stop > a->start) && !(b->stop > b->start);
        });
        std::vector<Line> lines = lines_;
        for (const LineEdit* edit : ordered) {
            std::vector<Line> made;
            for (const std::string& text : edit->lines) made.push_back(Line{text, newline_});
            if (edit->stop > edit->start && !made.empty()) made.back().end = lines[edit->stop - 1].end;
            if (!made.empty() && edit->start > 0 && lines[edit->start - 1].end.empty()) {
                lines[edit->start - 1].end = newline_;
            }
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(edit->start),
                        lines.begin() + static_cast<std::ptrdiff_t>(edit->stop));
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(edit->start), made.begin(), made.end());
        }
        std::string out;
        for (const Line& line : lines) out += line.text + line.end;
        return out;
    }

private:
    bool edit_root_value(const toml::key& key, const toml::node& value,
                         const std::optional<std::string>& wanted) {
        const std::size_t first = value.source().begin.line - 1;
        const std::size_t last = value.source().end.line - 1;
        if (key.source().begin.line - 1 != first || last >= lines_.size()) return false;
        if (!wanted) return remove_pair(key, value);
        if (const auto* text = value.as_string(); text && text->get() == *wanted) return true;
        const std::string& head = lines_[first].text;
        const std::string& tail = lines_[last].text;
        const std::string line = head.substr(0, byte_of_column(head, value.source().begin.column)) +
                                 toml_quoted(*wanted) +
                                 tail.substr(byte_of_column(tail, value.source().end.column));
        edits_.push_back(LineEdit{first, last + 1, {line}});
        return true;
    }

    // The lines of a `key = value` (the key alone or the last of a dotted key), with the lines its
    // value runs on. Callers never reach inside an inline table, whose members share its lines.
    bool remove_pair(const toml::key& key, const toml::node& value) {
        const std::size_t line = key.source().begin.line - 1;
        const std::size_t last = value.source().end.line - 1;
        if (line != value.source().begin.line - 1 || last >= lines_.size() || inside_[line]) return false;
        const std::string& text = lines_[line].text;
        const std::string_view before =
            trim(std::string_view(text).substr(0, byte_of_column(text, key.source().begin.column)));
        if (!before.empty() && before.back() != '.') return false;
        edits_.push_back(LineEdit{line, last + 1, {}});
        return true;
    }

    // Every line that gives the table `path` (a member of `parent`) a member: the sections of its
    // own header and of its sub-tables' headers, wherever they stand, and the dotted-key lines that
    // reach into it from an enclosing table. An inline table goes with its `key = { ... }`.
    bool remove_table(const toml::table& parent, const std::vector<std::string>& path) {
        for (auto&& [key, value] : parent) {
            if (key.str() != path.back()) continue;
            const toml::table& table = *value.as_table();
            if (table.is_inline()) return remove_pair(key, value);
            const std::size_t made = edits_.size();
            for (auto header = headers_.begin(); header != headers_.end(); ++header) {
                if (is_removed(header->line) || !starts_with_path(header->path, path)) continue;
                remove_section(header->line, section_end(header, path));
            }
            return remove_dotted_members(table) && edits_.size() > made;
        }
        return false;
    }

    // The members of a table written with dotted keys, outside the sections already removed.
    bool remove_dotted_members(const toml::table& table) {
        for (auto&& [key, value] : table) {
            if (is_removed(key.source().begin.line - 1)) continue;
            const toml::table* sub = value.as_table();
            const bool removed =
                sub != nullptr && !sub->is_inline() ? remove_dotted_members(*sub) : remove_pair(key, value);
            if (!removed) return false;
        }
        return true;
    }

    // New top-level keys go right after the last line of the top-level section that says
    // something, before the comments and blank lines that lead to the first table. Without such a
    // line they go just above the first table and the comment lines fixed to it, set apart by a
    // blank line; in a file without tables, at its end.
    void insert_root_keys(std::vector<std::string> added) {
        std::size_t at = lines_.size();
        if (!headers_.empty()) {
            at = headers_.front().line;
            while (at > 0 && !inside_[at - 1] && is_blank_or_comment(lines_[at - 1])) --at;
            if (at == 0) {
                at = headers_.front().line;
                while (at > 0 && !inside_[at - 1] && trim(lines_[at - 1].text).starts_with("#")) --at;
                added.push_back("");
            }
        }
        keys_at_end_ = at == lines_.size();
        edits_.push_back(LineEdit{at, at, std::move(added)});
    }

    // The table's own lines in this text, when its headers all stand together (each sub-table's
    // section right after its parent's); none otherwise.
    std::optional<TableSource> table_source(const std::vector<std::string>& path) const {
        const auto first = std::find_if(headers_.begin(), headers_.end(),
                                        [&](const Header& h) { return starts_with_path(h.path, path); });
        if (first == headers_.end()) return std::nullopt;
        const std::size_t stop = section_end(first, path);
        const auto below =
            std::find_if(first, headers_.end(), [&](const Header& h) { return h.line >= stop; });
        if (std::any_of(below, headers_.end(),
                        [&](const Header& h) { return starts_with_path(h.path, path); }))
            return std::nullopt;
        TableSource source;
        for (std::size_t i = first->line; i < stop; ++i) source.lines.push_back(lines_[i].text);
        if (first != headers_.begin()) source.above = *(first - 1);
        const std::size_t gap_end = below == headers_.end() ? lines_.size() : below->line;
        if (below != headers_.end()) source.below = *below;
        for (std::size_t i = stop; i < gap_end; ++i) source.lines_after.push_back(lines_[i].text);
        std::size_t lead = first->line;
        while (lead > 0 && !inside_[lead - 1] && is_blank_or_comment(lines_[lead - 1])) --lead;
        for (std::size_t i = lead; i < first->line; ++i) source.lines_before.push_back(lines_[i].text);
        return source;
    }

    // The table's own lines in `text`, another text of the same file.
    static std::optional<TableSource> source_in(std::string_view text, const std::vector<std::string>& path) {
        constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
        if (text.starts_with(byte_order_mark)) text.remove_prefix(byte_order_mark.size());
        toml::table document;
        try {
            document = toml::parse(text);
        } catch (const std::exception&) {
            return std::nullopt;
        }
        TextEditor other(text, std::move(document));
        if (!other.read_headers()) return std::nullopt;
        return other.table_source(path);
    }

    // The index of the one header here with that path and form; none when there is none or several.
    std::optional<std::size_t> unique_header(const Header& wanted) const {
        std::optional<std::size_t> found;
        for (std::size_t i = 0; i < headers_.size(); ++i) {
            if (headers_[i].path != wanted.path || headers_[i].is_array != wanted.is_array) continue;
            if (found) return std::nullopt;
            found = i;
        }
        return found;
    }

    // Whether `lines` stand here from line `at` on, as lines of their own.
    bool has_lines_at(std::size_t at, const std::vector<std::string>& lines) const {
        if (at + lines.size() > lines_.size()) return false;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (inside_[at + i] || lines_[at + i].text != lines[i]) return false;
        }
        return true;
    }

    // Where the table stood in the other text, when that place is still here: right above the
    // header that stood below it, while the header that stood above it (or the top of the file) is
    // still right above that one; or, when the table stood last or the header below it is gone,
    // right after the section of the header above it. The comment lines that stood between them
    // stay on the side they stood on. The end of the file otherwise.
    TablePlace place_of(const TableSource& source) const {
        const TablePlace end{lines_.size(), false};
        std::optional<std::size_t> above;
        if (source.above && !(above = unique_header(*source.above))) return end;
        const std::optional<std::size_t> below = source.below ? unique_header(*source.below) : std::nullopt;
        if (below && *below == (above ? *above + 1 : 0)) {
            const std::size_t floor = above ? headers_[*above].line + 1 : 0;
            std::size_t at = headers_[*below].line;
            const std::size_t gap = source.lines_after.size();
            if (gap <= at - floor && has_lines_at(at - gap, source.lines_after)) return {at - gap, true};
            while (at > floor && !inside_[at - 1] && is_blank_or_comment(lines_[at - 1])) --at;
            return {at, true};
        }
        if (!above || below) return end;
        const std::size_t at =
            section_end(headers_.begin() + static_cast<std::ptrdiff_t>(*above), headers_[*above].path);
        if (has_lines_at(at, source.lines_before)) return {at + source.lines_before.size(), true};
        return {at, true};
    }

    void insert_source(const TableSource& source) {
        std::vector<std::string> lines = source.lines;
        const TablePlace place = place_of(source);
        const bool text_above = place.at > 0 && !trim(lines_[place.at - 1].text).empty();
        const bool text_below = place.at < lines_.size() && !trim(lines_[place.at].text).empty();
        // In its place the table is set apart as it was, unless it follows the very line it followed.
        const bool set_apart = text_above && !source.lines_before.empty() &&
                               lines_[place.at - 1].text != source.lines_before.back();
        if (place.kept ? set_apart : keys_at_end_ || text_above) lines.insert(lines.begin(), "");
        const bool blank_below =
            !source.lines_after.empty() ? trim(source.lines_after.front()).empty() : !source.below;
        if (text_below && (blank_below || !place.kept)) lines.emplace_back();
        edits_.push_back(LineEdit{place.at, place.at, std::move(lines)});
    }

    bool append_table(const TomlTableEdit& edit) {
        if (edit.from_text) {
            if (std::optional<TableSource> source = source_in(*edit.from_text, edit.path)) {
                insert_source(*source);
                return true;
            }
        }
        std::optional<std::vector<std::string>> lines = table_lines(edit.path, *edit.table);
        if (!lines) return false;
        if (keys_at_end_ || (!lines_.empty() && !trim(lines_.back().text).empty())) {
            lines->insert(lines->begin(), "");
        }
        edits_.push_back(LineEdit{lines_.size(), lines_.size(), std::move(*lines)});
        return true;
    }

    // The blank line that set a removed section apart goes with it.
    void remove_section(std::size_t start, std::size_t stop) {
        const bool blank_before = start > 0 && !inside_[start - 1] && trim(lines_[start - 1].text).empty();
        const bool blank_after = stop == lines_.size() || (!inside_[stop] && trim(lines_[stop].text).empty());
        edits_.push_back(LineEdit{blank_before && blank_after ? start - 1 : start, stop, {}});
    }

    // Sub-tables of a replaced or removed table that stand further down, below other tables.
    void remove_later_sub_tables(std::vector<Header>::const_iterator header, std::size_t stop,
                                 const std::vector<std::string>& path) {
        for (auto later = header + 1; later != headers_.end(); ++later) {
            if (later->line < stop || !starts_with_path(later->path, path)) continue;
            const std::size_t end = section_end(later, path);
            remove_section(later->line, end);
            while (later + 1 != headers_.end() && (later + 1)->line < end) ++later;
        }
    }

    // Where the section of a header ends: at the next header outside its path, less the blank
    // and comment lines that lead to that next header.
    std::size_t section_end(std::vector<Header>::const_iterator header,
                            const std::vector<std::string>& path) const {
        std::size_t stop = lines_.size();
        for (auto next = header + 1; next != headers_.end(); ++next) {
            if (!starts_with_path(next->path, path)) {
                stop = next->line;
                break;
            }
        }
        while (stop > header->line + 1 && !inside_[stop - 1] && is_blank_or_comment(lines_[stop - 1])) --stop;
        return stop;
    }

    // The `[parent]` header of a table whose only entry was removed, when nothing but blank and
    // comment lines (and the removed entry's own) stand under it.
    void remove_empty_header(const std::vector<std::string>& path) {
        const std::vector<std::string> parent(path.begin(), path.end() - 1);
        for (auto header = headers_.begin(); header != headers_.end(); ++header) {
            if (header->is_array || header->path != parent) continue;
            const std::size_t stop = header + 1 == headers_.end() ? lines_.size() : (header + 1)->line;
            for (std::size_t i = header->line + 1; i < stop; ++i) {
                if (!is_removed(i) && (inside_[i] || !is_blank_or_comment(lines_[i]))) return;
            }
            edits_.push_back(LineEdit{header->line, header->line + 1, {}});
            return;
        }
    }

    bool is_removed(std::size_t line) const {
        return std::any_of(edits_.begin(), edits_.end(), [&](const LineEdit& edit) {
            return edit.lines.empty() && edit.start <= line && line < edit.stop;
        });
    }

    std::vector<Line> lines_;
    toml::table document_;
    std::vector<bool> inside_;
    std::vector<Header> headers_;
    std::vector<LineEdit> edits_;
    std::string newline_ = "\n";
    bool keys_at_end_ = false;  // new top-level keys end the file, before an appended table
};

}  // namespace

std::string toml_quoted(std::string_view text) {
    // A JSON string is a TOML basic string, but for DEL, which TOML wants escaped too.
    const std::string json =
        nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    for (char c : json) {
        if (c == '\x7f') {
            out += "\\u007F";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

namespace {

std::optional<std::string> edit_text(std::string_view text, const TomlTextEdits& edits) {
    toml::table document;
    try {
        document = toml::parse(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    TextEditor editor(text, std::move(document));
    if (!editor.read_headers()) return std::nullopt;
    if (!editor.edit_root(edits.root)) return std::nullopt;
    if (edits.table && !editor.edit_table(*edits.table)) return std::nullopt;
    return editor.text();
}

// Whether the text holds the table the edit writes, exactly.
bool holds_table(std::string_view text, const TomlTableEdit& edit) {
    try {
        const toml::table document = toml::parse(text);
        const toml::node* node = &document;
        for (const std::string& key : edit.path) {
            const toml::table* table = node->as_table();
            node = table != nullptr ? table->get(key) : nullptr;
            if (node == nullptr) return false;
        }
        return node->is_table() && *node->as_table() == *edit.table;
    } catch (const toml::parse_error&) {
        return false;
    }
}

}  // namespace

std::optional<std::string> edit_toml_text(std::string_view text, const TomlTextEdits& edits) {
    // The mark is no part of the first line: it is set aside and put back in front.
    constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
    if (text.starts_with(byte_order_mark)) {
        std::optional<std::string> edited = edit_toml_text(text.substr(byte_order_mark.size()), edits);
        if (!edited) return std::nullopt;
        return std::string(byte_order_mark) + *edited;
    }
    std::optional<std::string> edited = edit_text(text, edits);
    const bool from_other_text = edits.table && edits.table->table && edits.table->from_text;
    // Lines taken from another text can mean something else here: then the table is written anew.
    if (!from_other_text || (edited && holds_table(*edited, *edits.table))) return edited;
    const TomlTextEdits plain{edits.root, TomlTableEdit{edits.table->path, edits.table->table}};
    return edit_text(text, plain);
}

base::Result<std::string> serialize_toml(const toml::table& document) {
    try {
        // Double quotes and no indentation, as people write these files by hand, so the
        // preview's difference shows only the lines that really change.
        constexpr toml::format_flags flags = toml::toml_formatter::default_flags &
                                             ~toml::format_flags::allow_literal_strings &
                                             ~toml::format_flags::indentation;
        std::ostringstream out;
        out << toml::toml_formatter(document, flags);
        std::string text = out.str();
        if (!text.empty() && text.back() != '\n') text.push_back('\n');
        return text;
    } catch (const std::exception& error) {
        return base::configuration_error(std::string("failed to serialize TOML configuration: ") +
                                         error.what());
    }
}

base::Result<TomlRewrite> rewrite_toml_text(std::string_view text, const std::vector<TomlTextEdits>& steps,
                                            const toml::table& wanted) {
    std::optional<std::string> edited = std::string(text);
    for (const TomlTextEdits& step : steps) {
        edited = edit_toml_text(*edited, step);
        if (!edited) break;
    }
    if (edited) {
        try {
            if (toml::parse(*edited) == wanted) return TomlRewrite{std::move(*edited), false};
        } catch (const toml::parse_error&) {
            // Not verifiable: written anew below.
        }
    }
    base::Result<std::string> written = serialize_toml(wanted);
    if (!written) return std::move(written).error();
    return TomlRewrite{std::move(written).value(), true};
}

}  // namespace varnel::clients
