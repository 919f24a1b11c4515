// The undo of a clean-up that removed a Codex provider written with a sub-table and comments, after
// the user (and the real Codex CLI) went on writing config.toml: the provider comes back as it was
// written, in its place when that is still there, else at the end, and what came since stays.
#include <sstream>

#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include "clients/restore_warnings.hpp"
#include "purify_fixture.hpp"
#include "support/codex_cli.hpp"

namespace varnel::purify {
namespace {

using nlohmann::json;
using testing::read_text;
using testing::write_text;
namespace fs = std::filesystem;

const std::string head = "# my Codex\nmodel = \"gpt-5\"\nmodel_provider = \"foreign\"\n\n";
const std::string mine =
    "[model_providers.mine]\nname = \"Mine\"\nbase_url = \"https://api.openai.com/v1\"\n";
const std::string foreign_lead = "# Takeover's relay, set up by another tool\n";
const std::string foreign =
    "[model_providers.foreign]\nname = \"Takeover\"  # as the picker shows it\n"
    "base_url = \"https://takeover.example.com/v1\"\nwire_api = \"responses\"\n\n"
    "[model_providers.foreign.http_headers]\nX-Team = \"a\"\n";
const std::string files = "[mcp_servers.files]\ncommand = \"/usr/bin/files\"\n";
const std::string profile = "[profiles.fast]\nmodel = \"o4-mini\"\n\n";
const std::string original = head + mine + "\n" + foreign_lead + foreign + "\n" + files;

class CodexProviderPutBack : public testing::TakenOverHomeCommands {
public:
    // The real Codex CLI on the test's Codex home; whether it succeeded.
    bool codex(const std::vector<std::string>& arguments) const {
        return ::varnel::testing::run_codex_cli(codex_config.parent_path(), arguments).has_value();
    }
};

TEST_F(CodexProviderPutBack, TheProviderComesBackAsWrittenAndWhatCameSinceStays) {
    ASSERT_TRUE(fs::exists(VARNEL_CODEX_CLI)) << "run npm ci in tests/clients";
    struct Case {
        const char* name;
        void (*since)(const CodexProviderPutBack& test);
        // The file after the undo; none: as before the undo, with the provider's lines in their place.
        std::optional<std::string> after;
    };
    const std::vector<Case> cases{
        {"nothing since: the file as it was", [](const CodexProviderPutBack&) {}, original},
        {"the real `codex mcp add`",
         [](const CodexProviderPutBack& test) {
             ASSERT_TRUE(test.codex({"mcp", "add", "docs-server", "--", "/usr/bin/true"}));
         },
         std::nullopt},
        {"a profile written between the provider's neighbours: the provider at the end",
         [](const CodexProviderPutBack& test) {
             std::string text = read_text(test.codex_config);
             text.insert(text.find("[mcp_servers.files]"), profile);
             write_text(test.codex_config, text);
         },
         head + mine + "\n" + foreign_lead + "\n" + profile + files + "\n" + foreign},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home.root());
        fs::create_directories(home.root());
        lay_out_everything();
        write_text(codex_config, original);
        const json report = answer("purify_environment", {{"ids", json::array({"codex:provider:foreign"})}});
        const std::string backup_id = report.value("backupId", std::string());
        ASSERT_FALSE(backup_id.empty()) << report.dump();
        ASSERT_EQ(read_text(codex_config).find("takeover"), std::string::npos);
        c.since(*this);
        const std::string before_undo = read_text(codex_config);

        const json restored = undo(backup_id);
        EXPECT_TRUE(restored["warnings"].empty()) << restored.dump();
        EXPECT_EQ(restored["files"], json::array({codex_config.string()})) << restored.dump();
        const std::string config = read_text(codex_config);
        if (c.after) {
            EXPECT_EQ(config, *c.after);
            continue;
        }
        // Codex writes the file its own way; whatever it wrote stays, line by line and in order, and
        // the provider's own lines come back whole, between its neighbours.
        std::size_t from = 0;
        std::istringstream lines(before_undo);
        for (std::string line; std::getline(lines, line);) {
            from = config.find(line + "\n", from);
            ASSERT_NE(from, std::string::npos) << "kept in order: " << line << "\n" << config;
        }
        const std::size_t provider = config.find(foreign);
        ASSERT_NE(provider, std::string::npos) << config;
        EXPECT_LT(config.find("[model_providers.mine]"), provider) << config;
        EXPECT_LT(provider, config.find("[mcp_servers.files]")) << config;
        EXPECT_NE(config.find("model = \"gpt-5\"\nmodel_provider = \"foreign\"\n"), std::string::npos)
            << config;
        const toml::table now = toml::parse(config);
        const toml::table was = toml::parse(original);
        ASSERT_TRUE(now["model_providers"]["foreign"].is_table()) << config;
        EXPECT_EQ(*now["model_providers"]["foreign"].as_table(),
                  *was["model_providers"]["foreign"].as_table());
        EXPECT_TRUE(now["mcp_servers"]["docs-server"].is_table()) << config;
        EXPECT_TRUE(codex({"mcp", "list"}));
    }
}

TEST_F(CodexProviderPutBack, AProviderThatCannotBeWrittenBackLineByLineIsNamedForThat) {
    // Dotted keys at the top and an array: no lines of its own to take, no line the editor writes.
    const std::string dotted =
        "model = \"gpt-5\"\nmodel_provider = \"foreign\"\n"
        "model_providers.foreign.base_url = \"https://takeover.example.com/v1\"\n"
        "model_providers.foreign.env_http_headers = [\"X-Team\"]\n\n" +
        mine;
    lay_out_everything();
    write_text(codex_config, dotted);
    const json report = answer("purify_environment", {{"ids", json::array({"codex:provider:foreign"})}});
    const std::string backup_id = report.value("backupId", std::string());
    ASSERT_FALSE(backup_id.empty()) << report.dump();
    const std::string since =
        read_text(codex_config) + "\n[mcp_servers.docs-server]\ncommand = \"/usr/bin/true\"\n";
    write_text(codex_config, since);

    const json restored = undo(backup_id);
    EXPECT_EQ(restored["warnings"], json::array({clients::left_out_not_line_by_line(codex_config)}))
        << restored.dump();
    EXPECT_EQ(restored["files"], json::array()) << restored.dump();
    EXPECT_EQ(read_text(codex_config), since);
}

}  // namespace
}  // namespace varnel::purify
