#include "clients/json_files.hpp"

#include <system_error>

#include "clients/config_service.hpp"
#include "util/atomic_write.hpp"
#include "util/file_io.hpp"
#include "util/json_nesting.hpp"
#include "util/text.hpp"

namespace varnel::clients {

base::Result<std::optional<std::string>> read_optional_text_file(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return std::optional<std::string>();
    base::Result<std::string> text = util::read_file(path);
    if (!text) return std::move(text).error();
    if (!util::is_valid_utf8(*text)) {
        return base::tool_failure("stream did not contain valid UTF-8");
    }
    return std::optional<std::string>(std::move(text).value());
}

base::Result<std::optional<nlohmann::json>> read_optional_json_file(const std::filesystem::path& path) {
    base::Result<std::optional<std::string>> text = read_optional_text_file(path);
    if (!text) return std::move(text).error();
    if (!text->has_value()) return std::optional<nlohmann::json>();
    if (util::is_blank(**text)) return std::optional<nlohmann::json>(nlohmann::json::object());
    if (util::json_nests_too_deeply(**text)) {
        return base::new_command_error(base::ErrorCode::configuration,
                                       "JSON nested more than " + std::to_string(util::max_json_nesting) +
                                           " levels deep: " + path_text(path));
    }
    nlohmann::json value = nlohmann::json::parse(**text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) {
        return base::new_command_error(base::ErrorCode::configuration,
                                       "invalid response: " + path_text(path));
    }
    return std::optional<nlohmann::json>(std::move(value));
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

base::Status write_file_with_mode(const std::filesystem::path& path, std::string_view content,
                                  unsigned mode) {
    if (base::Status made = create_parent_folders(path); !made) return made;
    return util::atomic_write_with_mode(path, content, static_cast<mode_t>(mode));
}

}  // namespace varnel::clients
