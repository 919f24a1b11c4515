// The preview and apply commands against the fake relay, the bridge routes they activate, the
// key import session around them, detection of what they wrote, and the real Codex CLI loading
// what they wrote.
#include <cstdio>
#include <shared_mutex>

#include "app/contexts.hpp"
#include "app/startup.hpp"
#include "bridge_support/bridge_harness.hpp"
#include "bridge_support/http_probe.hpp"
#include "client_config/config_fixture.hpp"
#include "clients/backups.hpp"
#include "clients/claude_configurator.hpp"
#include "clients/claude_paths.hpp"
#include "clients/codex_configurator.hpp"
#include "clients/detection.hpp"
#include "clients/key_import.hpp"
#include "clients/managed_profile.hpp"
#include "clients/preview_apply.hpp"
#include "clients/write_intent.hpp"
#include "clients/write_recovery.hpp"
#include "keys/key_fetch.hpp"
#include "keys/keys_fixture.hpp"
#include "keys/model_commands.hpp"
#include "keys/relay_fixture.hpp"
#include "local_bridge/credentials.hpp"
#include "local_bridge/registry.hpp"
#include "platform/private_bus.hpp"

namespace varnel::clients::testing {
namespace {

using keys::testing::FakeAnswer;
using nlohmann::json;

// Runs the commands on the application's own state while the relay requests go to the fake one.
// Previews and the import session live in that state, so the helpers below can build a new context
// for each call and still work on the same data.
class ConfigCommandsTest : public keys::testing::KeysTest {
protected:
    // Keys 5 and 7 have a text on the fake relay, and no answer is registered here for another key
    // id. PreviewRefusals relies on that with id 404, and the import test uses key 7 as the key
    // that does not belong to the session.
    ConfigCommandsTest() {
        unsetenv("CODEX_HOME");
        relay.on("GET", api("keys/5"), FakeAnswer::envelope({{"id", 5}, {"key", "sk-key-text-0123456789"}}));
        relay.on("GET", api("keys/7"), FakeAnswer::envelope({{"id", 7}, {"key", "sk-other-key-987654321"}}));
        relay.on("GET", "/v1/models", FakeAnswer::json(200, {{"data", {{{"id", "gpt-test"}}}}}));
        relay.on("GET", "/v1/agent-models",
                 FakeAnswer::json(200, {{"clientId", "codex-desktop"},
                                        {"models",
                                         {{{"modelId", "gpt-test"},
                                           {"supportedProtocols", {"openai_responses"}},
                                           {"capabilities", {{"tool_calling", "supported"}}},
                                           {"configurable", true}}}}}));
        sign_in();
    }

    // Built anew for each call. A preview made through one context can be applied through another,
    // because both work on the preview map and the lock held in the state.
    ConfigCommandContext context() {
        keys::RelayContext fake = keys::fake_relay_context(relay);
        keys::DirectoryInputs inputs =
            keys::directory_inputs(app::keys_context(*state), read_managed_profile_models);
        // The directory inputs start out from the application's own context, so the relay in them
        // has to be replaced or model lookups would not go to the fake one.
        inputs.relay = fake;
        return ConfigCommandContext{*state->endpoints,
                                    state->bridge,
                                    state->config_previews_lock,
                                    state->config_previews,
                                    ConfigOperation{state->config_operation_lock, state->config_operation},
                                    [this, fake](std::int64_t id) {
                                        // This runs after context() has returned, so the fake
                                        // relay context is captured by value. It also uses the
                                        // fixture through this, so the returned context must not
                                        // outlive the test.
                                        return keys::fetch_key_text_for_import(app::keys_context(*state),
                                                                               fake, id);
                                    },
                                    inputs};
    }

    // The import session gets its access token and key texts from these two functions and not from
    // a command context. The token is a constant, so no stored sign-in is read here.
    KeyImportServices import_services() {
        keys::RelayContext fake = keys::fake_relay_context(relay);
        return KeyImportServices{
            [] { return base::Result<std::string>(std::string(keys::testing::access_token)); },
            [fake](const std::string& token, std::int64_t id) {
                return keys::fetch_api_key(fake, token, id);
            }};
    }

    // Each call hands over the same lock and the same session slot, which is how a session opened
    // by prepare_key_import is still there for a later finish_import or cancel_key_import.
    ConfigOperation operation() {
        return ConfigOperation{state->config_operation_lock, state->config_operation};
    }

    base::Result<ConfigPreviewSummary> preview_codex(std::int64_t key_id = 5) {
        ConfigPreviewRequest request;
        request.client_id = "codex-desktop";
        request.model = "gpt-test";
        request.key_id = key_id;
        ConfigCommandContext made = context();
        return preview_client_config(made, request);
    }

