// The Codex configurator on real files under a temporary HOME, through the preview and the
// batch apply.
#include <sys/stat.h>
#include <functional>
#include <sstream>

#include <toml++/toml.h>

#include "client_config/config_fixture.hpp"
#include "clients/codex_configurator.hpp"

namespace varnel::clients::testing {
namespace {

using nlohmann::json;

// Tests lay files in the Codex home, plan or apply through the configurator and parse the result.
// `paths` is resolved once, at construction, so a test that sets `CODEX_HOME` later does not move
// it.
class CodexConfiguratorTest : public ClientFilesTest {
protected:
    CodexPaths paths = codex_home_paths();
    const DesktopConfigurator& codex = codex_desktop_configurator();

    // Parses the file afresh on each call, so a table taken before an apply or a removal does not
    // show its changes.
    toml::table config() const { return toml::parse(read_text(paths.config)); }
};

TEST_F(CodexConfiguratorTest, HomeFollowsCodexHomeUnlessBlank) {
    EXPECT_EQ(codex_home_paths().home, home.root() / ".codex");
    // A value of spaces only counts as unset, so the default folder under the home applies.
    setenv("CODEX_HOME", "   ", 1);
    EXPECT_EQ(codex_home_paths().home, home.root() / ".codex");
    // Trimming serves only to decide whether the value is blank. Any other value is used as it
    // stands, so the spaces remain part of the path.
    setenv("CODEX_HOME", " /tmp/codex-home ", 1);
    EXPECT_EQ(codex_home_paths().home, std::filesystem::path(" /tmp/codex-home "));
    // The environment belongs to the whole process: a value left here would reach tests that run
    // later in it.
    unsetenv("CODEX_HOME");
}

struct ApplyCase {
    const char* name;
    std::string config_before;  // empty: no file
    std::string auth_before;
    // Receives the configuration and the auth file as parsed from disk after the apply.
    std::function<void(const toml::table&, const json&)> check;
};

TEST_F(CodexConfiguratorTest, ApplyCases) {
    const std::vector<ApplyCase> cases = {
        {"new files", "", "",
         [](const toml::table& config, const json& auth) {
             EXPECT_EQ(config["model_provider"].value_or(""), std::string("morvale"));
             EXPECT_EQ(config["model"].value_or(""), std::string("gpt-test"));
             EXPECT_EQ(config["review_model"].value_or(""), std::string("gpt-test"));
             EXPECT_EQ(config["model_reasoning_effort"].value_or(""), std::string("medium"));
             EXPECT_EQ(config["cli_auth_credentials_store"].value_or(""), std::string("file"));
             const auto& provider = *config["model_providers"]["morvale"].as_table();
             EXPECT_EQ(provider["base_url"].value_or(""), std::string("https://api.relay.test/v1"));
             EXPECT_EQ(provider["wire_api"].value_or(""), std::string("responses"));
             EXPECT_EQ(provider["experimental_bearer_token"].value_or(""),
                       std::string("sk-test-key-0123456789"));
             // The default is true, so a missing key fails too: the file has to say false
             // explicitly.
             EXPECT_FALSE(provider["requires_openai_auth"].value_or(true));
             // Values the Codex client refuses at start are never written.
             EXPECT_FALSE(provider.contains("auth"));
             EXPECT_FALSE(provider.contains("env_key"));
             EXPECT_FALSE(provider.contains("env_key_instructions"));
             EXPECT_FALSE(config.contains("model_catalog_json")) << "five-member entries Codex cannot load";
             // With no auth file before, the whole object is the program's, and comparing it whole
             // rules out further members.
             EXPECT_EQ(auth, json({{"OPENAI_API_KEY", "sk-test-key-0123456789"},
                                   {"auth_mode", "apikey"},
                                   {"cli_auth_credentials_store", "file"},
                                   {"custom", true}}));
         }},
        {"user settings and other providers kept",
         "# mine\napproval_policy = \"never\"\nmodel_catalog_json = \"/elsewhere/catalog.json\"\n"
         "[model_providers.local]\nbase_url = \"http://localhost:11434/v1\"\nname = \"Local\"\n"
         "[model_providers.morvale]\nenv_key = \"OPENAI_API_KEY\"\n",
         R"({"tokens":{"id_token":"x"},"last_refresh":"2026-01-01"})",
         [](const toml::table& config, const json& auth) {
             EXPECT_EQ(config["approval_policy"].value_or(""), std::string("never"));
             // The user's own catalogue path stays, even though the apply also writes a catalogue
             // file of the program's.
             EXPECT_EQ(config["model_catalog_json"].value_or(""), std::string("/elsewhere/catalog.json"));
             EXPECT_EQ(config["model_providers"]["local"]["base_url"].value_or(""),
                       std::string("http://localhost:11434/v1"));
             // The old entry held nothing but `env_key`. Merging the new values into it would have
             // kept that key.
             EXPECT_FALSE(config["model_providers"]["morvale"].as_table()->contains("env_key"))
                 << "the old entry is replaced whole";
             EXPECT_EQ(auth["tokens"], json({{"id_token", "x"}}));
             EXPECT_EQ(auth["last_refresh"], "2026-01-01");
         }},
    };
    for (const ApplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before left its files here; without this, "new files" would be true of the
        // first case only.
        std::filesystem::remove_all(paths.home);
        if (!c.config_before.empty()) write_text(paths.config, c.config_before);
        if (!c.auth_before.empty()) write_text(paths.auth, c.auth_before);
        auto outcome = apply({preview_of(codex, context())});
        ASSERT_TRUE(outcome.ok()) << outcome.error().message;
        // The configuration, the auth file and the model catalogue are written in each case,
        // whether or not they existed before.
        EXPECT_EQ(outcome->message, "3 file(s) written.");
        c.check(config(), read_json(paths.auth));
        const json catalog = read_json(paths.model_catalog);
        ASSERT_EQ(catalog["models"].size(), 2u);
        // Each entry has just these four members, too few for Codex to load, which is why the new
        // configuration does not name the catalogue.
        EXPECT_EQ(catalog["models"][0], json({{"description", "gpt-test"},
                                              {"display_name", "gpt-test display"},
                                              {"slug", "gpt-test"},
                                              {"supported_in_api", true}}));
    }
}

TEST_F(CodexConfiguratorTest, ACompleteCatalogIsNamedInTheConfiguration) {
    json catalog = build_codex_model_catalog(context().models, "gpt-test");
    EXPECT_FALSE(codex_can_load_catalog(catalog));
    for (json& entry : catalog["models"]) {
        for (const char* member :
             {"supported_reasoning_levels", "shell_type", "visibility", "priority", "support_verbosity",
              "truncation_policy", "experimental_supported_tools"}) {
            // An empty array is enough for each of these members, so the check looks at whether
            // they are present and not at what they hold.
            entry[member] = json::array();
        }
        // Holds in both rounds: in the first the other entry is still bare, in the second only
        // this entry's instructions are missing. One incomplete entry makes the whole catalogue
        // unfit.
        EXPECT_FALSE(codex_can_load_catalog(catalog)) << "still without instructions";
        entry["base_instructions"] = "x";
    }
    EXPECT_TRUE(codex_can_load_catalog(catalog));
}

TEST_F(CodexConfiguratorTest, PlanRefusesAModelOutsideTheCatalogue) {
    ClientContext blank = context();
    // The catalogue still has its models here, so the refusal concerns the blank choice alone.
    blank.model = " ";
    auto plan = codex.plan_apply(blank);
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error().message, "所选模型未在当前 Key 的 Codex Responses 目录中确认可用。");
    // The model is still blank, so this also fixes the order of the checks: an empty catalogue is
    // reported before an unknown model.
    blank.models.clear();
    EXPECT_EQ(codex.plan_apply(blank).error().message, "Codex model catalog requires at least one model");
    // Planning only computes the new contents; a refused plan must leave no file behind.
    EXPECT_FALSE(std::filesystem::exists(paths.config));
}

TEST_F(CodexConfiguratorTest, HostileConfigIsACleanParseError) {
    // Inputs that reach internal checks of the TOML parser when it is compiled with them: the
    // library as linked answers them as parse errors.
    for (const std::string text : {"caf\xC3\xA9 = 1\n", "[\\]\n"}) {
        SCOPED_TRACE(text);
        write_text(paths.config, text);
        base::Result<toml::table> read = read_codex_config_toml(paths.config);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().code, base::ErrorCode::configuration);
        // `rfind` with position 0 can match only at the start, so this is a prefix check. The rest
        // is the parser's own wording and is left open.
        EXPECT_EQ(read.error().message.rfind("Failed to read Codex config.toml: ", 0), 0u)
            << read.error().message;
    }
}

