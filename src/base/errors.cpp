#include "base/errors.hpp"

namespace varnel::base {

std::string_view error_code_text(ErrorCode code) {
    switch (code) {
        case ErrorCode::invalid_input:
            return "invalidInput";
        case ErrorCode::network:
            return "network_error";
        case ErrorCode::session:
            return "session_error";
        case ErrorCode::credential:
            return "credential_error";
        case ErrorCode::tool_operation_failed:
            return "toolOperationFailed";
        case ErrorCode::configuration:
            return "configurationError";
        case ErrorCode::application_update_target:
            return "application_update_target";
    }
    return "invalidInput";
}

CommandError new_command_error(ErrorCode code, std::string message) {
    return CommandError{code, std::move(message), false, std::nullopt, {}};
}

CommandError command_error_from_io(const std::error_code& error) {
    return new_command_error(ErrorCode::tool_operation_failed,
                             error.message() + " (os error " + std::to_string(error.value()) + ")");
}

CommandError command_error_from_json(const std::exception& error) {
    return new_command_error(ErrorCode::configuration, error.what());
}

nlohmann::json serialize_command_error(const CommandError& error) {
    nlohmann::json out = nlohmann::json::object();
    out["code"] = error_code_text(error.code);
    out["message"] = error.message;
    out["retryable"] = error.retryable;
    if (error.stage) out["stage"] = *error.stage;
    if (!error.api_key_ids.empty()) out["apiKeyIds"] = error.api_key_ids;
    return out;
}

CommandError tool_failure(std::string message) {
    return new_command_error(ErrorCode::tool_operation_failed, std::move(message));
}

CommandError invalid_input_error(std::string message) {
    return new_command_error(ErrorCode::invalid_input, std::move(message));
}

CommandError configuration_error(std::string message) {
    return new_command_error(ErrorCode::configuration, std::move(message));
}

CommandError network_failure(std::string message, bool retryable) {
    CommandError error = new_command_error(ErrorCode::network, std::move(message));
    error.retryable = retryable;
    return error;
}

}  // namespace varnel::base
