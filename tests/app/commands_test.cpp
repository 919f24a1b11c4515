#include "app/commands.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include "app/commands_core.hpp"
#include "app/commands_dispatch.hpp"
#include "app/state.hpp"
#include "relay/build_config.hpp"
#include "relay/endpoints.hpp"
#include "support/temp_home.hpp"

namespace varnel::app {
namespace {

using nlohmann::json;

// The detail of a refusal, or "ok" with the value read.
template <typename T>
std::string outcome(const Arg<T>& arg) {
    return arg.ok() ? std::string("ok") : arg.refusal();
}

TEST(CommandArgs, ReadsArgumentsByTheRules) {
    const std::string missing =
        "invalid args `keyId` for command `list_agent_models`: "
        "command list_agent_models missing required key keyId";
    const std::string prefix = "invalid args `keyId` for command `list_agent_models`: ";
    struct Case {
        const char* name;
        json payload;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"integer", {{"keyId", 12}, {"clientId", "x"}}, "ok"},
        {"negative integer", {{"keyId", -9223372036854775807LL - 1}}, "ok"},
        {"largest integer", {{"keyId", 9223372036854775807ULL}}, "ok"},
        {"missing", json::object(), missing},
        {"payload not an object", json::array({12}), missing},
        {"string", {{"keyId", "12"}}, prefix + "invalid type: string \"12\", expected i64"},
        {"fraction", {{"keyId", 1.5}}, prefix + "invalid type: floating point `1.5`, expected i64"},
        {"whole float", {{"keyId", 1.0}}, prefix + "invalid type: floating point `1.0`, expected i64"},
        {"too large",
         {{"keyId", 9223372036854775808ULL}},
         prefix + "invalid value: integer `9223372036854775808`, expected i64"},
        {"null", {{"keyId", nullptr}}, prefix + "invalid type: null, expected i64"},
        {"boolean", {{"keyId", true}}, prefix + "invalid type: boolean `true`, expected i64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommandArgs args("list_agent_models", c.payload);
        EXPECT_EQ(outcome(args.integer("keyId")), c.expected);
    }
    EXPECT_EQ(*CommandArgs("x", {{"keyId", 9223372036854775807ULL}}).integer("keyId"), 9223372036854775807LL);
}

TEST(CommandArgs, TreatsNullAsAbsentOnlyForOptionalArguments) {
    CommandArgs args("restore_config_backup", {{"id", "b1"}, {"clientId", nullptr}, {"extra", 1}});
    auto client = args.optional_text("clientId");
    ASSERT_TRUE(client.ok());
    EXPECT_FALSE(client->has_value());
    EXPECT_FALSE(args.optional_record("request")->has_value());
    EXPECT_FALSE(args.optional_text_list("clientIds")->has_value());
    EXPECT_EQ(
        outcome(args.text("clientId")),
        "invalid args `clientId` for command `restore_config_backup`: invalid type: null, expected a string");
    EXPECT_EQ(outcome(args.optional_text("id")), "ok");
    EXPECT_EQ(
        outcome(args.optional_integer("id")),
        "invalid args `id` for command `restore_config_backup`: invalid type: string \"b1\", expected i64");
}

TEST(CommandArgs, ReadsTextListsBooleansRecordsAndChannels) {
    CommandArgs args("c", {{"ids", {"a", "b"}},
                           {"mixed", {"a", 1}},
                           {"flag", false},
                           {"request", {{"x", 1}}},
                           {"onClient", 7},
                           {"badChannel", -1}});
    EXPECT_EQ(*args.text_list("ids"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(outcome(args.text_list("mixed")),
              "invalid args `mixed` for command `c`: invalid type: integer `1`, expected a string");
    EXPECT_EQ(outcome(args.text_list("flag")),
              "invalid args `flag` for command `c`: invalid type: boolean `false`, expected a sequence");
    EXPECT_FALSE(*args.boolean("flag"));
    EXPECT_EQ((*args.record("request"))["x"], 1);
    EXPECT_EQ(*args.channel_id("onClient"), 7u);
    EXPECT_EQ(outcome(args.channel_id("badChannel")),
              "invalid args `badChannel` for command `c`: invalid type: integer `-1`, expected a channel id");

    const std::function<base::Result<int>(const json&)> reader = [](const json& value) -> base::Result<int> {
        if (!value.contains("y"))
            return base::new_command_error(base::ErrorCode::invalid_input, "missing field `y`");
        return 1;
    };
    EXPECT_EQ(outcome(args.record<int>("request", reader)),
              "invalid args `request` for command `c`: missing field `y`");
}

TEST(CommandArgs, RefusesEveryArgumentOfABytesPayload) {
    auto args = CommandArgs::bytes_payload("set_tray_language");
    const std::string refusal =
        "invalid args `language` for command `set_tray_language`: command set_tray_language "
        "expected a value for key language but the IPC call used a bytes payload";
    EXPECT_EQ(outcome(args.text("language")), refusal);
    EXPECT_EQ(outcome(args.optional_text("language")), refusal);
}

TEST(CommandReplies, ShapeResultsErrorsAndRefusals) {
    EXPECT_EQ(reply_from(base::Status()).value().dump(), "null");
    auto failed = reply_from(base::Result<int>(
        base::new_command_error(base::ErrorCode::session, "The local session is unavailable.")));
    EXPECT_FALSE(failed.resolved());
    EXPECT_EQ(failed.value().dump(),
              R"({"code":"session_error","message":"The local session is unavailable.","retryable":false})");
    EXPECT_EQ(Reply::refuse(command_not_found_text("sync_keys ")).value().dump(),
              R"("Command sync_keys  not found")");
}

// A dispatcher whose "main thread" is a thread of its own, so tests can tell where commands ran.
class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        registry_->add("get_endpoints", Runs::now, [this](const Invocation&) {
            return Reply::resolve(json(std::this_thread::get_id() == main_id_));
        });
        registry_->add("echo_key", Runs::task, [this](const Invocation& call) {
            auto key = call.args().integer("keyId");
            if (!key) return key.reply();
            return Reply::resolve(json{{"keyId", *key}, {"onMain", std::this_thread::get_id() == main_id_}});
        });
        registry_->add("wait_for_partner", Runs::task, [this](const Invocation&) {
            // Two invocations of one command run side by side: each waits for the other.
            ++arrived_;
            for (int i = 0; i < 500 && arrived_ < 2; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return Reply::resolve(json(arrived_ >= 2));
        });
        registry_->add("throws", Runs::task,
                       [](const Invocation&) -> Reply { throw std::runtime_error("boom"); });
        EXPECT_FALSE(registry_->add("echo_key", Runs::now, nullptr));
        main_id_ = main_thread_id();
        dispatcher_ = std::make_unique<CommandDispatcher>(
            registry_, nullptr, std::make_shared<NullEventSink>(), pool_,
            [this](std::function<void()> work) { boost::asio::post(main_, std::move(work)); });
    }
    void TearDown() override {
        pool_.join();
        main_.join();
    }

    std::thread::id main_thread_id() {
        std::promise<std::thread::id> id;
        boost::asio::post(main_, [&] { id.set_value(std::this_thread::get_id()); });
        return id.get_future().get();
    }

    // Dispatches and waits for the answer; none when the name is unknown.
    std::optional<Reply> call(const std::string& name, json payload) {
        auto answer = std::make_shared<std::promise<Reply>>();
        auto future = answer->get_future();
        if (!dispatcher_->dispatch(CommandArgs(name, std::move(payload)), {},
                                   [answer](Reply reply) { answer->set_value(std::move(reply)); })) {
            return std::nullopt;
        }
        return future.get();
    }

    std::shared_ptr<CommandRegistry> registry_ = std::make_shared<CommandRegistry>();
    boost::asio::thread_pool pool_{4};
    boost::asio::thread_pool main_{1};
    std::thread::id main_id_;
    std::atomic<int> arrived_{0};
    std::unique_ptr<CommandDispatcher> dispatcher_;
};

TEST_F(DispatchTest, MatchesNamesExactly) {
    for (const char* name : {"Echo_key", "echo_key ", "echo", "echo_keys", ""}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(call(name, json::object()).has_value());
    }
    EXPECT_TRUE(call("echo_key", {{"keyId", 1}}).has_value());
}

TEST_F(DispatchTest, RunsNowCommandsOnTheMainThreadAndTasksElsewhere) {
    EXPECT_EQ(call("get_endpoints", json::object())->value(), nlohmann::ordered_json(true));
    auto task = call("echo_key", {{"keyId", 12}, {"clientId", "ignored"}});
    EXPECT_TRUE(task->resolved());
    EXPECT_EQ(task->value().dump(), R"({"keyId":12,"onMain":false})");

    auto refused = call("echo_key", {{"keyId", "12"}});
    EXPECT_FALSE(refused->resolved());
    EXPECT_EQ(refused->value(),
              json("invalid args `keyId` for command `echo_key`: invalid type: string \"12\", expected i64"));
}

TEST_F(DispatchTest, RunsTwoInvocationsOfOneCommandAtTheSameTime) {
    auto first = std::async(std::launch::async, [this] { return call("wait_for_partner", json::object()); });
    auto second = call("wait_for_partner", json::object());
    EXPECT_EQ(second->value(), json(true));
    EXPECT_EQ(first.get()->value(), json(true));
}

TEST_F(DispatchTest, TurnsAnEscapedExceptionIntoARejection) {
    auto reply = call("throws", json::object());
    EXPECT_FALSE(reply->resolved());
    EXPECT_EQ(reply->value(), json("command throws failed: boom"));
}

TEST(CoreCommands, SetEndpointsWritesTheFileWhileGetEndpointsKeepsTheStartUpRecord) {
    testing::TempHome home;
    auto state =
        build_app_state_with(std::make_shared<relay::Endpoints>(relay::load_endpoints_at_startup()), nullptr);
    CommandRegistry registry;
    register_app_commands(registry, CommandContexts{});
    auto run = [&](const std::string& name, json payload) {
        return registry.find(name)->body(
            Invocation(CommandArgs(name, std::move(payload)), state, std::make_shared<NullEventSink>()));
    };
    // The record in force: the answer without the two members that say where values come from.
    auto in_force = [&] {
        json answer = run("get_endpoints", json::object()).value();
        answer.erase("environment");
        answer.erase("saved");
        return answer.dump();
    };
    const std::string before = in_force();

    auto refused = run("set_endpoints", {{"record", json::object()}});
    EXPECT_FALSE(refused.resolved());
    EXPECT_EQ(refused.value(),
              "invalid args `endpoints` for command `set_endpoints`: command set_endpoints "
              "missing required "
              "key endpoints");
    auto unreadable = run("set_endpoints", {{"endpoints", {{"hosts", "a.example"}}}});
    EXPECT_FALSE(unreadable.resolved());
    EXPECT_EQ(unreadable.value().get<std::string>().rfind(
                  "invalid args `endpoints` for command `set_endpoints`: invalid type: string", 0),
              0u);

    auto saved = run("set_endpoints", {{"endpoints", {{"hosts", {"a.example"}}}}});
    ASSERT_TRUE(saved.resolved()) << saved.value().dump();
    ASSERT_TRUE(relay::endpoints_path().ok());
    EXPECT_TRUE(std::filesystem::exists(*relay::endpoints_path()));
    EXPECT_EQ(in_force(), before);
    EXPECT_EQ(run("get_endpoints", json::object()).value()["saved"]["hosts"],
              json({"a.example", std::string(relay::build_config::relay_host)}));
    // The values the environment set at start-up are named with their variables.
    EXPECT_EQ(run("get_endpoints", json::object()).value()["environment"], json::object());
    setenv("DROSSMERE_GATEWAY_BASE", "http://127.0.0.1:9/v1", 1);
    const json environment = run("get_endpoints", json::object()).value()["environment"];
    unsetenv("DROSSMERE_GATEWAY_BASE");
    EXPECT_EQ(environment, json({{"gateway_base", "DROSSMERE_GATEWAY_BASE"}}));
}

}  // namespace
}  // namespace varnel::app
