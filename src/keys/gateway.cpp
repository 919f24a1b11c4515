#include "keys/gateway.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "keys/directory_entries.hpp"
#include "relay/api.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace varnel::keys {
namespace {

constexpr const char* key_unreadable = "所选 API 密钥无法读取。";
constexpr const char* gateway_invalid = "模型网关地址无效。";
constexpr const char* gateway_untrusted = "模型网关地址不在可信服务域名内。";
constexpr const char* directory_missing =
    "当前 Corvane 服务尚未提供 Agent 模型目录，请先升级 Corvane 后再配置。";
constexpr const char* directory_invalid = "Agent 模型目录格式无效，请检查 Corvane 版本。";
constexpr const char* directory_mismatch = "Agent 模型目录与当前客户端不匹配，请刷新密钥与模型后重试。";
constexpr const char* gateway_failed = "模型网关请求失败";
constexpr const char* slot_not_assigned = "Claude Desktop slot is not assigned";
constexpr const char* slots_required = "Claude Desktop requires all four explicitly assigned slots";
constexpr std::size_t max_envelope_message_chars = 240;

// The URL and bearer token of one gateway call, or the refusal that stops it before sending.
struct GatewayCall {
    std::string url;
    std::string key;
};

base::Result<GatewayCall> prepare_gateway_call(const RelayContext& relay, std::string_view api_key,
                                               std::string_view path, const util::QueryPairs& query) {
    const std::string_view key = util::trim(api_key);
    if (key.empty()) return base::new_command_error(base::ErrorCode::invalid_input, key_unreadable);
    std::optional<util::Url> url = util::parse_url(relay::gateway_url(relay.endpoints.gateway_base, path));
    if (!url) return base::new_command_error(base::ErrorCode::invalid_input, gateway_invalid);
    util::append_query_pairs(*url, query);
    std::string text = util::serialize_url(*url);
    if (url->scheme != relay.gateway_scheme || !relay::is_trusted_service_url(relay.endpoints.hosts, text)) {
        return base::new_command_error(base::ErrorCode::invalid_input, gateway_untrusted);
    }
    return GatewayCall{std::move(text), std::string(key)};
}

util::HttpResult send_gateway_call(const RelayContext& relay, const GatewayCall& call) {
    util::HttpRequest request;
    request.method = "GET";
    request.url = call.url;
    request.headers.push_back(relay::bearer_header(call.key));
    return relay::send_http(*relay.client, request);
}

bool only_slot_reasons(const std::vector<std::string>& reasons) {
    if (reasons.empty()) return false;
    return std::all_of(reasons.begin(), reasons.end(), [](const std::string& reason) {
        return reason == slot_not_assigned || reason == slots_required;
    });
}

// Entries the relay refused only because Claude Desktop's slots are not all assigned can still be
// served once the slots are mapped locally.
void allow_unassigned_slot_entries(AgentModelDirectory& directory, std::string_view client) {
    if (client != client_id::claude_desktop || directory.missing_claude_desktop_slots.empty()) return;
    for (AgentModelDirectoryItem& item : directory.models) {
        if (item.configurable) continue;
        if (lists_protocol(item, protocol::anthropic_messages) &&
            capability_is(item, capability::text_generation, capability::supported) &&
            capability_is(item, capability::tool_calling, capability::supported) &&
            only_slot_reasons(item.reasons)) {
            item.configurable = true;
            item.reasons.clear();
        }
    }
}

bool is_zero_code(const nlohmann::json& code) {
    if (code.is_number_integer()) return code.get<std::int64_t>() == 0;
    if (code.is_number_unsigned()) return code.get<std::uint64_t>() == 0;
    return code.is_string() && code.get_ref<const std::string&>() == "0";
}

std::string envelope_failure_message(const nlohmann::json& envelope) {
    std::string message = gateway_failed;
    if (const auto it = envelope.find("message"); it != envelope.end()) {
        if (it->is_string()) message = it->get<std::string>();
    } else if (const auto error = envelope.find("error"); error != envelope.end() && error->is_string()) {
        message = error->get<std::string>();
    }
    return std::string(util::take_chars(message, max_envelope_message_chars));
}

// Up to two envelopes deep, or an object's `data` array: the list the gateway meant.
base::Result<nlohmann::json> unwrap_model_list(nlohmann::json value) {
    for (int round = 0; round < 2; ++round) {
        if (value.is_object() && value.contains("code")) {
            if (!is_zero_code(value["code"]))
                return base::network_failure(envelope_failure_message(value), true);
            if (!value.contains("data")) return base::network_failure("response data is missing", false);
            value = std::move(value["data"]);
            continue;
        }
        if (value.is_object() && value.contains("data") && value["data"].is_array()) {
            return std::move(value["data"]);
        }
        break;
    }
    return value;
}

// The first of the names whose value is a text.
const nlohmann::json* first_text(const nlohmann::json& element, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const auto it = element.find(name);
        if (it != element.end() && it->is_string()) return &*it;
    }
    return nullptr;
}