    // An apply names previews by id only and takes their content from the cache in the state.
    // Tests that need a write to fail therefore alter the cached entry, not the summary they were
    // given.
    base::Result<ApplyOutcome> apply(const std::vector<std::string>& ids) {
        ConfigCommandContext made = context();
        return apply_client_configs(made, ids);
    }

    CodexPaths codex_paths = codex_home_paths();
};

TEST_F(ConfigCommandsTest, PreviewAnswersTheDiffAndApplyWritesAfterABackup) {
    // The other provider's token is a secret the user already had in the file. It is there to show
    // that the preview masks what it reads as well as what it is about to write.
    write_text(codex_paths.config,
               "approval_policy = \"never\"\n[model_providers.other]\nexperimental_bearer_token = "
               "\"earlier-token-31337\"\n");
    auto summary = preview_codex();
    ASSERT_TRUE(summary.ok()) << summary.error().message;
    const json answer = json::parse(write_config_preview_summary(*summary).dump());
    EXPECT_EQ(answer["clientName"], "ChatGPT Desktop");
    // The order is fixed and used by index below: config.toml first, auth.json second, then the
    // model catalogue.
    ASSERT_EQ(answer["files"].size(), 3u);
    EXPECT_EQ(answer["files"][0]["path"], codex_paths.config.string());
    EXPECT_EQ(answer["files"][0]["beforeHash"].get<std::string>().size(), 64u);
    // A null fingerprint is how a file that does not exist yet is told from one that does. The key
    // itself stays in the answer.
    EXPECT_EQ(answer["files"][1]["beforeHash"], json());
    EXPECT_EQ(answer["changes"][1], json({{"label", codex_paths.auth.string()},
                                          {"currentValuePreview", "<new file>"},
                                          {"expectedValuePreview", "Codex auth"}}));
    EXPECT_TRUE(answer["expiresAt"].get<std::string>().ends_with("+00:00"));
    // The whole answer is searched, so a leak in any field is found. Looking for the start of the
    // key also catches a shortened one, while a masked form such as sk-key****6789 does not match.
    EXPECT_EQ(answer.dump().find("sk-key-text"), std::string::npos) << "no key in the answer";
    EXPECT_EQ(answer.dump().find("earlier-token"), std::string::npos) << "nor the file's own token";
    const json& config = answer["files"][0];
    EXPECT_NE(config["oldContent"].get<std::string>().find("approval_policy = \"never\""), std::string::npos);
    EXPECT_NE(config["newContent"].get<std::string>().find("experimental_bearer_token = \"********\""),
              std::string::npos)
        << config["newContent"];
    EXPECT_EQ(config["afterHash"].get<std::string>().size(), 64u);
    EXPECT_EQ(answer["files"][1]["oldContent"], json()) << "a new file has no old content";
    EXPECT_NE(answer["files"][1]["newContent"].get<std::string>().find("\"OPENAI_API_KEY\": \"********\""),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(codex_paths.auth)) << "a preview writes nothing";

    // The apply gets nothing but the id, yet the real key ends up in auth.json below. The masking
    // is thus confined to the answer, and the cached preview keeps the full content.
    auto outcome = apply({summary->preview.id});
    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    const json applied = json::parse(write_apply_outcome(*outcome).dump());
    EXPECT_EQ(applied["message"], "3 file(s) written.");
    EXPECT_EQ(applied["rollbackNote"], json());
    EXPECT_EQ(applied["changes"], json::array());
    EXPECT_EQ(applied["safetyBackupDir"],
              (home.config_home() / "cloud.tessaro.varnelai" / "backups").string());
    EXPECT_EQ(read_json(codex_paths.auth)["OPENAI_API_KEY"], "sk-key-text-0123456789");

    const auto backups = list_config_backup_summaries();
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_TRUE(backups[0].id.ends_with("-pre-apply"));
    // Three files were written but one was copied: config.toml alone existed before, and a new
    // file has no earlier content to keep.
    EXPECT_EQ(backups[0].file_count, 1u);

    // A successful apply takes its previews out of the cache, so a repeated request cannot write
    // the same preview twice.
    auto again = apply({summary->preview.id});
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message, "configuration preview is missing or expired") << "consumed";
}

TEST_F(ConfigCommandsTest, ApplyRefusals) {
    auto summary = preview_codex();
    ASSERT_TRUE(summary.ok());
    const std::string id = summary->preview.id;
    // The message says that a preview must not be submitted twice. The check covers the list of
    // ids itself, before a valid preview could be taken out for its first mention.
    EXPECT_EQ(apply({id, id}).error().message, "配置预览不能重复提交。");
    // One unknown id refuses the whole request, and the valid preview beside it stays in the
    // cache.
    EXPECT_EQ(apply({id, "unknown"}).error().message, "configuration preview is missing or expired");
    EXPECT_EQ(apply({}).error().message, "at least one configuration preview is required");
    {
        // The lock is held for this block only, because the apply that follows works on the same
        // previews under the same lock.
        std::lock_guard lock(state->config_previews_lock);
        EXPECT_EQ(state->config_previews.count(id), 1u) << "refusals take nothing out";
        // The preview's time is up.
        state->config_previews[id].preview["expiresAt"] = util::utc_now().time_since_epoch().count();
    }
    // An expired preview gets the same message as an unknown one, so the map has to be inspected
    // to see that the entry was really removed.
    EXPECT_EQ(apply({id}).error().message, "configuration preview is missing or expired");
    std::lock_guard lock(state->config_previews_lock);
    EXPECT_TRUE(state->config_previews.empty()) << "the expired preview is purged";
}

// The request is repaired one field at a time, so each call gets as far as the next check. The
// sequence also fixes their order: with both a missing key and an unknown client, the key is
// reported first.
TEST_F(ConfigCommandsTest, PreviewRefusals) {
    ConfigPreviewRequest request;
    request.client_id = "claude";
    ConfigCommandContext made = context();
    EXPECT_EQ(preview_client_config(made, request).error().message,
              "配置 Agent 前必须选择一把有效的 API Key。");
    request.key_id = 5;
    EXPECT_EQ(preview_client_config(made, request).error().message, "client is not supported: claude");
    request.client_id = "codex-desktop";
    // The fake relay has no answer for this id, so the refusal comes from fetching the key text
    // and not from checking the request.
    request.key_id = 404;
    EXPECT_EQ(preview_client_config(made, request).error().message,
              "The API key requested for import is unavailable.");
    request.key_id = 5;
    // Everything else in the request is valid by now, leaving the flag on a client other than
    // Claude Code as the only reason to refuse.
    request.sync_claude_vs_code = true;
    request.model = "gpt-test";
    EXPECT_EQ(preview_client_config(made, request).error().message,
              "VS Code extension synchronization is only supported for Claude Code");
    // A refused preview must leave nothing in the cache that could be applied later.
    std::lock_guard lock(state->config_previews_lock);
    EXPECT_TRUE(state->config_previews.empty());
}

// Follows one session through its order of calls: prepare, preview, apply, restart, finish. Calls
// made too early, with another key or after the end are refused, and those refusals leave the
// running session usable.
TEST_F(ConfigCommandsTest, ImportSessionFromPrepareToFinish) {
    EXPECT_EQ(prepare_key_import(operation(), import_services(), 0).error().message,
              "The API key ID is invalid.");
    auto status = prepare_key_import(operation(), import_services(), 5);
    ASSERT_TRUE(status.ok()) << status.error().message;
    EXPECT_EQ((*status)["keyId"], 5);
    EXPECT_EQ((*status)["clientIds"], nlohmann::ordered_json({"claude-desktop", "codex-desktop"}));
    EXPECT_EQ((*status)["key"].dump().find("sk-key-text-0123456789"), std::string::npos) << "masked only";
    // Key 7 does exist on the relay, so the refusal is due to the session already open for key 5.
    // The message asks to finish or cancel that one first.
    EXPECT_EQ(prepare_key_import(operation(), import_services(), 7).error().message,
              "已有客户端配置正在进行，请先完成或取消后再试。");
    // Nothing has been applied yet, so no tool is listed, and finishing is refused because the
    // claimed target does not match what was actually written.
    EXPECT_TRUE(running_import_tools(operation()).empty());
    EXPECT_EQ(finish_import(operation(), {"codex-desktop"}).error().message,
              "导入目标与实际写入结果不一致，无法记录成功，请重新检测配置。");

    // Previewing with another key is allowed while a session runs. The mismatch is caught at the
    // apply, and the session for key 5 goes on working afterwards.
    auto other_key = preview_codex(7);
    ASSERT_TRUE(other_key.ok());
    EXPECT_EQ(apply({other_key->preview.id}).error().message,
              "配置预览的 API Key 与当前导入不一致，请重新预览。");
    auto summary = preview_codex(5);
    ASSERT_TRUE(summary.ok());
    ASSERT_TRUE(apply({summary->preview.id}).ok());
    // The apply itself noted the client in the session. That record is what the restart works from
    // and what finish_import compares its argument with.
    EXPECT_EQ(running_import_tools(operation()), std::vector<std::string>{"codex-desktop"});
    EXPECT_TRUE(restart_import_tools(operation(), import_services(), {"codex-desktop"}).ok());

    // The attribution file is filled with text that is not JSON. Finishing must replace it with a
    // valid list instead of failing on it, so the result holds exactly one entry.
    write_text(key_attributions_path(), "hello");
    auto targets = finish_import(operation(), {"codex-desktop"});
    ASSERT_TRUE(targets.ok()) << targets.error().message;
    EXPECT_EQ(*targets, std::vector<std::string>{codex_paths.config.string()});
    EXPECT_EQ(read_json(key_attributions_path()),
              json::parse(R"([{"clientId":"codex-desktop","target":")" + codex_paths.config.string() +
                          R"(","keyId":5}])"));
    // Finishing closes the session: there is nothing left to cancel, and a second finish is told
    // that no import context exists.
    EXPECT_FALSE(cancel_key_import(operation())) << "finished";
    EXPECT_EQ(finish_import(operation(), {"codex-desktop"}).error().message,
              "没有有效的导入上下文，请重新生成配置预览。");
}

