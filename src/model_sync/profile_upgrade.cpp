/*
 * Loads the Claude Desktop profile for a sync pass, decides whether a URL points at the expected
 * gateway, and works out the profile's next content. Nothing here writes to disk:
 * read_sync_profile hands back the raw bytes with the parsed JSON, and upgrade_inference_models
 * edits a copy of that JSON and lists what it changed. The pass stops when that list is empty, and
 * uses the raw bytes to tell later whether the file is still the one it read.
 */
#include "model_sync/profile_upgrade.hpp"

#include <algorithm>
#include <system_error>

#include "clients/json_files.hpp"
#include "keys/claude_model_id.hpp"
#include "util/file_io.hpp"
#include "util/url.hpp"

namespace varnel::model_sync {
namespace {

bool is_pinned(const Options& options, const std::string& family) {
    return std::find(options.pinned_slots.begin(), options.pinned_slots.end(), family) !=
           options.pinned_slots.end();
}

}  // namespace

bool is_safe_gateway_url(std::string_view url, const bridge::UpstreamRule& rule) {
    std::optional<util::Url> parsed = util::parse_url(url);
    if (!parsed || parsed->scheme != rule.scheme || !parsed->host || *parsed->host != rule.host) return false;
    const std::optional<std::uint16_t> port =
        parsed->port ? parsed->port : util::default_port(parsed->scheme);
    if (port != rule.port) return false;
    const std::string& path = parsed->path;
    if (path != "" && path != "/" && path != "/v1" && path != "/v1/") return false;
    return !parsed->has_credentials() && !parsed->query && !parsed->fragment;
}

base::Result<std::optional<SyncProfile>> read_sync_profile(const std::filesystem::path& path) {
    std::error_code error;
    (void)std::filesystem::status(path, error);
    // status follows links, so a link whose target is gone ends here as no profile; the link check
    // below meets links that resolve.
    if (error) return std::optional<SyncProfile>();
    const std::filesystem::file_status link = std::filesystem::symlink_status(path, error);
    if (error) return util::command_error_naming(error, path);
    if (std::filesystem::is_symlink(link)) {
        return base::configuration_error(util::shown_path(path) +
                                         " is a link, and the model sync writes only a file VarnelAI wrote");
    }
    // A FIFO or a device where the profile should be is named, never opened for reading.
    base::Result<bool> regular = util::has_regular_client_file(path);
    if (!regular) return std::move(regular).error();
    if (!*regular) return std::optional<SyncProfile>();
    const std::string too_large = util::shown_path(path) + " is larger than 1 MiB";
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) return util::command_error_naming(error, path);
    // Checked before the read so that an oversized file is not loaded; the second check, on the
    // bytes, catches one that grew in between.
    if (size > max_sync_profile_bytes) return base::configuration_error(too_large);
    base::Result<std::optional<std::string>> bytes = util::read_optional_client_file(path);
    if (!bytes) return std::move(bytes).error();
    if (!bytes->has_value()) return std::optional<SyncProfile>();
    if ((*bytes)->size() > max_sync_profile_bytes) return base::configuration_error(too_large);
    base::Result<nlohmann::json> value = clients::parse_json_text(path, **bytes);
    if (!value) return std::move(value).error();
    return std::optional<SyncProfile>(SyncProfile{std::move(**bytes), std::move(*value)});
}

std::string json_text_member(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) return {};
    auto found = value.find(key);
    if (found == value.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

UpgradedProfile upgrade_inference_models(const nlohmann::json& value,
                                         const std::vector<std::string>& candidates, const Options& options) {
    UpgradedProfile upgraded{value, {}};
    if (!options.enabled || !upgraded.value.is_object()) return upgraded;
    auto models = upgraded.value.find("inferenceModels");
    if (models == upgraded.value.end() || !models->is_array()) return upgraded;
    for (nlohmann::json& entry : *models) {
        const std::string name = json_text_member(entry, "name");
        // An entry that is no object also gives an empty name, so the member writes below, which
        // would throw on a string or a number, meet objects only.
        if (name.empty()) continue;
        const std::optional<keys::ClaudeModelId> parsed = keys::parse_claude_model_id(name);
        if (!parsed) continue;
        const std::string& family = parsed->family;
        auto tier = entry.find("anthropicFamilyTier");
        if (tier != entry.end() && tier->is_string() && tier->get<std::string>() != family) continue;
        if (is_pinned(options, family)) continue;
        auto one_million = entry.find("supports1m");
        if (one_million != entry.end() && one_million->is_boolean() && one_million->get<bool>()) continue;
        const std::string label = json_text_member(entry, "labelOverride");
        // The label, when there is one, counts as the model in use; the name stands in for an
        // empty or missing label.
        const std::string current = label.empty() ? name : label;
        const std::optional<keys::ClaudeModelId> current_id = keys::parse_claude_model_id(current);
        // A label that is free text or names another family leaves the whole entry untouched.
        if (!current_id || current_id->family != family) continue;
        const std::string newest = keys::pick_newest_family_model(current, candidates);
        // Both must match. With name A, label B and newest B the entry is still rewritten, so that
        // its name becomes B too, and the change is listed as B → B.
        if (newest == current && newest == name) continue;
        upgraded.changes.push_back(family + ": " + current + " \u2192 " + newest);
        entry["name"] = newest;
        entry["labelOverride"] = newest;
        entry["anthropicFamilyTier"] = family;
        entry["isFamilyDefault"] = true;
    }
    return upgraded;
}

}  // namespace varnel::model_sync
