#include "keys/key_lifecycle.hpp"

#include "auth/session_store.hpp"
#include "keys/key_fetch.hpp"
#include "relay/api.hpp"
#include "util/text.hpp"

namespace varnel::keys {
namespace {

constexpr const char* invalid_key_id_message = "The API key ID is invalid.";

base::CommandError invalid_key_id() {
    return base::new_command_error(base::ErrorCode::invalid_input, invalid_key_id_message);
}

// The relay does not know the first key path on older versions.
bool is_missing_endpoint(const base::CommandError& error) {
    return error.message.find("HTTP 404") != std::string::npos ||
           error.message.find("HTTP 405") != std::string::npos;
}

std::string alternative_key_path(std::int64_t id) {
    return "api-keys/" + std::to_string(id);
}

// A KeyRecord from a 2xx body: the envelope read strictly, then unwrapped.
base::Result<KeyRecord> key_record_from_body(std::string_view text, std::string_view path) {
    std::optional<KeyRecord> record;
    const relay::ApiDataCheck read_record = [&record](const nlohmann::json& data) {
        base::Result<KeyRecord> read = read_key_record(util::JsonNode(data));
        if (read) record = std::move(read).value();
        return record.has_value();
    };
    std::optional<relay::ApiEnvelope> envelope = relay::parse_api_envelope(text, read_record);
    if (!envelope) return base::network_failure("network response could not be read", false);
    base::Result<nlohmann::json> data = relay::unwrap_api_envelope(std::move(*envelope), path);
    if (!data) return std::move(data).error();
    return std::move(*record);
}

util::HttpRequest key_request(std::string method, const std::string& url, const std::string& access_token) {
    util::HttpRequest request;
    request.method = std::move(method);
    request.url = url;
    request.headers.push_back(relay::bearer_header(access_token));
    return request;
}

// The key's text as the relay holds it, or none when it holds it blank.
base::Result<std::optional<std::string>> held_text(const RelayContext& relay, const std::string& token,
                                                   std::int64_t id) {
    base::Result<KeyRecord> record = fetch_api_key(relay, token, id);
    if (!record) return std::move(record).error();
    if (util::is_blank(record->key)) return std::optional<std::string>();
    return std::optional<std::string>(std::move(record->key));
}

}  // namespace

base::Result<KeyRecord> send_update_api_key(const RelayContext& relay, std::string_view path,
                                            const nlohmann::ordered_json& body,
                                            const std::string& access_token) {
    base::Result<std::string> url = relay::api_url(relay.endpoints.api_base, path);
    if (!url) return std::move(url).error();
    util::HttpRequest request = key_request("PUT", *url, access_token);
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = body.dump();
    util::HttpResult sent = relay::send_http(*relay.client, request);
    if (!sent) return relay::network_error_from_transport(sent.error());
    const util::HttpResponse& response = sent.value();
    if (!is_success_status(response.status)) {
        return base::network_failure("request failed with HTTP " + relay::status_with_reason(response.status),
                                     true);
    }
    return key_record_from_body(util::utf8_lossy(response.body), path);
}

base::Status send_delete_api_key(const RelayContext& relay, std::string_view path,
                                 const std::string& access_token) {
    base::Result<std::string> url = relay::api_url(relay.endpoints.api_base, path);
    if (!url) return std::move(url).error();
    util::HttpResult sent = relay::send_http(*relay.client, key_request("DELETE", *url, access_token));
    if (!sent) return relay::network_error_from_transport(sent.error());
    const util::HttpResponse& response = sent.value();
    const std::string text = util::utf8_lossy(response.body);
    if (!is_success_status(response.status)) return relay::http_status_error(response.status, text);
    if (util::is_blank(text)) return {};
    std::optional<relay::ApiEnvelope> envelope = relay::parse_api_envelope_value(text);
    if (!envelope) return base::network_failure("network response could not be read", false);
    base::Result<nlohmann::json> data = relay::unwrap_api_envelope(std::move(*envelope), path);
    if (!data) return std::move(data).error();
    return {};
}

base::Result<KeyRecord> create_api_key(const KeysContext& context, const CreateKeyRequest& request) {
    if (base::Status checked = check_create_key_request(request); !checked) return std::move(checked).error();
    const RelayContext relay = relay_context(context);
    base::Result<std::string> token = auth::require_access_token(context.session);
    if (!token) return std::move(token).error();
    relay::RelayRequest call = signed_relay_request("POST", "keys", *token);
    call.json_body = create_key_body(request).dump();
    return send_signed(relay, std::move(call), read_key_record);
}

base::Result<KeyRecord> update_api_key(const KeysContext& context, const UpdateKeyRequest& request) {
    if (base::Status checked = check_update_key_request(request); !checked) return std::move(checked).error();
    const RelayContext relay = relay_context(context);
    base::Result<std::string> token = auth::require_access_token(context.session);
    if (!token) return std::move(token).error();
    const nlohmann::ordered_json body = update_key_body(request);
    base::Result<KeyRecord> updated = send_update_api_key(relay, key_path(request.id), body, *token);
    if (updated || !is_missing_endpoint(updated.error())) return updated;
    return send_update_api_key(relay, alternative_key_path(request.id), body, *token);
}

base::Status delete_api_key(const KeysContext& context, std::int64_t id) {
    if (id < 1) return invalid_key_id();
    const RelayContext relay = relay_context(context);
    base::Result<std::string> token = auth::require_access_token(context.session);
    if (!token) return std::move(token).error();
    base::Status deleted = send_delete_api_key(relay, key_path(id), *token);
    if (deleted || !is_missing_endpoint(deleted.error())) return deleted;
    return send_delete_api_key(relay, alternative_key_path(id), *token);
}

base::Result<std::optional<std::string>> held_api_key_text(const KeysContext& context, std::int64_t id) {
    if (id < 1) return invalid_key_id();
    base::Result<std::string> token = auth::require_access_token(context.session);
    if (!token) return std::move(token).error();
    return held_text(relay_context(context), *token, id);
}

base::Result<std::string> copy_api_key(const KeysContext& context, std::int64_t id) {
    if (id < 1) return invalid_key_id();
    const RelayContext relay = relay_context(context);
    base::Result<std::string> token = auth::require_access_token(context.session);
    if (!token) return std::move(token).error();
    base::Result<std::optional<std::string>> held = held_text(relay, *token, id);
    if (!held) return std::move(held).error();
    if (held->has_value()) return std::move(**held);

    // The relay holds no text for this key: a rotation gives it a new one.
    relay::RelayRequest rotation = signed_relay_request("POST", key_path(id) + "/rotate", *token);
    rotation.json_body = "{}";
    base::Result<KeyRecord> rotated = send_signed(relay, std::move(rotation), read_key_record);
    if (!rotated) return std::move(rotated).error();
    if (util::is_blank(rotated->key)) {
        return base::new_command_error(base::ErrorCode::invalid_input,
                                       "The API key requested for copying was not found.");
    }
    return std::move(rotated->key);
}

}  // namespace varnel::keys
