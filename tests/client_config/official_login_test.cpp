// The official sign-in restore on real files: a backup of the client's own is restored, else the
// program's configuration is removed, after a backup that lets the removal be undone.
#include <mutex>

#include "client_config/config_fixture.hpp"
#include "clients/backups.hpp"
#include "clients/claude_paths.hpp"
#include "clients/codex_configurator.hpp"
#include "clients/official_login.hpp"

namespace varnel::clients::testing {
namespace {

class OfficialLoginTest : public ClientFilesTest {
protected:
    OfficialLoginRestoreResult restore(const std::optional<std::vector<std::string>>& ids = std::nullopt) {
        relay::Endpoints endpoints;
        endpoints.hosts = {"api.relay.test"};
        return restore_official_login(endpoints, ConfigOperation{lock, session}, ids);
    }

    std::mutex lock;
    std::optional<keys::KeyImportContext> session;
    CodexPaths codex_paths = codex_home_paths();
};

TEST_F(OfficialLoginTest, NothingToRemoveKeepsBothClients) {
    const OfficialLoginRestoreResult result = restore();
    EXPECT_EQ(result.kept, (std::vector<std::string>{"claude-desktop", "codex-desktop"}));
    EXPECT_TRUE(result.cleaned.empty());
    EXPECT_TRUE(restore(std::vector<std::string>{"claude"}).kept.empty()) << "other ids are skipped";
}

TEST_F(OfficialLoginTest, RemovalIsBackedUpAndCanBeUndone) {
    write_text(codex_paths.config, "approval_policy = \"never\"\n");
    ASSERT_TRUE(apply_config_previews({preview_of(codex_desktop_configurator(), context())}).ok());
    const std::string configured = read_text(codex_paths.config);

    const OfficialLoginRestoreResult result = restore(std::vector<std::string>{"codex-desktop"});
    EXPECT_EQ(result.cleaned, std::vector<std::string>{"codex-desktop"});
    EXPECT_TRUE(result.warnings.empty());
    EXPECT_EQ(read_text(codex_paths.config).find("morvale"), std::string::npos);

    const std::vector<BackupSummary> backups = list_config_backup_summaries();
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(backups[0].id.find("official"), std::string::npos) << "never taken for the client's own";
    ASSERT_TRUE(restore_config_backup_files(backups[0].id, std::nullopt).ok());
    EXPECT_EQ(read_text(codex_paths.config), configured);
}

TEST_F(OfficialLoginTest, TheClientsOwnBackupIsRestoredAndFailuresAreWarnings) {
    write_text(managed_profile_path(), R"({"mine":true})");
    auto official = create_config_backup("claude-desktop", {managed_profile_path()}, "official");
    ASSERT_TRUE(official.ok());
    write_text(managed_profile_path(), R"({"inferenceGatewayApiKey":"k"})");
    OfficialLoginRestoreResult result = restore();
    EXPECT_EQ(result.restored, std::vector<std::string>{"claude-desktop"});
    EXPECT_EQ(read_text(managed_profile_path()), R"({"mine":true})");

    std::filesystem::remove_all(config_backups_dir());
    write_text(managed_profile_path(), "{ broken");
    result = restore();
    EXPECT_EQ(result.warnings, std::vector<std::string>{"~/.config/Claude-3p/configLibrary/"
                                                        "00000000-0000-4000-8000-000000f0a001.json is not "
                                                        "valid JSON (line 1, column 3)"});
    EXPECT_EQ(result.kept, std::vector<std::string>{"codex-desktop"}) << "the next client is still handled";
}

}  // namespace
}  // namespace varnel::clients::testing
