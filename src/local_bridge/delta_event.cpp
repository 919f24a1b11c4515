#include "local_bridge/delta_event.hpp"

#include <simdjson.h>

#include <string>

namespace varnel::bridge {

namespace ondemand = simdjson::ondemand;

constexpr std::size_t max_delta_event_bytes = 65'536;

struct DeltaEventReader::Parser {
    ondemand::parser parser;
    std::string padded;
};

DeltaEventReader::DeltaEventReader() : parser_(std::make_unique<Parser>()) {}
DeltaEventReader::~DeltaEventReader() = default;

namespace {

std::optional<DeltaEventKind> delta_kind(std::string_view type) {
    if (type == "response.output_text.delta") return DeltaEventKind::text;
    if (type == "response.refusal.delta") return DeltaEventKind::refusal;
    if (type == "response.function_call_arguments.delta") return DeltaEventKind::tool_arguments;
    return std::nullopt;
}

// A member the converter does not read: only scalars and empty containers pass, so nothing the
// full parser would refuse (deep nesting included) slips through unread.
bool plain_member(ondemand::value value) {
    ondemand::json_type type;
    if (value.type().get(type)) return false;
    switch (type) {
        case ondemand::json_type::string: {
            std::string_view text;
            return !value.get_string().get(text);
        }
        case ondemand::json_type::number: {
            double number;
            return !value.get_double().get(number);
        }
        case ondemand::json_type::boolean: {
            bool flag;
            return !value.get_bool().get(flag);
        }
        case ondemand::json_type::null: {
            bool null = false;
            return !value.is_null().get(null) && null;
        }
        case ondemand::json_type::array: {
            ondemand::array array;
            if (value.get_array().get(array)) return false;
            bool empty = false;
            return !array.is_empty().get(empty) && empty;
        }
        case ondemand::json_type::object: {
            ondemand::object object;
            if (value.get_object().get(object)) return false;
            bool empty = false;
            return !object.is_empty().get(empty) && empty;
        }
    }
    return false;
}

}  // namespace

std::optional<DeltaEvent> DeltaEventReader::read(std::string_view text) {
    // A long text is seldom a delta (the completed event repeats the whole answer): copying it for
    // the padded parse costs more than the full parse it would spare.
    if (text.size() > max_delta_event_bytes) return std::nullopt;
    std::string& padded = parser_->padded;
    padded.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    padded.assign(text);
    ondemand::document document;
    if (parser_->parser.iterate(padded.data(), padded.size(), padded.capacity()).get(document))
        return std::nullopt;
    ondemand::object object;
    if (document.get_object().get(object)) return std::nullopt;

    DeltaEvent event;
    std::optional<DeltaEventKind> kind;
    bool has_delta = false;
    // Every member is read, in order; a repeated key decides by its last value, as the full
    // parser's does. Anything else unusual goes to the full parser.
    for (auto field : object) {
        std::string_view key;
        if (field.unescaped_key().get(key)) return std::nullopt;
        ondemand::value value;
        if (field.value().get(value)) return std::nullopt;
        if (key == "type") {
            std::string_view type;
            if (value.get_string().get(type)) return std::nullopt;
            kind = delta_kind(type);
            if (!kind) return std::nullopt;
        } else if (key == "delta") {
            if (value.get_string().get(event.delta)) return std::nullopt;
            has_delta = true;
        } else if (key == "output_index") {
            if (value.get_uint64().get(event.output_index)) return std::nullopt;
        } else if (key == "content_index") {
            if (value.get_uint64().get(event.content_index)) return std::nullopt;
        } else if (!plain_member(value)) {
            return std::nullopt;
        }
    }
    if (!kind || !has_delta) return std::nullopt;
    // Anything after the object (the location is known only when something is left).
    const char* rest = nullptr;
    if (!document.current_location().get(rest)) return std::nullopt;
    event.kind = *kind;
    return event;
}

}  // namespace varnel::bridge