TEST_F(ConfigCommandsTest, DetectionOfNothingAndOfWhatWasApplied) {
    // A copy, so the changed host list affects detection alone while the preview and the apply
    // keep the endpoints of the state.
    relay::Endpoints endpoints = *state->endpoints;
    endpoints.hosts = {"127.0.0.1"};
    std::vector<DetectedClient> clients = detect_desktop_clients(endpoints);
    ASSERT_EQ(clients.size(), 2u);
    // Claude Desktop comes first and Codex second. The detection after the apply picks Codex by
    // index 1 and depends on this order.
    EXPECT_EQ(clients[0].id, "claude-desktop");
    for (const DetectedClient& client : clients) {
        const json record = json::parse(client.record.dump());
        EXPECT_FALSE(record["installed"]);
        EXPECT_FALSE(record["exists"]);
        EXPECT_FALSE(record["configured"]);
        // For a client without files the fingerprint is left out of the record altogether, unlike
        // in a preview, where a missing file has a null one.
        EXPECT_FALSE(record.contains("beforeHash"));
        EXPECT_EQ(record["loginState"], "unknown");
        EXPECT_EQ(record["connectivity"],
                  json({{"state", "unconfigured"}, {"baseUrl", endpoints.gateway_base}}));
    }

    auto summary = preview_codex();
    ASSERT_TRUE(summary.ok());
    ASSERT_TRUE(apply({summary->preview.id}).ok());
    const json codex = json::parse(detect_desktop_clients(endpoints)[1].record.dump());
    EXPECT_TRUE(codex["configured"]);
    // The key is shown by its first six and last four characters: sk-key-text-0123456789 becomes
    // sk-key, four stars and 6789.
    EXPECT_EQ(codex["configuredKey"], "sk-key****6789");
    EXPECT_EQ(codex["model"], "gpt-test");
    EXPECT_EQ(codex["loginState"], "thirdParty");
    EXPECT_EQ(codex["connectivity"]["state"], "untested");
    EXPECT_FALSE(codex.contains("configuredKeyId"));
    EXPECT_FALSE(codex.contains("claudeDesktopModels"));
}

