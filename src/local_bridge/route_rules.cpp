#include "local_bridge/route_rules.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "local_bridge/json_text.hpp"

namespace varnel::bridge {
namespace {

constexpr std::array<std::string_view, 4> slot_words = {"sonnet", "opus", "haiku", "fable"};

bool route_has_model(const BridgeRoute& route, const std::string& model) {
    const auto& models = route.record.models;
    return std::find(models.begin(), models.end(), model) != models.end();
}

std::optional<std::string> resolve_slot(const BridgeRoute& route, std::string_view slot) {
    std::string model = route.record.default_model;
    if (const auto& desktop = route.record.desktop) {
        if (slot == "sonnet") model = desktop->sonnet;
        if (slot == "opus") model = desktop->opus;
        if (slot == "haiku") model = desktop->haiku;
        if (slot == "fable") model = desktop->fable;
    }
    if (!route_has_model(route, model)) return std::nullopt;
    return model;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

}  // namespace

std::optional<std::string> resolve_bridge_model(const BridgeRoute& route, const std::string& name) {
    const auto& aliases = route.record.model_aliases;
    if (auto alias = aliases.find(name); alias != aliases.end()) {
        if (route_has_model(route, alias->second)) return alias->second;
        return std::nullopt;
    }
    if (route_has_model(route, name)) return name;
    for (std::string_view slot : slot_words) {
        if (name == slot) return resolve_slot(route, slot);
    }
    if (name.starts_with("claude-")) {
        for (std::string_view slot : slot_words) {
            std::string marked = "-" + std::string(slot) + "-";
            if (name.find(marked) != std::string::npos) return resolve_slot(route, slot);
        }
    }
    return std::nullopt;
}

std::uint64_t estimate_request_tokens(const nlohmann::json& value) {
    if (value.is_string()) {
        return (value.get_ref<const std::string&>().size() + 2) / 3;
    }
    if (value.is_array()) {
        std::uint64_t sum = 0;
        for (const auto& element : value) sum = saturating_add(sum, estimate_request_tokens(element));
        return sum;
    }
    if (value.is_object()) {
        const std::string* type = text_member(value, "type");
        if (type != nullptr && *type == "image") return 4096;
        std::uint64_t sum = 0;
        for (const auto& [key, member_value] : value.items()) {
            if (key == "signature" || key == "data" || key == "max_tokens") continue;
            std::uint64_t entry = saturating_add(key.size() / 3, estimate_request_tokens(member_value));
            sum = saturating_add(sum, saturating_add(entry, 4));
        }
        return sum;
    }
    return 1;
}

std::uint32_t requested_max_tokens(const nlohmann::json& body) {
    std::optional<std::uint64_t> value = non_negative_integer(member(body, "max_tokens"));
    if (!value) return default_max_tokens;
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(*value, std::numeric_limits<std::uint32_t>::max()));
}

std::uint32_t model_max_output_tokens(const BridgeRoute& route, const std::string& model) {
    const auto& limits = route.record.model_max_output_tokens;
    if (auto limit = limits.find(model); limit != limits.end()) return limit->second;
    return route.record.max_output_tokens;
}

nlohmann::json& thinking_or_default(nlohmann::json& body) {
    if (!body.contains("thinking")) {
        body["thinking"] = {{"budget_tokens", thinking_budget_default}, {"type", "enabled"}};
    }
    return body["thinking"];
}

void budget_tokens_or_default(nlohmann::json& thinking) {
    if (thinking.is_object() && !thinking.contains("budget_tokens")) {
        thinking["budget_tokens"] = thinking_budget_default;
    }
}

std::uint32_t rewrite_passthrough_body(nlohmann::json& body, const BridgeRoute& route,
                                       const std::string& upstream_model) {
    body["model"] = upstream_model;
    std::uint32_t ceiling = model_max_output_tokens(route, upstream_model);
    if (ceiling == 0) ceiling = route_output_ceiling;
    const std::uint32_t max_tokens =
        std::min(std::max<std::uint32_t>(requested_max_tokens(body), 1), ceiling);
    body["max_tokens"] = max_tokens;
    if (route.record.supports_thinking) {
        nlohmann::json& thinking = thinking_or_default(body);
        if (thinking.is_object()) {
            const std::string* type = text_member(thinking, "type");
            if (type != nullptr && *type == "adaptive") thinking["type"] = "enabled";
            budget_tokens_or_default(thinking);
        }
    } else {
        body.erase("thinking");
        auto output_config = body.find("output_config");
        if (output_config != body.end() && output_config->is_object()) {
            output_config->erase("effort");
            if (output_config->empty()) body.erase(output_config);
        }
    }
    return max_tokens;
}

nlohmann::json passthrough_retry_body(const nlohmann::json& first_body, std::uint32_t first_max_tokens) {
    nlohmann::json body = first_body;
    std::uint32_t max_tokens = first_max_tokens;
    if (first_max_tokens >= 8192 && first_max_tokens <= 16'384) max_tokens = 8192;
    if (first_max_tokens > 16'384) max_tokens = 16'384;
    body["max_tokens"] = max_tokens;
    body.erase("thinking");
    body.erase("output_config");
    return body;
}

nlohmann::json bridge_models_list(const std::vector<std::string>& models) {
    nlohmann::json data = nlohmann::json::array();
    for (const std::string& model : models) {
        data.push_back({{"display_name", model}, {"id", model}, {"type", "model"}});
    }
    return {{"data", std::move(data)}, {"has_more", false}};
}

int map_relay_status(int status) {
    if (status < 100 || status > 999 || (status >= 300 && status <= 399)) return 502;
    return status;
}

}  // namespace varnel::bridge
