#include "clients/detection.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "clients/answering_client_files.hpp"
#include "clients/claude_configurator.hpp"
#include "clients/client_table.hpp"
#include "clients/json_files.hpp"
#include "clients/managed_profile.hpp"
#include "local_bridge/claude_slots.hpp"
#include "local_bridge/credentials.hpp"
#include "local_bridge/registry.hpp"
#include "relay/api.hpp"
#include "util/crypto.hpp"
#include "util/file_io.hpp"

namespace varnel::clients {
namespace {

// Whether a configured address leads to the relay: one of its hosts, the loopback bridge, or
// the gateway address in use (which the relay's hosts need not name when it is overridden).
bool is_relay_address(const std::string& url, const ClientContext& context) {
    if (is_managed_endpoint_url(url, context.allowed_hosts)) return true;
    const std::string address = relay::with_single_v1_suffix(url);
    return address == context.gateway_base || address == context.claude_base;
}

// The record of a client whose files do not answer: nothing of them is read, and the card says why.
DetectedClient unanswering_client(const ClientContext& context, const UnansweringClient& silent) {
    nlohmann::ordered_json record;
    record["id"] = silent.client_id;
    record["name"] = client_display_name(silent.client_id);
    record["path"] = path_text(silent.place);
    record["exists"] = false;
    record["changes"] = nlohmann::ordered_json::array();
    record["configGroup"] = client_config_group(silent.client_id);
    record["installed"] = false;
    record["configured"] = false;
    record["configPath"] = path_text(silent.place);
    record["canImport"] = false;
    record["loginState"] = "unknown";
    record["connectivity"] = {{"state", "unconfigured"}, {"baseUrl", context.gateway_base}};
    record["notAnswering"] = util::shown_path(silent.place);
    record["warnings"] = {
        util::shown_path(silent.place) +
        " does not answer (its file system is not responding): nothing of this client was read"};
    return DetectedClient{silent.client_id, std::move(record)};
}

}  // namespace

std::optional<std::int64_t> find_route_key_id_by_token(const std::string& token) {
    base::Result<std::optional<bridge::Registry>> registry = bridge::load_bridge_registry();
    if (!registry || !registry->has_value()) return std::nullopt;
    const std::vector<bridge::RouteRecord>& routes = (*registry)->routes;
    for (auto route = routes.rbegin(); route != routes.rend(); ++route) {
        base::Result<bridge::BridgeCredential> entry =
            bridge::bridge_credential_entry(route->id, bridge::token_kind);
        if (!entry) continue;
        std::optional<std::string> secret = entry->read();
        if (secret && *secret == token) return route->key_id;
    }
    return std::nullopt;
}

std::optional<DetectedClient> detect_client(const ClientContext& context, const relay::Endpoints& endpoints,
                                            std::string_view client_id) {
    base::Result<const DesktopConfigurator*> found = configurator_for_client(client_id);
    if (!found) return std::nullopt;
    const DesktopConfigurator& configurator = **found;
    const std::filesystem::path location = configurator.config_location();
    // A file of the client that cannot be read (a folder, a FIFO, a link into /dev, no access),
    // or a JSON file no reader here takes, is told on this client's card; the client is still
    // reported, and nothing is taken from that file.
    std::optional<std::string> before_hash;
    std::vector<std::string> unreadable;
    for (const std::filesystem::path& target : configurator.target_files()) {
        // Read once: the same bytes give the fingerprint and are checked as JSON.
        base::Result<std::optional<std::string>> bytes = util::read_optional_client_file(target);
        if (!bytes) {
            unreadable.push_back(bytes.error().message);
            continue;
        }
        if (!bytes->has_value()) continue;
        if (target.extension() == ".json") {
            if (base::Result<nlohmann::json> parsed = json_file_value(target, **bytes); !parsed)
                unreadable.push_back(parsed.error().message);
        }
        if (target == location) before_hash = util::sha256_hex(**bytes);
    }

    const std::optional<std::filesystem::path> install = configurator.detect_install();
    std::error_code error;
    const bool installed = install && std::filesystem::is_regular_file(*install, error);
    const bool exists = std::filesystem::exists(location, error) || installed;
    const std::optional<std::string> key = configurator.current_key();
    const std::optional<bool> managed = configurator.endpoint_is_managed(endpoints);
    std::optional<std::int64_t> key_id;
    if (client_id == client_id::claude_desktop && key) {
        if (std::optional<std::string> gateway_key = read_claude_gateway_key()) {
            key_id = find_route_key_id_by_token(*gateway_key);
        }
    }

    nlohmann::ordered_json record;
    record["id"] = std::string(client_id);
    record["name"] = client_display_name(client_id);
    record["path"] = path_text(install.value_or(location));
    record["exists"] = exists;
    if (before_hash) record["beforeHash"] = *before_hash;
    record["changes"] = nlohmann::ordered_json::array();
    record["configGroup"] = client_config_group(client_id);
    record["installed"] = installed;
    record["configured"] = key.has_value();
    record["configPath"] = path_text(location);
    record["canImport"] = !configurator.target_files().empty();
    if (key) record["configuredKey"] = *key;
    if (key_id) record["configuredKeyId"] = *key_id;
    if (key) {
        if (std::optional<std::string> model = configurator.current_model()) record["model"] = *model;
        if (client_id == client_id::claude_desktop) {
            if (std::optional<keys::ClaudeDesktopModels> slots = read_managed_profile_models()) {
                record["claudeDesktopModels"] = keys::write_claude_desktop_models(*slots);
            }
        }
    }
    record["loginState"] = !managed ? "unknown" : (*managed ? "thirdParty" : "official");
    nlohmann::ordered_json connectivity;
    connectivity["state"] = key ? "untested" : "unconfigured";
    connectivity["baseUrl"] = context.gateway_base;
    record["connectivity"] = std::move(connectivity);
    if (!unreadable.empty()) record["warnings"] = unreadable;
    // `configured` says only that a key is set; these tell where the client takes it.
    if (key) {
        const std::optional<std::string> address = configurator.current_base_url();
        if (address) record["configuredBaseUrl"] = *address;
        record["configuredForRelay"] = address.has_value() && is_relay_address(*address, context);
    }
    return DetectedClient{std::string(client_id), std::move(record)};
}

std::vector<DetectedClient> detect_desktop_clients(const relay::Endpoints& endpoints) {
    const ClientContext context =
        build_client_context(endpoints, "", "", bridge::default_claude_desktop_models());
    const std::vector<std::string> ids = configured_client_ids();
    // Looked at first, side by side: a client on a mount that does not answer is told, not waited for.
    const std::vector<UnansweringClient> silent = clients_not_answering(ids);
    std::vector<DetectedClient> clients;
    for (const std::string& id : ids) {
        const auto unanswering =
            std::find_if(silent.begin(), silent.end(),
                         [&](const UnansweringClient& client) { return client.client_id == id; });
        if (unanswering != silent.end()) {
            clients.push_back(unanswering_client(context, *unanswering));
            continue;
        }
        if (std::optional<DetectedClient> client = detect_client(context, endpoints, id)) {
            clients.push_back(std::move(*client));
        }
    }
    return clients;
}

nlohmann::ordered_json write_client_detection_result(const std::vector<DetectedClient>& clients) {
    nlohmann::ordered_json out;
    out["clients"] = nlohmann::ordered_json::array();
    for (const DetectedClient& client : clients) out["clients"].push_back(client.record);
    out["conflicts"] = nlohmann::ordered_json::array();
    out["conflictCount"] = 0;
    return out;
}

}  // namespace varnel::clients