TEST_F(CodexConfiguratorTest, TomlThatOnlyCodexReadsIsRefusedNamingTheLineAndTheForm) {
    // Forms of TOML 1.1 that Codex reads and the parser here does not; and faults of any TOML.
    const std::string refused =
        " (TOML 1.1) cannot be edited safely here: Codex reads it, but this "
        "program reads TOML 1.0 only; ";
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        std::string text;
        std::string message;
        // Whether the installed Codex accepts the text, which is then checked by running it.
        bool codex_reads;
    };
    const std::vector<Case> cases = {
        {"model = \"gpt-5\"\n[mcp_servers.x]\ncommand = \"x\"\nenv = { A = \"1\", }\n",
         "line 4: a trailing comma in an inline table" + refused +
             "remove the comma before the closing brace, then try again",
         true},
        {"[mcp_servers.x]\ncommand = \"x\"\nenv = {\n  A = \"1\",\n}\n",
         "line 3: a line break inside an inline table" + refused +
             "write the inline table on one line, or as a [table] of its own, then try again",
         true},
        {"[mcp_servers.x]\r\ncommand = \"x\"\r\nenv = { A = \"1\", # mine\r\n  B = \"2\" }\r\n",
         "line 3: a line break inside an inline table" + refused +
             "write the inline table on one line, or as a [table] of its own, then try again",
         true},
        {"notify = [\"bell\\e\"]\n",
         "line 1: the escape \\e" + refused + "write it as \\u001B, then try again", true},
        {bom + "# é\nprompt = \"\"\"\nok\n\\x1b[0m\n\"\"\"\n",
         "line 4: the escape \\x1b" + refused + "write it as \\u001B, then try again", true},
        {"[tui]\nquiet_from = 07:32\n",
         "line 2: a time without seconds" + refused + "add the seconds (07:32:00), then try again", true},
        {"since = 1979-05-27T07:32Z\n",
         "line 1: a date-time without seconds" + refused + "add the seconds (07:32:00), then try again",
         true},
        {"since = 1979-05-27 07:32\n",
         "line 1: a date-time without seconds" + refused + "add the seconds (07:32:00), then try again",
         true},
        // Not TOML in any version: the parser's own words.
        {"a = { x = 1\n", "line 1: Error while parsing inline table: expected key or closing '}', saw '\\n'",
         false},
        {"s = \"\\x4\"\n",
         "line 1: Error while parsing string: escape sequence '\\x' is not supported in TOML 1.0.0 and "
         "earlier",
         false},
        {"t = 07:3\n", "line 1: Error while parsing time: expected 2-digit minute, saw '\\n'", false},
    };
    // Stops at once with the remedy if the CLI is not installed; otherwise each case would fail on
    // its exit status.
    ASSERT_TRUE(std::filesystem::exists(VARNEL_CODEX_CLI)) << "run npm ci in tests/clients";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        write_text(paths.config, c.text);
        auto plan = codex.plan_apply(context());
        ASSERT_FALSE(plan.ok());
        EXPECT_EQ(plan.error().code, base::ErrorCode::configuration);
        EXPECT_EQ(plan.error().message,
                  "Failed to read Codex config.toml: ~/.codex/config.toml " + c.message);
        // Removal reads the same file and has to refuse in the same words, since it could not edit
        // the text either.
        auto removal = codex.plan_removal(context());
        ASSERT_FALSE(removal.ok());
        EXPECT_EQ(removal.error().message, plan.error().message);
        // Neither refusal may touch the user's text, and no auth file may appear beside it.
        EXPECT_EQ(read_text(paths.config), c.text);
        EXPECT_FALSE(std::filesystem::exists(paths.auth));
        // What the message says of Codex holds for the Codex the tests install.
        const std::filesystem::path output = home.root() / "codex.out";
        // `mcp list` makes Codex load this configuration. The empty standard input and the 60
        // second limit keep it from waiting for an answer, and its output goes to a file that is
        // shown if the check fails.
        const std::string command = "CODEX_HOME='" + paths.home.string() + "' timeout 60 '" +
                                    std::string(VARNEL_CODEX_CLI) + "' mcp list < /dev/null > '" +
                                    output.string() + "' 2>&1";
        // Exit status zero stands for a configuration that Codex could read. Comparing it with the
        // flag tests both directions, so a text wrongly said to be readable fails as well.
        EXPECT_EQ(std::system(command.c_str()) == 0, c.codex_reads) << read_text(output);
    }
    // A Codex home outside the home folder is named in full.
    const std::filesystem::path elsewhere =
        home.root().parent_path() / (home.root().filename().string() + "-codex");
    // The configurator was obtained before this, so it must look up the Codex home at each plan
    // for the new value to count.
    setenv("CODEX_HOME", elsewhere.c_str(), 1);
    write_text(elsewhere / "config.toml", "a = { x = 1, }\n");
    auto plan = codex.plan_apply(context());
    // The variable and the folder are cleared before the assertion, because a failed ASSERT
    // returns from the test at once and would leave both behind.
    unsetenv("CODEX_HOME");
    std::filesystem::remove_all(elsewhere);
    ASSERT_FALSE(plan.ok());
    EXPECT_TRUE(plan.error().message.starts_with(
        "Failed to read Codex config.toml: " + (elsewhere / "config.toml").string() +
        " line 1: a trailing comma in an inline table"))
        << plan.error().message;
}

