#include "bridge_setup/agent_connection.hpp"

#include <chrono>

#include "auth/session_store.hpp"
#include "bridge_setup/route_setup.hpp"
#include "keys/directory_entries.hpp"
#include "keys/key_fetch.hpp"
#include "local_bridge/json_text.hpp"
#include "relay/api.hpp"
#include "util/http_client.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace varnel::bridge_setup {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* probe_text = "Reply with exactly OK.";
constexpr std::size_t max_probe_model_bytes = 200;

std::uint64_t elapsed_ms(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// One request through a temporary route of the loopback bridge, as the configured client would
// send it. The route lives in the table only for this request.
base::Result<AgentConnectionTestResult> bridge_test(const BridgeSetupContext& context,
                                                    const keys::DirectoryInputs& inputs,
                                                    const std::string& key_text,
                                                    const keys::AgentModelDirectory& directory,
                                                    const std::string& client_id, const std::string& model,
                                                    std::int64_t key_id) {
    if (auto item = find_visible_agent_model(directory, client_id, model); !item)
        return std::move(item).error();
    keys::ClaudeDesktopModels slots;
    slots.sonnet = slots.opus = slots.haiku = slots.fable = model;
    base::Result<LocalBridgeRoute> made =
        ensure_local_bridge_route(context.bridge, inputs.relay.endpoints.gateway_base, client_id, key_text,
                                  directory, model, key_id, slots);
    if (!made) return std::move(made).error();
    const std::string route_id = made->route.record.id;
    const std::string label = made->route.record.protocol == "anthropic_messages"
                                  ? "anthropic_messages → 本地槽位映射 → Corvane /v1/messages"
                                  : "anthropic_messages → 本地转换 → openai_responses";
    context.bridge.put_route(made->route);
    const Clock::time_point start = Clock::now();

    auto probe = [&]() -> base::Result<AgentConnectionTestResult> {
        util::HttpClientOptions options;
        options.proxy = util::ProxyMode::none;
        options.total_timeout = std::chrono::seconds(90);
        util::HttpClient client(options);
        util::HttpRequest request;
        request.method = "POST";
        request.url = made->url + "/messages";
        request.headers = {{"Authorization", "Bearer " + made->local_token},
                           {"Content-Type", "application/json"}};
        nlohmann::json body = {
            {"max_tokens", 32},
            {"messages", nlohmann::json::array({{{"content", "Reply OK."}, {"role", "user"}}})},
            {"model", model}};
        request.body = body.dump();
        util::HttpResult sent = client.send(request);
        if (!sent) return base::network_failure("本地链路连接测试超时或失败。", true);
        const int status = sent.value().status;
        if (status < 200 || status > 299) {
            return base::network_failure("本地转换测试失败：HTTP " + std::to_string(status) +
                                             "。未修改 Corvane 分组；请核实上游 Responses、模型和余额。",
                                         true);
        }
        std::optional<nlohmann::json> answer = bridge::parse_json_text(sent.value().body);
        if (!answer) return base::network_failure("本地链路返回格式无效。", true);
        const std::string* type = bridge::text_member(*answer, "type");
        if (type == nullptr || *type != "message")
            return base::network_failure("本地链路没有返回有效 Messages 响应。", true);
        return AgentConnectionTestResult{model, label, static_cast<std::uint16_t>(status), elapsed_ms(start)};
    };
    base::Result<AgentConnectionTestResult> result = probe();
    context.bridge.erase_routes({route_id});
    return result;
}

// One request straight to the relay's model gateway in the client's entry protocol. Only the
// status is looked at; the answer's body is never read.
base::Result<AgentConnectionTestResult> gateway_test(const keys::DirectoryInputs& inputs,
                                                     const std::string& key_text,
                                                     const keys::AgentModelDirectory& directory,
                                                     const std::string& client_id,
                                                     const std::string& model_text) {
    const std::string key = util::trimmed(key_text);
    const std::string model = util::trimmed(model_text);
    if (key.empty() || model.empty() || model.size() > max_probe_model_bytes) {
        return base::invalid_input_error("连接测试缺少有效的 API Key 或模型。");
    }
    auto item = find_visible_agent_model(directory, client_id, model);
    if (!item) return std::move(item).error();
    std::string protocol;
    if (keys::is_key_visible_fallback_model(client_id, *item)) {
        if (!item->configuration_protocol) return base::invalid_input_error("模型缺少可用的配置协议。");
        protocol = *item->configuration_protocol;
    } else {
        base::Result<std::string> entry = agent_entry_protocol(client_id, item->supported_protocols);
        if (!entry) return std::move(entry).error();
        protocol = *entry;
    }
    std::string path;
    if (protocol == "openai_responses") path = "responses";
    if (protocol == "openai_chat_completions") path = "chat/completions";
    if (protocol == "anthropic_messages") path = "messages";
    if (path.empty()) return base::invalid_input_error("此 Agent 协议不支持手动连接测试。");

    const std::string url = relay::gateway_url(inputs.relay.endpoints.gateway_base, path);
    std::optional<util::Url> parsed = util::parse_url(url);
    if (!parsed) return base::invalid_input_error("模型网关地址无效。");
    if (parsed->scheme != inputs.relay.gateway_scheme ||
        !relay::is_trusted_service_url(inputs.relay.endpoints.hosts, url)) {
        return base::invalid_input_error("模型网关地址不在可信服务域名内。");
    }

    util::HttpRequest request;
    request.method = "POST";
    request.url = url;
    if (protocol == "anthropic_messages") {
        request.headers = {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}};
    } else {
        request.headers = {{"Authorization", "Bearer " + key}};
    }
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = build_probe_body(protocol, model).dump();
    request.options.total_timeout = std::chrono::seconds(20);

    const Clock::time_point start = Clock::now();
    std::uint64_t elapsed = 0;
    util::HttpStreamResult sent = inputs.relay.client->stream(
        request,
        [&](const util::HttpResponseHead&) {
            elapsed = elapsed_ms(start);
            return util::StreamControl::stop;
        },
        [](std::string_view) { return util::StreamControl::stop; });
    if (!sent.head) {
        const bool timed_out = sent.error && sent.error->kind == util::HttpErrorKind::timeout;
        return base::network_failure(timed_out ? "连接测试超时，请检查 Corvane 服务和网络后重试。"
                                               : "连接测试未完成，请检查 Corvane 服务、网络和代理设置。",
                                     true);
    }
    const int status = sent.head->status;
    if (status < 200 || status > 299) {
        return base::network_failure(
            "连接测试失败：上游返回 HTTP " + std::to_string(status) + "。为保护密钥，已省略响应详情。", true);
    }
    return AgentConnectionTestResult{model, protocol, static_cast<std::uint16_t>(status), elapsed};
}

}  // namespace

