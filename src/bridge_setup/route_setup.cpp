#include "bridge_setup/route_setup.hpp"

#include <algorithm>
#include <array>

#include "keys/directory_entries.hpp"
#include "keys/gateway.hpp"
#include "local_bridge/claude_slots.hpp"
#include "local_bridge/links.hpp"
#include "local_bridge/registry.hpp"
#include "local_bridge/server.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace varnel::bridge_setup {
namespace {

constexpr std::array<std::string_view, 4> slot_words = {"sonnet", "opus", "haiku", "fable"};

std::string& slot_of(keys::ClaudeDesktopModels& models, std::string_view word) {
    if (word == "sonnet") return models.sonnet;
    if (word == "opus") return models.opus;
    if (word == "haiku") return models.haiku;
    return models.fable;
}

const std::string& slot_of(const keys::ClaudeDesktopModels& models, std::string_view word) {
    if (word == "sonnet") return models.sonnet;
    if (word == "opus") return models.opus;
    if (word == "haiku") return models.haiku;
    return models.fable;
}

std::string& one_million_slot_of(keys::ClaudeDesktopModels& models, std::string_view word) {
    if (word == "sonnet") return models.sonnet1m;
    if (word == "opus") return models.opus1m;
    if (word == "haiku") return models.haiku1m;
    return models.fable1m;
}

void clear_one_million(keys::ClaudeDesktopModels& models) {
    for (std::string_view word : slot_words) one_million_slot_of(models, word).clear();
    models.one_million_context = false;
}

bool is_slot_word(std::string_view text) {
    return std::find(slot_words.begin(), slot_words.end(), text) != slot_words.end();
}

// The Claude Desktop item of a model, when the model is usable there.
std::optional<keys::AgentModelDirectoryItem> visible_item(const keys::AgentModelDirectory& directory,
                                                          std::string_view model) {
    if (util::is_blank(model)) return std::nullopt;
    auto item = find_visible_agent_model(directory, client_id::claude_desktop, model);
    if (!item) return std::nullopt;
    return std::move(item).value();
}

bool visible(const keys::AgentModelDirectory& directory, std::string_view model) {
    return visible_item(directory, model).has_value();
}

bool supports_one_million(const keys::AgentModelDirectoryItem& item) {
    return model_capability_flags(item.capabilities, item.max_output_tokens).context_1m;
}

const char* empty_directory_message =
    "当前 API Key 的 Claude Desktop 模型目录为空。请检查分组渠道、模型权限及目录协议元数据，再刷新或选择其他 "
    "Key。";

// The key's models reach Claude Desktop through the bridge: the user picks all four slots.
base::Result<keys::ClaudeDesktopModels> bridge_slots(
    const keys::AgentModelDirectory& directory, const std::optional<keys::ClaudeDesktopModels>& requested) {
    if (!requested) return base::configuration_error("请为本地转换设置 Claude Desktop 的四个模型槽位。");
    for (std::string_view word : slot_words) {
        if (!visible(directory, slot_of(*requested, word))) {
            return base::configuration_error(std::string(word) + " 槽位未选择当前 Key 可见的模型。");
        }
    }
    if (requested->one_million_context)
        return base::configuration_error("本地转换的上游上下文能力未确认，不能启用 1M。");
    keys::ClaudeDesktopModels result = *requested;
    clear_one_million(result);
    if (base::Status valid = bridge::check_claude_desktop_models(result); !valid) return valid.error();
    return result;
}

// The relay mapped only some slots: the user fills in the missing ones.
base::Result<keys::ClaudeDesktopModels> partial_slots(
    const keys::AgentModelDirectory& directory, const std::optional<keys::ClaudeDesktopModels>& requested) {
    if (directory.models.empty()) return base::configuration_error(empty_directory_message);
    keys::ClaudeDesktopModels result =
        directory.claude_desktop_models.value_or(bridge::default_claude_desktop_models());
    std::vector<std::string> missing = directory.missing_claude_desktop_slots;
    for (std::string_view word : slot_words) {
        const std::string& model = slot_of(result, word);
        if ((util::is_blank(model) || !visible(directory, model)) &&
            std::find(missing.begin(), missing.end(), word) == missing.end()) {
            missing.emplace_back(word);
        }
    }
    for (const std::string& entry : missing) {
        if (!is_slot_word(entry))
            return base::configuration_error("Corvane 目录返回了未知槽位 " + entry + "，请刷新密钥与模型。");
        const std::string chosen = requested ? slot_of(*requested, entry) : std::string();
        if (util::is_blank(chosen)) {
            return base::configuration_error(entry +
                                             " 槽位在 Corvane 目录中未维护，请在该槽位手动选择模型。");
        }
        slot_of(result, entry) = chosen;
    }
    for (std::string_view word : slot_words) {
        if (!visible(directory, slot_of(result, word))) {
            return base::configuration_error(std::string(word) +
                                             " 槽位的模型不在当前 API Key 的可配置 Anthropic 目录中。");
        }
    }
    clear_one_million(result);
    if (base::Status valid = bridge::check_claude_desktop_models(result); !valid) return valid.error();
    return result;
}

// The relay mapped all four slots; the user may override them.
base::Result<keys::ClaudeDesktopModels> mapped_slots(
    const keys::AgentModelDirectory& directory, const std::optional<keys::ClaudeDesktopModels>& requested) {
    if (directory.models.empty()) return base::configuration_error(empty_directory_message);
    if (!directory.claude_desktop_models) {
        return base::configuration_error("Corvane 未返回 Claude Desktop 四槽位映射，请刷新密钥与模型。");
    }
    keys::ClaudeDesktopModels result = *directory.claude_desktop_models;
    for (std::string_view word : slot_words) {
        const std::string& model = slot_of(result, word);
        if (util::is_blank(model) || !visible(directory, model)) {
            return base::configuration_error(
                "Claude Desktop 的 " + std::string(word) +
                " 槽位没有对应当前 Key 的可配置 Anthropic 模型，请检查 Corvane 模型目录。");
        }
    }
    for (std::string_view word : slot_words) {
        std::string& variant = one_million_slot_of(result, word);
        std::optional<keys::AgentModelDirectoryItem> item = visible_item(directory, variant);
        if (!item || !supports_one_million(*item)) variant.clear();
    }
    result.one_million_context = requested ? requested->one_million_context : false;
    if (base::Status valid = bridge::check_claude_desktop_models(result); !valid) return valid.error();
    if (!requested) return result;
    for (std::string_view word : slot_words) {
        const std::string& chosen = slot_of(*requested, word);
        if (chosen.empty()) continue;
        auto item = find_visible_agent_model(directory, client_id::claude_desktop, chosen);
        if (!item) return std::move(item).error();
        if (requested->one_million_context && !supports_one_million(*item)) {
            return base::configuration_error("所选模型的 1M 能力尚未确认。");
        }
        slot_of(result, word) = chosen;
    }
    return result;
}

std::string new_local_token() {
    std::optional<std::string> first = util::new_uuid_v4_hex();
    std::optional<std::string> second = util::new_uuid_v4_hex();
    if (!first || !second) return {};
    return "vx-local-" + *first + *second;
}

}  // namespace

