#include "app/commands.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

namespace varnel::app {

namespace {

// Floats are written as the shortest text that reads back, with ".0" for whole numbers.
std::string float_text(double value) {
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e16) {
        return fmt::format("{:.1f}", value);
    }
    return fmt::format("{}", value);
}

std::string missing_key_detail(const std::string& command, std::string_view name) {
    return fmt::format("command {} missing required key {}", command, name);
}

std::string bytes_payload_detail(const std::string& command, std::string_view name) {
    return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                       command, name);
}

// An integer that fits a signed 64-bit integer, or the detail of the refusal.
std::variant<std::int64_t, std::string> read_i64(const nlohmann::json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_unsigned()) {
        const auto unsigned_value = value.get<std::uint64_t>();
        if (unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(unsigned_value);
        }
        return fmt::format("invalid value: integer `{}`, expected i64", unsigned_value);
    }
    return invalid_type_detail(value, "i64");
}

std::variant<std::vector<std::string>, std::string> read_text_list(const nlohmann::json& value) {
    if (!value.is_array()) {
        return invalid_type_detail(value, "a sequence");
    }
    std::vector<std::string> texts;
    texts.reserve(value.size());
    for (const auto& element : value) {
        if (!element.is_string()) {
            return invalid_type_detail(element, "a string");
        }
        texts.push_back(element.get<std::string>());
    }
    return texts;
}

}  // namespace

std::string describe_unexpected(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case nlohmann::json::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float:
            return fmt::format("floating point `{}`", float_text(value.get<double>()));
        case nlohmann::json::value_t::string:
            return "string " + nlohmann::json(value.get<std::string>()).dump();
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        default:
            return "bytes";
    }
}

std::string invalid_type_detail(const nlohmann::json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_unexpected(value), expected);
}

CommandArgs::CommandArgs(std::string command, nlohmann::json payload)
    : command_(std::move(command)), payload_(std::move(payload)) {}

CommandArgs CommandArgs::bytes_payload(std::string command) {
    CommandArgs args(std::move(command), nlohmann::json());
    args.bytes_ = true;
    return args;
}

ArgRefusal CommandArgs::refuse(std::string_view name, std::string_view detail) const {
    return ArgRefusal{fmt::format("invalid args `{}` for command `{}`: {}", name, command_, detail)};
}

Arg<const nlohmann::json*> CommandArgs::member(std::string_view name) const {
    if (bytes_) {
        return refuse(name, bytes_payload_detail(command_, name));
    }
    if (payload_.is_object()) {
        auto found = payload_.find(name);
        if (found != payload_.end()) {
            return &*found;
        }
    }
    return refuse(name, missing_key_detail(command_, name));
}

bool CommandArgs::present_and_not_null(std::string_view name) const {
    if (bytes_ || !payload_.is_object()) {
        return false;
    }
    auto found = payload_.find(name);
    return found != payload_.end() && !found->is_null();
}

Arg<std::string> CommandArgs::text(std::string_view name) const {
    auto value = member(name);
    if (!value) {
        return ArgRefusal{value.refusal()};
    }
    if (!(*value)->is_string()) {
        return refuse(name, invalid_type_detail(**value, "a string"));
    }
    return (*value)->get<std::string>();
}

Arg<std::optional<std::string>> CommandArgs::optional_text(std::string_view name) const {
    if (!bytes_ && !present_and_not_null(name)) {
        return std::optional<std::string>();
    }
    auto value = text(name);
    if (!value) {
        return ArgRefusal{value.refusal()};
    }
    return std::optional<std::string>(std::move(value).value());
}

Arg<std::int64_t> CommandArgs::integer(std::string_view name) const {
    auto value = member(name);
    if (!value) {
        return ArgRefusal{value.refusal()};
    }
    auto read = read_i64(**value);
    if (auto* detail = std::get_if<std::string>(&read)) {
        return refuse(name, *detail);
    }
    return std::get<std::int64_t>(read);
}

