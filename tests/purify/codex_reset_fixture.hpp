/*
 * Sets up Codex in a temporary home with the relay's settings beside a user's own, and reads the
 * outcome back for comparison. A typical test calls configure_codex, hands context() to the reset
 * or its undo, then compares codex_files() and variables() with what they returned earlier. Both
 * read afresh on each call, so the test has to keep the earlier result itself. The scopes lie
 * under the temporary home and the process environment is a member, so a test can change either.
 */
#pragma once

// Codex configured for the relay beside the user's own settings, and the route variables in the
// user's and the machine's scopes, for tests of the Codex environment reset and its undo.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/codex_configurator.hpp"
#include "clients/config_service.hpp"
#include "purify/codex_reset.hpp"
#include "purify/environment_scopes.hpp"
#include "purify/route_variables.hpp"
#include "purify_fixture.hpp"

namespace varnel::purify {

inline keys::AgentModelDirectoryItem codex_model(const std::string& id) {
    keys::AgentModelDirectoryItem item;
    item.model_id = id;
    item.display_name = id;
    item.supported_protocols = {"openai_responses"};
    item.capabilities = {{"tool_calling", "supported"}};
    item.configurable = true;
    return item;
}

// Codex configured for the relay the way the program configures it, over what its files hold now.
inline void configure_codex_for_the_relay(const relay::Endpoints& endpoints) {
    clients::ClientContext client =
        clients::build_client_context(endpoints, "sk-test-key-0123456789", "gpt-test", {});
    client.models = {codex_model("gpt-test")};
    const clients::DesktopConfigurator& codex = clients::codex_desktop_configurator();
    // The snapshot precedes the plan, and the plan is checked against it below before anything is
    // applied; that check also yields the file list the preview needs.
    auto snapshot = clients::snapshot_target_files(codex.target_files());
    auto plan = codex.plan_apply(client);
    ASSERT_TRUE(plan.ok()) << plan.error().message;
    auto preview = clients::new_config_preview(codex.id(), 5);
    auto files = clients::verify_preview_snapshot(*plan, *snapshot);
    ASSERT_TRUE(files.ok());
    preview->files = *files;
    auto applied = clients::apply_config_previews({*preview});
    ASSERT_TRUE(applied.ok()) << applied.error().message;
}

class CodexReset : public ::testing::Test {
protected:
    CodexReset() {
        unsetenv("CODEX_HOME");
        scopes.user_dir = home.config_home() / "environment.d";
        scopes.machine_file = home.root() / "etc" / "environment";
        scopes.machine_dir = home.root() / "etc" / "environment.d";
    }

    PurifyContext context() { return PurifyContext{endpoints, lock, process, scopes}; }

    // Codex configured for the relay the way the program configures it, beside the user's own settings.
    void configure_codex(
        const std::string& users =
            "# my settings\nmodel = \"gpt-5\"\n[mcp_servers.Computer-Use]\ncommand = \"node\"\n"
            "args = [\"/opt/cu/server.js\", \"--port\", \"8080\", \"/OPT/CU/server.js\"]\n"
            "[mcp_servers.files]\ncommand = \"/usr/bin/files\"\n") {
        // The user's text goes down first because the configurator works over what the files hold;
        // written afterwards, it would replace the relay's settings.
        testing::write_text(paths.config, users);
        testing::write_text(paths.auth, R"({"tokens":{"id":"mine"}})");
        configure_codex_for_the_relay(endpoints);
    }

    // A path with no regular file gets no key, so a deleted file differs from an empty one, and a
    // FIFO put in a file's place is not opened, which could block the test.
    std::map<std::string, std::string> codex_files() const {
        std::map<std::string, std::string> files;
        for (const std::filesystem::path& path : {paths.config, paths.auth, paths.model_catalog}) {
            if (std::filesystem::is_regular_file(path)) files[path.string()] = testing::read_text(path);
        }
        return files;
    }

    // One entry per variable and scope, so a name set in three scopes appears three times.
    std::vector<EnvironmentVariableEntry> variables() const {
        return read_environment_variables(route_variable_names(), process, scopes);
    }

    varnel::testing::TempHome home;
    relay::Endpoints endpoints = testing::test_endpoints();
    std::mutex lock;
    // PATH is no route variable; it is here to show that a reset leaves the rest of the process
    // environment alone.
    platform::ProcessEnvironment process{
        std::map<std::string, std::string>{{"OPENAI_BASE_URL", "https://api.relay.test/v1"},
                                           {"OPENAI_MODEL", "gpt-test"},
                                           {"PATH", "/usr/bin"}}};
    EnvironmentScopes scopes;
    clients::CodexPaths paths = clients::codex_home_paths();
};

}  // namespace varnel::purify