TEST_F(CodexConfiguratorTest, HandWrittenLinesKeepTheirText) {
    // The preview shows a line difference: lines the user wrote must not all come back re-quoted.
    write_text(
        paths.config,
        "approval_policy = \"never\"\n\n[model_providers.local]\nbase_url = \"http://localhost:11434/v1\"\n");
    ASSERT_TRUE(apply({preview_of(codex, context())}).ok());
    const std::string written = read_text(paths.config);
    // The leading line break ties a match to the start of a line, so the text cannot be found in
    // the middle of a longer one.
    for (const char* line : {"approval_policy = \"never\"\n", "\nbase_url = \"http://localhost:11434/v1\"\n",
                             "\n[model_providers.local]\n"}) {
        EXPECT_NE(written.find(line), std::string::npos) << line << " in\n" << written;
    }
}

// Gives the nine permission bits without the file type. If `stat` fails, the test is marked as
// failed and the result is 0, from the zeroed structure.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 0777;
}

// The lines of `text`, each with its line end.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // `getline` drops the line break, so a last line with one and a last line without one compare
    // equal.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST_F(CodexConfiguratorTest, EveryLineTheUserWroteSurvivesAnApplyAndTheRemoval) {
    const std::string users =
        "# Written by hand; keep this note.\n"
        "model = 'o4-mini'  # my usual one\n"
        "approval_policy = \"never\"\n"
        "\n"
        "# A server of mine\n"
        "[mcp_servers.docs]\n"
        "command = \"docs-server\"\n"
        "args = [\n"
        "  \"--stdio\",   # keeps talking\n"
        "]\n"
        "\n"
        "[model_providers.local]\n"
        "name = 'Local'\n"
        "base_url = \"http://localhost:11434/v1\"\n";
    write_text(paths.config, users);
    auto plan = codex.plan_apply(context());
    ASSERT_TRUE(plan.ok()) << plan.error().message;
    // The configuration is the first file of the plan, and the flag tells that it was edited in
    // place.
    EXPECT_FALSE((*plan)[0].full_rewrite);
    ASSERT_TRUE(apply({preview_of(codex, context())}).ok());
    const std::string written = read_text(paths.config);
    // Every line but the model's, in the user's order.
    std::vector<std::string> kept = lines_of(users);
    // Index 1 is the `model` line, the only one of the fourteen whose value has to change. It is
    // checked separately below.
    kept.erase(kept.begin() + 1);
    std::size_t found = 0;
    for (const std::string& line : lines_of(written)) {
        // Walks both texts once and advances only when the next expected line turns up. Lines
        // added by the program are passed over, so `found` reaches 13 only if every kept line is
        // there in the user's order.
        if (found < kept.size() && line == kept[found]) ++found;
    }
    EXPECT_EQ(found, kept.size()) << written;
    // Only the value is exchanged: the quotes become double, while the comment behind it and its
    // spacing stay.
    EXPECT_NE(written.find("model = \"gpt-test\"  # my usual one\n"), std::string::npos) << written;
    EXPECT_EQ(config()["model_providers"]["morvale"]["base_url"].value_or(""),
              std::string("https://api.relay.test/v1"));

    auto removal = preview_client_removal(client_id::codex_desktop, context());
    ASSERT_TRUE(removal.ok());
    ASSERT_TRUE(apply({*removal}).ok());
    const std::string after = read_text(paths.config);
    // The count starts again for the text after the removal. The `model` line is still left out,
    // because removal takes that key away.
    found = 0;
    for (const std::string& line : lines_of(after)) {
        if (found < kept.size() && line == kept[found]) ++found;
    }
    EXPECT_EQ(found, kept.size()) << after;
    // Looks for the provider's name as a quoted value at the end of a line, as in `model_provider
    // = "morvale"`.
    EXPECT_EQ(after.find("morvale\"\n"), std::string::npos) << after;
}

