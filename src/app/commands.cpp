#include "app/commands.hpp"

#include <fmt/format.h>

#include "util/json_record.hpp"

namespace varnel::app {

namespace {

std::string missing_key_detail(const std::string& command, std::string_view name) {
    return fmt::format("command {} missing required key {}", command, name);
}

std::string bytes_payload_detail(const std::string& command, std::string_view name) {
    return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                       command, name);
}

base::Result<nlohmann::json> any_value(const util::JsonNode& node) {
    return node.value();
}

}  // namespace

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

template <typename T>
Arg<T> CommandArgs::read(std::string_view name, ValueReader<T> reader) const {
    auto value = member(name);
    if (!value) {
        return ArgRefusal{value.refusal()};
    }
    auto read_value = reader(util::JsonNode(**value));
    if (!read_value) {
        return refuse(name, read_value.error().message);
    }
    return std::move(read_value).value();
}

template <typename T>
Arg<std::optional<T>> CommandArgs::read_optional(std::string_view name, ValueReader<T> reader) const {
    // A bytes payload has no members to be absent: it refuses like a required argument.
    if (!bytes_ && !present_and_not_null(name)) {
        return std::optional<T>();
    }
    auto value = read(name, reader);
    if (!value) {
        return ArgRefusal{value.refusal()};
    }
    return std::optional<T>(std::move(value).value());
}

Arg<std::string> CommandArgs::text(std::string_view name) const {
    return read(name, util::read_string);
}

Arg<std::optional<std::string>> CommandArgs::optional_text(std::string_view name) const {
    return read_optional(name, util::read_string);
}

Arg<std::int64_t> CommandArgs::integer(std::string_view name) const {
    return read(name, util::read_i64);
}

Arg<std::optional<std::int64_t>> CommandArgs::optional_integer(std::string_view name) const {
    return read_optional(name, util::read_i64);
}

Arg<bool> CommandArgs::boolean(std::string_view name) const {
    return read(name, util::read_bool);
}

Arg<std::optional<bool>> CommandArgs::optional_boolean(std::string_view name) const {
    return read_optional(name, util::read_bool);
}

Arg<std::vector<std::string>> CommandArgs::text_list(std::string_view name) const {
    return read(name, util::read_string_list);
}

Arg<std::optional<std::vector<std::string>>> CommandArgs::optional_text_list(std::string_view name) const {
    return read_optional(name, util::read_string_list);
}

Arg<nlohmann::json> CommandArgs::record(std::string_view name) const {
    return read(name, any_value);
}

Arg<std::optional<nlohmann::json>> CommandArgs::optional_record(std::string_view name) const {
    return read_optional(name, any_value);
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
    return refuse(name, util::json_invalid_type(util::JsonNode(raw), "a channel id").message);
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
