#include "clients/claude_configurator.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "clients/claude_paths.hpp"
#include "clients/install_search.hpp"
#include "clients/json_files.hpp"
#include "clients/managed_profile.hpp"
#include "keys/key_records.hpp"
#include "local_bridge/claude_slots.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace varnel::clients {
namespace {

bool file_exists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

bool is_folder(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

std::optional<nlohmann::json> read_profile_object() {
    base::Result<std::optional<nlohmann::json>> profile = read_optional_json_file(managed_profile_path());
    if (!profile || !profile->has_value() || !(*profile)->is_object()) return std::nullopt;
    return std::move(**profile);
}

std::optional<std::string> nonblank_text(const nlohmann::json& object, const char* member) {
    auto found = object.find(member);
    if (found == object.end() || !found->is_string() || util::is_blank(found->get<std::string>())) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

nlohmann::json model_entry(const std::string& model, const char* family) {
    return nlohmann::json{{"name", model},
                          {"labelOverride", model},
                          {"anthropicFamilyTier", family},
                          {"isFamilyDefault", true},
                          {"supports1m", false}};
}

bool is_route_id(std::string_view text) {
    if (text.size() != 36) return false;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    return true;
}

class ClaudeDesktopConfigurator final : public DesktopConfigurator {
public:
    std::string id() const override { return std::string(client_id::claude_desktop); }
    std::filesystem::path config_location() const override { return managed_profile_path(); }
    std::vector<std::filesystem::path> target_files() const override {
        std::vector<std::filesystem::path> targets = {managed_profile_path(), claude_meta_path(),
                                                      claude_developer_settings_path()};
        for (const std::filesystem::path& path : claude_desktop_config_paths()) targets.push_back(path);
        return targets;
    }

    base::Result<std::vector<PlannedFileChange>> plan_apply(const ClientContext& context) const override {
        const keys::ClaudeDesktopModels& slots = context.claude_desktop_models;
        if (base::Status valid = bridge::check_claude_desktop_models(slots); !valid) return valid.error();
        base::Result<nlohmann::json> profile = read_json_object_file(managed_profile_path());
        if (!profile) return std::move(profile).error();
        (*profile)["inferenceProvider"] = "gateway";
        (*profile)["inferenceGatewayBaseUrl"] = normalize_gateway_base_url(context.gateway_base);
        (*profile)["inferenceGatewayApiKey"] = context.api_key;
        (*profile)["inferenceGatewayAuthScheme"] = "bearer";
        (*profile)["inferenceModels"] =
            nlohmann::json::array({model_entry(slots.sonnet, "sonnet"), model_entry(slots.opus, "opus"),
                                   model_entry(slots.haiku, "haiku"), model_entry(slots.fable, "fable")});
        (*profile)["modelDiscoveryEnabled"] = false;
        for (const char* key : {"models", "deploymentMode", "activeProfile", "disableDeploymentModeChooser",
                                "provider", "coworkEgressAllowedHosts"}) {
            profile->erase(key);
        }
        const std::string summary = "models=sonnet,opus,haiku,fable," + slots.sonnet1m + "," + slots.opus1m +
                                    "," + slots.haiku1m + "," + slots.fable1m + " gateway=3p apiMode=";
        std::vector<PlannedFileChange> plan;
        // The profile holds the gateway key.
        plan.push_back(make_secret_change(managed_profile_path(), to_pretty_json(*profile), summary));

        base::Result<nlohmann::json> meta = read_json_object_file(claude_meta_path());
        if (!meta) return std::move(meta).error();
        (*meta)["appliedId"] = managed_profile_id;
        (*meta)["platform"] = claude_meta_platform;
        (*meta)["isManaged"] = false;
        meta->erase("provider");
        if (!meta->contains("entries")) (*meta)["entries"] = nlohmann::json::array();
        nlohmann::json& entries = (*meta)["entries"];
        if (!entries.is_array()) {
            return base::new_command_error(base::ErrorCode::configuration,
                                           "Claude Desktop metadata entries must be an array");
        }
        bool listed = false;
        for (const nlohmann::json& entry : entries) {
            if (entry.is_object() && entry.contains("id") && entry["id"].is_string() &&
                entry["id"].get<std::string>() == managed_profile_id) {
                listed = true;
            }
        }
        if (!listed) entries.push_back({{"id", managed_profile_id}, {"name", "VarnelAI"}});
        plan.push_back(
            make_planned_change(claude_meta_path(), to_pretty_json(*meta), "Claude Desktop metadata"));

        for (const std::filesystem::path& path : claude_desktop_config_paths()) {
            base::Result<std::optional<PlannedFileChange>> change = set_claude_deployment_mode(path, "3p");
            if (!change) return std::move(change).error();
            if (change->has_value()) plan.push_back(std::move(**change));
        }

        const std::filesystem::path settings_path = claude_developer_settings_path();
        if (file_exists(settings_path)) {
            base::Result<nlohmann::json> settings = read_json_object_file(settings_path);
            if (!settings) return std::move(settings).error();
            (*settings)["allowDevTools"] = true;
            plan.push_back(make_planned_change(settings_path, to_pretty_json(*settings),
                                               "Claude Desktop developer settings"));
        }
        return plan;
    }

    base::Result<std::vector<PlannedFileChange>> plan_removal(const ClientContext&) const override {
        std::vector<PlannedFileChange> plan;
        if (!file_exists(managed_profile_path())) return plan;
        base::Result<nlohmann::json> profile = read_json_object_file(managed_profile_path());
        if (!profile) return std::move(profile).error();
        for (const char* key : {"inferenceGatewayApiKey", "inferenceGatewayBaseUrl", "inferenceProvider",
                                "activeProfile", "inferenceModels"}) {
            profile->erase(key);
        }
        (*profile)["deploymentMode"] = "1p";
        profile->erase("disableDeploymentModeChooser");
        plan.push_back(make_planned_change(managed_profile_path(), to_pretty_json(*profile),
                                           "remove third-party deployment mode"));
        for (const std::filesystem::path& path : claude_desktop_config_paths()) {
            base::Result<std::optional<PlannedFileChange>> change = set_claude_deployment_mode(path, "1p");
            if (!change) return std::move(change).error();
            if (change->has_value()) plan.push_back(std::move(**change));
        }
        return plan;
    }

    std::optional<std::string> current_key() const override {
        if (!is_managed_profile_applied()) return std::nullopt;
        std::optional<nlohmann::json> profile = read_profile_object();
        if (!profile) return std::nullopt;
        std::optional<std::string> key = nonblank_text(*profile, "inferenceGatewayApiKey");
        if (!key) return std::nullopt;
        return keys::mask_api_key(*key);
    }

    std::optional<std::string> current_model() const override {
        std::optional<keys::ClaudeDesktopModels> models = read_managed_profile_models();
        if (!models || models->sonnet.empty()) return std::nullopt;
        return models->sonnet;
    }

    std::optional<std::string> current_base_url() const override {
        if (!is_managed_profile_applied()) return std::nullopt;
        std::optional<nlohmann::json> profile = read_profile_object();
        if (!profile) return std::nullopt;
        return nonblank_text(*profile, "inferenceGatewayBaseUrl");
    }

    std::optional<bool> endpoint_is_managed(const relay::Endpoints& endpoints) const override {
        std::optional<nlohmann::json> profile = read_profile_object();
        if (!profile) return std::nullopt;
        std::optional<std::string> url = nonblank_text(*profile, "inferenceGatewayBaseUrl");
        if (!url) return std::nullopt;
        return is_managed_endpoint_url(*url, endpoints.hosts);
    }

    std::optional<std::filesystem::path> detect_install() const override {
        return detect_claude_desktop_install();
    }
};

}  // namespace

std::filesystem::path claude_meta_path() {
    return claude_config_library_dir() / "_meta.json";
}

std::vector<std::filesystem::path> claude_desktop_config_paths() {
    std::vector<std::filesystem::path> paths;
    std::optional<std::filesystem::path> root = claude_folders_root();
    if (!root) return paths;
    for (const char* folder : {"Claude", "Claude-3p"}) {
        if (is_folder(*root / folder)) paths.push_back(*root / folder / "claude_desktop_config.json");
    }
    return paths;
}

std::filesystem::path claude_developer_settings_path() {
    return roaming_app_data_dir() / "Claude" / "developer_settings.json";
}

base::Result<bool> managed_profile_applied() {
    base::Result<std::optional<nlohmann::json>> meta = read_optional_json_file(claude_meta_path());
    if (!meta) return std::move(meta).error();
    if (!meta->has_value() || !(*meta)->is_object()) return false;
    auto applied = (*meta)->find("appliedId");
    return applied != (*meta)->end() && applied->is_string() &&
           applied->get<std::string>() == managed_profile_id;
}

bool is_managed_profile_applied() {
    const base::Result<bool> applied = managed_profile_applied();
    return applied && *applied;
}

std::string normalize_gateway_base_url(std::string_view url) {
    std::string text = util::trimmed(url);
    while (!text.empty() && text.back() == '/') text.pop_back();
    if (text.size() < 3 || text.compare(text.size() - 3, 3, "/v1") != 0) return text;
    std::string base = text.substr(0, text.size() - 3);
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::size_t authority = base.find("://");
    authority = authority == std::string::npos ? 0 : authority + 3;
    const std::size_t slash = base.find('/', authority);
    const std::string path = slash == std::string::npos ? std::string() : base.substr(slash);
    if (path.empty()) return base;
    const std::vector<std::string> pieces = util::url_path_segments(path);
    if (pieces.size() == 2 && pieces[0] == "r" && is_route_id(pieces[1])) return base;
    return text;
}

base::Result<std::optional<PlannedFileChange>> set_claude_deployment_mode(const std::filesystem::path& path,
                                                                          std::string_view mode) {
    nlohmann::json config = nlohmann::json::object();
    if (file_exists(path)) {
        base::Result<nlohmann::json> read = read_json_object_file(path);
        if (!read) return std::move(read).error();
        config = std::move(read).value();
    }
    auto current = config.find("deploymentMode");
    if (current != config.end() && current->is_string() && current->get<std::string>() == mode) {
        return std::optional<PlannedFileChange>();
    }
    config["deploymentMode"] = std::string(mode);
    if (mode == "3p") {
        config["disableDeploymentModeChooser"] = true;
    } else {
        config.erase("disableDeploymentModeChooser");
    }
    // Each mode's summary is one whole text, so the page can put it in the user's language.
    const char* summary =
        mode == "3p" ? "Claude Desktop deploymentMode=3p" : "Claude Desktop deploymentMode=1p";
    return std::optional<PlannedFileChange>(make_planned_change(path, to_pretty_json(config), summary));
}

std::optional<std::string> read_claude_gateway_key() {
    std::optional<nlohmann::json> profile = read_profile_object();
    if (!profile) return std::nullopt;
    return nonblank_text(*profile, "inferenceGatewayApiKey");
}

const DesktopConfigurator& claude_desktop_configurator() {
    static const ClaudeDesktopConfigurator configurator;
    return configurator;
}

}  // namespace varnel::clients
