// The batch apply on real files: the rules a batch must pass, the fingerprints that refuse a file
// changed since its preview, and the rollback that leaves every file as it was.
#include <set>

#include "client_config/config_fixture.hpp"
#include "clients/claude_configurator.hpp"
#include "clients/claude_paths.hpp"
#include "clients/codex_configurator.hpp"
#include "relay/local_store.hpp"

namespace varnel::clients::testing {
namespace {

// The member initialisers run after the ClientFilesTest constructor, so whatever home that base
// sets up while it is constructed is in place before the Codex paths are resolved from it.
class ConfigBatchTest : public ClientFilesTest {
protected:
    CodexPaths codex_paths = codex_home_paths();
    const DesktopConfigurator& codex = codex_desktop_configurator();
    const DesktopConfigurator& claude = claude_desktop_configurator();
};

// Codex stands first in the batch and Claude is the one made to fail, so the Codex files are those
// the rollback has to undo.
TEST_F(ConfigBatchTest, AFailingFileRollsTheWholeBatchBack) {
    // One file with earlier text and two that are absent cover both kinds of undo: the first must
    // come back byte for byte, the others must vanish again.
    const std::string config_before = "approval_policy = \"never\"\n";
    write_text(codex_paths.config, config_before);
    // auth.json and the catalogue do not exist before the batch.
    ConfigPreview codex_preview = preview_of(codex, context());
    // Both previews are taken while the library folder could still be made, so the obstacle
    // appears only when the batch is applied.
    ConfigPreview claude_preview = preview_of(claude, context());
    // Claude Desktop's library folder cannot be made once its parent is a plain file; this
    // fails even for root, where a read-only folder would not.
    write_text(home.config_home() / "Claude-3p", "not a folder");

    auto outcome = apply({codex_preview, claude_preview});
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().code, base::ErrorCode::configuration);
    // The suffix says that this batch's writes have been undone. Only the end is compared, because
    // the text before it is the underlying failure.
    EXPECT_TRUE(outcome.error().message.ends_with("；已撤销本批写入")) << outcome.error().message;
    EXPECT_EQ(read_text(codex_paths.config), config_before);
    EXPECT_FALSE(std::filesystem::exists(codex_paths.auth));
    EXPECT_FALSE(std::filesystem::exists(codex_paths.model_catalog));
    // A file staged under a name starting with .tmp must not outlive the rollback either. The
    // iterator looks at this one folder and does not go into subfolders.
    for (const auto& entry : std::filesystem::directory_iterator(codex_paths.home)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
    }
}

TEST_F(ConfigBatchTest, AFileThatFailsItsReparseTakesTheFilesBeforeItBack) {
    ConfigPreview preview = preview_of(codex, context());
    // Only the preview in memory is altered. The files on disk still match their fingerprints, so
    // the batch gets past that check and fails after writing.
    preview.files[2].content = "{ not json";  // the catalogue fails its re-parse
    auto outcome = apply({preview});
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message,
              "Generated JSON configuration failed post-write validation.；已撤销本批写入");
    EXPECT_FALSE(std::filesystem::exists(codex_paths.config));
    EXPECT_FALSE(std::filesystem::exists(codex_paths.auth));
    EXPECT_FALSE(std::filesystem::exists(codex_paths.model_catalog));
}

TEST_F(ConfigBatchTest, AFileChangedSincePreviewIsRefusedBeforeAnyWrite) {
    write_text(codex_paths.config, "a = 1\n");
    ConfigPreview preview = preview_of(codex, context());
    // The new text is as long as the old one, six bytes, and differs in a single digit, so a
    // comparison of sizes would miss the change.
    write_text(codex_paths.config, "a = 2\n");
    auto outcome = apply({preview});
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message,
              codex_paths.config.string() + " changed after preview; review it again");
    // The later edit survives, and the missing auth.json shows that the refusal came before the
    // other files of the same preview were written.
    EXPECT_EQ(read_text(codex_paths.config), "a = 2\n");
    EXPECT_FALSE(std::filesystem::exists(codex_paths.auth));

    // The opposite case: the file is absent at preview time and appears before the apply. That
    // counts as a change too and gets the same message.
    std::filesystem::remove(codex_paths.config);
    ConfigPreview fresh = preview_of(codex, context());
    write_text(codex_paths.config, "appeared = true\n");
    EXPECT_EQ(apply({fresh}).error().message,
              codex_paths.config.string() + " changed after preview; review it again");
}