std::optional<std::int64_t> context_window(const nlohmann::json& element) {
    const auto it = element.find("context_window");
    if (it == element.end()) return std::nullopt;
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    if (it->is_number_unsigned() &&
        it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(it->get<std::uint64_t>());
    }
    return std::nullopt;
}

}  // namespace

base::Status check_directory_client(std::string_view directory_client_id,
                                    std::string_view expected_client_id) {
    if (directory_client_id == expected_client_id) return {};
    return base::new_command_error(base::ErrorCode::configuration, directory_mismatch);
}

base::Result<AgentModelDirectory> fetch_agent_model_directory(const RelayContext& relay,
                                                              std::string_view api_key,
                                                              std::string_view client) {
    base::Result<GatewayCall> call =
        prepare_gateway_call(relay, api_key, "agent-models", {{"client_id", std::string(client)}});
    if (!call) return std::move(call).error();
    util::HttpResult sent = send_gateway_call(relay, *call);
    if (!sent) {
        // A directory whose body broke off is as unreadable as a malformed one.
        if (is_success_status(sent.error().status)) return base::network_failure(directory_invalid, false);
        return relay::network_error_from_transport(sent.error());
    }
    const util::HttpResponse& response = sent.value();
    if (response.status == 404 || response.status == 405)
        return base::network_failure(directory_missing, false);
    if (!is_success_status(response.status)) {
        return relay::http_status_error(response.status, util::utf8_lossy(response.body));
    }
    base::Result<AgentModelDirectory> directory = read_agent_model_directory(util::utf8_lossy(response.body));
    if (!directory) return base::network_failure(directory_invalid, false);
    directory->local_bridge.reset();
    if (base::Status same = check_directory_client(directory->client_id, client); !same) {
        return std::move(same).error();
    }
    allow_unassigned_slot_entries(*directory, client);
    return directory;
}

base::Result<std::vector<ImportModel>> read_gateway_models(const nlohmann::json& body) {
    base::Result<nlohmann::json> list = unwrap_model_list(body);
    if (!list) return std::move(list).error();
    if (!list->is_array()) return base::network_failure("invalid response: models", false);
    std::vector<ImportModel> models;
    for (const nlohmann::json& element : *list) {
        if (!element.is_object()) continue;
        const nlohmann::json* id_value = first_text(element, {"id", "model", "slug"});
        if (id_value == nullptr) continue;
        const std::string id = util::trimmed(id_value->get_ref<const std::string&>());
        if (id.empty()) continue;
        ImportModel model;
        model.slug = id;
        model.id = id;
        const nlohmann::json* owner = first_text(element, {"owned_by", "ownedBy", "provider", "owner"});
        model.owned_by = owner != nullptr ? owner->get<std::string>() : std::string();
        const nlohmann::json* display = first_text(element, {"display_name", "displayName", "name"});
        model.display_name = display != nullptr ? display->get<std::string>() : id;
        model.context_window = context_window(element);
        models.push_back(std::move(model));
    }
    return models;
}

base::Result<std::vector<ImportModel>> fetch_gateway_models(const RelayContext& relay,
                                                            std::string_view api_key) {
    base::Result<GatewayCall> call = prepare_gateway_call(relay, api_key, "models", {});
    if (!call) return std::move(call).error();
    util::HttpResult sent = send_gateway_call(relay, *call);
    if (!sent) return relay::network_error_from_transport(sent.error());
    const util::HttpResponse& response = sent.value();
    const std::string text = util::utf8_lossy(response.body);
    if (!is_success_status(response.status)) return relay::http_status_error(response.status, text);
    nlohmann::json body = nlohmann::json::parse(text, nullptr, false);
    if (body.is_discarded()) return base::network_failure("network response could not be read", false);
    return read_gateway_models(body);
}

}  // namespace varnel::keys