// A Claude Desktop preview of the route's URL and token, with the route parked under its id.
ConfigPreview park_claude_route(app::AppState& state, const bridge::BridgeRoute& route, std::uint16_t port) {
    // The route's local token takes the place of an API key here, so the profile never receives
    // the upstream key; that one stays with the route.
    ClientContext made = build_client_context(*state.endpoints, route.local_token, "", {});
    made.gateway_base = "http://127.0.0.1:" + std::to_string(port) + "/r/" + route.record.id + "/v1";
    // Each model slot gets "up", the one model the tests give their routes, so the profile asks
    // for nothing the route does not list.
    made.claude_desktop_models.sonnet = made.claude_desktop_models.opus = made.claude_desktop_models.haiku =
        made.claude_desktop_models.fable = "up";
    const DesktopConfigurator& claude = claude_desktop_configurator();
    // The files are read before the plan is made, and verify_preview_snapshot then joins the two.
    // The preview's files thus describe the state the plan started from.
    auto snapshot = snapshot_target_files(claude.target_files());
    auto plan = claude.plan_apply(made);
    auto preview = new_config_preview("claude-desktop", 5);
    preview->files = *verify_preview_snapshot(*plan, *snapshot);
    // The lock is kept until the function returns, so the preview and its route are parked as a
    // pair. Both go under the preview id, which is how an apply finds the route to activate.
    std::lock_guard previews(state.config_previews_lock);
    state.config_previews[preview->id] = to_cached_preview(*preview);
    state.bridge.hold_pending_route(preview->id, route, preview_lifetime);
    return *preview;
}

