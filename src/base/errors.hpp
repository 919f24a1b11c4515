#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace varnel::base {

// The closed set of error codes. `error_code_text` gives the one spelling the front end reads.
enum class ErrorCode {
    invalid_input,              // "invalidInput"
    network,                    // "network_error"
    session,                    // "session_error"
    credential,                 // "credential_error"
    tool_operation_failed,      // "toolOperationFailed"
    configuration,              // "configurationError"
    application_update_target,  // "application_update_target"
};

std::string_view error_code_text(ErrorCode code);

struct CommandError {
    ErrorCode code = ErrorCode::invalid_input;
    std::string message;
    bool retryable = false;
    std::optional<std::string> stage;
    std::vector<std::int64_t> api_key_ids;
};

CommandError new_command_error(ErrorCode code, std::string message);
// The failure of a tool's file or process operation, the commonest kind outside the relay.
CommandError tool_failure(std::string message);
// "invalidInput": what the caller sent is refused as it stands.
CommandError invalid_input_error(std::string message);
// "configurationError": a client's configuration or the program's own settings.
CommandError configuration_error(std::string message);
// "network_error" with the message and retry flag.
CommandError network_failure(std::string message, bool retryable);
CommandError command_error_from_io(const std::error_code& error);
CommandError command_error_from_json(const std::exception& error);

// Members are written into a key-sorted object: apiKeyIds, code, message, retryable, stage.
nlohmann::json serialize_command_error(const CommandError& error);

// A value or the failure that prevented it. Commands fail with a CommandError; a lower layer
// whose failures are not command errors yet (a transport failure, say) names its own record as
// `E`, and its caller turns that into a CommandError where it means one.
template <typename T, typename E = CommandError>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const& { return std::get<1>(state_); }
    E&& error() && { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, E> state_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(E error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }

    const E& error() const& { return *error_; }
    E&& error() && { return std::move(*error_); }

private:
    std::optional<E> error_;
};

using Status = Result<void>;

// A failure told by its text alone, where no command error is meant: the shell's refusals, sent
// as they stand, and steps whose failure is only reported.
using TextStatus = Result<void, std::string>;

}  // namespace varnel::base
