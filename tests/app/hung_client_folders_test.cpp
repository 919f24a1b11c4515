// A FUSE mount that answers nothing on a client's folder (~/.codex itself, ~/.codex or its
// config.toml reached through a link, or Claude Desktop's Claude-3p): the page's client, purify and
// model-sync commands each answer, naming the place that does not answer, and leave the
// configuration-operation lock, the model-sync round lock and the client-write lock free, so the
// commands after them answer too.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/clients_commands.hpp"
#include "app/codex_sync_commands.hpp"
#include "app/contexts.hpp"
#include "app/events.hpp"
#include "app/model_sync_commands.hpp"
#include "app/purify_commands.hpp"
#include "app/state.hpp"
#include "base/client_ids.hpp"
#include "clients/backups.hpp"
#include "clients/client_table.hpp"
#include "clients/client_write_lock.hpp"
#include "clients/managed_profile.hpp"
#include "support/hung_mount.hpp"
#include "support/temp_home.hpp"
#include "util/atomic_write.hpp"
#include "util/file_io.hpp"

namespace varnel::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The commands as the page calls them, with a program state of their own: made in the child that
// runs beside the hung mount, so none of the test's threads is in it.
class ClientCommandsInChild {
public:
    ClientCommandsInChild() {
        CommandContexts contexts;
        register_client_commands(registry_, contexts);
        register_purify_commands(registry_, contexts);
        register_model_sync_commands(registry_, contexts);
        register_codex_sync_commands(registry_, contexts);
    }

    json call(const std::string& name, json args = json::object()) {
        const Reply reply =
            registry_.find(name)->body(Invocation(CommandArgs(name, std::move(args)), state_, sink_));
        return json{{"resolved", reply.resolved()}, {"value", reply.value()}};
    }

    AppState& state() { return *state_; }

private:
    std::shared_ptr<AppState> state_ = build_app_state();
    std::shared_ptr<NullEventSink> sink_ = std::make_shared<NullEventSink>();
    CommandRegistry registry_;
};

// Where ~/.codex and its config.toml are: in place, or reached through a link into ~/elsewhere.
enum class Layout { in_place, codex_home_linked, codex_config_linked };

struct HungCase {
    const char* name;
    std::string client_id;
    std::string silent;  // the folder the answers name, as shown
    // The history folder codex_desktop_running names, as the history commands do: the first one
    // whose look, following a link to its end, does not answer.
    std::string history_silent;
    fs::path (*mount_point)(const fs::path& home);
    Layout layout;
};

// A backup of the client's files as they are, for the restore to be asked for.
std::string backup_of(const std::string& client_id) {
    const clients::ClientRow* row = clients::find_client_row(client_id);
    base::Result<clients::BackupManifest> backup =
        clients::create_config_backup(client_id, row->configurator().target_files(), "pre-apply");
    EXPECT_TRUE(backup.ok()) << backup.error().message;
    return backup ? backup->id : std::string();
}

// Both clients' folders with a file each, Codex's laid out as `layout` says.
void lay_out_clients(const fs::path& home, Layout layout) {
    fs::path codex = home / ".codex";
    if (layout == Layout::codex_home_linked) {
        codex = home / "elsewhere" / "codex";
        fs::create_directories(codex);
        fs::create_directory_symlink(codex, home / ".codex");
    }
    fs::create_directories(codex);
    fs::path config = codex / "config.toml";
    if (layout == Layout::codex_config_linked) {
        config = home / "elsewhere" / "config.toml";
        fs::create_directories(config.parent_path());
        fs::create_symlink(config, codex / "config.toml");
    }
    ASSERT_TRUE(util::atomic_write(config, "model = \"gpt-test\"\n").ok());
    fs::create_directories(home / ".config" / "Claude");
    fs::create_directories(home / ".config" / "Claude-3p" / "configLibrary");
    ASSERT_TRUE(util::atomic_write(home / ".config" / "Claude" / "claude_desktop_config.json", "{}\n").ok());
}

// What each command answers beside the hung mount, then whether the locks are free.
std::string answers_beside_hung_mount(const HungCase& hung, const std::string& backup_id) {
    ClientCommandsInChild commands;
    {
        std::lock_guard previews(commands.state().config_previews_lock);
        commands.state().config_previews["kept-preview"] =
            clients::CachedPreview{"kept-preview", hung.client_id, std::chrono::steady_clock::now(), {}};
    }
    json answers;
    answers["detection"] = commands.call("detect_clients", {{"onClient", 1}});
    answers["preview"] =
        commands.call("preview_client_config",
                      {{"request", {{"clientId", hung.client_id}, {"keyId", 5}, {"model", "gpt-test"}}}});
    answers["apply"] =
        commands.call("apply_client_configs", {{"request", {{"previewIds", {"kept-preview"}}}}});
    answers["preview kept"] = commands.state().config_previews.contains("kept-preview");
    answers["restore"] = commands.call("restore_config_backup", {{"id", backup_id}});
    answers["official login"] = commands.call("restore_official_login", {{"clientIds", {hung.client_id}}});
    answers["purify scan"] = commands.call("scan_environment_purify");
    answers["codex reset"] = commands.call("reset_codex_environment");
    answers["model sync"] = commands.call("sync_models_now");
    answers["model sync status"] = commands.call("get_model_sync_status");
    answers["desktop version"] = commands.call("detect_desktop_version");
    answers["codex running"] = commands.call("codex_desktop_running");
    // What the key and bridge commands read of Claude Desktop's profile for the model directory.
    answers["profile models read"] = clients::read_managed_profile_models().has_value();

    answers["operation lock free"] = commands.state().config_operation_lock.try_lock();
    if (answers["operation lock free"]) commands.state().config_operation_lock.unlock();
    answers["round lock free"] = commands.state().model_sync_round_lock.try_lock();
    if (answers["round lock free"]) commands.state().model_sync_round_lock.unlock();
    answers["client-write lock free"] = clients::lock_client_writes(std::chrono::milliseconds(0)).ok();
    answers["backups listed"] = commands.call("list_config_backups");
    return answers.dump();
}