// A first apply puts a route in use, and a second one with a new route fails after activating it.
// Both routes have the same upstream and model, so only the id and token tell which of them
// survived.
TEST_F(ConfigCommandsTest, AFailedApplyLeavesTheOldRouteAnswering) {
    VARNEL_REQUIRE_PRIVATE_SECRET_SERVICE();
    varnel::testing::SharedKeyringLock keyring;
    state->bridge.settings = varnel::testing::settings_for_relay(relay);
    // The bridge has to run before a route is parked, because the profile's URL contains the port
    // returned here.
    auto port = bridge::start_local_bridge(state->bridge, std::nullopt);
    ASSERT_TRUE(port.ok()) << port.error().message;

    const bridge::BridgeRoute old_route =
        varnel::testing::make_route(relay.url("/v1"), "openai_responses", {"up"});
    ConfigPreview first = park_claude_route(*state, old_route, *port);
    auto applied = apply({first.id});
    ASSERT_TRUE(applied.ok()) << applied.error().message;
    const std::string profile_after_first = read_text(managed_profile_path());

    const bridge::BridgeRoute new_route =
        varnel::testing::make_route(relay.url("/v1"), "openai_responses", {"up"});
    ConfigPreview second = park_claude_route(*state, new_route, *port);
    {
        // The profile fails its re-parse once written, after the new route was activated.
        std::lock_guard lock(state->config_previews_lock);
        // Spoiling the cached content leaves the fingerprints of the files on disk valid, so the
        // apply goes as far as writing the profile.
        state->config_previews[second.id].preview["files"][0]["content"] = "{ not json";
    }
    auto failed = apply({second.id});
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().message.ends_with("；已撤销本批写入")) << failed.error().message;
    EXPECT_EQ(read_text(managed_profile_path()), profile_after_first);

    // A route leaves traces in three places, and the failed apply must restore all of them: the
    // saved registry, the routes held by the running bridge, and the stored credentials.
    auto registry = bridge::load_bridge_registry();
    ASSERT_TRUE(registry.ok() && registry->has_value());
    ASSERT_EQ((*registry)->routes.size(), 1u);
    EXPECT_EQ((*registry)->routes[0].id, old_route.record.id);
    {
        const std::map<std::string, bridge::BridgeRoute> routes = state->bridge.route_snapshot();
        EXPECT_EQ(routes.count(old_route.record.id), 1u);
        EXPECT_EQ(routes.count(new_route.record.id), 0u);
    }
    EXPECT_EQ(bridge::bridge_credential_entry(new_route.record.id, bridge::token_kind)->read(), std::nullopt);
    EXPECT_EQ(bridge::bridge_credential_entry(new_route.record.id, bridge::upstream_kind)->read(),
              std::nullopt)
        << "nor the relay key stored for it";
    // Asks the running bridge with the old token, since matching records alone would not prove
    // that the client still gets an answer. No reply at all counts as status 0.
    auto models = varnel::testing::http_exchange(*port, "GET", "/r/" + old_route.record.id + "/v1/models",
                                                 {{"x-api-key", old_route.local_token}});
    EXPECT_EQ(models ? models->status : 0, 200) << "the profile's route still answers";

    // Once a replacement is written, the old route goes.
    ConfigPreview third = park_claude_route(*state, new_route, *port);
    // The same new route is parked again under a fresh preview id. This time the write succeeds,
    // and only then may the old route and its token be removed.
    ASSERT_TRUE(apply({third.id}).ok());
    registry = bridge::load_bridge_registry();
    ASSERT_EQ((*registry)->routes.size(), 1u);
    EXPECT_EQ((*registry)->routes[0].id, new_route.record.id);
    EXPECT_EQ(bridge::bridge_credential_entry(old_route.record.id, bridge::token_kind)->read(), std::nullopt);
}

