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

}  // namespace
}  // namespace varnel::purify
