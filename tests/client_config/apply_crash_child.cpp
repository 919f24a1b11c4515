// The process the apply crash test kills: parks a Claude Desktop loopback route under a preview
// of the files that point at it, as the preview command does, then applies that preview and kills
// itself with SIGKILL at the nth step the apply reports, as a power loss or an out-of-memory kill
// would end it. Each step reached is appended to <steps file> first, one name a line.
//
//   apply_crash_child <route id> <upstream key> <local token> <nth> <steps file>
//
// Exits 0 when the apply succeeded before its nth step, 1 when it failed, 2 on bad arguments.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "clients/claude_configurator.hpp"
#include "clients/config_service.hpp"
#include "clients/preview_apply.hpp"
#include "clients/preview_cache.hpp"
#include "local_bridge/state.hpp"

namespace {

using namespace varnel;

bridge::BridgeRoute parked_route(const std::string& id, const std::string& upstream_key,
                                 const std::string& local_token) {
    bridge::BridgeRoute route;
    route.record.id = id;
    route.record.key_id = 5;
    route.record.client_id = "claude-desktop";
    route.record.upstream_base = "https://api.relay.test/v1";
    route.record.models = {"up"};
    route.record.default_model = "up";
    route.record.protocol = "openai_responses";
    route.upstream_key = upstream_key;
    route.local_token = local_token;
    return route;
}

// The preview the preview command makes for a route: the profile names the route's URL and token.
std::optional<clients::ConfigPreview> preview_for(const bridge::BridgeRoute& route) {
    relay::Endpoints endpoints;
    endpoints.hosts = {"api.relay.test"};
    clients::ClientContext context = clients::build_client_context(endpoints, route.local_token, "", {});
    context.gateway_base = "http://127.0.0.1:8267/r/" + route.record.id + "/v1";
    context.claude_base = context.gateway_base;
    context.allowed_hosts.push_back("127.0.0.1");
    keys::ClaudeDesktopModels& slots = context.claude_desktop_models;
    slots.sonnet = slots.opus = slots.haiku = slots.fable = "up";
    const clients::DesktopConfigurator& claude = clients::claude_desktop_configurator();
    auto snapshot = clients::snapshot_target_files(claude.target_files());
    if (!snapshot) return std::nullopt;
    auto plan = claude.plan_apply(context);
    if (!plan) return std::nullopt;
    auto preview = clients::new_config_preview("claude-desktop", 5);
    auto files = clients::verify_preview_snapshot(*plan, *snapshot);
    if (!preview || !files) return std::nullopt;
    preview->files = std::move(files).value();
    return std::move(preview).value();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) return 2;
    const bridge::BridgeRoute route = parked_route(argv[1], argv[2], argv[3]);
    const int kill_at = std::atoi(argv[4]);
    const std::string steps_file = argv[5];
    std::optional<clients::ConfigPreview> preview = preview_for(route);
    if (!preview) {
        std::fprintf(stderr, "the preview could not be made\n");
        std::_Exit(1);
    }

    relay::Endpoints endpoints;
    bridge::BridgeState bridge;
    std::mutex previews_lock;
    std::map<std::string, clients::CachedPreview> previews{
        {preview->id, clients::to_cached_preview(*preview)}};
    std::mutex operation_lock;
    std::optional<keys::KeyImportContext> session;
    bridge.hold_pending_route(preview->id, route, clients::preview_lifetime);
    clients::ConfigCommandContext command{
        endpoints,
        bridge,
        previews_lock,
        previews,
        clients::ConfigOperation{operation_lock, session},
        [](std::int64_t) { return base::Result<std::string>(std::string()); },
        {}};
    int seen = 0;
    const clients::WriteStepObserver observer = [&](std::string_view step) {
        {
            std::ofstream steps(steps_file, std::ios::app);
            steps << step << '\n';
        }
        if (++seen == kill_at) ::raise(SIGKILL);
    };
    base::Result<clients::ApplyOutcome> applied =
        clients::apply_client_configs(command, {preview->id}, observer);
    if (!applied) std::fprintf(stderr, "%s\n", applied.error().message.c_str());
    std::fflush(stderr);
    // Not through the destructors: the bridge's server and the secret store's connection still run.
    std::_Exit(applied ? 0 : 1);
}
