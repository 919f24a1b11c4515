#include "clients/json_files.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "clients/config_service.hpp"
#include "util/atomic_write.hpp"
#include "util/file_io.hpp"
#include "util/json_nesting.hpp"
#include "util/text.hpp"

namespace varnel::clients {
namespace {

// The 1-based line and column (in bytes) of a byte offset of the text.
std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    const std::string_view before = text.substr(0, offset);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t line_start = before.rfind('\n');
    const std::size_t column = line_start == std::string_view::npos ? offset + 1 : offset - line_start;
    return {line, column};
}

// The offset of the first byte that starts no valid UTF-8 sequence (the size when there is none).
std::size_t first_invalid_utf8(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const std::optional<util::DecodedChar> decoded = util::decode_utf8_at(text, at);
        if (!decoded) break;
        at += decoded->length;
    }
    return at;
}

// Where the parser stopped and why, found again without building a value. A number beyond the
// range of a double is valid JSON to the program that wrote it, yet no value here can hold it.
class FailurePlace : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }

    bool parse_error(std::size_t position, const std::string& token,
                     const nlohmann::detail::exception& error) override {
        number_out_of_range = error.id == number_overflow;
        // A syntax error's position counts from 1 and is the byte the parser could not take; a
        // number's is just past it, and the line shown is where the number starts.
        if (number_out_of_range) {
            offset = position >= token.size() ? position - token.size() : 0;
        } else {
            offset = position == 0 ? 0 : position - 1;
        }
        return false;
    }

    static constexpr int number_overflow = 406;
    std::size_t offset = 0;
    bool number_out_of_range = false;
};

// What is wrong with a text the lenient parse did not take, naming the file and where, without the
// parser's own text: that quotes the file, and the file may hold a key.
std::string json_failure(const std::filesystem::path& path, const std::string& text) {
    FailurePlace place;
    place.offset = text.size();
    try {
        (void)nlohmann::json::sax_parse(text, &place);
    } catch (const nlohmann::json::exception&) {
        // sax_parse reports through parse_error; nothing else is expected, and the place found stands.
    }
    // A NUL byte ends the text for the parser; the file goes on, and is not JSON from there.
    const std::size_t nul = text.find('\0');
    const bool nul_first = nul < place.offset;
    if (nul_first) place.offset = nul;
    const auto [line, column] = line_and_column(text, place.offset);
    const std::string at = std::to_string(line) + ", column " + std::to_string(column) + ")";
    if (nul_first) return util::shown_path(path) + " holds a NUL byte (line " + at;
    if (place.number_out_of_range)
        return util::shown_path(path) + " holds a number too large to read (line " + at;
    return util::shown_path(path) + " is not valid JSON (line " + at;
}

}  // namespace

namespace {

base::Status check_utf8_text(const std::filesystem::path& path, const std::string& text) {
    if (util::is_valid_utf8(text)) return {};
    const std::size_t line = line_and_column(text, first_invalid_utf8(text)).first;
    return base::tool_failure(util::shown_path(path) + " is not UTF-8 text (line " + std::to_string(line) +
                              ")");
}

}  // namespace

base::Result<std::optional<std::string>> read_optional_text_file(const std::filesystem::path& path) {
    base::Result<std::optional<std::string>> text = util::read_optional_client_file(path);
    if (!text || !text->has_value()) return text;
    if (base::Status utf8 = check_utf8_text(path, **text); !utf8) return utf8.error();
    return text;
}

base::Result<nlohmann::json> json_file_value(const std::filesystem::path& path, const std::string& text) {
    if (base::Status utf8 = check_utf8_text(path, text); !utf8) return utf8.error();
    if (util::is_blank(text)) return nlohmann::json::object();
    return parse_json_text(path, text);
}

base::Result<std::optional<nlohmann::json>> read_optional_json_file(const std::filesystem::path& path) {
    base::Result<std::optional<std::string>> text = util::read_optional_client_file(path);
    if (!text) return std::move(text).error();
    if (!text->has_value()) return std::optional<nlohmann::json>();
    base::Result<nlohmann::json> value = json_file_value(path, **text);
    if (!value) return std::move(value).error();
    return std::optional<nlohmann::json>(std::move(*value));
}

base::Result<nlohmann::json> parse_json_text(const std::filesystem::path& path, const std::string& text) {
    if (util::json_nests_too_deeply(text)) {
        return base::new_command_error(base::ErrorCode::configuration,
                                       "JSON nested more than " + std::to_string(util::max_json_nesting) +
                                           " levels deep: " + path_text(path));
    }
    nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || text.find('\0') != std::string::npos) {
        return base::new_command_error(base::ErrorCode::configuration, json_failure(path, text));
    }
    return value;
}

base::Result<nlohmann::json> read_json_object_file(const std::filesystem::path& path) {
    base::Result<std::optional<nlohmann::json>> value = read_optional_json_file(path);
    if (!value) return std::move(value).error();
    if (!value->has_value()) return nlohmann::json::object();
    if (!(*value)->is_object()) {
        return base::new_command_error(base::ErrorCode::configuration,
                                       "JSON target is not an object: " + path_text(path));
    }
    return std::move(**value);
}

std::string to_pretty_json(const nlohmann::json& value) {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

base::Status create_parent_folders(const std::filesystem::path& path) {
    const std::filesystem::path parent = path.parent_path();
    if (parent.empty()) {
        return base::new_command_error(base::ErrorCode::configuration, "missing config directory");
    }
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return util::command_error_naming(error, parent);
    return {};
}

}  // namespace

base::Status write_file_atomically(const std::filesystem::path& path, std::string_view content, FileMode mode,
                                   const util::BeforeReplace& before_replace) {
    if (base::Status made = create_parent_folders(path); !made) return made;
    if (mode == FileMode::owner_only)
        return util::atomic_write_with_mode(path, content, 0600, before_replace);
    return util::atomic_write(path, content, 0600, before_replace);
}

base::Result<util::EditResult> edit_client_file_making_folders(const std::filesystem::path& path,
                                                               const util::GuardedEdit& edit) {
    if (base::Status made = create_parent_folders(path); !made) return made.error();
    return util::edit_client_file(path, edit);
}

base::Status write_file_with_mode(const std::filesystem::path& path, std::string_view content,
                                  unsigned mode) {
    if (base::Status made = create_parent_folders(path); !made) return made;
    return util::atomic_write_with_mode(path, content, static_cast<mode_t>(mode));
}

}  // namespace varnel::clients