TEST_F(CodexConfiguratorTest, AnEditThatCannotBeMadeInPlaceRewritesTheFileAndSaysSo) {
    // TOML closes an inline table at its brace, so no `[model_providers.morvale]` section can be
    // added later in the file. The table itself has to be written anew.
    write_text(paths.config, "# mine\nmodel_providers = { local = { name = \"Local\" } }\n");
    auto plan = codex.plan_apply(context());
    ASSERT_TRUE(plan.ok()) << plan.error().message;
    EXPECT_TRUE((*plan)[0].full_rewrite);
    // Parses the planned content in memory. Nothing is applied here, so the file on disk still
    // holds the inline form.
    const toml::table written = toml::parse((*plan)[0].content);
    EXPECT_EQ(written["model_providers"]["local"]["name"].value_or(""), std::string("Local"));
    EXPECT_EQ(written["model_provider"].value_or(""), std::string("morvale"));
}

TEST_F(CodexConfiguratorTest, FilesHoldingTheKeyEndPrivateAndAFailedBatchGivesTheModeBack) {
    write_text(paths.config, "approval_policy = \"never\"\n");
    write_text(paths.auth, "{}");
    // Both files start readable by everyone, so the 0600 below can only come from the apply.
    std::filesystem::permissions(paths.config, std::filesystem::perms(0644));
    std::filesystem::permissions(paths.auth, std::filesystem::perms(0644));
    ASSERT_TRUE(apply({preview_of(codex, context())}).ok());
    EXPECT_EQ(mode_of(paths.config), 0600u);
    EXPECT_EQ(mode_of(paths.auth), 0600u);

    // A batch that fails at its last file puts the first two back, with their modes.
    write_text(paths.config, "approval_policy = \"never\"\n");
    // The first apply left both files private. They are opened again so that a mode given back
    // differs from the mode the apply sets.
    std::filesystem::permissions(paths.config, std::filesystem::perms(0644));
    std::filesystem::permissions(paths.auth, std::filesystem::perms(0644));
    ConfigPreview preview = preview_of(codex, context());
    // The third file is the model catalogue. Its content is spoiled after the preview was made, so
    // the fault comes to light only in the apply.
    preview.files[2].content = "{ not json";
    auto failed = apply({preview});
    ASSERT_FALSE(failed.ok());
    // The message ends by saying that the writes of this batch have been undone.
    EXPECT_TRUE(failed.error().message.ends_with("已撤销本批写入")) << failed.error().message;
    EXPECT_EQ(read_text(paths.config), "approval_policy = \"never\"\n");
    // Restoring the text alone would leave 0600 here, so the mode has to be put back with it.
    EXPECT_EQ(mode_of(paths.config), 0644u);
    EXPECT_EQ(mode_of(paths.auth), 0644u);
}

