// The settings file model-sync.json and the status commands, over real files under a temporary HOME.
#include "app/commands_dispatch.hpp"
#include "app/events.hpp"
#include "model_sync/round.hpp"
#include "model_sync/status_texts.hpp"
#include "model_sync/sync_fixture.hpp"

namespace varnel::model_sync::testing {
namespace {

struct ReadCase {
    const char* name;
    std::optional<std::string> file;  // none: no file
    std::optional<Options> options;
    const char* error;  // when options is none
};

TEST_F(ModelSyncTest, ReadingTheSettingsFile) {
    const char* damaged = "模型同步设置损坏；已暂停自动写入，请重新保存设置。";
    const char* slots = "固定槽位只能为 sonnet、opus、haiku、fable。";
    std::string exactly_4096 = R"({"enabled": false})";
    exactly_4096.append(4096 - exactly_4096.size(), ' ');
    const std::vector<ReadCase> cases = {
        {"no file: the defaults", std::nullopt, Options{true, {}}, ""},
        {"object", R"({"enabled": false, "pinnedSlots": ["opus", "haiku"]})",
         Options{false, {"opus", "haiku"}}, ""},
        {"array form without slots", "[true]", Options{true, {}}, ""},
        {"the same slot twice", R"({"enabled": true, "pinnedSlots": ["opus", "opus"]})",
         Options{true, {"opus", "opus"}}, ""},
        {"unknown keys ignored", R"({"enabled": true, "theme": 1})", Options{true, {}}, ""},
        {"exactly 4096 bytes", exactly_4096, Options{false, {}}, ""},
        {"4097 bytes", exactly_4096 + " ", std::nullopt, "模型同步设置无效。"},
        {"enabled missing", R"({"pinnedSlots": []})", std::nullopt, damaged},
        {"enabled as text", R"({"enabled": "yes"})", std::nullopt, damaged},
        {"a key twice", R"({"enabled": true, "enabled": false})", std::nullopt, damaged},
        {"trailing text", R"({"enabled": true} x)", std::nullopt, damaged},
        {"slot that is not text", R"({"enabled": true, "pinnedSlots": [1]})", std::nullopt, damaged},
        {"five slots", R"({"enabled": true, "pinnedSlots": ["opus","opus","opus","opus","opus"]})",
         std::nullopt, slots},
        {"slot in another letter case", R"({"enabled": true, "pinnedSlots": ["Sonnet"]})", std::nullopt,
         slots},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(model_sync_options_path());
        if (c.file) write_options(*c.file);
        base::Result<Options> read = read_model_sync_options();
        if (c.options) {
            ASSERT_TRUE(read.ok()) << read.error().message;
            EXPECT_EQ(*read, *c.options);
        } else {
            ASSERT_FALSE(read.ok());
            EXPECT_EQ(read.error().message, c.error);
        }
    }
}

TEST_F(ModelSyncTest, SavingWritesTheFileAndMovesTheStatus) {
    ModelSyncContext made = context();
    base::Result<ModelSyncStatus> off = set_model_sync_options(made, Options{false, {"haiku", "opus"}});
    ASSERT_TRUE(off.ok());
    EXPECT_EQ(read_text(model_sync_options_path()),
              "{\n  \"enabled\": false,\n  \"pinnedSlots\": [\n    \"haiku\",\n    \"opus\"\n  ]\n}");
    EXPECT_EQ(std::filesystem::status(model_sync_options_path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(off->state, "disabled");
    EXPECT_EQ(off->message, status_text::disabled_by_user);
    EXPECT_EQ(off->pinned_slots, (std::vector<std::string>{"haiku", "opus"}));

    base::Result<ModelSyncStatus> on = set_model_sync_options(made, Options{true, {}});
    ASSERT_TRUE(on.ok());
    EXPECT_EQ(read_text(model_sync_options_path()), "{\n  \"enabled\": true,\n  \"pinnedSlots\": []\n}");
    EXPECT_EQ(on->state, "idle");
    EXPECT_EQ(on->message, status_text::enabled_idle);

    base::Result<ModelSyncStatus> refused = set_model_sync_options(made, Options{true, {"sonnet1m"}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, base::ErrorCode::invalid_input);
    EXPECT_EQ(read_text(model_sync_options_path()), "{\n  \"enabled\": true,\n  \"pinnedSlots\": []\n}");
    std::shared_lock lock(state->model_sync_status_lock);
    EXPECT_EQ(state->model_sync_status.state, "idle") << "a refused save changes nothing";
}

TEST_F(ModelSyncTest, StatusAnswersTheFileAsItIsNow) {
    ModelSyncContext made = context();
    ModelSyncStatus initial = get_model_sync_status(made);
    EXPECT_EQ(
        nlohmann::ordered_json(initial).dump(),
        R"({"enabled":true,"pinnedSlots":[],"intervalMinutes":15,"lastChecked":null,"lastUpdated":null,)"
        R"("state":"idle","message":"启动及每 15 分钟拉取模型；Varnel退出后暂停。","changes":[]})");

    write_options(R"({"enabled": false, "pinnedSlots": ["fable"]})");
    ModelSyncStatus edited = get_model_sync_status(made);
    EXPECT_FALSE(edited.enabled);
    EXPECT_EQ(edited.pinned_slots, std::vector<std::string>{"fable"});
    EXPECT_EQ(edited.state, "idle");

    write_options(R"({"pinnedSlots": []})");
    ModelSyncStatus damaged = get_model_sync_status(made);
    EXPECT_EQ(damaged.state, "settings_error");
    EXPECT_EQ(damaged.message, status_text::settings_error);
    EXPECT_FALSE(damaged.enabled);
    std::shared_lock lock(state->model_sync_status_lock);
    EXPECT_EQ(state->model_sync_status.state, "idle") << "the answer only";
}

// A round's word on the profile holds for the files it looked at: a profile applied since, or one
// removed since (a restore, a purify, a reset), is answered as it is now, without a new round.
TEST_F(ModelSyncTest, StatusFollowsTheConfigurationAfterTheRound) {
    ModelSyncContext made = context();
    ModelSyncStatus before = run_model_sync_round(made);
    ASSERT_EQ(before.state, "unmanaged");
    EXPECT_EQ(get_model_sync_status(made).state, "unmanaged") << "nothing changed since";

    write_managed_profile(profile_value(relay.url("/v1")));
    ModelSyncStatus applied = get_model_sync_status(made);
    EXPECT_EQ(applied.state, "idle");
    EXPECT_EQ(applied.message, status_text::enabled_idle);
    EXPECT_EQ(applied.last_checked, before.last_checked) << "no round ran";
    EXPECT_EQ(catalogue_requests(), 0u);

    // The round rewrites the profile itself: that counts as looked at.
    ModelSyncStatus updated = run_model_sync_round(made);
    ASSERT_EQ(updated.state, "updated");
    EXPECT_EQ(get_model_sync_status(made).state, "updated");

    // What a sign-in restore leaves: the profile still applied, its gateway and key gone.
    json stripped = profile_value(relay.url("/v1"));
    stripped.erase("inferenceProvider");
    stripped.erase("inferenceGatewayApiKey");
    write_text(clients::managed_profile_path(), stripped.dump(2));
    ModelSyncStatus restored = get_model_sync_status(made);
    EXPECT_EQ(restored.state, "unmanaged");
    EXPECT_EQ(restored.message, status_text::unmanaged);
    EXPECT_TRUE(restored.changes.empty()) << "the last round's changes were to a profile no longer in use";

    write_managed_profile(profile_value(relay.url("/v1")));
    ASSERT_EQ(get_model_sync_status(made).state, "idle");
    std::filesystem::remove(clients::claude_meta_path());
    ModelSyncStatus removed = get_model_sync_status(made);
    EXPECT_EQ(removed.state, "unmanaged");
    EXPECT_EQ(removed.message, status_text::unmanaged);

    write_managed_profile(profile_value(relay.url("/v1")));
    write_options(R"({"enabled": false, "pinnedSlots": []})");
    ModelSyncStatus off = get_model_sync_status(made);
    EXPECT_EQ(off.state, "disabled");
    EXPECT_EQ(off.message, status_text::disabled_round);
    EXPECT_EQ(nlohmann::ordered_json(removed).dump().find("configuration"), std::string::npos)
        << "the stamp is never answered";
}

TEST_F(ModelSyncTest, CommandsThroughTheRegistry) {
    app::CommandRegistry registry;
    app::CommandContexts contexts;
    contexts.model_sync = [this](app::AppState&) { return context(); };
    app::register_model_sync_commands(registry, contexts);
    auto invoke = [&](const std::string& name, json args) {
        app::Invocation call(app::CommandArgs(name, std::move(args)), state,
                             std::make_shared<app::NullEventSink>());
        return app::run_command_body(registry.find(name)->body, call);
    };
    app::Reply saved =
        invoke("set_model_sync_options", {{"options", {{"enabled", false}, {"pinnedSlots", {"opus"}}}}});
    ASSERT_TRUE(saved.resolved()) << saved.value().dump();
    EXPECT_EQ(saved.value()["state"], "disabled");
    app::Reply missing = invoke("set_model_sync_options", {{"options", {{"pinnedSlots", json::array()}}}});
    EXPECT_FALSE(missing.resolved());
    app::Reply pulled = invoke("sync_models_now", json::object());
    ASSERT_TRUE(pulled.resolved());
    EXPECT_EQ(pulled.value()["state"], "disabled");
    EXPECT_EQ(pulled.value()["message"], status_text::disabled_round);
    app::Reply status = invoke("get_model_sync_status", json::object());
    EXPECT_EQ(status.value()["pinnedSlots"], nlohmann::ordered_json({"opus"}));
}

}  // namespace
}  // namespace varnel::model_sync::testing