// The real Codex CLI, started in the temporary HOME, loads the written configuration: its
// request reaches the fake relay with the key and model the apply wrote.
void expect_codex_cli_uses_the_relay(keys::testing::FakeRelay& relay, const std::filesystem::path& root) {
    // Builds one server-sent event: a line with the event name, a line with the data, and the
    // blank line that ends it. The name is taken from the type in the data, so the two cannot
    // disagree.
    const auto event = [](const json& data) {
        return varnel::testing::FakeChunk{"event: " + data["type"].get<std::string>() +
                                          "\ndata: " + data.dump() + "\n\n"};
    };
    const json message = {
        {"type", "message"},
        {"id", "msg_1"},
        {"role", "assistant"},
        {"status", "completed"},
        {"content", {{{"type", "output_text"}, {"text", "OK"}, {"annotations", json::array()}}}}};
    const json usage = {{"input_tokens", 5},
                        {"output_tokens", 1},
                        {"total_tokens", 6},
                        {"input_tokens_details", {{"cached_tokens", 0}}},
                        {"output_tokens_details", {{"reasoning_tokens", 0}}}};
    // The shortest reply the CLI needs here: the response opens, one finished message item carries
    // the whole text, and the completed event closes it with the usage, 5 tokens in and 1 out
    // making 6.
    relay.on(
        "POST", "/v1/responses",
        FakeAnswer::event_stream(
            {event({{"type", "response.created"},
                    {"response", {{"id", "resp_1"}, {"status", "in_progress"}, {"output", json::array()}}}}),
             event({{"type", "response.output_item.done"}, {"output_index", 0}, {"item", message}}),
             event({{"type", "response.completed"},
                    {"response",
                     {{"id", "resp_1"},
                      {"status", "completed"},
                      {"output", json::array()},
                      {"usage", usage}}}})}));

    const std::filesystem::path output = root / "codex.out";
    // Removing the key and CODEX_HOME from the environment leaves the written files as the source
    // of the settings, and without the proxies the request goes straight to the loopback relay.
    // The empty input keeps the CLI from waiting for more, and timeout ends a hung run after 120
    // seconds. The paths stand in single quotes, so they must not contain one.
    const std::string command = "cd '" + root.string() +
                                "' && env -u OPENAI_API_KEY -u CODEX_HOME -u http_proxy -u https_proxy -u "
                                "HTTP_PROXY -u HTTPS_PROXY -u ALL_PROXY -u all_proxy timeout 120 '" +
                                std::string(VARNEL_CODEX_CLI) +
                                "' exec --skip-git-repo-check 'Reply with OK.' < /dev/null > '" +
                                output.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    // Zero means the shell ran and the CLI ended normally. A run cut off by timeout gives another
    // value, and the captured output is printed to show how far it got.
    EXPECT_EQ(status, 0) << read_text(output);

    const auto requests = relay.requests_to("POST", "/v1/responses");
    // Stops here when no request arrived, as the checks below read the first one.
    ASSERT_FALSE(requests.empty()) << read_text(output);
    EXPECT_EQ(requests[0].header("authorization"),
              std::optional<std::string>("Bearer sk-key-text-0123456789"));
    EXPECT_EQ(requests[0].json()["model"], "gpt-test");
    EXPECT_NE(read_text(output).find("OK"), std::string::npos);
}

TEST_F(ConfigCommandsTest, TheRealCodexCliLoadsTheWrittenConfiguration) {
    // A missing CLI fails the test instead of skipping it, so an incomplete setup cannot pass
    // unnoticed.
    ASSERT_TRUE(std::filesystem::exists(VARNEL_CODEX_CLI)) << "run npm ci in tests/clients";
    // A user's own file, edited in place: the comments, a profile and another provider stay.
    const CodexPaths codex = codex_home_paths();
    const std::string users =
        "# My settings, by hand.\n"
        "model = 'o4-mini'  # usual\n"
        "approval_policy = \"never\"\n"
        "\n"
        "# For slow days\n"
        "[profiles.slow]\n"
        "model = \"o3\"\n"
        "\n"
        "[model_providers.local]\n"
        "name = \"Local\"\n"
        "base_url = \"http://127.0.0.1:9/v1\"\n";
    write_text(codex.config, users);
    // Starts readable by others, so that the 0600 checked below shows the apply narrowing the
    // rights of an existing file, which now holds a key.
    std::filesystem::permissions(codex.config, std::filesystem::perms(0644));
    auto summary = preview_codex();
    ASSERT_TRUE(summary.ok()) << summary.error().message;
    ASSERT_TRUE(apply({summary->preview.id}).ok());
    const std::string written = read_text(codex.config);
    // Only the top-level model is replaced: 'o4-mini' becomes "gpt-test" and its trailing comment
    // stays, while the model inside profiles.slow remains "o3".
    for (const char* line :
         {"# My settings, by hand.\n", "# For slow days\n[profiles.slow]\nmodel = \"o3\"\n",
          "model = \"gpt-test\"  # usual\n", "[model_providers.local]\nname = \"Local\"\n"}) {
        EXPECT_NE(written.find(line), std::string::npos) << line << " in\n" << written;
    }
    EXPECT_EQ(std::filesystem::status(codex.config).permissions(), std::filesystem::perms(0600));

    expect_codex_cli_uses_the_relay(relay, home.root());
}