TEST_F(CodexConfiguratorTest, RemovalTakesOutOnlyTheProgramsEntries) {
    write_text(paths.config, "approval_policy = \"never\"\n[model_providers.local]\nname = \"Local\"\n");
    write_text(paths.auth, R"({"tokens":{"id_token":"x"}})");
    ASSERT_TRUE(apply({preview_of(codex, context())}).ok());
    // Taken before the removal, to show that the program's entries were really in place.
    EXPECT_EQ(codex.current_key(), std::optional<std::string>("sk-tes****6789"));
    EXPECT_EQ(codex.current_model(), std::optional<std::string>("gpt-test"));

    auto removal = preview_client_removal(client_id::codex_desktop, context());
    ASSERT_TRUE(removal.ok());
    // The configuration and the auth file. The catalogue is not part of a removal.
    ASSERT_EQ(removal->files.size(), 2u);
    ASSERT_TRUE(apply({*removal}).ok());
    const toml::table after = config();
    // The provider is set to "openai" and not dropped, while `model` is taken out altogether.
    EXPECT_EQ(after["model_provider"].value_or(""), std::string("openai"));
    EXPECT_FALSE(after.contains("model"));
    EXPECT_FALSE(after["model_providers"].as_table()->contains("morvale"));
    EXPECT_TRUE(after["model_providers"].as_table()->contains("local"));
    EXPECT_EQ(after["approval_policy"].value_or(""), std::string("never"));
    // Of the auth file only the user's tokens remain; the members added by the apply are gone.
    EXPECT_EQ(read_json(paths.auth), json({{"tokens", {{"id_token", "x"}}}}));
    EXPECT_TRUE(std::filesystem::exists(paths.model_catalog)) << "the catalogue is never removed";

    // `model_provider = "openai"` is still in the file but does not count as the program's entry,
    // so a second removal finds nothing to do.
    auto again = preview_client_removal(client_id::codex_desktop, context());
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->files.empty()) << "nothing of ours is left";
}