Arg<std::optional<std::int64_t>> CommandArgs::optional_integer(std::string_view name) const {
    if (!bytes_ && !present_and_not_null(name)) {
        return std::optional<std::int64_t>();
    }
    auto value = integer(name);
    if (!value) {
        return ArgRefusal{value.refusal()};
    }
    return std::optional<std::int64_t>(*value);
}

Arg<bool> CommandArgs::boolean(std::string_view name) const {
    auto value = member(name);
    if (!value) {
        return ArgRefusal{value.refusal()};
    }
    if (!(*value)->is_boolean()) {
        return refuse(name, invalid_type_detail(**value, "a boolean"));
    }
    return (*value)->get<bool>();
}

Arg<std::optional<bool>> CommandArgs::optional_boolean(std::string_view name) const {
    if (!bytes_ && !present_and_not_null(name)) {
        return std::optional<bool>();
    }
    auto value = boolean(name);
    if (!value) {
        return ArgRefusal{value.refusal()};
    }
    return std::optional<bool>(*value);
}

Arg<std::vector<std::string>> CommandArgs::text_list(std::string_view name) const {
    auto value = member(name);
    if (!value) {
        return ArgRefusal{value.refusal()};
    }
    auto read = read_text_list(**value);
    if (auto* detail = std::get_if<std::string>(&read)) {
        return refuse(name, *detail);
    }
    return std::get<std::vector<std::string>>(std::move(read));
}

Arg<std::optional<std::vector<std::string>>> CommandArgs::optional_text_list(std::string_view name) const {
    if (!bytes_ && !present_and_not_null(name)) {
        return std::optional<std::vector<std::string>>();
    }
    auto value = text_list(name);
    if (!value) {
        return ArgRefusal{value.refusal()};
    }
    return std::optional<std::vector<std::string>>(std::move(value).value());
}

Arg<nlohmann::json> CommandArgs::record(std::string_view name) const {
    auto value = member(name);
    if (!value) {
        return ArgRefusal{value.refusal()};
    }
    return **value;
}

Arg<std::optional<nlohmann::json>> CommandArgs::optional_record(std::string_view name) const {
    if (!bytes_ && !present_and_not_null(name)) {
        return std::optional<nlohmann::json>();
    }
    auto value = record(name);
    if (!value) {
        return ArgRefusal{value.refusal()};
    }
    return std::optional<nlohmann::json>(std::move(value).value());
}

Arg<std::uint64_t> CommandArgs::channel_id(std::string_view name) const {
    auto value = member(name);
    if (!value) {
        return ArgRefusal{value.refusal()};
    }
    const nlohmann::json& raw = **value;
    if (raw.is_number_unsigned() || (raw.is_number_integer() && raw.get<std::int64_t>() >= 0)) {
        return raw.get<std::uint64_t>();
    }
    return refuse(name, invalid_type_detail(raw, "a channel id"));
}

Arg<Channel> Invocation::channel(std::string_view name) const {
    auto id = args_.channel_id(name);
    if (!id) {
        return ArgRefusal{id.refusal()};
    }
    return Channel(events_, ChannelRef{stream_, *id});
}

bool CommandRegistry::add(std::string name, Runs runs, CommandBody body) {
    return entries_.emplace(std::move(name), CommandEntry{runs, std::move(body)}).second;
}

const CommandEntry* CommandRegistry::find(std::string_view name) const {
    auto found = entries_.find(name);
    return found == entries_.end() ? nullptr : &found->second;
}

std::vector<std::string> CommandRegistry::names() const {
    std::vector<std::string> names;
    names.reserve(entries_.size());
    for (const auto& [name, entry] : entries_) {
        names.push_back(name);
    }
    return names;
}

std::string command_not_found_text(std::string_view name) {
    return fmt::format("Command {} not found", name);
}

}  // namespace varnel::app