// Each row breaks one rule, by altering a copy of a good preview or pairing it with another, and
// the exact message shows which rule refused it.
TEST_F(ConfigBatchTest, BatchRules) {
    ConfigPreview codex_preview = preview_of(codex, context());
    ConfigPreview expired = codex_preview;
    // The expiry is the present moment, so it is no longer in the future when the apply looks at
    // it.
    expired.expires_at = util::utc_now();
    ConfigPreview same_id = preview_of(claude, context());
    // The two previews are for different clients, so the shared id is the only thing wrong with
    // this pair.
    same_id.id = codex_preview.id;
    // Taken afresh instead of copied, since a copy would carry the same id and break the id rule
    // as well.
    ConfigPreview second_codex = preview_of(codex, context());
    ConfigPreview other_client = codex_preview;
    other_client.client_id = "claude";
    const struct {
        const char* name;
        std::vector<ConfigPreview> batch;
        std::string message;
    } cases[] = {
        {"empty", {}, "at least one configuration preview is required"},
        {"unsupported client", {other_client}, "client is not supported"},
        {"expired", {expired}, "configuration preview expired"},
        {"same id", {codex_preview, same_id}, "configuration preview ids must be unique"},
        {"same client", {codex_preview, second_codex}, "each client can only be imported once per batch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = apply(c.batch);
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error().message, c.message);
        EXPECT_FALSE(std::filesystem::exists(codex_paths.config));
    }
}

// Nothing was configured, so the removal has no file to write. It still succeeds: a batch holding
// one preview without files differs from a batch without previews, which BatchRules shows is
// refused.
TEST_F(ConfigBatchTest, AnEmptyRemovalWritesNothing) {
    auto removal = preview_client_removal(client_id::codex_desktop, context());
    ASSERT_TRUE(removal.ok());
    auto outcome = apply({*removal});
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome->message, "0 file(s) written.");
}

// A relay host matches itself and its subdomains, at a dot: eu.api.relay.test passes, while
// evilapi.relay.test merely ends in the same letters and does not. A loopback route needs plain
// http and a path that stops after the id or after /v1.
TEST(ManagedEndpoint, LoopbackRoutesAndRelayHosts) {
    const std::vector<std::string> hosts = {"api.relay.test"};
    const std::string route = "/r/0b6f5c1e-8f1a-4c1e-9d7e-2b1f3c4d5e6f";
    const struct {
        std::string url;
        bool managed;
    } cases[] = {
        {"http://127.0.0.1:8267" + route, true},
        {"http://127.0.0.1:8267" + route + "/v1", true},
        {"http://127.0.0.1:80" + route, false},
        {"https://127.0.0.1:8267" + route, false},
        {"http://127.0.0.1:8267" + route + "/v2", false},
        {"https://api.relay.test/v1", true},
        {"https://eu.api.relay.test", true},
        {"https://evilapi.relay.test", false},
        {"https://notapi.relay.test.evil", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_managed_endpoint_url(c.url, hosts), c.managed) << c.url;
}

// Only a leading "api" label gains an "slb" sibling. A sibling already in the list is not added
// twice, and x.api.test gains none because "api" is not its first label.
TEST(ClientContext, SiblingHostsOfApiHosts) {
    EXPECT_EQ(allowed_hosts_of({"api.x.test"}), (std::vector<std::string>{"api.x.test", "slb.x.test"}));
    EXPECT_EQ(allowed_hosts_of({"api.x.test", "slb.x.test"}),
              (std::vector<std::string>{"api.x.test", "slb.x.test"}));
    EXPECT_EQ(allowed_hosts_of({"x.api.test"}), (std::vector<std::string>{"x.api.test"}));
}

TEST_F(ConfigBatchTest, AFailedClaudeApplyLeavesNoFolderItMade) {
    auto tree = [&] {
        std::set<std::string> entries;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home.config_home())) {
            // Our own data folder (the batch records its intent there) is not the client's.
            if (!entry.path().string().starts_with(relay::app_data_dir().string()))
                entries.insert(entry.path().string());
        }
        return entries;
    };
    // The recursive iterator in tree() throws on a folder that does not exist, so the root is made
    // before the first listing.
    std::filesystem::create_directories(home.config_home());
    const std::set<std::string> before = tree();
    ConfigPreview preview = preview_of(claude, context());
    // With two files or more, at least one comes ahead of the spoiled last one, so the rollback
    // has something to undo.
    ASSERT_GE(preview.files.size(), 2u);
    ASSERT_EQ(preview.files.back().path.extension(), ".json");
    preview.files.back().content = "{ not json";  // the last file fails its re-parse
    auto outcome = apply({preview});
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(outcome.error().message.ends_with("；已撤销本批写入")) << outcome.error().message;
    EXPECT_EQ(tree(), before) << "no empty Claude-3p/configLibrary, nor any other folder, is left";

    // A folder the user had, or one holding a file that is not ours, stays.
    write_text(claude_config_library_dir() / "users-profile.json", "{}");
    const std::set<std::string> users = tree();
    auto again = apply({preview_of(claude, context())});
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_TRUE(std::filesystem::exists(claude_config_library_dir() / "users-profile.json"));
    ConfigPreview failing = preview_of(claude, context());
    failing.files.back().content = "{ not json";
    EXPECT_FALSE(apply({failing}).ok());
    EXPECT_TRUE(std::filesystem::exists(claude_config_library_dir() / "users-profile.json"));
    // Only survival is checked, not equality with the earlier listing, because the successful
    // apply in between may have added files of its own.
    for (const std::string& entry : users) EXPECT_TRUE(std::filesystem::exists(entry)) << entry;
}

}  // namespace
}  // namespace varnel::clients::testing
