// The options reader and checks, the shape of the report the page receives, and the provider's
// name as config.toml gives it.
#include <gtest/gtest.h>

#include "codex_sync/codex_home.hpp"
#include "codex_sync/history_options.hpp"
#include "support/temp_home.hpp"
#include "support/test_files.hpp"

namespace varnel::codex_sync {
namespace {

// Gives parse failures and reader failures back through the same Result, so a refusal test need
// not know which of the two stages turned the text down.
base::Result<HistorySyncOptions> read(const std::string& text) {
    auto document = util::parse_json_document(text);
    if (!document) return document.error();
    return read_history_options(document->root());
}

TEST(HistoryOptions, ReadsObjectsAndArraysAndRefusesWrongTypes) {
    auto defaults = read("{}");
    ASSERT_TRUE(defaults);
    EXPECT_TRUE(defaults->restore_pinned_projects);
    EXPECT_EQ(defaults->keep_count, 10u);
    EXPECT_TRUE(defaults->pinned_projects.empty());
    EXPECT_FALSE(defaults->target_provider.has_value());
    EXPECT_FALSE(defaults->dry_run);
    EXPECT_TRUE(defaults->sync_session_files && defaults->sync_workspace);

    // Snake case keys are neither applied nor refused: keep_count 3 leaves the default of 10, and
    // dry_run true leaves false. Only the camelCase spellings used in the refusals below reach the
    // fields.
    auto snake = read(R"({"keep_count": 3, "dry_run": true})");
    ASSERT_TRUE(snake);
    EXPECT_EQ(snake->keep_count, 10u);
    EXPECT_FALSE(snake->dry_run);

    // An array is read by position, in the order the report writes its settings:
    // restorePinnedProjects, keepCount, pinnedProjects, targetProvider, dryRun, syncSessionFiles,
    // syncWorkspace. It may stop early; these four elements set the first four fields and
    // sync_workspace keeps its default of true.
    auto array = read(R"([false, 4, ["/a"], "p"])");
    ASSERT_TRUE(array);
    EXPECT_FALSE(array->restore_pinned_projects);
    EXPECT_EQ(array->keep_count, 4u);
    EXPECT_EQ(array->target_provider, "p");
    EXPECT_TRUE(array->sync_workspace);

    struct Refused {
        const char* text;
        const char* message_start;
    };
    // The array case has eight elements for seven fields, so the last one, 8, is what counts as
    // trailing. In the duplicate case both values also have the wrong type for a flag, yet the
    // repeated key is what gets reported.
    for (const Refused& c :
         {Refused{R"({"keepCount": -1})", "invalid value: integer `-1`"},
          Refused{R"({"keepCount": 2.5})", "invalid type: floating point `2.5`"},
          Refused{R"({"pinnedProjects": null})", "invalid type: null"},
          Refused{R"({"dryRun": 1, "dryRun": 1})", "duplicate field `dryRun`"},
          Refused{"[true,1,[],null,false,true,true,8]", "trailing characters"},
          Refused{"\"x\"", "invalid type: string \"x\", expected struct HistorySyncOptions"}}) {
        SCOPED_TRACE(c.text);
        auto refused = read(c.text);
        ASSERT_FALSE(refused);
        // rfind with position 0 can match only at the start, so this is a prefix test: the message
        // may go on after the expected words.
        EXPECT_EQ(refused.error().message.rfind(c.message_start, 0), 0u) << refused.error().message;
    }
}

TEST(HistoryOptions, ValidationNamesTheFirstFault) {
    // An absolute path to a directory that exists, as an accepted pinned project needs.
    const std::string here = ::testing::TempDir();
    struct Case {
        std::uint64_t keep_count;
        std::vector<std::string> pinned;
        const char* message;  // empty: accepted
    };
    // Both ends of the retention range are tried from each side: 0 and 1001 fail, 1 and 1000 pass.
    // With two bad paths only the first is reported, so "/tmp/../etc" hides "relative".
    // /proc/self/status exists but is a file, which shows that a pinned project has to be a
    // directory.
    for (const Case& c :
         {Case{0, {}, "Automatic backup retention must be between 1 and 1000"},
          Case{1001, {}, "Automatic backup retention must be between 1 and 1000"}, Case{1, {}, ""},
          Case{1000, {here}, ""}, Case{10, {"relative/dir"}, "Project path must be absolute: relative/dir"},
          Case{10,
               {"/tmp/../etc", "relative"},
               "Project path must be absolute without parent traversal: /tmp/../etc"},
          Case{10, {"/proc/self/status"}, "Pinned project directory does not exist: /proc/self/status"}}) {
        HistorySyncOptions options;
        options.keep_count = c.keep_count;
        options.pinned_projects = c.pinned;
        auto checked = check_history_options(options);
        if (std::string(c.message).empty()) {
            EXPECT_TRUE(checked) << checked.error().message;
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().message, c.message);
            EXPECT_EQ(checked.error().code, base::ErrorCode::tool_operation_failed);
        }
    }
}

TEST(HistoryReport, ShortReportsCarryEveryMemberInOrder) {
    const nlohmann::ordered_json written =
        write_history_report(disabled_history_report(HistorySyncOptions{}));
    std::vector<std::string> keys;
    for (const auto& item : written.items()) keys.push_back(item.key());
    // Has to stop the test on a mismatch, because the checks below index keys[32] and slice from
    // position 33; 33 members up to and including "sync" plus the five named after it make 38.
    ASSERT_EQ(keys.size(), 38u);
    EXPECT_EQ(keys.front(), "currentProvider");
    EXPECT_EQ(keys[1], "currentProviderName");
    EXPECT_TRUE(written["currentProviderName"].is_null());
    EXPECT_EQ(keys[32], "sync");
    // Then what the page shows besides, empty here.
    EXPECT_EQ(
        std::vector<std::string>(keys.begin() + 33, keys.end()),
        (std::vector<std::string>{"skippedRolloutFiles", "rewrittenSessionFiles",
                                  "encryptedReasoningSessionFiles", "rewriteStoppedAt", "backupListing"}));
    EXPECT_TRUE(written["rewriteStoppedAt"].is_null());
    EXPECT_EQ(written["skippedRolloutFiles"], nlohmann::ordered_json::array());
    EXPECT_EQ(written["rewrittenSessionFiles"], 0);
    EXPECT_EQ(written["backupListing"], nlohmann::ordered_json::array());
    EXPECT_EQ(written["status"], "disabled");
    EXPECT_EQ(written["message"], "Codex home does not exist");
    EXPECT_TRUE(written["currentProvider"].is_null());
    // Comparing the dumped text pins the order and spelling of the settings as well as their
    // values, and shows that an unset target provider is written as null, not left out.
    EXPECT_EQ(written["settings"].dump(),
              R"({"restorePinnedProjects":true,"keepCount":10,"pinnedProjects":[],"targetProvider":null,)"
              R"("dryRun":false,"syncSessionFiles":true,"syncWorkspace":true})");
    EXPECT_EQ(write_history_report(skipped_history_report(HistorySyncOptions{}))["message"],
              "Codex model_provider is invalid");
}

// The history page shows the provider as Codex names it to the user, and the id only beside it.
TEST(CodexProviderName, IsTheTablesNameWhenItDiffersFromTheId) {
    struct Case {
        const char* name;
        std::optional<std::string> config;  // none: no file
        const char* id;
        std::optional<std::string> expected;
    };
    // Ends inside the provider's table, so a name line appended by a case becomes a key of that
    // table.
    const std::string morvale = "model_provider = \"morvale\"\n[model_providers.morvale]\n";
    const std::vector<Case> cases = {
        {"a name other than the id", morvale + "name = \"Morvane\"\n", "morvale", "Morvane"},
        {"blanks around the name", morvale + "name = \"  Morvane \"\n", "morvale", "Morvane"},
        {"the id itself", morvale + "name = \"morvale\"\n", "morvale", std::nullopt},
        {"a blank name", morvale + "name = \"  \"\n", "morvale", std::nullopt},
        {"a name that is not text", morvale + "name = 3\n", "morvale", std::nullopt},
        {"no table for the provider", "model_provider = \"openai\"\n", "openai", std::nullopt},
        {"another provider's name", morvale + "name = \"Morvane\"\n", "openai", std::nullopt},
        {"invalid TOML", "model_provider = [", "morvale", std::nullopt},
        {"no file", std::nullopt, "morvale", std::nullopt},
    };
    varnel::testing::TempHome home;
    const std::filesystem::path config = home.root() / "codex" / "config.toml";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's file, which the case without a config would otherwise read.
        // Removing a file that is not there is no error, so the first pass works too.
        std::filesystem::remove(config);
        if (c.config) varnel::testing::write_text(config, *c.config);
        EXPECT_EQ(read_codex_provider_name(config, c.id), c.expected);
    }
}

}  // namespace
}  // namespace varnel::codex_sync
