#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace varnel::app {

// The closed set of error codes, spelled as the front end reads them.
namespace error_code {
inline constexpr const char* invalid_input = "invalidInput";
inline constexpr const char* network = "network_error";
inline constexpr const char* session = "session_error";
inline constexpr const char* credential = "credential_error";
inline constexpr const char* tool_operation_failed = "toolOperationFailed";
inline constexpr const char* configuration = "configurationError";
inline constexpr const char* application_update_target = "application_update_target";
}  // namespace error_code

struct CommandError {
    std::string code;
    std::string message;
    bool retryable = false;
    std::optional<std::string> stage;
    std::vector<std::int64_t> api_key_ids;
};

CommandError new_command_error(const std::string& code, const std::string& message);
CommandError new_command_error_formatted(const std::string& code, std::string message);
CommandError command_error_from_io(const std::error_code& error);
CommandError command_error_from_io_text(std::string message);
CommandError command_error_from_json(const std::exception& error);
CommandError command_error_from_sqlite(const std::exception& error);

// Members are written into a key-sorted object: apiKeyIds, code, message, retryable, stage.
nlohmann::json serialize_command_error(const CommandError& error);

// A value or the CommandError that prevented it.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(CommandError error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const CommandError& error() const& { return std::get<1>(state_); }
    CommandError&& error() && { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, CommandError> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(CommandError error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }

    const CommandError& error() const& { return *error_; }
    CommandError&& error() && { return std::move(*error_); }

private:
    std::optional<CommandError> error_;
};

using Status = Result<void>;

}  // namespace varnel::app
