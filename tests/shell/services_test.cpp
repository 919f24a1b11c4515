#include "shell/services.hpp"

#include <stdlib.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "shell/commands.hpp"
#include "shell/opener.hpp"
#include "support/fake_relay.hpp"
#include "support/temp_home.hpp"
#include "support/test_files.hpp"
#include "util/file_io.hpp"
#include "util/http_client.hpp"

namespace varnel::shell {
namespace {

TEST(Opener, OpensOnlyWebMailAndPhoneAddresses) {
    struct Case {
        const char* url;
        std::optional<std::string> opened;
    };
    for (const auto& c :
         std::vector<Case>{{"https://corvane.example/a/b?c=d&e=f#g", "https://corvane.example/a/b?c=d&e=f#g"},
                           {"HTTP://Example.COM", "http://example.com/"},
                           {"mailto:help@corvane.example", "mailto:help@corvane.example"},
                           {"tel:+4912345", "tel:+4912345"},
                           {"file:///etc/passwd", std::nullopt},
                           {"javascript:alert(1)", std::nullopt},
                           {"ftp://example.com/", std::nullopt},
                           {"--help", std::nullopt},
                           {"", std::nullopt}}) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(openable_url(c.url), c.opened);
    }
    base::Result<void, OpenFailure> refused = open_url("file:///etc/passwd", own_environment());
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().refused);
    EXPECT_EQ(refused.error().message, "Not allowed to open url file:///etc/passwd");
}

// What a link to a new window in one of the window's pages leaves for the page to show.
TEST(Opener, TellsThePageWhenALinkOfAnEmbeddedPageDidNotOpen) {
    class RecordingSink final : public app::EventSink {
    public:
        void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
            events.emplace_back(std::string(event), payload);
        }
        void send_to_channel(const app::ChannelRef&, const nlohmann::ordered_json&) override {}
        std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
    };
    std::string folder = (std::filesystem::temp_directory_path() / "varnel-opener-XXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    const std::filesystem::path bin = folder;
    const std::vector<std::string> environment{"PATH=" + bin.string() + ":/usr/bin:/bin"};
    auto opener_exits = [&](int code) {
        testing::write_text(bin / "xdg-open", "#!/bin/sh\nexit " + std::to_string(code) + "\n");
        std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    };

    RecordingSink sink;
    opener_exits(0);
    open_url_for_page("https://corvane.example/help", environment, sink);
    EXPECT_TRUE(sink.events.empty());

    opener_exits(4);
    open_url_for_page("https://corvane.example/help", environment, sink);
    open_url_for_page("file:///etc/passwd", environment, sink);
    std::filesystem::remove_all(bin);
    open_url_for_page("mailto:help@corvane.example", environment, sink);

    ASSERT_EQ(sink.events.size(), 2u) << "a refused address is not offered";
    EXPECT_EQ(sink.events[0].first, browser_open_failed_event);
    EXPECT_EQ(sink.events[0].second.dump(), R"({"url":"https://corvane.example/help"})");
    EXPECT_EQ(sink.events[1].second.dump(), R"({"url":"mailto:help@corvane.example"})");
}

TEST(TrayLanguage, NormalisesAndPicksTheTooltip) {
    struct Case {
        const char* language;
        const char* normalized;
        const char* tooltip;
    };
    for (const auto& c : std::vector<Case>{{"zh-TW", "zh-TW", "VarnelAI"},
                                           {"zh-CN", "zh-CN", "VarnelAI"},
                                           {"en", "en", "Varnel AI"},
                                           {"fr-FR", "en", "Varnel AI"},
                                           {"zh-cn", "en", "Varnel AI"},
                                           {" en", "en", "Varnel AI"},
                                           {"", "en", "Varnel AI"}}) {
        SCOPED_TRACE(c.language);
        EXPECT_EQ(normalize_tray_language(c.language), c.normalized);
        EXPECT_EQ(tray_tooltip(normalize_tray_language(c.language)), c.tooltip);
    }
}

// The services without a window, their main loop on a thread of its own.
class ServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::promise<MainLoop*> ready;
        main_ = std::thread([&] {
            MainLoop loop;
            ready.set_value(&loop);
            loop.run();
        });
        loop_ = ready.get_future().get();
        ServiceContext context;
        context.loop = loop_;
        context.window = &window_;
        context.events = std::make_shared<app::NullEventSink>();
        context.pool = &pool_;
        context.version = "2.1.35";
        context.http = std::make_shared<util::HttpClient>();
        context.updater.endpoint = relay_.url("/download/latest.json");
        context.updater.current_version = "2.1.35";
        context.updater.target = "linux-x86_64";
        services_ = std::make_unique<ShellServices>(context);
        auto registry = std::make_shared<app::CommandRegistry>();
        services_->register_commands(*registry);
        dispatcher_ = std::make_unique<app::CommandDispatcher>(
            registry, nullptr, context.events, pool_,
            [this](std::function<void()> work) { loop_->post(std::move(work)); });
    }
    void TearDown() override {
        pool_.join();
        loop_->quit();
        main_.join();
    }

    app::Reply call(const std::string& name, nlohmann::json payload = nlohmann::json::object()) {
        auto answer = std::make_shared<std::promise<app::Reply>>();
        auto future = answer->get_future();
        // The way the application routes a call: plugin names are refused, the rest dispatched.
        app::Responder responder = [answer](app::Reply reply) { answer->set_value(std::move(reply)); };
        if (ShellServices::is_plugin_name(name)) {
            responder(app::Reply::refuse(not_allowed_text(name)));
        } else if (!dispatcher_->dispatch(app::CommandArgs(name, std::move(payload)), {}, responder)) {
            responder(app::Reply::refuse(app::command_not_found_text(name)));
        }
        return future.get();
    }

    testing::FakeRelay relay_;
    HeadlessWindowHost window_;
    boost::asio::thread_pool pool_{2};
    std::thread main_;
    MainLoop* loop_ = nullptr;
    std::unique_ptr<ShellServices> services_;
    std::unique_ptr<app::CommandDispatcher> dispatcher_;
};

