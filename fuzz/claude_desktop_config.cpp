// Claude Desktop's files as anyone may have left them, four in one input cut at "%%%%" lines: the
// managed profile, the library's _meta.json, developer_settings.json and claude_desktop_config.json.
// Plans answer or refuse; whatever they would write is JSON that keeps the user's other members.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "clients/claude_configurator.hpp"
#include "clients/claude_paths.hpp"
#include "clients/config_service.hpp"
#include "clients/json_files.hpp"
#include "fuzz_files.hpp"
#include "purify/purify_scan.hpp"

using namespace varnel;

namespace {

// Members a plan may set or take out; every other member of an object file stays as it was.
const std::set<std::string> managed_members = {"inferenceProvider",
                                               "inferenceGatewayBaseUrl",
                                               "inferenceGatewayApiKey",
                                               "inferenceGatewayAuthScheme",
                                               "modelDiscoveryEnabled",
                                               "inferenceModels",
                                               "deploymentMode",
                                               "activeProfile",
                                               "provider",
                                               "coworkEgressAllowedHosts",
                                               "models",
                                               "appliedId",
                                               "entries",
                                               "isManaged",
                                               "platform",
                                               "allowDevTools",
                                               "disableDeploymentModeChooser"};

void check_plan(const base::Result<std::vector<clients::PlannedFileChange>>& plan,
                const std::map<std::filesystem::path, nlohmann::json>& before) {
    if (!plan) return;
    for (const clients::PlannedFileChange& change : *plan) {
        const nlohmann::json after = nlohmann::json::parse(change.content, nullptr, false);
        if (after.is_discarded()) std::abort();
        const auto found = before.find(change.path);
        if (found == before.end() || !found->second.is_object() || !after.is_object()) continue;
        for (const auto& [key, value] : found->second.items()) {
            if (managed_members.count(key) != 0) continue;
            if (!after.contains(key) || after[key] != value) std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path& home = fuzzing::fuzz_home();
    std::filesystem::create_directories(home / ".local/share/Claude");
    std::filesystem::create_directories(home / ".local/share/Claude-3p/configLibrary");
    const std::vector<std::filesystem::path> files = {
        clients::managed_profile_path(), clients::claude_meta_path(),
        clients::claude_developer_settings_path(), home / ".local/share/Claude/claude_desktop_config.json"};
    const std::vector<fuzzing::InputPart> parts = fuzzing::split_input(data, size, files.size());
    std::map<std::filesystem::path, nlohmann::json> before;
    for (std::size_t i = 0; i < files.size(); ++i) {
        fuzzing::lay_out(files[i], parts[i]);
        base::Result<std::optional<nlohmann::json>> read = clients::read_optional_json_file(files[i]);
        if (read && read->has_value()) before[files[i]] = **read;
    }

    relay::Endpoints endpoints;
    endpoints.gateway_base = "https://api.relay.test/v1";
    endpoints.claude_base = "https://api.relay.test";
    endpoints.hosts = {"api.relay.test"};
    keys::ClaudeDesktopModels slots;
    slots.sonnet = "claude-sonnet-4-6";
    slots.opus = "claude-opus-4-6";
    slots.haiku = "claude-haiku-4-5";
    slots.fable = "claude-fable-4-5";
    const clients::ClientContext context =
        clients::build_client_context(endpoints, "sk-fuzz-key-0123456789", "gpt-test", slots);
    const clients::DesktopConfigurator& claude = clients::claude_desktop_configurator();
    check_plan(claude.plan_apply(context), before);
    check_plan(claude.plan_removal(context), before);
    (void)claude.current_key();
    (void)claude.current_model();
    (void)claude.endpoint_is_managed(endpoints);
    (void)purify::read_library_meta(clients::claude_config_library_dir());
    (void)purify::unregistered_library_files(clients::claude_config_library_dir(), {});
    return 0;
}