base::Result<keys::AgentModelDirectoryItem> find_visible_agent_model(
    const keys::AgentModelDirectory& directory, std::string_view client_id, std::string_view model_id) {
    if (base::Status same = keys::check_directory_client(directory.client_id, client_id); !same)
        return same.error();
    for (const keys::AgentModelDirectoryItem& item : directory.models) {
        if (item.model_id != model_id) continue;
        if (keys::model_supports_client(client_id, item) ||
            keys::is_key_visible_fallback_model(client_id, item)) {
            return item;
        }
    }
    return base::configuration_error(
        "所选模型不在当前 API Key 的 Agent 兼容目录中，请刷新密钥与模型后重试。");
}

base::Result<keys::ClaudeDesktopModels> resolve_claude_desktop_slots(
    const keys::AgentModelDirectory& directory, const std::optional<keys::ClaudeDesktopModels>& requested) {
    if (base::Status same = keys::check_directory_client(directory.client_id, client_id::claude_desktop);
        !same) {
        return same.error();
    }
    if (directory.local_bridge) return bridge_slots(directory, requested);
    if (!directory.missing_claude_desktop_slots.empty()) return partial_slots(directory, requested);
    return mapped_slots(directory, requested);
}

base::Result<LocalBridgeRoute> ensure_local_bridge_route(
    bridge::BridgeState& bridge, std::string_view gateway_base, std::string_view client_id,
    const std::string& key_text, const keys::AgentModelDirectory& directory, std::string_view /*model*/,
    std::int64_t key_id, const std::optional<keys::ClaudeDesktopModels>& slots) {
    if (client_id != client_id::claude_desktop) return base::configuration_error("仅支持 Claude 桌面端链路");
    if (base::Status allowed =
            bridge::check_bridge_upstream_base(gateway_base, bridge.settings.upstream_rule);
        !allowed) {
        return allowed.error();
    }
    if (base::Status restored = bridge::restore_bridge_routes(bridge); !restored) return restored.error();
    base::Result<std::uint16_t> port = bridge::start_local_bridge(bridge, std::nullopt);
    if (!port) return std::move(port).error();

    std::vector<std::string> models;
    for (const keys::AgentModelDirectoryItem& item : directory.models) {
        if (item.configurable) models.push_back(item.model_id);
    }
    if (models.empty()) return base::configuration_error("当前 Key 没有可供本地转换的模型。");
    auto is_route_model = [&](const std::string& model) {
        return std::find(models.begin(), models.end(), model) != models.end();
    };
    if (slots) {
        for (std::string_view word : slot_words) {
            if (!is_route_model(slot_of(*slots, word))) {
                return base::configuration_error(
                    "Claude Desktop 槽位映射包含当前 Key 不可见的模型，请刷新密钥与模型后重新选择。");
            }
        }
    }
    const std::string default_model = slots ? slots->sonnet : std::string();
    if (!is_route_model(default_model))
        return base::configuration_error("请为本地链路选择当前 Key 可见的真实模型。");

    std::optional<std::string> id = util::new_uuid_v4();
    std::string local_token = new_local_token();
    if (!id || local_token.empty()) {
        return base::new_command_error(base::ErrorCode::tool_operation_failed,
                                       "secure random bytes are unavailable");
    }
    bridge::BridgeRoute route;
    route.record.id = std::move(*id);
    route.record.key_id = key_id;
    route.record.client_id = std::string(client_id);
    route.record.upstream_base = std::string(gateway_base);
    route.record.models = std::move(models);
    route.record.default_model = default_model;
    route.record.desktop = slots;
    route.record.protocol = bridge::default_route_protocol(
        directory.local_bridge ? std::optional<std::string>(directory.local_bridge->protocol) : std::nullopt);
    const auto first = std::find_if(directory.models.begin(), directory.models.end(),
                                    [&](const auto& item) { return item.model_id == default_model; });
    route.record.max_output_tokens = first != directory.models.end() ? first->max_output_tokens : 0;
    route.record.model_max_output_tokens = index_models_by_id(directory.models);
    route.record.supports_thinking = models_support_thinking(directory.models, slots, default_model);
    route.local_token = local_token;
    route.upstream_key = key_text;

    const std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/r/" + route.record.id + "/v1";
    return LocalBridgeRoute{url, std::move(local_token), std::move(route)};
}