// The page shows a path under this folder as "~", as the program's own messages do.
TEST_F(ServicesTest, NamesTheHomeFolderItsMessagesShowAsTilde) {
    const varnel::testing::TempHome home;
    EXPECT_EQ(call("home_folder").value(), home.root().string());
    EXPECT_EQ(util::shown_path(home.root() / ".codex" / "config.toml"), "~/.codex/config.toml");
    ::unsetenv("HOME");
    EXPECT_TRUE(call("home_folder").value().is_null());
}

TEST_F(ServicesTest, AnswersTheAllowedServicesAndRefusesOthers) {
    EXPECT_TRUE(ShellServices::is_shell_name("plugin:fs|read_file"));
    EXPECT_TRUE(ShellServices::is_shell_name("window_close"));
    EXPECT_FALSE(ShellServices::is_shell_name("sync_keys"));

    EXPECT_EQ(call("app_version").value(), "2.1.35");
    EXPECT_EQ(call("plugin:window|maximize").value(), "Command plugin:window|maximize not allowed by ACL");
    EXPECT_EQ(call("open_url", {{"url", "file:///etc/passwd"}}).value(),
              "Not allowed to open url file:///etc/passwd");
    EXPECT_EQ(call("open_url").value(),
              "invalid args `url` for command `open_url`: command open_url missing required key url");
    EXPECT_EQ(call("window_is_maximized").value(), false);
    EXPECT_TRUE(call("window_close").resolved());
    EXPECT_TRUE(call("open_folder_dialog", {{"title", "Pick"}}).value().is_null());
}

TEST_F(ServicesTest, ChecksTheFeedBeforeInstalling) {
    auto refused = call("updater_download_and_install", {{"onEvent", 3}});
    EXPECT_FALSE(refused.resolved());
    EXPECT_EQ(refused.value(), "no update was found by the last check");

    relay_.on("GET", "/download/latest.json", testing::FakeAnswer::json(200, {{"version", "2.1.35"}}));
    EXPECT_TRUE(call("updater_check").value().is_null());

    relay_.on("GET", "/download/latest.json",
              testing::FakeAnswer::json(
                  200, {{"version", "2.2.0"},
                        {"notes", "new"},
                        {"platforms", {{"linux-x86_64", {{"url", "https://x/p"}, {"signature", "s"}}}}}}));
    const auto found = call("updater_check").value();
    EXPECT_EQ(found.dump(), R"({"version":"2.2.0","currentVersion":"2.1.35","body":"new","date":null})");
    // No key configured: nothing is downloaded or installed.
    auto unkeyed = call("updater_download_and_install", {{"onEvent", 3}});
    EXPECT_EQ(unkeyed.value(), "no update signing key is configured");
}

}  // namespace
}  // namespace varnel::shell