TEST_F(ConfigCommandsTest, TheRealCodexCliLoadsWhatAnApplyWroteThroughALink) {
    ASSERT_TRUE(std::filesystem::exists(VARNEL_CODEX_CLI)) << "run npm ci in tests/clients";
    // config.toml kept in a dotfiles folder, linked into ~/.codex as a dotfile manager links it.
    const CodexPaths codex = codex_home_paths();
    const std::filesystem::path dotfile = home.root() / "dotfiles" / "codex" / "config.toml";
    write_text(dotfile, "# From my dotfiles.\napproval_policy = \"never\"\n");
    // The user's text went to the dotfiles folder, so nothing has made the Codex folder yet, and
    // creating the link needs it.
    std::filesystem::create_directories(codex.home);
    // A relative target is resolved from the folder that holds the link, not from the working
    // directory, so ../dotfiles leads from the Codex folder to its sibling.
    std::filesystem::create_symlink("../dotfiles/codex/config.toml", codex.config);
    auto summary = preview_codex();
    ASSERT_TRUE(summary.ok()) << summary.error().message;
    ASSERT_TRUE(apply({summary->preview.id}).ok());
    // Renaming a new file over this path would turn the link into a plain file and leave the
    // dotfile behind. The link must stay, with its relative target unchanged.
    EXPECT_TRUE(std::filesystem::is_symlink(codex.config));
    EXPECT_EQ(std::filesystem::read_symlink(codex.config), "../dotfiles/codex/config.toml");
    EXPECT_TRUE(read_text(dotfile).starts_with("# From my dotfiles.\napproval_policy = \"never\"\n"))
        << read_text(dotfile);

    // The check on the opening lines shows only that the user's text was kept. That the new
    // settings reached the dotfile shows here, where the CLI reads them through the link.
    expect_codex_cli_uses_the_relay(relay, home.root());
}

// Three applies with three results: one writes, one is refused before writing, one fails and is
// rolled back. Were a backup left by either of the last two, the newest one would no longer undo
// the apply that wrote.
TEST_F(ConfigCommandsTest, OnlyAnApplyThatWroteLeavesAPreApplyBackup) {
    const std::string users = "model = \"first\"\n";
    write_text(codex_paths.config, users);
    auto first = preview_codex();
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(apply({first->preview.id}).ok());
    const std::string applied = read_text(codex_paths.config);

    // Refused: the file was edited after its preview.
    auto second = preview_codex();
    ASSERT_TRUE(second.ok());
    write_text(codex_paths.config, applied + "# edited meanwhile\n");
    auto refused = apply({second->preview.id});
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().message.ends_with("changed after preview; review it again"));

    // Failed: the batch's file fails its re-parse and is rolled back whole.
    auto third = preview_codex();
    // This preview was taken after the edit above, so its fingerprints match and the apply fails
    // at the re-parse, not at the check for changes.
    ASSERT_TRUE(third.ok());
    {
        std::lock_guard lock(state->config_previews_lock);
        state->config_previews[third->preview.id].preview["files"][0]["content"] = "= not toml";
    }
    auto failed = apply({third->preview.id});
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().message.ends_with("；已撤销本批写入")) << failed.error().message;
    // The rollback returns to the text just before this batch, including the line edited in
    // meanwhile, and not to an older backup.
    EXPECT_EQ(read_text(codex_paths.config), applied + "# edited meanwhile\n");

    const auto backups = list_config_backup_summaries();
    ASSERT_EQ(backups.size(), 1u) << "only the apply that wrote left a backup";
    ASSERT_TRUE(restore_config_backup_files(backups[0].id, std::nullopt).ok());
    EXPECT_EQ(read_text(codex_paths.config), users) << "the newest pre-apply backup undoes that apply";
    // Restoring also removes auth.json, which did not exist before that apply, so the undo covers
    // created files as well as changed ones.
    EXPECT_FALSE(std::filesystem::exists(codex_paths.auth));
}

TEST_F(ConfigCommandsTest, AnApplyWithNothingToChangeSaysSoAndLeavesNoBackup) {
    write_text(codex_paths.config, "model = \"first\"\n");
    auto first = preview_codex();
    ASSERT_TRUE(first.ok());
    auto written = apply({first->preview.id});
    ASSERT_TRUE(written.ok()) << written.error().message;
    EXPECT_FALSE(written->unchanged);
    const std::string applied = read_text(codex_paths.config);
    ASSERT_EQ(list_config_backup_summaries().size(), 1u);

    // The same key and model over files that already hold them give the same content. Such a
    // preview is still accepted, and its apply reports success without writing.
    auto again = preview_codex();
    ASSERT_TRUE(again.ok());
    auto unchanged = apply({again->preview.id});
    ASSERT_TRUE(unchanged.ok()) << unchanged.error().message;
    EXPECT_TRUE(unchanged->unchanged);
    EXPECT_TRUE(unchanged->written_files.empty());
    // The client is still named although no file was written, so a caller can tell which client
    // the answer is about.
    EXPECT_EQ(unchanged->client_ids, std::vector<std::string>{"codex-desktop"});
    EXPECT_EQ(write_apply_outcome(*unchanged)["message"],
              "Nothing to change: the files already hold this configuration.");
    EXPECT_EQ(list_config_backup_summaries().size(), 1u) << "no backup of files that stay as they are";
    EXPECT_EQ(read_text(codex_paths.config), applied);
    // A write intent left behind would look like an interrupted batch at the next start, so none
    // may remain here.
    EXPECT_FALSE(std::filesystem::exists(write_intent_path()));
}

