#include "app/errors.hpp"

namespace varnel::app {

CommandError new_command_error(const std::string& code, const std::string& message) {
    return CommandError{code, message, false, std::nullopt, {}};
}

CommandError new_command_error_formatted(const std::string& code, std::string message) {
    return CommandError{code, std::move(message), false, std::nullopt, {}};
}

CommandError command_error_from_io(const std::error_code& error) {
    return new_command_error_formatted(error_code::tool_operation_failed,
                                       error.message() + " (os error " + std::to_string(error.value()) + ")");
}

CommandError command_error_from_io_text(std::string message) {
    return new_command_error_formatted(error_code::tool_operation_failed, std::move(message));
}

CommandError command_error_from_json(const std::exception& error) {
    return new_command_error(error_code::configuration, error.what());
}

CommandError command_error_from_sqlite(const std::exception& error) {
    return new_command_error(error_code::tool_operation_failed, error.what());
}

nlohmann::json serialize_command_error(const CommandError& error) {
    nlohmann::json out = nlohmann::json::object();
    out["code"] = error.code;
    out["message"] = error.message;
    out["retryable"] = error.retryable;
    if (error.stage) out["stage"] = *error.stage;
    if (!error.api_key_ids.empty()) out["apiKeyIds"] = error.api_key_ids;
    return out;
}

}  // namespace varnel::app
