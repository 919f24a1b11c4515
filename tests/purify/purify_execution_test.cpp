/*
 * Lays out a taken-over home on disk, runs purify_selected_findings on it with a list of finding
 * ids, and then reads the files back to see what went and what stayed. The table-driven tests
 * share one home folder, so they empty it and lay it out again before each case; expected values
 * that depend on the old state are read before the purify runs. The tests of Codex's configuration
 * compare the whole file as text, since comments, quoting and line ends must survive as well as
 * values. The rest cover the order and wording of the report, the backup and its manifest, and
 * selections that are empty, outdated or match nothing.
 */
#include <algorithm>
#include <cstdlib>
#include <functional>

#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include "clients/backups.hpp"
#include "purify/findings.hpp"
#include "purify/purify_cleanup.hpp"
#include "purify/purify_execution.hpp"
#include "purify/purify_scan.hpp"
#include "purify_fixture.hpp"

namespace varnel::purify {
namespace {

using testing::read_text;
using testing::TakenOverHome;
using testing::write_text;
namespace fs = std::filesystem;

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The helpers parse the files again on each call and keep nothing, so a check made after the
// purify sees what is on disk then, not what the layout wrote.
class PurifyExecution : public TakenOverHome {
public:
    nlohmann::json meta() const { return nlohmann::json::parse(read_text(library / "_meta.json")); }
    std::vector<std::string> entry_ids() const {
        // The parsed index needs a name of its own: looping straight over meta()["entries"] would
        // leave the loop holding a reference into a temporary that is already gone. Being const,
        // it also needs "entries" to be there, since a const lookup of a missing key is not
        // defined.
        const nlohmann::json document = meta();
        std::vector<std::string> ids;
        for (const auto& entry : document["entries"]) ids.push_back(entry["id"]);
        return ids;
    }
    toml::table codex() const { return toml::parse(read_text(codex_config)); }
    // A missing model_providers table or a missing key gives an empty view, so the answer is false
    // and not an exception. The key is looked up as one name, so a dot in it does not step into a
    // sub-table.
    bool has_provider(const std::string& key) const { return codex()["model_providers"][key].is_table(); }
};

TEST_F(PurifyExecution, OnlyTheSelectedFindingsAreRemoved) {
    struct Case {
        std::string name;
        std::vector<std::string> ids;
        // Counts findings, not ids: the CC Switch library entry is selected with one id, yet two
        // findings are gone from the next scan.
        std::size_t findings_gone;
        std::function<void(PurifyExecution&)> check;
    };
    const std::vector<Case> cases{
        {"one library entry",
         {"claude-desktop:entry:aaa"},
         1,
         [](PurifyExecution& t) {
             EXPECT_FALSE(fs::exists(t.library / "aaa.json"));
             EXPECT_TRUE(fs::exists(t.library / "bbb.json"));
             EXPECT_TRUE(fs::exists(t.library / "leftover.json"));
             // The three ids left keep their order in the index, with the program's own entry
             // still first.
             EXPECT_EQ(t.entry_ids(), (std::vector<std::string>{t.own_id(), "bbb", "../../escape"}));
             // The removed entry was applied: the program's own profile takes its place.
             EXPECT_EQ(t.meta()["appliedId"], t.own_id());
             EXPECT_TRUE(t.has_provider("foreign"));
             EXPECT_EQ(t.provider_rows().size(), 3u);
         }},
        {"an id that would reach outside the library",
         {"claude-desktop:entry:../../escape"},
         1,
         [](PurifyExecution& t) {
             // Joined to the library folder, the entry's id names escape.json two folders up. The
             // purify drops the entry from the index but must not follow the id to that file, so
             // its text has to be unchanged.
             EXPECT_EQ(read_text(t.library / ".." / ".." / "escape.json"), "must stay");
             EXPECT_EQ(t.entry_ids(), (std::vector<std::string>{t.own_id(), "aaa", "bbb"}));
             // The applied entry was aaa and it was not removed, so the pointer must not move to
             // the program's own profile as it does in the first case.
             EXPECT_EQ(t.meta()["appliedId"], "aaa");
         }},
        {"one unregistered file",
         {"claude-desktop:orphan:leftover"},
         1,
         [](PurifyExecution& t) {
             EXPECT_FALSE(fs::exists(t.library / "leftover.json"));
             EXPECT_TRUE(fs::exists(t.library / "_private.json"));
             // An unregistered file has no entry in the index, so deleting it leaves all four: the
             // program's own, aaa, bbb and the one with the escaping id.
             EXPECT_EQ(t.entry_ids().size(), 4u);
         }},
        {"one Codex provider",
         {"codex:provider:spoof"},
         1,
         [](PurifyExecution& t) {
             EXPECT_FALSE(t.has_provider("spoof"));
             for (const char* kept :
                  {"foreign", "morvale", "bridge", "official", "regional", "no-url", "lookalike"})
                 EXPECT_TRUE(t.has_provider(kept)) << kept;
             // Only the removal of the provider in use may touch model_provider; spoof was not in
             // use, so the key still names foreign.
             EXPECT_EQ(t.codex()["model_provider"].value_or(std::string()), "foreign");
         }},
        {"the current Codex provider",
         {"codex:provider:foreign"},
         1,
         [](PurifyExecution& t) {
             EXPECT_FALSE(t.has_provider("foreign"));
             // With its table gone, model_provider would name a provider that no longer exists, so
             // the key has to go in the same change.
             EXPECT_FALSE(t.codex().contains("model_provider"));
             EXPECT_TRUE(t.has_provider("spoof"));
         }},
        {"one of two CC Switch providers",
         {"cc-switch:provider:p1"},
         1,
         [](PurifyExecution& t) {
             EXPECT_EQ(t.provider_rows(), (std::vector<std::string>{"c1", "p2"}));
             // The shared token stays; the pointer at the removed provider does not.
             EXPECT_EQ(t.rows("select key from settings order by key"),
                       (std::vector<std::string>{"claude_desktop_gateway_token", "other"}));
             // Searches the raw text, so the key must be absent at any depth of the file.
             EXPECT_EQ(read_text(t.cc_switch / "settings.json").find("currentProviderClaudeDesktop"),
                       std::string::npos);
         }},
        {"every CC Switch provider",
         {"cc-switch:provider:p1", "cc-switch:provider:p2"},
         2,
         [](PurifyExecution& t) {
             EXPECT_EQ(t.provider_rows(), (std::vector<std::string>{"c1"}));
             // With p2 still there, the case before keeps two settings keys, the shared token
             // among them. Once no claude-desktop provider is left, one row is expected.
             EXPECT_EQ(t.settings_rows(), 1);
             const nlohmann::json settings = nlohmann::json::parse(read_text(t.cc_switch / "settings.json"));
             EXPECT_FALSE(settings.contains("currentProviderClaudeDesktop"));
             // The app is switched off by setting its flag to false, not by dropping the key, and
             // the flag of the other app next to it must stay true.
             EXPECT_EQ(settings["visibleApps"]["claude-desktop"], false);
             EXPECT_EQ(settings["visibleApps"]["claude"], true);
             const nlohmann::json live = nlohmann::json::parse(read_text(t.cc_switch / "live-state.json"));
             EXPECT_FALSE(live["apps"].contains("claude-desktop"));
             // Removing the providers does not reach into the configuration library: bbb.json
             // belongs to a finding of its own, which the next case selects.
             EXPECT_TRUE(fs::exists(t.library / "bbb.json"));
         }},
        {"the CC Switch library entry",
         {"cc-switch:config-library-entry"},
         2,
         [](PurifyExecution& t) {
             EXPECT_FALSE(fs::exists(t.library / "bbb.json"));
             EXPECT_TRUE(fs::exists(t.library / "aaa.json"));
             EXPECT_EQ(t.provider_rows().size(), 3u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case removes something, so the home is emptied and laid out again; otherwise a
        // later case would start from what an earlier one left and its count of findings would be
        // off.
        fs::remove_all(home.root());
        fs::create_directories(home.root());
        lay_out_everything();
        const std::size_t before = scan_purify_targets(endpoints).findings.size();
        const std::string untouched_codex = read_text(codex_config);

        base::Result<PurifyReport> report = purify_selected_findings(endpoints, c.ids);
        ASSERT_TRUE(report.ok()) << report.error().message;
        // Outcomes are per category, not per id: the case with both p1 and p2 still gives one.
        // This holds here because no case mixes categories.
        ASSERT_EQ(report->outcomes.size(), 1u);
        EXPECT_TRUE(report->outcomes[0].success) << report->outcomes[0].message;
        EXPECT_EQ(report->remaining, before - c.findings_gone);
        // rfind with position 0 can match only at the very start, so this is a prefix test. When
        // the selection holds no Codex finding, config.toml has to stay the same to the byte, not
        // merely parse to the same values.
        if (c.ids.front().rfind("codex:", 0) != 0) {
            EXPECT_EQ(read_text(codex_config), untouched_codex);
        }
        c.check(*this);
    }
}

TEST_F(PurifyExecution, RemovingCodexProvidersKeepsEveryOtherLineAsTheUserWroteIt) {
    struct Case {
        std::string name;
        std::string before;
        std::vector<std::string> ids;
        std::string after;
        bool model_provider_removed;
        // The names of the removed providers joined with ", ", in the order the report lists them;
        // the loop below splits them again.
        std::string removed;
    };
    // The UTF-8 byte-order mark. It sits on the same line as the first header, so removing that
    // line must still leave these three bytes at the start of the file.
    const std::string bom = "\xEF\xBB\xBF";
    // The expected texts fix what goes with a provider. A comment at the end of a removed line
    // goes, while a comment on a line of its own stays, even directly above the removed header.
    // Where a removed block had a blank line on both sides, one is left; where it was the last
    // thing in the file, as in the Windows case, the blank line before it goes too and the text
    // ends after "model = 'x'\r\n". Line ends keep their own form.
    const std::vector<Case> cases{
        {"comments, odd quoting and a sub-table further down",
         "# my Codex\n"
         "model_provider = 'foreign'   # switched by a tool\n"
         "model = \"gpt-5\"\n"
         "\n"
         "# the tool's provider\n"
         "[model_providers.\"foreign\"]\n"
         "name = 'Foreign'\n"
         "base_url = \"https://takeover.example.com/v1\"\n"
         "\n"
         "[model_providers.local]   # mine\n"
         "base_url = 'http://localhost:11434/v1'\n"
         "\n"
         "[model_providers.foreign.http_headers]\n"
         "X-Tool = \"1\"\n"
         "\n"
         "[mcp_servers.docs]\n"
         "command = \"docs\"\n",
         {"codex:provider:foreign"},
         "# my Codex\n"
         "model = \"gpt-5\"\n"
         "\n"
         "# the tool's provider\n"
         "\n"
         "[model_providers.local]   # mine\n"
         "base_url = 'http://localhost:11434/v1'\n"
         "\n"
         "[mcp_servers.docs]\n"
         "command = \"docs\"\n",
         true,
         "foreign"},
        {"a byte-order mark before a first-line header, two providers",
         bom + "[model_providers.foreign]\nbase_url = \"https://takeover.example.com/v1\"\n# keep me\n"
               "[model_providers.spoof]\nbase_url = \"http://127.0.0.1.example.net/v1\"\n",
         {"codex:provider:foreign", "codex:provider:spoof"},
         bom + "# keep me\n",
         false,
         "foreign, spoof"},
        {"an inline provider",
         "model_provider = \"local\"\n[model_providers]\nlocal = { base_url = \"http://localhost:11434/v1\" "
         "}\n"
         "foreign = { base_url = \"https://takeover.example.com/v1\", name = \"F\" }  # tool\n",
         {"codex:provider:foreign"},
         "model_provider = \"local\"\n[model_providers]\nlocal = { base_url = \"http://localhost:11434/v1\" "
         "}\n",
         false,
         "foreign"},
        {"windows line ends and no last line end",
         "model = 'x'\r\n\r\n[model_providers.foreign]\r\nbase_url = \"https://takeover.example.com/v1\"",
         {"codex:provider:foreign"},
         "model = 'x'\r\n",
         false,
         "foreign"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home.root());
        fs::create_directories(home.root());
        // Only Codex's configuration is written, so no other category has findings and the single
        // outcome below must be Codex's, even when two providers are selected.
        write_text(codex_config, c.before);
        base::Result<PurifyReport> report = purify_selected_findings(endpoints, c.ids);
        ASSERT_TRUE(report.ok()) << report.error().message;
        ASSERT_EQ(report->outcomes.size(), 1u);
        EXPECT_TRUE(report->outcomes[0].success) << report->outcomes[0].message;
        EXPECT_EQ(read_text(codex_config), c.after);
        // The report has a fixed order: the model_provider key if it was removed, then the path of
        // the file, then a line for each provider. The vectors are compared whole, so an extra or
        // swapped line fails.
        std::vector<std::string> changed;
        if (c.model_provider_removed) changed.push_back("config.toml model_provider");
        changed.push_back(codex_config.string());
        // One line a removed provider.
        std::string rest = c.removed;
        // For "foreign, spoof" the separator is found at 7, "foreign" is added and 9 characters
        // are erased, which leaves "spoof". The next search finds nothing and ends the loop, so
        // the last or only name is added after it.
        for (std::size_t at; (at = rest.find(", ")) != std::string::npos; rest.erase(0, at + 2))
            changed.push_back("已移除 provider：" + rest.substr(0, at));
        changed.push_back("已移除 provider：" + rest);
        EXPECT_EQ(report->outcomes[0].changed, changed);
    }
}

// Whether the Codex the tests install loads the configuration in the test's Codex home.
bool codex_cli_loads(const fs::path& codex_home, const fs::path& output) {
    // Listing the MCP servers makes Codex read its configuration. Input comes from /dev/null so
    // that it cannot wait for a terminal, and the timeout ends a run that hangs. The paths stand
    // in single quotes, so they must not contain one. Both output streams go to a file the caller
    // can print on failure.
    const std::string command = "CODEX_HOME='" + codex_home.string() + "' timeout 60 '" +
                                std::string(VARNEL_CODEX_CLI) + "' mcp list < /dev/null > '" +
                                output.string() + "' 2>&1";
    // Zero means the shell ran and the command exited with success; an error from Codex and a run
    // cut off by the timeout both come back as false.
    return std::system(command.c_str()) == 0;
}

TEST_F(PurifyExecution, EveryFormOfAProviderIsRemovedLineByLine) {
    // Checked before the cases, so a missing Codex stops the test with a hint on how to install it
    // and does not look like a configuration that fails to load.
    ASSERT_TRUE(fs::exists(VARNEL_CODEX_CLI)) << "run npm ci in tests/clients";
    struct Case {
        std::string name;
        std::string before;
        std::string id;
        std::string after;
        bool model_provider_removed;
    };
    const std::string bom = "\xEF\xBB\xBF";
    const std::vector<Case> cases{
        {"dotted keys at the top level",
         "# my Codex\n"
         "model_provider = \"tp\"   # set by a tool\n"
         "model_providers.tp.name = \"Takeover\"\n"
         "model_providers.tp.base_url = \"https://takeover.example.com/v1\"\n"
         "model_providers.mine.name = \"Mine\"\n"
         "model_providers.mine.base_url = 'https://api.openai.com/v1'\n"
         "\n"
         "# slow days\n"
         "[profiles.slow]\n"
         "model = \"o3\"\n",
         "codex:provider:tp",
         "# my Codex\n"
         "model_providers.mine.name = \"Mine\"\n"
         "model_providers.mine.base_url = 'https://api.openai.com/v1'\n"
         "\n"
         "# slow days\n"
         "[profiles.slow]\n"
         "model = \"o3\"\n",
         true},
        {"dotted keys inside [model_providers], values over several lines, a sub-table further down",
         "model = \"gpt-5\"\n"
         "model_provider = \"tp\"\n"
         "\n"
         "[model_providers]\n"
         "# the tool's\n"
         "tp.name = \"Takeover\"\n"
         "tp . base_url = \"https://takeover.example.com/v1\"\n"
         "tp.env_key_instructions = \"\"\"\n"
         "[not.a.header]\n"
         "# not a comment\n"
         "\"\"\"\n"
         "tp.notes = [\n"
         "  \"X-Tool\",  # why\n"
         "]\n"
         "mine = { base_url = \"https://api.openai.com/v1\", name = \"Mine\" }\n"
         "\n"
         "[model_providers.tp.query_params]\n"
         "v = \"1\"\n"
         "\n"
         "[mcp_servers.docs]\n"
         "command = \"docs\"\n",
         "codex:provider:tp",
         "model = \"gpt-5\"\n"
         "\n"
         "[model_providers]\n"
         "# the tool's\n"
         "mine = { base_url = \"https://api.openai.com/v1\", name = \"Mine\" }\n"
         "\n"
         "[mcp_servers.docs]\n"
         "command = \"docs\"\n",
         true},
        {"a quoted name with a dot in both quotes, windows line ends and a byte-order mark",
         bom + "# my Codex\r\n"
               "model_provider = \"my.proxy\"\r\n"
               "\r\n"
               "[model_providers.\"my.proxy\"]   # the tool's\r\n"
               "name = \"Proxy\"\r\n"
               "base_url = \"https://takeover.example.com/v1\"\r\n"
               "\r\n"
               "[model_providers.mine]\r\n"
               "name = \"Mine\"\r\n"
               "base_url = \"https://api.openai.com/v1\"\r\n"
               "\r\n"
               "[model_providers.'my.proxy'.http_headers]\r\n"
               "X-Tool = \"1\"\r\n",
         "codex:provider:my.proxy",
         bom + "# my Codex\r\n"
               "\r\n"
               "[model_providers.mine]\r\n"
               "name = \"Mine\"\r\n"
               "base_url = \"https://api.openai.com/v1\"\r\n",
         true},
        {"blanks inside the brackets and an escaped dot",
         "[ model_providers . \"my\\u002Eproxy\" ]\n"
         "name = \"Proxy\"\n"
         "base_url = \"https://takeover.example.com/v1\"\n"
         "# mine below\n"
         "[model_providers.mine]\n"
         "name = \"Mine\"\n"
         "base_url = \"https://api.openai.com/v1\"\n",
         "codex:provider:my.proxy",
         "# mine below\n"
         "[model_providers.mine]\n"
         "name = \"Mine\"\n"
         "base_url = \"https://api.openai.com/v1\"\n",
         false},
        {"an inline table under a quoted dotted key, an array in it over several lines",
         "model_provider = \"mine\"\n"
         "model_providers.\"my.proxy\" = { name = \"Proxy\", base_url = \"https://takeover.example.com/v1\", "
         "tags = [\n"
         "  \"tool\",\n"
         "] }  # the tool's\n"
         "model_providers.mine = { name = \"Mine\", base_url = \"https://api.openai.com/v1\" }\n",
         "codex:provider:my.proxy",
         "model_provider = \"mine\"\n"
         "model_providers.mine = { name = \"Mine\", base_url = \"https://api.openai.com/v1\" }\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home.root());
        fs::create_directories(home.root());
        write_text(codex_config, c.before);
        // The forms are Codex's own: it loads the file before, and what the purify leaves.
        EXPECT_TRUE(codex_cli_loads(codex_config.parent_path(), home.root() / "codex.out"))
            << read_text(home.root() / "codex.out");
        const PurifyScan scan = scan_purify_targets(endpoints);
        // However many places the provider is spread over, the scan must join them into one
        // finding under its unescaped name, and the neighbouring provider at the official address
        // must not be reported.
        ASSERT_EQ(scan.findings.size(), 1u);
        EXPECT_EQ(scan.findings[0].id, c.id);
        // Promises an edit line by line before anything is changed; the exact comparison with the
        // expected text below then holds the purify to it.
        EXPECT_FALSE(scan.findings[0].rewrites_whole_file);

        base::Result<PurifyReport> report = purify_selected_findings(endpoints, {c.id});
        ASSERT_TRUE(report.ok()) << report.error().message;
        ASSERT_EQ(report->outcomes.size(), 1u);
        EXPECT_TRUE(report->outcomes[0].success) << report->outcomes[0].message;
        EXPECT_EQ(read_text(codex_config), c.after);
        std::vector<std::string> changed;
        if (c.model_provider_removed) changed.push_back("config.toml model_provider");
        changed.push_back(codex_config.string());
        // The report names the provider without the id's prefix: "codex:provider:my.proxy" becomes
        // "my.proxy", with the dot in the name kept.
        changed.push_back("已移除 provider：" + c.id.substr(std::string(codex_provider_prefix).size()));
        EXPECT_EQ(report->outcomes[0].changed, changed);
        EXPECT_EQ(report->remaining, 0u);
        // Loads the result with Codex itself, because a removal that left half a value or a stray
        // bracket would break the user's configuration. The output file of the first run is
        // written over.
        EXPECT_TRUE(codex_cli_loads(codex_config.parent_path(), home.root() / "codex.out"))
            << read_text(home.root() / "codex.out");
    }
}

TEST_F(PurifyExecution, ACodexFileTheEditorCannotEditLineByLineIsFlaggedThenWrittenAnewAndSaysSo) {
    // Providers inside one inline table: taking one out means writing the table, and so the file.
    write_text(codex_config,
               "# note\nmodel_provider = \"foreign\"\n"
               "model_providers = { foreign = { base_url = \"https://takeover.example.com/v1\" }, "
               "local = { base_url = 'http://localhost:1/v1' } }\n");
    const PurifyScan scan = scan_purify_targets(endpoints);
    ASSERT_EQ(scan.findings.size(), 1u);
    // The loss of formatting has to be known from the scan, before the user agrees to it, and has
    // to reach the page in the JSON as well.
    EXPECT_TRUE(scan.findings[0].rewrites_whole_file);
    EXPECT_EQ(write_purify_scan(scan)["findings"][0]["rewritesWholeFile"], true);

    base::Result<PurifyReport> report = purify_selected_findings(endpoints, {"codex:provider:foreign"});
    ASSERT_TRUE(report.ok()) << report.error().message;
    ASSERT_EQ(report->outcomes.size(), 1u);
    // The note about the rewrite comes right after the file it speaks of and before the removed
    // provider, so whoever reads the report learns that more than the provider's lines changed.
    EXPECT_EQ(
        report->outcomes[0].changed,
        (std::vector<std::string>{"config.toml model_provider", codex_config.string(),
                                  std::string(codex_config_rewritten_note), "已移除 provider：foreign"}));
    // Shows the price of writing the file anew: the values of local survive, but the "# note"
    // comment is gone and its single-quoted address comes back in double quotes.
    EXPECT_EQ(read_text(codex_config),
              "model_providers = { local = { base_url = \"http://localhost:1/v1\" } }\n");
}

TEST_F(PurifyExecution, EverythingSelectedLeavesNothingAndReportsEachCategory) {
    lay_out_everything();
    // An empty list of ids selects every finding. That differs from a list whose ids match
    // nothing, which selects none, as the last test checks.
    base::Result<PurifyReport> report = purify_selected_findings(endpoints, {});
    ASSERT_TRUE(report.ok()) << report.error().message;
    // One outcome for each category, in a fixed order that the checks by index below rely on.
    ASSERT_EQ(report->outcomes.size(), 3u);
    EXPECT_EQ(report->outcomes[0].id, "cc-switch:batch");
    EXPECT_EQ(report->outcomes[1].id, "claude-desktop:batch");
    EXPECT_EQ(report->outcomes[2].id, "codex:batch");
    for (const PurifyOutcome& outcome : report->outcomes) EXPECT_TRUE(outcome.success) << outcome.message;
    EXPECT_EQ(report->remaining, 0u);
    // The two deleted rows are p1 and p2; c1 belongs to another app and does not count.
    EXPECT_TRUE(contains(report->outcomes[0].changed, "cc-switch.db: 删除 2 条 claude-desktop provider"));
    const std::vector<std::string>& codex_changed = report->outcomes[2].changed;
    ASSERT_FALSE(codex_changed.empty());
    EXPECT_EQ(codex_changed.front(), "config.toml model_provider");
    // One line a removed provider, each name whole.
    EXPECT_EQ(std::vector<std::string>(codex_changed.end() - 4, codex_changed.end()),
              (std::vector<std::string>{"已移除 provider：foreign", "已移除 provider：lookalike",
                                        "已移除 provider：spoof", "已移除 provider：tls-loopback"}));
    // Selecting everything includes the entry with the escaping id and still must not delete the
    // file it points to. The program's own profile is no finding, so it stays too.
    EXPECT_EQ(read_text(library / ".." / ".." / "escape.json"), "must stay");
    EXPECT_TRUE(fs::exists(library / (own_id() + ".json")));
}

TEST_F(PurifyExecution, TheBackupHoldsEveryFileAsItWasBeforeTheChange) {
    lay_out_everything();
    // Read before the purify, because afterwards the originals exist only in the backup these
    // texts are compared with.
    const std::string meta_before = read_text(library / "_meta.json");
    const std::string codex_before = read_text(codex_config);
    base::Result<PurifyReport> report = purify_selected_findings(endpoints, {});
    ASSERT_TRUE(report.ok());
    // The folder below is built from this id, so the test stops here if the id does not have the
    // expected form.
    ASSERT_EQ(report->backup_id.rfind("purify-", 0), 0u);

    const fs::path folder = clients::config_backups_dir() / report->backup_id;
    const nlohmann::json manifest = nlohmann::json::parse(read_text(folder / "manifest.json"));
    EXPECT_EQ(manifest["reason"], "pre-purify");
    EXPECT_EQ(manifest["clientId"], "purify");
    EXPECT_EQ(manifest["id"], report->backup_id);
    // Maps each original path to the name of its copy, so the checks do not depend on how copies
    // are named. A file absent from the manifest makes at() throw, which fails the test.
    std::map<std::string, std::string> copies;
    for (const auto& file : manifest["files"]) copies[file["target"]] = file["backupName"];
    EXPECT_EQ(read_text(folder / copies.at((library / "_meta.json").string())), meta_before);
    EXPECT_EQ(read_text(folder / copies.at(codex_config.string())), codex_before);
    EXPECT_EQ(read_text(folder / copies.at((library / "aaa.json").string())), R"({"takeover":"aaa"})");
    // The database copy is a database with the rows the purify removed.
    SQLite::Database copy((folder / copies.at((cc_switch / "cc-switch.db").string())).string(),
                          SQLite::OPEN_READONLY);
    // Three rows are c1, p1 and p2. The live database has only c1 by now, so the copy must have
    // been made before the rows were deleted.
    EXPECT_EQ(copy.execAndGet("select count(*) from providers").getInt(), 3);
    // The mask leaves just the permission bits, and the copy must be readable and writable by its
    // owner alone, mode 0600.
    EXPECT_EQ(fs::status(folder / copies.at(codex_config.string())).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The backup store lists it.
    const auto summaries = clients::list_config_backup_summaries();
    EXPECT_TRUE(std::any_of(summaries.begin(), summaries.end(),
                            [&](const clients::BackupSummary& s) { return s.id == report->backup_id; }));
}

TEST_F(PurifyExecution, ADatabaseSQLiteCannotReadIsBackedUpAsItsBytes) {
    lay_out_library();
    // SQLite cannot open this text as a database, so a copy made through SQLite is impossible. The
    // file still has to be in the backup, although only a library entry is selected.
    write_text(cc_switch / "cc-switch.db", "not a database, only text");
    base::Result<PurifyReport> report = purify_selected_findings(endpoints, {"claude-desktop:entry:aaa"});
    ASSERT_TRUE(report.ok()) << report.error().message;
    const fs::path folder = clients::config_backups_dir() / report->backup_id;
    // Without this flag the loop would pass silently if the manifest did not list the database at
    // all.
    bool found = false;
    const nlohmann::json manifest = nlohmann::json::parse(read_text(folder / "manifest.json"));
    for (const auto& file : manifest["files"]) {
        if (file["target"] != (cc_switch / "cc-switch.db").string()) continue;
        EXPECT_EQ(read_text(folder / file["backupName"].get<std::string>()), "not a database, only text");
        found = true;
    }
    EXPECT_TRUE(found);
    EXPECT_FALSE(fs::exists(library / "aaa.json"));
}

TEST_F(PurifyExecution, AFileChangedAfterThePagesScanKeepsWhatTheUserNeverSaw) {
    lay_out_library();
    const PurifyScan seen = scan_purify_targets(endpoints);
    std::vector<std::string> ids;
    // Stands for the page: it sends back the ids it was shown, not an empty list, which would also
    // select whatever turned up since.
    for (const PurifyFinding& finding : seen.findings) ids.push_back(finding.id);

    // Another tool registers a new entry between the page's scan and the purify.
    nlohmann::json changed = meta();
    // Both the index entry and its file are written, so ccc is a registered entry and not an
    // unregistered leftover. The purify has to work on the index as it is now; writing back the
    // one from the first scan would lose ccc.
    changed["entries"].push_back({{"id", "ccc"}, {"name", "Late"}});
    write_text(library / "_meta.json", changed.dump());
    write_text(library / "ccc.json", R"({"late":true})");

    base::Result<PurifyReport> report = purify_selected_findings(endpoints, ids);
    ASSERT_TRUE(report.ok());
    EXPECT_TRUE(fs::exists(library / "ccc.json"));
    EXPECT_TRUE(contains(entry_ids(), "ccc"));
    EXPECT_FALSE(fs::exists(library / "aaa.json"));
    // The finding left is the late entry: it was not removed, but the count taken after the purify
    // does report it.
    EXPECT_EQ(report->remaining, 1u);
}

TEST_F(PurifyExecution, NothingSelectedChangesNothingAndMakesNoBackup) {
    lay_out_everything();
    // This id matches no finding in the home. The list is not empty, so it must not be taken for a
    // selection of everything.
    for (const std::vector<std::string>& ids : {std::vector<std::string>{"codex:provider:gone"}}) {
        base::Result<PurifyReport> report = purify_selected_findings(endpoints, ids);
        ASSERT_TRUE(report.ok());
        EXPECT_EQ(report->backup_id, "");
        EXPECT_EQ(report->warnings, (std::vector<std::string>{"没有可净化的项目。"}));
        EXPECT_TRUE(report->outcomes.empty());
        // The count is 0 although the laid-out findings are all still there, so here it goes with
        // the warning and the empty backup id and does not describe the home.
        EXPECT_EQ(report->remaining, 0u);
    }
    // Not even the folder for backups may appear, which shows that the selection is checked before
    // any backup is begun.
    EXPECT_FALSE(fs::exists(clients::config_backups_dir()));
}

}  // namespace
}  // namespace varnel::purify