// First checks that the recorded intent names the routes of its batch, then rebuilds the state of
// an apply that was cut short and runs the recovery used at startup.
TEST_F(ConfigCommandsTest, AnApplyRolledBackAtStartLeavesNoRouteNorKeyBehind) {
    VARNEL_REQUIRE_PRIVATE_SECRET_SERVICE();
    varnel::testing::SharedKeyringLock keyring;
    state->bridge.settings = varnel::testing::settings_for_relay(relay);
    auto port = bridge::start_local_bridge(state->bridge, std::nullopt);
    ASSERT_TRUE(port.ok()) << port.error().message;
    const bridge::BridgeRoute route =
        varnel::testing::make_route(relay.url("/v1"), "openai_responses", {"up"});

    // The intent of a batch names the routes it was applied with.
    ConfigPreview direct = park_claude_route(*state, route, *port);
    std::optional<WriteIntent> recorded;
    // The intent has to be read during the apply, at the step right after it is recorded, because
    // an apply that completes clears it. The copy in recorded outlives the call.
    const WriteStepObserver look = [&](std::string_view step) {
        if (step == "intent recorded") recorded = read_write_intent().value();
    };
    ASSERT_TRUE(apply_config_previews({direct}, {}, look, {route.record.id}).ok());
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(recorded->route_ids, std::vector<std::string>{route.record.id});
    // The second apply uses the same route and models, so with these files still in place it would
    // find nothing to change and leave no backup to roll back to.
    for (const PreviewFile& file : direct.files) std::filesystem::remove(file.path);

    ConfigPreview parked = park_claude_route(*state, route, *port);
    // Goes through the command this time, which activates the route and stores its upstream key.
    // Those are the traces the recovery has to remove.
    ASSERT_TRUE(apply({parked.id}).ok());
    ASSERT_EQ(bridge::bridge_credential_entry(route.record.id, bridge::upstream_kind)->read(),
              route.upstream_key);
    // The process was killed before it cleared its intent; the next start rolls the apply back.
    const auto backups = list_config_backup_summaries();
    ASSERT_EQ(backups.size(), 1u);
    // Names the backup to restore from and the route to withdraw, as the interrupted batch would
    // have done.
    WriteIntent intent{"apply", {backups[0].id}, "", {}, {route.record.id}};
    base::Result<BackupManifest> taken = load_config_backup(backups[0].id);
    ASSERT_TRUE(taken.ok());
    for (const PreviewFile& file : parked.files) {
        intent.files.push_back(file.path.string());
        // Its record, as the apply logs it ahead of each file's write.
        std::optional<std::string> before;
        // A file without a copy in the backup keeps an empty before value, which records that it
        // did not exist and has to be removed instead of restored.
        for (const BackupFile& copy : taken->files) {
            if (copy.target == file.path.string())
                before = read_text(config_backups_dir() / taken->id / copy.backup_name);
        }
        // The text now on disk is what the apply wrote, so it serves as the after value.
        ASSERT_TRUE(record_file_ahead(intent, file.path, before, read_text(file.path)).ok());
    }

    app::recover_client_files();
    std::optional<nlohmann::json> report = take_write_recovery_report();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ((*report)["outcome"], "rolledBack");
    EXPECT_FALSE(std::filesystem::exists(managed_profile_path()));
    auto registry = bridge::load_bridge_registry();
    ASSERT_TRUE(registry.ok());
    // Either no registry at all or one without routes is acceptable; what matters is that the
    // route is not listed.
    if (registry->has_value()) {
        EXPECT_TRUE((*registry)->routes.empty());
    }
    EXPECT_EQ(bridge::bridge_credential_entry(route.record.id, bridge::upstream_kind)->read(), std::nullopt)
        << "the relay key stored for the route is gone";
    EXPECT_EQ(bridge::bridge_credential_entry(route.record.id, bridge::token_kind)->read(), std::nullopt);
}

}  // namespace
}  // namespace varnel::clients::testing