TEST(HungClientFolders, EachClientCommandAnswersNamingTheFolderThatDoesNot) {
    if (!varnel::testing::can_mount_hung_fuse())
        GTEST_SKIP() << "this machine lets no test make a FUSE mount of its own (needs root and /dev/fuse)";
    const std::string codex = std::string(client_id::codex_desktop);
    const std::string claude = std::string(client_id::claude_desktop);
    const HungCase cases[] = {
        {"the Codex home", codex, "~/.codex", "~/.codex",
         [](const fs::path& home) { return home / ".codex"; }, Layout::in_place},
        {"the Codex home through a link onto another folder", codex, "~/.codex", "~/.codex",
         [](const fs::path& home) { return home / "elsewhere"; }, Layout::codex_home_linked},
        {"Codex's config.toml through a link onto another folder", codex, "~/.codex/config.toml", "",
         [](const fs::path& home) { return home / "elsewhere"; }, Layout::codex_config_linked},
        {"Claude Desktop's folder", claude, "~/.config/Claude-3p", "",
         [](const fs::path& home) { return home / ".config" / "Claude-3p"; }, Layout::in_place},
    };
    for (const HungCase& hung : cases) {
        SCOPED_TRACE(hung.name);
        varnel::testing::TempHome home;
        unsetenv("CODEX_HOME");
        lay_out_clients(home.root(), hung.layout);
        const std::string backup_id = backup_of(hung.client_id);

        const varnel::testing::HungMountRun run = varnel::testing::run_beside_hung_mount(
            hung.mount_point(home.root()), [&] { return answers_beside_hung_mount(hung, backup_id); }, 150);
        ASSERT_TRUE(run.mounted) << "the hung mount could not be made";
        ASSERT_TRUE(run.ended) << "a command waited on the hung mount";
        const json answers = json::parse(run.output);
        const std::string silent = hung.silent + " does not answer (its file system is not responding)";
        const std::string refused = silent + ": nothing was read or changed. Try again once it answers.";

        for (const char* command : {"preview", "apply", "restore", "purify scan", "codex reset"}) {
            SCOPED_TRACE(command);
            EXPECT_FALSE(answers[command]["resolved"]) << answers[command].dump();
            EXPECT_EQ(answers[command]["value"]["message"], refused) << answers[command].dump();
        }
        EXPECT_TRUE(answers["preview kept"]) << "a refused apply keeps its preview";

        const json& detected = answers["detection"]["value"]["clients"];
        ASSERT_EQ(detected.size(), 2u) << answers["detection"].dump();
        for (const json& client : detected) {
            if (client["id"] == hung.client_id) {
                EXPECT_EQ(client["notAnswering"], hung.silent) << client.dump();
                EXPECT_EQ(client["warnings"], json::array({silent + ": nothing of this client was read"}));
            } else {
                EXPECT_FALSE(client.contains("notAnswering")) << client.dump();
            }
        }

        EXPECT_TRUE(answers["official login"]["resolved"]);
        EXPECT_EQ(answers["official login"]["value"]["warnings"],
                  json::array({silent + ": this client was left as it is"}))
            << answers["official login"].dump();

        for (const char* command : {"model sync", "model sync status", "desktop version", "codex running"}) {
            SCOPED_TRACE(command);
            EXPECT_TRUE(answers[command]["resolved"]) << answers[command].dump();
        }
        if (hung.client_id == claude) {
            for (const char* command : {"model sync", "model sync status"}) {
                SCOPED_TRACE(command);
                EXPECT_EQ(answers[command]["value"]["state"], "retrying");
                EXPECT_NE(answers[command]["value"]["message"].get<std::string>().find(silent),
                          std::string::npos)
                    << answers[command].dump();
            }
            EXPECT_FALSE(answers["profile models read"]);
        }
        const json& running = answers["codex running"]["value"];
        if (hung.history_silent.empty()) {
            EXPECT_FALSE(running.contains("notAnswering")) << running.dump();
            EXPECT_TRUE(running["holders"].is_array()) << running.dump();
        } else {
            EXPECT_EQ(running["notAnswering"], hung.history_silent);
            EXPECT_EQ(running["holders"], json()) << running.dump();
        }

        EXPECT_TRUE(answers["operation lock free"]);
        EXPECT_TRUE(answers["round lock free"]);
        EXPECT_TRUE(answers["client-write lock free"]);
        EXPECT_TRUE(answers["backups listed"]["resolved"]) << answers["backups listed"].dump();
    }
}

}  // namespace
}  // namespace varnel::app