std::map<std::string, std::uint32_t> index_models_by_id(
    const std::vector<keys::AgentModelDirectoryItem>& items) {
    std::map<std::string, std::uint32_t> index;
    for (const keys::AgentModelDirectoryItem& item : items) index[item.model_id] = item.max_output_tokens;
    return index;
}

ModelCapabilityFlags model_capability_flags(const std::map<std::string, std::string>& capabilities,
                                            std::uint32_t max_output_tokens) {
    auto supported = [&](const char* name) {
        auto found = capabilities.find(name);
        return found != capabilities.end() && found->second == "supported";
    };
    return ModelCapabilityFlags{max_output_tokens, supported("thinking"), supported("context_1m")};
}

bool models_support_thinking(const std::vector<keys::AgentModelDirectoryItem>& items,
                             const std::optional<keys::ClaudeDesktopModels>& desktop,
                             const std::string& default_model) {
    if (items.empty()) return false;
    std::vector<std::string> checked;
    if (desktop) {
        for (std::string_view word : slot_words) checked.push_back(slot_of(*desktop, word));
    } else {
        checked.push_back(default_model);
    }
    for (const std::string& model : checked) {
        auto item = std::find_if(items.begin(), items.end(),
                                 [&](const auto& entry) { return entry.model_id == model; });
        if (item == items.end() ||
            !model_capability_flags(item->capabilities, item->max_output_tokens).thinking) {
            return false;
        }
    }
    return true;
}

}  // namespace varnel::bridge_setup
