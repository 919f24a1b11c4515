// A backup's record that its undo cannot read is refused whole before anything is written: taken as
// no record, it would have its files put back whole; read half-way, the files put back before the
// bad part would stay written.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clients/backups.hpp"
#include "purify_fixture.hpp"

namespace varnel::purify {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_text;
using testing::TakenOverHomeCommands;
using testing::write_text;

class RecordRefusal : public TakenOverHomeCommands {};

TEST_F(RecordRefusal, ARecordOfWrongTypesIsRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        // Which file's entry is replaced, and by what.
        bool database;
        json entry;
    };
    const Case cases[] = {
        {"changed given as text", false, {{"file", {{"changed", "yes"}}}}},
        {"a digest that is a number", false, {{"file", {{"changed", true}, {"left", 5}}}}},
        {"a member list that is no list",
         false,
         {{"file", {{"changed", true}, {"left", nullptr}, {"members", 1}}}}},
        {"rows of a table the clean-up does not write",
         true,
         {{"rows", json::array({{{"table", "sqlite_master"},
                                 {"key", {{"name", "x"}}},
                                 {"before", nullptr},
                                 {"after", nullptr}}})}}},
        // Read only when its statement is bound, after config.toml was written.
        {"a row key whose blob is no hex",
         true,
         {{"rows", json::array({{{"table", "providers"},
                                 {"key", {{"id", {{"blob", "zz"}}}, {"app_type", "claude-desktop"}}},
                                 {"before", std::string(64, 'a')},
                                 {"after", nullptr}}})}}},
        // Taken as "no row", it would have the undo take out what is there.
        {"a row digest that is a number",
         true,
         {{"rows", json::array({{{"table", "providers"},
                                 {"key", {{"id", "p1"}, {"app_type", "claude-desktop"}}},
                                 {"before", 5},
                                 {"after", nullptr}}})}}},
        {"what a database held as a whole given as text", true, {{"rows", json::array()}, {"whole", "x"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code none;
        fs::remove_all(clients::config_backups_dir(), none);
        fs::remove_all(cc_switch, none);
        lay_out_everything();
        const json report =
            answer("purify_environment",
                   {{"ids", json::array({"cc-switch:provider:p1", "codex:provider:foreign"})}});
        const std::string backup_id = report["backupId"];
        ASSERT_FALSE(backup_id.empty()) << report.dump();
        const fs::path manifest_path = clients::config_backups_dir() / backup_id / "manifest.json";
        json manifest = json::parse(read_text(manifest_path));
        const std::string target = c.database ? database().string() : codex_config.string();
        manifest["changes"][target] = c.entry;
        write_text(manifest_path, manifest.dump(2));
        const std::string config = read_text(codex_config);
        const std::string settings = read_text(cc_switch / "settings.json");
        const std::vector<std::string> providers = provider_rows();

        const app::Reply reply = call("restore_config_backup", {{"id", backup_id}});
        EXPECT_FALSE(reply.resolved()) << reply.value().dump();
        EXPECT_EQ(read_text(codex_config), config);
        EXPECT_EQ(read_text(cc_switch / "settings.json"), settings);
        EXPECT_EQ(provider_rows(), providers);
        const json listed = answer("list_config_backups", json::object());
        ASSERT_EQ(listed.size(), 1u) << "no safety backup is made: " << listed.dump();
        EXPECT_EQ(listed[0]["id"], backup_id);
    }
}

class CopyRefusal : public TakenOverHomeCommands {
public:
    // The clean-up of CC Switch's p1 and Codex's foreign provider; its backup's id.
    std::string clean_up() {
        lay_out_everything();
        const json report =
            answer("purify_environment",
                   {{"ids", json::array({"cc-switch:provider:p1", "codex:provider:foreign"})}});
        return report.value("backupId", std::string());
    }

    fs::path folder(const std::string& backup_id) const { return clients::config_backups_dir() / backup_id; }

    // The restore is refused with `named` in its message, and nothing is written or made.
    void expect_refused_naming(const std::string& backup_id, const std::string& named) {
        const std::string config = read_text(codex_config);
        const std::string settings = read_text(cc_switch / "settings.json");
        const std::vector<std::string> providers = provider_rows();
        const app::Reply reply = call("restore_config_backup", {{"id", backup_id}});
        ASSERT_FALSE(reply.resolved()) << reply.value().dump();
        EXPECT_NE(reply.value().value("message", std::string()).find(named), std::string::npos)
            << reply.value().dump();
        EXPECT_EQ(read_text(codex_config), config);
        EXPECT_EQ(read_text(cc_switch / "settings.json"), settings);
        EXPECT_EQ(provider_rows(), providers);
        std::error_code none;
        std::size_t folders = 0;
        for (const auto& entry : fs::directory_iterator(clients::config_backups_dir(), none)) {
            (void)entry;
            ++folders;
        }
        EXPECT_EQ(folders, 1u) << "no safety backup is made";
    }
};

// Found only by the database's put-back, it stopped the undo after config.toml was written, naming
// no file.
TEST_F(CopyRefusal, ADatabaseCopyThatIsNoDatabaseIsRefusedBeforeAnythingIsWrittenNamingIt) {
    const std::string backup_id = clean_up();
    ASSERT_FALSE(backup_id.empty());
    base::Result<clients::BackupManifest> manifest = clients::load_config_backup(backup_id);
    ASSERT_TRUE(manifest.ok()) << manifest.error().message;
    for (const clients::BackupFile& file : manifest->files)
        if (file.target == database().string())
            write_text(folder(backup_id) / file.backup_name, "not a database");
    expect_refused_naming(backup_id, "~/.cc-switch/cc-switch.db");
}

// The program never writes a link into a backup: a manifest that is one is never followed, whatever
// it names (here the backup's own manifest, moved elsewhere).
TEST_F(CopyRefusal, AManifestThatIsALinkIsNotFollowed) {
    const std::string backup_id = clean_up();
    ASSERT_FALSE(backup_id.empty());
    const fs::path manifest = folder(backup_id) / "manifest.json";
    const fs::path elsewhere = home.root() / "elsewhere-manifest.json";
    fs::rename(manifest, elsewhere);
    fs::create_symlink(elsewhere, manifest);
    expect_refused_naming(backup_id, "manifest.json");
    EXPECT_EQ(answer("list_config_backups", json::object()), json::array()) << "nor listed";
}

}  // namespace
}  // namespace varnel::purify