TEST_F(CodexConfiguratorTest, AuthOfAnotherKeyIsLeftByTheRemoval) {
    ASSERT_TRUE(apply({preview_of(codex, context())}).ok());
    // The other members look just like the program's, but the key is a different one, and the key
    // decides whose file it is.
    write_text(paths.auth, R"({"OPENAI_API_KEY":"sk-someone-else","auth_mode":"apikey","custom":true})");
    auto removal = preview_client_removal(client_id::codex_desktop, context());
    ASSERT_TRUE(removal.ok());
    // Only the configuration is left to change. Listing the auth file here would take away the
    // login that someone set up afterwards.
    EXPECT_EQ(removal->files.size(), 1u);
}

TEST_F(CodexConfiguratorTest, EndpointIsManagedByProvider) {
    relay::Endpoints endpoints;
    endpoints.hosts = {"api.relay.test"};
    // Without a configuration file the answer is no value, which is distinct from a plain false.
    EXPECT_EQ(codex.endpoint_is_managed(endpoints), std::nullopt);
    // A provider named without a table of its own gives false: there is a choice, and it is not
    // the program's.
    write_text(paths.config, "model_provider = \"openai\"\n");
    EXPECT_EQ(codex.endpoint_is_managed(endpoints), std::optional<bool>(false));
    write_text(paths.config,
               "model_provider = \"x\"\n[model_providers.x]\n"
               "base_url = \"http://127.0.0.1:8267/r/0b6f5c1e-8f1a-4c1e-9d7e-2b1f3c4d5e6f/v1\"\n");
    EXPECT_EQ(codex.endpoint_is_managed(endpoints), std::optional<bool>(true));
    // The same provider layout with a host outside the list, so the answer depends on the address
    // and not on the provider's name.
    write_text(paths.config,
               "model_provider = \"x\"\n[model_providers.x]\nbase_url = \"https://other.test/v1\"\n");
    EXPECT_EQ(codex.endpoint_is_managed(endpoints), std::optional<bool>(false));
}

}  // namespace
}  // namespace varnel::clients::testing
