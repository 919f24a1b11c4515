/*
 * Moves the managed Claude Desktop profile to newer models of the same families. The pass reads
 * the profile, finds the key that the gateway accepts, fetches the models visible to that key and
 * computes the new profile in memory. Only when something would change does it take the write
 * locks, check that settings and profile are still as they were, make a backup and apply. Slow
 * requests thus run without the locks, and the recheck makes up for the time in between. A profile
 * that is not ours to update ends as an unmanaged outcome, not as an error.
 */
#include "model_sync/sync_pass.hpp"

#include <set>

#include "base/client_ids.hpp"
#include "clients/backups.hpp"
#include "clients/claude_configurator.hpp"
#include "clients/claude_paths.hpp"
#include "clients/client_write_lock.hpp"
#include "clients/config_service.hpp"
#include "clients/json_files.hpp"
#include "keys/directory_entries.hpp"
#include "keys/gateway.hpp"
#include "keys/relay_context.hpp"
#include "local_bridge/server.hpp"
#include "model_sync/profile_upgrade.hpp"
#include "util/crypto.hpp"
#include "util/file_io.hpp"

namespace varnel::model_sync {
namespace {

constexpr std::chrono::seconds sync_preview_lifetime{300};

constexpr const char* unsafe_gateway = "网关地址未通过模型同步安全校验；未发送凭据。";
constexpr const char* no_candidates = "当前 Key 未返回可配置的模型；保持原配置。";
constexpr const char* rules_changed = "同步规则已变更；本次不写入。";
constexpr const char* profile_changed = "配置在拉取期间发生变化；本次未写入，将在下次重试。";
constexpr const char* profile_summary = "自动更新 Claude 同系列模型；保留凭据、网关及其他字段";

ModelSyncOutcome unmanaged() {
    return ModelSyncOutcome{{}, false, std::nullopt};
}

// The message travels in the outcome because record_outcome shows it to the user, whereas the text
// of a returned error is dropped.
ModelSyncOutcome unreadable(const base::CommandError& error) {
    return ModelSyncOutcome{{}, false, error.message};
}

// Removes every trailing slash, so "/v1//" becomes "/v1" and a text of slashes alone becomes
// empty.
std::string without_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

keys::RelayContext catalogue_relay(const ModelSyncContext& context) {
    keys::RelayContext relay;
    relay.endpoints = *context.endpoints;
    relay.client = context.client;
    relay.gateway_scheme = context.gateway_rule.scheme;
    return relay;
}

// The directory of the key with the key's own gateway models added, and the ids Claude Desktop
// may use from it, in directory order.
struct Catalogue {
    keys::AgentModelDirectory directory;
    std::vector<std::string> candidates;
};

base::Result<Catalogue> fetch_catalogue(const ModelSyncContext& context, const std::string& relay_key) {
    const keys::RelayContext relay = catalogue_relay(context);
    base::Result<keys::AgentModelDirectory> directory =
        keys::fetch_agent_model_directory(relay, relay_key, client_id::claude_desktop);
    if (!directory) return std::move(directory).error();
    base::Result<std::vector<keys::ImportModel>> gateway = keys::fetch_gateway_models(relay, relay_key);
    if (!gateway) return std::move(gateway).error();
    // Must come before the candidate loop, which walks the directory and would otherwise miss the
    // models added here.
    keys::add_key_visible_claude_models(*directory, *gateway);
    std::set<std::string> visible;
    for (const keys::ImportModel& model : *gateway) visible.insert(keys::gateway_model_id(model));
    Catalogue catalogue{std::move(*directory), {}};
    // Walks the catalogue's own directory, since the local one has been moved from.
    for (const keys::AgentModelDirectoryItem& item : catalogue.directory.models) {
        if (keys::is_claude_desktop_model(visible, item)) catalogue.candidates.push_back(item.model_id);
    }
    // An empty list is a failure, so the round reports "retrying" and not "current".
    if (catalogue.candidates.empty()) return base::configuration_error(no_candidates);
    return catalogue;
}

// Whether anything the pass decided on changed while the catalogue was fetched; the pass then
// stops without writing.
base::Result<bool> recheck_under_lock(const Options& options, const std::filesystem::path& path,
                                      const std::string& bytes) {
    base::Result<Options> now = read_model_sync_options();
    if (!now) return std::move(now).error();
    // Slots are compared in order, so the same slots saved in another order also stop the write.
    if (now->enabled != options.enabled || now->pinned_slots != options.pinned_slots) {
        return base::configuration_error(rules_changed);
    }
    // False, not an error: the profile is no longer the applied one, and the pass ends as
    // unmanaged.
    if (!clients::is_managed_profile_applied()) return false;
    base::Result<std::string> again = util::read_client_file(path);
    if (!again) return std::move(again).error();
    // Compared byte for byte; even a change of whitespace stops the write, because the upgraded
    // profile was built from the older text.
    if (*again != bytes) return base::configuration_error(profile_changed);
    return true;
}

}  // namespace

std::optional<bridge::BridgeRoute> find_profile_route(const bridge::BridgeState& bridge,
                                                      const std::string& key, const std::string& base) {
    std::shared_ptr<bridge::BridgeServerTask> server = bridge.running_server();
    if (!server) return std::nullopt;
    const std::uint16_t port = server->port();
    const std::string wanted = without_trailing_slashes(base);
    for (const auto& [id, route] : bridge.route_snapshot()) {
        if (route.record.client_id != client_id::claude_desktop || route.local_token != key) continue;
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/r/" + id + "/v1";
        if (without_trailing_slashes(clients::normalize_gateway_base_url(url)) == wanted) return route;
    }
    return std::nullopt;
}

base::Result<ModelSyncOutcome> sync_claude_desktop_models(ModelSyncContext& context, const Options& options) {
    const base::Result<bool> applied = clients::managed_profile_applied();
    if (!applied) return unreadable(applied.error());
    if (!*applied) return unmanaged();
    const std::filesystem::path profile_path = clients::managed_profile_path();
    base::Result<std::optional<SyncProfile>> read = read_sync_profile(profile_path);
    if (!read) return unreadable(read.error());
    if (!read->has_value()) return unmanaged();
    const SyncProfile profile = std::move(**read);

    const std::string provider = json_text_member(profile.value, "inferenceProvider");
    const std::string base = json_text_member(profile.value, "inferenceGatewayBaseUrl");
    const std::string key = json_text_member(profile.value, "inferenceGatewayApiKey");
    if (provider != "gateway" || key.empty()) return unmanaged();
    // Checked before any request, so no key is ever sent to a gateway the build does not name.
    if (!is_safe_gateway_url(context.endpoints->gateway_base, context.gateway_rule)) {
        return base::configuration_error(unsafe_gateway);
    }

    // A profile either names the gateway itself or goes through the local bridge; a base URL that
    // fits neither is left alone as unmanaged.
    const bool direct = is_safe_gateway_url(base, context.gateway_rule);
    std::string relay_key = key;
    if (!direct) {
        std::optional<bridge::BridgeRoute> route = find_profile_route(context.bridge, key, base);
        if (!route) return unmanaged();
        // Behind the bridge the profile holds just the route's local token; the catalogue has to
        // be fetched with the upstream key.
        relay_key = route->upstream_key;
    }

    base::Result<Catalogue> catalogue = fetch_catalogue(context, relay_key);
    if (!catalogue) return std::move(catalogue).error();
    UpgradedProfile upgraded = upgrade_inference_models(profile.value, catalogue->candidates, options);
    // Managed with no changes is what the round records as "current"; no lock or backup is needed
    // for it.
    if (upgraded.changes.empty()) return ModelSyncOutcome{{}, true, std::nullopt};

    // Held until the function returns, so the recheck, the backup and the write form one step for
    // set_model_sync_options.
    std::lock_guard operation(context.config_operation_lock);
    base::Result<clients::ClientWriteLock> writer = clients::lock_client_writes();
    if (!writer) return std::move(writer).error();
    base::Result<bool> still_managed = recheck_under_lock(options, profile_path, profile.bytes);
    if (!still_managed) return std::move(still_managed).error();
    if (!*still_managed) return unmanaged();

    clients::PreviewFile file;
    file.path = profile_path;
    try {
        file.content = clients::to_pretty_json(upgraded.value);
    } catch (const nlohmann::json::exception& failure) {
        return base::command_error_from_json(failure);
    }
    file.summary = profile_summary;
    file.holds_secret = true;  // the profile holds the gateway key
    // Hash of the bytes read at the start, which the recheck has just found unchanged on disk.
    file.before_hash = util::sha256_hex(profile.bytes);
    // Linux installs keep no second, package-virtualised copy of the profile: the plan has one file.

    base::Result<clients::BackupManifest> backup =
        clients::create_config_backup(client_id::claude_desktop, {profile_path}, "pre-model-sync");
    // Without a backup nothing is written; its id goes along with the plan in both branches below.
    if (!backup) return std::move(backup).error();

    base::Result<clients::ConfigPreview> preview =
        clients::new_config_preview(std::string(client_id::claude_desktop), 0);
    if (!preview) return std::move(preview).error();
    preview->expires_at = preview->created_at + sync_preview_lifetime;
    preview->files.push_back(std::move(file));

    if (direct) {
        base::Result<clients::ApplyOutcome> applied =
            clients::apply_config_previews({std::move(*preview)}, {backup->id});
        if (!applied) return std::move(applied).error();
    } else {
        // The bridged case also hands over the fetched directory and the new profile, with the
        // profile's original key and base URL to identify the route.
        base::Status updated = update_profile_route(context, key, base, upgraded.value, catalogue->directory,
                                                    std::move(*preview), backup->id);
        if (!updated) return std::move(updated).error();
    }
    return ModelSyncOutcome{std::move(upgraded.changes), true, std::nullopt};
}

}  // namespace varnel::model_sync