nlohmann::ordered_json write_agent_connection_test_result(const AgentConnectionTestResult& result) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["model"] = result.model;
    out["protocol"] = result.protocol;
    out["status"] = result.status;
    out["elapsedMs"] = result.elapsed_ms;
    return out;
}

base::Result<std::string> agent_entry_protocol(std::string_view client_id,
                                               const std::vector<std::string>& supported_protocols) {
    const std::string protocol(keys::client_entry_protocol(client_id));
    if (protocol.empty()) return base::invalid_input_error("此 Agent 不支持手动连接测试。");
    if (std::find(supported_protocols.begin(), supported_protocols.end(), protocol) ==
        supported_protocols.end()) {
        return base::invalid_input_error("当前模型目录未确认此 Agent 所需的入口协议。");
    }
    return protocol;
}

nlohmann::json build_probe_body(std::string_view protocol, const std::string& model) {
    const nlohmann::json message = nlohmann::json::array({{{"content", probe_text}, {"role", "user"}}});
    if (protocol == "openai_responses") {
        return {{"input", probe_text}, {"max_output_tokens", 8}, {"model", model}, {"store", false}};
    }
    if (protocol == "openai_chat_completions") {
        return {{"max_tokens", 8}, {"messages", message}, {"model", model}, {"stream", false}};
    }
    if (protocol == "anthropic_messages") return {{"max_tokens", 8}, {"messages", message}, {"model", model}};
    return nullptr;
}

base::Result<AgentConnectionTestResult> test_agent_connection(const BridgeSetupContext& context,
                                                              const keys::DirectoryInputs& inputs,
                                                              std::int64_t key_id,
                                                              const std::string& client_id,
                                                              const std::string& model) {
    if (key_id < 1 || (client_id != client_id::claude_desktop && client_id != client_id::codex_desktop)) {
        return base::invalid_input_error("请先选择有效的 API Key 和 Agent。");
    }
    base::Result<std::string> token = auth::require_access_token(context.session);
    if (!token) return std::move(token).error();
    base::Result<keys::KeyRecord> record = keys::fetch_api_key(inputs.relay, *token, key_id);
    if (!record) return base::invalid_input_error("The API key requested for import is unavailable.");
    base::Result<keys::AgentModelDirectory> directory =
        keys::build_agent_model_directory(inputs, record->key, client_id);
    if (!directory) return std::move(directory).error();
    if (directory->local_bridge)
        return bridge_test(context, inputs, record->key, *directory, client_id, model, key_id);
    return gateway_test(inputs, record->key, *directory, client_id, model);
}

}  // namespace varnel::bridge_setup
